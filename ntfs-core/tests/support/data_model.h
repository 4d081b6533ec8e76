// A model of file contents for exercising the data write path: random writes
// and size changes applied to the engine and to byte vectors side by side.
//
//   ntfs_test::DataModel model(volume, {{64, "hello.txt"}, ...});   // reads the files
//   std::mt19937_64 rng(seed);
//   auto op = model.random_op(rng);
//   auto r = model.apply(op, now);          // engine first; the model on success
//   model.check(op.file)                    // the engine reads back the model
//
// No GoogleTest here: the fuzz target uses it too.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "volume/core/volume.h"

namespace ntfs_test {

struct ModelFile {
  uint64_t record = 0;
  std::string path;
  std::vector<uint8_t> bytes;
};

struct DataOp {
  enum Kind { Write, SetSize } kind = Write;
  size_t file = 0;
  uint64_t offset = 0;  // Write: where; SetSize: the new size
  uint64_t length = 0;  // Write: how many bytes
  uint64_t seed = 0;    // Write: the bytes' generator seed

  std::string text() const {
    return (kind == Write ? "write(" + std::to_string(offset) + ", " + std::to_string(length) + ")"
                          : "set_size(" + std::to_string(offset) + ")") +
           " on file " + std::to_string(file);
  }
};

// The bytes a write puts down: cheap, seeded, and different per write.
// Byte i is byte i % 8 (little-endian) of the generator's (i / 8 + 1)-th
// value, laid a word at a time.
// Left out of the fuzz targets' coverage and comparison tracing: the bytes
// follow from the seed alone, and a burst's 64 KiB values made the tracing
// of this loop a twentieth of a namespace run.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
inline void fill_op_bytes(uint64_t seed, std::span<uint8_t> out) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The word's bytes low first, on any host.
    uint64_t word = x;
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    return word;
  };
  const size_t whole = out.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t word = next();
    std::memcpy(out.data() + i, &word, 8);
  }
  if (whole < out.size()) {
    const uint64_t word = next();
    std::memcpy(out.data() + whole, &word, out.size() - whole);
  }
}

inline std::vector<uint8_t> op_bytes(uint64_t seed, uint64_t length) {
  std::vector<uint8_t> out(length);
  fill_op_bytes(seed, out);
  return out;
}

// The whole unnamed $DATA of a file through the engine.
inline ntfs_core::Result<std::vector<uint8_t>> read_contents(ntfs_core::volume::Volume& v,
                                                             uint64_t record) {
  auto r = NTFS_TRY(v.read_record(record));
  auto stream = NTFS_TRY(v.open_data(r));
  if (!stream) return std::vector<uint8_t>();
  std::vector<uint8_t> out(stream->size());
  const size_t n = NTFS_TRY(v.read_stream(*stream, 0, out));
  if (n != out.size()) return ntfs_core::corrupt("short read");
  return out;
}

class DataModel {
 public:
  // `budget`: the most bytes all files may hold together.
  DataModel(ntfs_core::volume::Volume& v, std::vector<ModelFile> files, uint64_t budget)
      : v_(v), files_(std::move(files)), budget_(budget) {}

  // Fills the model from the engine's reading of each file.
  ntfs_core::Status load() {
    for (auto& f : files_) f.bytes = NTFS_TRY(read_contents(v_, f.record));
    return {};
  }

  std::vector<ModelFile>& files() { return files_; }
  uint64_t total() const {
    uint64_t t = 0;
    for (const auto& f : files_) t += f.bytes.size();
    return t;
  }

