#include "format/runlist.h"

#include "base/bytes.h"

namespace ntfs_core::runlist {

namespace {

constexpr unsigned kMaxFieldBytes = 8;

// Little-endian unsigned value of `n` bytes (1..8) at p.
uint64_t load_le(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// The same, sign-extended from its top byte.
int64_t load_signed_le(const uint8_t* p, unsigned n) {
  uint64_t v = load_le(p, n);
  if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t(0) << (8 * n);
  return int64_t(v);
}

// Fewest bytes that hold `v` as a two's-complement value.
unsigned signed_width(int64_t v) {
  unsigned n = 1;
  while (n < kMaxFieldBytes) {
    int64_t limit = int64_t(1) << (8 * n - 1);
    if (v >= -limit && v < limit) break;
    ++n;
  }
  return n;
}

}  // namespace

Result<std::vector<Run>> decode(std::span<const uint8_t> b, uint64_t start_vcn) {
  if (b.empty()) return corrupt(kRunlist);
  std::vector<Run> runs;
  uint64_t vcn = start_vcn;
  int64_t lcn = 0;
  size_t p = 0;
  for (;;) {
    uint8_t header = b[p];
    if (header == 0) return runs;
    unsigned length_bytes = header & 0x0F;
    unsigned delta_bytes = header >> 4;
    if (length_bytes == 0 || length_bytes > kMaxFieldBytes || delta_bytes > kMaxFieldBytes)
      return corrupt(kRunlist);
    ++p;
    if (!bytes::fits(b.size(), p, length_bytes)) return corrupt(kRunlist);
    uint64_t length = load_le(b.data() + p, length_bytes);
    p += length_bytes;
    if (int64_t(length) <= 0) return corrupt(kRunlist);

    Run run{std::nullopt, vcn, length};
    if (delta_bytes != 0) {
      if (!bytes::fits(b.size(), p, delta_bytes)) return corrupt(kRunlist);
      int64_t delta = load_signed_le(b.data() + p, delta_bytes);
      p += delta_bytes;
      int64_t next;
      if (__builtin_add_overflow(lcn, delta, &next) || next < 0 || uint64_t(next) > kClusterLimit)
        return corrupt(kRunlist);
      lcn = next;
      run.lcn = lcn;
    }
    runs.push_back(run);

    auto end = bytes::checked_add(vcn, length);
    if (!end || *end > kClusterLimit) return corrupt(kRunlist);
    vcn = *end;
    if (p >= b.size()) return corrupt(kRunlist);  // no end byte
  }
}

namespace {

// Walks `runs` as encode lays them out, handing each field to `put(value,
// width)`; the one walk both encodes and measures, so the two cannot differ.
template <class Put>
Status walk_encoded(std::span<const Run> runs, Put&& put) {
  uint64_t expected = runs.empty() ? 0 : runs.front().vcn;
  int64_t previous = 0;
  for (const Run& run : runs) {
    if (run.vcn != expected || run.length == 0) return corrupt(kRunlist);
    auto end = bytes::checked_add(run.vcn, run.length);
    if (!end || *end > kClusterLimit) return corrupt(kRunlist);
    // Lengths are at most 2^40 here, so they are positive as signed values.
    unsigned length_bytes = signed_width(int64_t(run.length));
    if (run.lcn) {
      int64_t lcn = *run.lcn;
      if (lcn < 0 || uint64_t(lcn) > kClusterLimit) return corrupt(kRunlist);
      int64_t delta = lcn - previous;  // both in [0, 2^40]: cannot overflow
      unsigned delta_bytes = signed_width(delta);
      put(uint64_t(delta_bytes << 4 | length_bytes), 1);
      put(run.length, length_bytes);
      put(uint64_t(delta), delta_bytes);
      previous = lcn;
    } else {
      put(uint64_t(length_bytes), 1);
      put(run.length, length_bytes);
    }
    expected = *end;
  }
  put(0, 1);
  return {};
}

}  // namespace

// Sized first, then written in place: appending byte by byte grew the
// vector several times per list.
Result<std::vector<uint8_t>> encode(std::span<const Run> runs) {
  std::vector<uint8_t> out(NTFS_TRY(encoded_size(runs)));
  NTFS_TRY_STATUS(encode_into(runs, out));
  return out;
}

Status encode_into(std::span<const Run> runs, std::span<uint8_t> out) {
  size_t at = 0;
  bool fits = true;
  NTFS_TRY_STATUS(walk_encoded(runs, [&](uint64_t v, unsigned n) {
    if (out.size() - at < n) {
      fits = false;
      return;
    }
    for (unsigned i = 0; i < n; ++i) out[at++] = uint8_t(v >> (8 * i));
  }));
  if (!fits || at != out.size()) return corrupt(kRunlist);
  return {};
}

Result<size_t> encoded_size(std::span<const Run> runs) {
  size_t n = 0;
  NTFS_TRY_STATUS(walk_encoded(runs, [&](uint64_t, unsigned width) { n += width; }));
  return n;
}

uint64_t total_clusters(std::span<const Run> runs) {
  uint64_t n = 0;
  for (const Run& r : runs) n += r.length;
  return n;
}

uint64_t allocated_clusters(std::span<const Run> runs) {
  uint64_t n = 0;
  for (const Run& r : runs)
    if (r.lcn) n += r.length;
  return n;
}

}  // namespace ntfs_core::runlist
