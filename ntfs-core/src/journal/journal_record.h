// The journal record: a 64-byte header ("VRNOJNL3"), an entry table of
// (device offset, length) pairs and the entries' data, padded with zeros to a
// multiple of 4096 bytes.
//
// Header fields (little-endian u64 each): magic, volume serial, generation,
// sequence, entry count, payload length, payload hash, header check value.
// The payload is the entry table followed by the data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ntfs_core::journal {

inline constexpr uint64_t kBlockSize = 4096;
inline constexpr size_t kHeaderSize = 64;
inline constexpr uint64_t kEntrySize = 16;
inline constexpr std::array<uint8_t, 8> kRecordMagic = {'V', 'R', 'N', 'O', 'J', 'N', 'L', '3'};

// FNV-1a 64-bit constants that the payload hash and the check values build on.
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Fixed for good: every build that reads another's journal must agree on them.
inline constexpr uint64_t kHeaderSeed = 0x9e3779b97f4a7c15ull;
inline constexpr uint64_t kSessionSeed = 0xd1b54a32d192ed03ull;

// Entry counts at or above this are refused (16 x count must not wrap).
inline constexpr uint64_t kMaxEntryCount = uint64_t(1) << 60;

struct RecordHeader {
  uint64_t generation = 0;
  uint64_t sequence = 0;
  uint64_t count = 0;
  uint64_t payload_length = 0;
  uint64_t payload_hash = 0;

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

// One entry of a record: where its bytes go on the device.
struct RecordEntry {
  uint64_t offset = 0;
  std::span<const uint8_t> bytes;
};

// fold(x) = y ^ (y >> 32) with y = x ^ (x >> 29).
uint64_t fold(uint64_t x);

// The payload hash: FNV-1a constants over little-endian 8-byte words, then the
// tail bytes, finished with h ^ (h >> 32). A record's seed is generation ^
// sequence.
uint64_t hash(std::span<const uint8_t> bytes, uint64_t seed);

// The header check value: binds the five fields to the volume serial.
uint64_t header_check(uint64_t serial, const RecordHeader& header);

void encode_header(uint64_t serial, uint64_t generation, uint64_t sequence, uint64_t count,
                   uint64_t payload_length, uint64_t payload_hash,
                   std::span<uint8_t, kHeaderSize> out);

// Valid only with the magic, this serial and a matching check value; needs at
// least 64 bytes.
std::optional<RecordHeader> decode_header(std::span<const uint8_t> bytes, uint64_t serial);

// 64 + payload length rounded up to 4096; none when that would wrap.
std::optional<uint64_t> record_size(uint64_t payload_length);

// A whole record, padded to its record size.
std::vector<uint8_t> build_record(uint64_t serial, uint64_t generation, uint64_t sequence,
                                  std::span<const RecordEntry> entries);
// The same record built at the start of `buffer`, which grows when it is too
// small and is otherwise reused as it is (only the padding is zeroed); returns
// the record's size.
uint64_t build_record(uint64_t serial, uint64_t generation, uint64_t sequence,
                      std::span<const RecordEntry> entries, std::vector<uint8_t>& buffer);

// Splits a payload into its entries: each entry's length must fit in the data
// still unused, its end must neither wrap nor pass `volume_size`, and the data
// must be used exactly. The entries borrow `payload`.
std::optional<std::vector<RecordEntry>> parse_entries(std::span<const uint8_t> payload,
                                                      uint64_t count, uint64_t volume_size);

}  // namespace ntfs_core::journal