  DataOp random_op(std::mt19937_64& rng) const {
    auto pick = [&](uint64_t lo, uint64_t hi) {  // [lo, hi]
      return std::uniform_int_distribution<uint64_t>(lo, std::max(lo, hi))(rng);
    };
    DataOp op;
    op.file = size_t(pick(0, files_.size() - 1));
    const uint64_t size = files_[op.file].bytes.size();
    const uint64_t others = total() - size;
    const uint64_t room = budget_ > others ? budget_ - others : 0;  // most this file may hold
    const uint64_t cs = v_.cluster_size();
    auto align = [&](uint64_t x) { return pick(0, 2) == 0 ? x / cs * cs : x; };
    const unsigned what = unsigned(pick(0, 99));
    if (what < 70) {
      op.kind = DataOp::Write;
      op.seed = rng();
      // Lengths from 1 byte to several MiB, most of them short.
      const unsigned scale = unsigned(pick(0, 99));
      uint64_t length = scale < 40   ? pick(1, 600)
                        : scale < 75 ? pick(600, 70000)
                        : scale < 93 ? pick(70000, 700000)
                                     : pick(700000, 3 << 20);
      const unsigned where = unsigned(pick(0, 2));
      if (where == 0 || size == 0) {  // inside
        op.offset = align(pick(0, size ? size - 1 : 0));
      } else if (where == 1) {  // across the end
        op.offset = align(pick(size > length ? size - length : 0, size));
      } else {  // far past the end
        op.offset = align(size + pick(1, 2 << 20));
      }
      if (op.offset > room) op.offset = align(pick(0, std::min(size, room)));
      length = std::min(length, room > op.offset ? room - op.offset : 0);
      op.length = length;
    } else {
      op.kind = DataOp::SetSize;
      const unsigned how = unsigned(pick(0, 9));
      op.offset = how == 0   ? 0
                  : how < 5  ? pick(0, size)
                  : how < 9  ? size + pick(0, 1 << 20)
                             : size;
      op.offset = std::min(op.offset, room);
    }
    return op;
  }

  // Runs `op` on the engine (with one commit and retry on NoSpace, as the C
  // interface does) and, when it succeeded, on the model.
  ntfs_core::Status apply(const DataOp& op, uint64_t now) {
    ModelFile& f = files_[op.file];
    ntfs_core::Status r;
    std::vector<uint8_t> data;
    if (op.kind == DataOp::Write) data = op_bytes(op.seed, op.length);
    auto body = [&] {
      return op.kind == DataOp::Write ? v_.write_file(f.record, op.offset, data, now)
                                      : v_.set_size(f.record, op.offset, now);
    };
    r = body();
    if (!r && r.error().kind() == ntfs_core::ErrorKind::NoSpace && v_.has_uncommitted() &&
        v_.commit())
      r = body();
    if (!r) return r;
    if (op.kind == DataOp::Write) {
      if (f.bytes.size() < op.offset + op.length) f.bytes.resize(op.offset + op.length, 0);
      std::copy(data.begin(), data.end(), f.bytes.begin() + ptrdiff_t(op.offset));
    } else {
      f.bytes.resize(op.offset, 0);
    }
    return {};
  }

  // The engine reads back the model's bytes of file `i`.
  // Read piece by piece through one buffer: a buffer of the whole file (up
  // to 200 KiB in the fuzz target) was zeroed, and under AddressSanitizer
  // mapped and faulted in afresh, at every check.
  ntfs_core::Status check(size_t i) {
    constexpr uint64_t kPiece = 32 * 1024;
    auto r = NTFS_TRY(v_.read_record(files_[i].record));
    auto stream = NTFS_TRY(v_.open_data(r));
    const auto& want = files_[i].bytes;
    const uint64_t size = stream ? stream->size() : 0;
    if (size != want.size()) return ntfs_core::corrupt(kDiffers);
    piece_.resize(size_t(std::min(size, kPiece)));
    for (uint64_t at = 0; at < size; at += kPiece) {
      const auto part = std::span(piece_).first(size_t(std::min(kPiece, size - at)));
      if (NTFS_TRY(v_.read_stream(*stream, at, part)) != part.size()) return ntfs_core::corrupt("short read");
      if (std::memcmp(part.data(), want.data() + at, part.size()) != 0) return ntfs_core::corrupt(kDiffers);
    }
    return {};
  }

 private:
  static constexpr const char* kDiffers = "contents differ from the model";
  ntfs_core::volume::Volume& v_;
  std::vector<ModelFile> files_;
  uint64_t budget_;
  std::vector<uint8_t> piece_;
};

}  // namespace ntfs_test
