// The volume fuzz target's device: an image given whole, or in a sparse form
// that keeps only the sectors a volume walk reads, so that seeds of real
// volumes stay small and mutations land on metadata rather than on zeros.
//
// Sparse form (all numbers little-endian):
//   "NTFSPRS1", u64 device size, then segments: u64 offset, u32 length, bytes.
// Bytes not in a segment read as zeros; a last segment cut short keeps what
// is there; later segments win where they overlap.
//
// Trimming: with NTFS_FUZZ_TRIM=<file> in the environment, running the target
// on one whole image writes to <file> the sparse form of the sectors it read
// first, as far as their non-zero bytes fit kTrimBudget; the walk then reads
// structures only, so a seed keeps the volume's structures and not its
// contents (testdata/make-fuzz-seeds.sh does so for every test volume).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/block_device.h"

namespace sparse_image {

inline constexpr std::string_view kMagic = "NTFSPRS1";
inline constexpr uint64_t kSector = 512;
inline constexpr int32_t kEio = 5;
// Non-zero bytes a trimmed seed keeps at most: the first structures read.
inline constexpr uint64_t kTrimBudget = 32 * 1024;

class Device : public ntfs_core::BlockDevice {
 public:
  Device(const uint8_t* data, size_t size) {
    if (size >= kMagic.size() + 8 && std::memcmp(data, kMagic.data(), kMagic.size()) == 0) {
      parse(data + kMagic.size(), size - kMagic.size());
    } else {
      size_ = size;
      segments_.push_back({0, std::vector<uint8_t>(data, data + size)});
    }
    if (const char* out = std::getenv("NTFS_FUZZ_TRIM")) trim_to_ = out;
  }

  ~Device() override {
    if (!trim_to_.empty()) write_trimmed();
  }

  // Reads and copies carry no coverage callbacks: the engine reads many
  // times per input, each over every segment, and these edges say nothing
  // about the engine.
  __attribute__((no_sanitize("coverage"))) int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    if (offset > size_ || length > size_ - offset) return kEio;
    if (length == 0) return 0;
    std::memset(buffer, 0, length);
    for (const auto& s : segments_) copy_overlap(s, offset, buffer, length);
    if (!trim_to_.empty()) keep_for_trim(offset, length);
    return 0;
  }

  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    if (offset > size_ || length > size_ - offset) return kEio;
    if (length != 0) segments_.push_back({offset, std::vector<uint8_t>(bytes, bytes + length)});
    return 0;
  }

  bool can_write() const override { return true; }

  // True while this run writes a trimmed seed.
  bool trimming() const { return !trim_to_.empty(); }

 private:
  struct Segment {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };

  static uint64_t load(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
  }

  void parse(const uint8_t* p, size_t n) {
    size_ = load(p, 8);
    p += 8, n -= 8;
    while (n >= 12) {
      const uint64_t offset = load(p, 8);
      const uint64_t length = std::min<uint64_t>(load(p + 8, 4), n - 12);
      p += 12, n -= 12;
      segments_.push_back({offset, std::vector<uint8_t>(p, p + length)});
      p += length, n -= length;
    }
  }

  __attribute__((no_sanitize("coverage"))) static void copy_overlap(const Segment& s, uint64_t offset, uint8_t* buffer, size_t length) {
    const uint64_t end = offset + length;  // below the device size: cannot wrap
    const uint64_t s_end = s.offset + std::min<uint64_t>(s.bytes.size(), UINT64_MAX - s.offset);
    const uint64_t from = std::max(offset, s.offset), to = std::min(end, s_end);
    if (from < to) std::memcpy(buffer + (from - offset), s.bytes.data() + (from - s.offset), to - from);
  }

  // Keeps the sectors of a read in the order first read, while their
  // non-zero bytes fit the budget.
  void keep_for_trim(uint64_t offset, size_t length) {
    const auto& image = segments_.front().bytes;
    for (uint64_t c = offset / kSector; c <= (offset + length - 1) / kSector; ++c) {
      const uint64_t at = c * kSector;
      if (at >= image.size() || read_sectors_.contains(c)) continue;
      const uint64_t n = std::min<uint64_t>(kSector, image.size() - at);
      const auto first = image.begin() + ptrdiff_t(at);
      const uint64_t nonzero = uint64_t(std::count_if(first, first + ptrdiff_t(n), [](uint8_t b) { return b != 0; }));
      if (kept_ + nonzero > kTrimBudget) continue;
      kept_ += nonzero;
      read_sectors_.insert(c);
    }
  }

  static void append(std::vector<uint8_t>& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
  }

  // The non-zero bytes of the sectors read, as the original image holds them
  // (before any write of the run), in segments; zero gaps shorter than a
  // segment header stay inside a segment.
  void write_trimmed() const {
    const auto& image = segments_.front().bytes;
    std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
    append(out, size_, 8);
    auto emit = [&](uint64_t from, uint64_t to) {
      append(out, from, 8);
      append(out, to - from, 4);
      out.insert(out.end(), image.begin() + ptrdiff_t(from), image.begin() + ptrdiff_t(to));
    };
    constexpr uint64_t kJoinGap = 16;
    uint64_t start = 0, end = 0;  // the pending segment [start, end); empty when equal
    for (uint64_t c : read_sectors_) {
      const uint64_t at = c * kSector;
      if (at >= image.size()) break;
      const uint64_t stop = std::min<uint64_t>(at + kSector, image.size());
      for (uint64_t i = at; i < stop; ++i) {
        if (image[i] == 0) continue;
        if (start != end && i - end <= kJoinGap) {
          end = i + 1;
          continue;
        }
        if (start != end) emit(start, end);
        start = i, end = i + 1;
      }
    }
    if (start != end) emit(start, end);
    std::ofstream(trim_to_, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                     std::streamsize(out.size()));
  }

  uint64_t size_ = 0;
  std::vector<Segment> segments_;
  std::string trim_to_;
  std::set<uint64_t> read_sectors_;
  uint64_t kept_ = 0;
};

}  // namespace sparse_image
