// An in-memory BlockDevice that can lose power, fail once, and hold writes in
// a volatile cache.
//
// - cut_after(n): the n-th write from now is the last one accepted (torn at a
//   512-byte boundary when tearing is on, and then reported failed); every
//   later write and flush fails with 5. n = 0 accepts none.
// - With a volatile cache, writes since the last flush survive a power loss in
//   any subset (chosen by the seed); flushed writes are durable. Without one,
//   every accepted write is durable at once, in order.
// - Without flush support, flush() succeeds at once and touches nothing, as
//   for a host that passes no flush function; such a device has no cache.
// - fail_write(n) / fail_flush(n): the n-th write or flush from now fails once
//   with the given number (a failed write may leave a torn prefix behind);
//   cut_after_failure(n) then cuts power n writes after that failure.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/block_device.h"

namespace ntfs_test {

struct PowerCutOptions {
  bool flush_support = true;
  bool volatile_cache = false;
  bool tear = false;
  uint64_t seed = 0;
};

class PowerCutDevice : public ntfs_core::BlockDevice {
 public:
  static constexpr uint64_t kSector = 512;
  static constexpr int32_t kDeadErrno = 5;

  struct Write {
    uint64_t offset;
    uint64_t length;
  };

  explicit PowerCutDevice(std::vector<uint8_t> image, PowerCutOptions options = {},
                          bool writable = true)
      : visible_(std::move(image)), options_(options), writable_(writable), rng_(options.seed) {
    // Only a cache makes the durable image differ from what reads see.
    if (options.volatile_cache) durable_ = visible_;
    if (!options.flush_support && options.volatile_cache) {
      throw std::logic_error("a cache without flush cannot be made durable");
    }
  }

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    ++reads;
    if (fail_read_ && *fail_read_ == reads) return fail_read_number_;
    if (offset > visible_.size() || length > visible_.size() - offset) return kDeadErrno;
    std::memcpy(buffer, visible_.data() + offset, length);
    return 0;
  }

  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    if (!writable_) return kReadOnlyErrno;
    if (cut_ && writes >= *cut_) dead_ = true;
    if (dead_) return kDeadErrno;
    ++writes;
    if (offset > visible_.size() || length > visible_.size() - offset) return kDeadErrno;
    if (fail_write_ && *fail_write_ == writes) {
      fail_write_.reset();
      arm_cut_after_failure();
      if (fail_write_torn_) apply(offset, bytes, torn_length(length));
      return fail_write_number_;
    }
    const bool last = cut_ && *cut_ == writes;
    const size_t kept = last && options_.tear ? torn_length(length) : length;
    apply(offset, bytes, kept);
    log_.push_back({offset, length});
    if (last) {
      dead_ = true;
      if (kept < length) return kDeadErrno;
    }
    return 0;
  }

  int32_t flush() override {
    if (!options_.flush_support) return 0;
    if (dead_) return kDeadErrno;
    ++flushes;
    if (fail_flush_ && *fail_flush_ == flushes) {
      fail_flush_.reset();
      arm_cut_after_failure();
      return fail_flush_number_;
    }
    for (const auto& w : cache_) std::memcpy(durable_.data() + w.offset, w.bytes.data(), w.bytes.size());
    cache_.clear();
    return 0;
  }

  bool can_write() const override { return writable_; }

  void cut_after(uint64_t n) { cut_ = writes + n; }
  // Once the armed write or flush failure has happened, cut after n more writes.
  void cut_after_failure(uint64_t n) { cut_after_failure_ = n; }
  void fail_write(uint64_t n, int32_t number, bool torn) {
    fail_write_ = writes + n;
    fail_write_number_ = number;
    fail_write_torn_ = torn;
  }
  void fail_flush(uint64_t n, int32_t number) {
    fail_flush_ = flushes + n;
    fail_flush_number_ = number;
  }
  void fail_read(uint64_t n, int32_t number) {
    fail_read_ = reads + n;
    fail_read_number_ = number;
  }
  // Clears every armed cut and failure; the device works normally again.
  void heal() {
    cut_.reset();
    cut_after_failure_.reset();
    fail_write_.reset();
    fail_flush_.reset();
    fail_read_.reset();
  }

  bool dead() const { return dead_; }
  const std::vector<Write>& log() const { return log_; }
  void clear_log() { log_.clear(); }

  // What reads return now.
  const std::vector<uint8_t>& visible() const { return visible_; }
  std::vector<uint8_t>& visible_mut() { return visible_; }

  // What the medium holds if power is lost now: the durable image with a
  // seeded subset of the cached writes applied in order.
  std::vector<uint8_t> persisted() {
    if (!options_.volatile_cache) return visible_;
    std::vector<uint8_t> image = durable_;
    std::bernoulli_distribution keep(0.5);
    for (const auto& w : cache_) {
      if (keep(rng_)) std::memcpy(image.data() + w.offset, w.bytes.data(), w.bytes.size());
    }
    return image;
  }

  uint64_t reads = 0, writes = 0, flushes = 0;

 private:
  struct Cached {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };

  void arm_cut_after_failure() {
    if (cut_after_failure_) cut_after(*cut_after_failure_);
  }

  size_t torn_length(size_t length) {
    if (length <= kSector) return 0;
    std::uniform_int_distribution<size_t> sectors(0, (length - 1) / kSector);
    return sectors(rng_) * kSector;
  }

  void apply(uint64_t offset, const uint8_t* bytes, size_t length) {
    if (length == 0) return;
    std::memcpy(visible_.data() + offset, bytes, length);
    if (options_.volatile_cache) cache_.push_back({offset, std::vector<uint8_t>(bytes, bytes + length)});
  }

  std::vector<uint8_t> visible_;
  std::vector<uint8_t> durable_;  // with a cache: the image as of the last flush
  std::vector<Cached> cache_;
  std::vector<Write> log_;
  PowerCutOptions options_;
  bool writable_;
  bool dead_ = false;
  std::optional<uint64_t> cut_, cut_after_failure_, fail_write_, fail_flush_, fail_read_;
  int32_t fail_write_number_ = 0, fail_flush_number_ = 0, fail_read_number_ = 0;
  bool fail_write_torn_ = false;
  std::mt19937_64 rng_;
};

// The ways a sweep loses power: in order (with and without a flush function),
// torn, and with a volatile cache, whole or torn.
struct PowerCutMode {
  const char* name;
  PowerCutOptions options;
};

inline std::vector<PowerCutMode> powercut_modes() {
  return {{"in_order_without_flush", {.flush_support = false}},
          {"in_order", {.flush_support = true}},
          {"torn_without_flush", {.flush_support = false, .tear = true}},
          {"volatile_cache", {.flush_support = true, .volatile_cache = true}},
          {"volatile_cache_torn", {.flush_support = true, .volatile_cache = true, .tear = true}}};
}

// How many seeds the torn and cache modes run: NTFS_POWERCUT_SEEDS, default 1.
inline uint64_t powercut_seeds() {
  const char* knob = std::getenv("NTFS_POWERCUT_SEEDS");
  return knob ? std::max<uint64_t>(1, std::strtoull(knob, nullptr, 10)) : 1;
}

}  // namespace ntfs_test
