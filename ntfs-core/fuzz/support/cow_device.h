// A copy-on-write BlockDevice over one prepared image, for fuzz targets that
// open a volume per input: reads come from the image until a page is
// written, a write copies only the 4 KiB pages it changes, and `reset` drops
// them, so that every input starts from the same bytes without copying the
// whole image. A write whose bytes equal what the page already holds copies
// nothing (a $LogFile fill over a prepared 0xFF log costs a compare).
//
// It counts writes and flushes, can refuse writes past a given count (the
// power is then lost: every later write and flush fails with 5), and calls an
// optional observer with every write before it is applied.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/block_device.h"

namespace fuzz_support {

class CowDevice : public ntfs_core::BlockDevice {
 public:
  static constexpr uint64_t kPage = 4096;
  static constexpr int32_t kEio = 5;

  explicit CowDevice(const std::vector<uint8_t>& base)
      : base_(base), pages_((base.size() + kPage - 1) / kPage) {}

  // Back to the prepared image; counters and limits cleared.
  void reset() {
    for (uint64_t p : touched_) {
      spare_.push_back(std::move(pages_[p]));
    }
    touched_.clear();
    writes = flushes = 0;
    write_limit = UINT64_MAX;
    dead = false;
    observer = nullptr;
  }

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    if (offset > base_.size() || length > base_.size() - offset) return kEio;
    while (length > 0) {
      const uint64_t page = offset / kPage, in = offset % kPage;
      const size_t n = size_t(std::min<uint64_t>(length, kPage - in));
      const uint8_t* from = pages_[page] ? pages_[page].get() + in : base_.data() + offset;
      std::memcpy(buffer, from, n);
      buffer += n, offset += n, length -= n;
    }
    return 0;
  }

  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    if (dead || writes >= write_limit) {
      dead = true;
      return kEio;
    }
    ++writes;
    if (offset > base_.size() || length > base_.size() - offset) return kEio;
    if (observer) observer(offset, bytes, length);
    while (length > 0) {
      const uint64_t page = offset / kPage, in = offset % kPage;
      const size_t n = size_t(std::min<uint64_t>(length, kPage - in));
      if (!pages_[page]) {
        if (std::memcmp(base_.data() + offset, bytes, n) != 0) {
          copy_page(page);
          std::memcpy(pages_[page].get() + in, bytes, n);
        }
      } else {
        std::memcpy(pages_[page].get() + in, bytes, n);
      }
      bytes += n, offset += n, length -= n;
    }
    return 0;
  }

  int32_t flush() override {
    if (dead) return kEio;
    ++flushes;
    return 0;
  }

  bool can_write() const override { return true; }

  uint64_t size() const { return base_.size(); }
  // The whole image as reads see it now.
  std::vector<uint8_t> image() const {
    std::vector<uint8_t> out(base_.size());
    const_cast<CowDevice*>(this)->read(0, out.data(), out.size());
    return out;
  }
  size_t pages_copied() const { return touched_.size(); }

  uint64_t writes = 0, flushes = 0;
  uint64_t write_limit = UINT64_MAX;
  bool dead = false;
  std::function<void(uint64_t, const uint8_t*, size_t)> observer;

 private:
  void copy_page(uint64_t page) {
    std::unique_ptr<uint8_t[]> p;
    if (!spare_.empty()) {
      p = std::move(spare_.back());
      spare_.pop_back();
    } else {
      p = std::make_unique<uint8_t[]>(kPage);
    }
    const uint64_t at = page * kPage;
    const size_t n = size_t(std::min<uint64_t>(kPage, base_.size() - at));
    std::memcpy(p.get(), base_.data() + at, n);
    pages_[page] = std::move(p);
    touched_.push_back(page);
  }

  const std::vector<uint8_t>& base_;
  std::vector<std::unique_ptr<uint8_t[]>> pages_;
  std::vector<uint64_t> touched_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

}  // namespace fuzz_support
