// The journal file as a byte space: its extents map journal offsets to device
// offsets. Records fill [0, capacity); the session block lies at capacity.
//
// These routines report raw error numbers: the device's own, 30 when the
// device cannot be written, 5 when a range runs past the extents. Callers turn
// them into errors with Error::from_write_errno.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "base/block_device.h"
#include "base/error.h"
#include "journal/journal_writes.h"

namespace ntfs_core::journal {

using IoStatus = tl::expected<void, int32_t>;
template <class T>
using IoResult = tl::expected<T, int32_t>;

inline constexpr int32_t kErrnoIo = Error::kErrnoIo;
inline constexpr int32_t kErrnoReadOnly = Error::kErrnoReadOnly;

// The record area never exceeds 8 MiB less the session block.
inline constexpr uint64_t kMaxJournalSpan = 0x800000;
// Largest single device write of the journal.
inline constexpr uint64_t kMaxTransfer = 0x100000;

// One run of the journal file on the device, in file order.
struct Extent {
  uint64_t device_offset = 0;
  uint64_t length = 0;
};
using Extents = std::span<const Extent>;

struct Piece {
  uint64_t device_offset = 0;
  uint64_t length = 0;

  friend bool operator==(const Piece&, const Piece&) = default;
};

// min(total, 8 MiB) rounded down to 4096, less 4096 for the session block;
// 0 when the extents hold less than one block.
uint64_t record_capacity(Extents extents);

// The device pieces of [journal_offset, journal_offset + length), in order.
// What no extent covers (or what would lie past 2^64 on the device) is left
// out, so the pieces may total less than `length`.
std::vector<Piece> pieces(Extents extents, uint64_t journal_offset, uint64_t length);

// Writes in device writes of at most 1 MiB; 30 before writing anything when
// the device cannot write; 5 after writing the mapped part of a range that
// runs past the extents.
IoStatus write_at(BlockDevice& device, Extents extents, uint64_t journal_offset,
                  std::span<const uint8_t> bytes);
// One device read per piece; 5 when the pieces do not cover the buffer.
IoStatus read_at(BlockDevice& device, Extents extents, uint64_t journal_offset,
                 std::span<uint8_t> buffer);
// Zeroes block 0, which ends the record chain.
IoStatus erase(BlockDevice& device, Extents extents);
// Writes each entry at its device offset, joining contiguous entries into
// writes of up to 1 MiB (in `joined`, when given, whose memory is reused).
IoStatus write_home(BlockDevice& device, const Writes& writes,
                    std::vector<uint8_t>* joined = nullptr);
IoStatus flush(BlockDevice& device);

}  // namespace ntfs_core::journal
