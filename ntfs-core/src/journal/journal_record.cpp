/*
 * Builds and takes apart journal records in memory, without touching a device. `build_record` lays
 * out the entry table and the data, hashes both and writes the header last, since the header holds
 * the payload's length and hash. Reading runs the other way: `decode_header` vouches for the
 * header fields, and `parse_entries` splits the payload by the count found there. Neither of them
 * compares the payload hash, so that step is the caller's, with `hash` and the seed generation ^
 * sequence.
 */
#include "journal/journal_record.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace ntfs_core::journal {

using bytes::checked_add;
using bytes::load_u64;
using bytes::store_u64;

namespace {

// The magic fills bytes 0 to 7, and the check value at 56 ends the 64-byte header. These positions
// are the on-disk format.
constexpr size_t kSerialOffset = 8;
constexpr size_t kGenerationOffset = 16;
constexpr size_t kSequenceOffset = 24;
constexpr size_t kCountOffset = 32;
constexpr size_t kPayloadLengthOffset = 40;
constexpr size_t kPayloadHashOffset = 48;
constexpr size_t kCheckOffset = 56;

}  // namespace

uint64_t fold(uint64_t x) {
  const uint64_t y = x ^ (x >> 29);
  return y ^ (y >> 32);
}

uint64_t hash(std::span<const uint8_t> bytes, uint64_t seed) {
  uint64_t h = seed ^ kFnvOffsetBasis;
  size_t i = 0;
  // Written as a subtraction because `i` never passes the size, so it cannot wrap. A span of 20
  // bytes takes two words here and four single bytes below.
  for (; bytes.size() - i >= 8; i += 8) {
    h = (h ^ load_u64(bytes.data() + i)) * kFnvPrime;
    // Multiplication carries a change only towards higher bits; the shift brings it back down to
    // the low ones.
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * kFnvPrime;
  return h ^ (h >> 32);
}

uint64_t header_check(uint64_t serial, const RecordHeader& header) {
  uint64_t h = (serial ^ kHeaderSeed) * kFnvPrime;
  for (uint64_t field : {header.generation, header.sequence, header.count,
                         header.payload_length, header.payload_hash}) {
    // Each step mixes in the result of the one before, so the order of the fields is part of the
    // format, and writer and reader share it through this function.
    h = (h ^ field ^ (h >> 29)) * kFnvPrime;
  }
  return fold(h);
}

void encode_header(uint64_t serial, uint64_t generation, uint64_t sequence, uint64_t count,
                   uint64_t payload_length, uint64_t payload_hash,
                   std::span<uint8_t, kHeaderSize> out) {
  const RecordHeader header{generation, sequence, count, payload_length, payload_hash};
  std::memcpy(out.data(), kRecordMagic.data(), kRecordMagic.size());
  store_u64(out.data() + kSerialOffset, serial);
  store_u64(out.data() + kGenerationOffset, generation);
  store_u64(out.data() + kSequenceOffset, sequence);
  store_u64(out.data() + kCountOffset, count);
  store_u64(out.data() + kPayloadLengthOffset, payload_length);
  store_u64(out.data() + kPayloadHashOffset, payload_hash);
  store_u64(out.data() + kCheckOffset, header_check(serial, header));
}

std::optional<RecordHeader> decode_header(std::span<const uint8_t> bytes, uint64_t serial) {
  // This test keeps all the loads below inside the span.
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (!std::equal(kRecordMagic.begin(), kRecordMagic.end(), p)) return std::nullopt;
  if (load_u64(p + kSerialOffset) != serial) return std::nullopt;
  const RecordHeader header{load_u64(p + kGenerationOffset), load_u64(p + kSequenceOffset),
                            load_u64(p + kCountOffset), load_u64(p + kPayloadLengthOffset),
                            load_u64(p + kPayloadHashOffset)};
  // Recomputed from the fields just loaded, so a header only partly written or changed on disk is
  // refused before its count or length is used.
  if (load_u64(p + kCheckOffset) != header_check(serial, header)) return std::nullopt;
  return header;
}

std::optional<uint64_t> record_size(uint64_t payload_length) {
  // A payload of 4032 bytes gives 8191 and so one block; 4033 gives 8192 and so two.
  const auto padded = checked_add(payload_length, kHeaderSize + kBlockSize - 1);
  if (!padded) return std::nullopt;
  return *padded / kBlockSize * kBlockSize;
}

std::vector<uint8_t> build_record(uint64_t serial, uint64_t generation, uint64_t sequence,
                                  std::span<const RecordEntry> entries) {
  std::vector<uint8_t> record;
  // The inner call has already grown the empty vector to exactly this size, so the outer `resize`
  // leaves it as it is.
  record.resize(size_t(build_record(serial, generation, sequence, entries, record)));
  return record;
}

uint64_t build_record(uint64_t serial, uint64_t generation, uint64_t sequence,
                      std::span<const RecordEntry> entries, std::vector<uint8_t>& buffer) {
  uint64_t data_length = 0;
  for (const auto& e : entries) data_length += e.bytes.size();
  const uint64_t table_length = kEntrySize * entries.size();
  const uint64_t payload_length = table_length + data_length;
  const uint64_t size = *record_size(payload_length);
  // A buffer grown by an earlier, larger record stays that long, with old bytes after this record.
  // Callers must go by the returned size, not by `buffer.size()`.
  if (buffer.size() < size) buffer.resize(size);
  // Every byte below the payload's end is written next; the padding is zeroed.
  const auto record = std::span<uint8_t>(buffer).first(size);

  // Two cursors fill the table and the data in one pass. Entries of 10 and 20 bytes make a table
  // of 32, so their data starts at 96 and 106, and the padding starts at 126.
  uint8_t* table = record.data() + kHeaderSize;
  uint8_t* data = table + table_length;
  for (const auto& e : entries) {
    store_u64(table, e.offset);
    store_u64(table + 8, e.bytes.size());
    table += kEntrySize;
    // An empty span may carry a null pointer, which `memcpy` must not be given.
    if (!e.bytes.empty()) std::memcpy(data, e.bytes.data(), e.bytes.size());
    data += e.bytes.size();
  }
  std::fill(record.begin() + ptrdiff_t(kHeaderSize + payload_length), record.end(), uint8_t(0));
  const auto payload = std::span<const uint8_t>(record).subspan(kHeaderSize, payload_length);
  encode_header(serial, generation, sequence, entries.size(), payload_length,
                hash(payload, generation ^ sequence),
                std::span<uint8_t, kHeaderSize>(record.data(), kHeaderSize));
  return size;
}

std::optional<std::vector<RecordEntry>> parse_entries(std::span<const uint8_t> payload,
                                                      uint64_t count, uint64_t volume_size) {
  // The count is bounded before it is multiplied: 16 x 2^60 would wrap to 0 and pass the second
  // test. That second test also keeps the `reserve` below in proportion to the payload.
  if (count >= kMaxEntryCount || kEntrySize * count > payload.size()) return std::nullopt;
  const uint64_t table_length = kEntrySize * count;
  uint64_t position = table_length;
  uint64_t left = payload.size() - table_length;
  std::vector<RecordEntry> entries;
  entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = load_u64(payload.data() + kEntrySize * i);
    const uint64_t length = load_u64(payload.data() + kEntrySize * i + 8);
    // Compared with what is left rather than by adding to `position`, so a huge length cannot wrap
    // past the test.
    if (length > left) return std::nullopt;
    const auto end = checked_add(offset, length);
    // An entry may end exactly at `volume_size`. One bad entry refuses the whole payload, so no
    // partial list is returned.
    if (!end || *end > volume_size) return std::nullopt;
    entries.push_back({offset, payload.subspan(position, length)});
    position += length;
    left -= length;
  }
  // Leftover data means that table and payload disagree. A count of 0 with an empty payload passes
  // and gives an empty list.
  if (left != 0) return std::nullopt;
  return entries;
}

}  // namespace ntfs_core::journal
