/*
 * Maps journal offsets onto the device extents that hold them and moves bytes between memory and
 * the device. write_at and read_at get their device ranges from pieces, transfer them in journal
 * order and only then compare the mapped length with the request, so an unmapped tail gives an I/O
 * error after the mapped part has already been transferred. write_home needs no extents, since its
 * offsets are device offsets already. The writing functions do not flush, so a caller that depends
 * on write order must call flush between them.
 */
#include "journal_file.h"

#include <algorithm>
#include <array>

#include "bytes.h"
#include "journal_record.h"

namespace ntfs_core::journal {

using bytes::checked_add;

namespace {

IoStatus check(int32_t number) {
  if (number != 0) return tl::unexpected(number);
  return {};
}

uint64_t mapped_length(const std::vector<Piece>& list) {
  uint64_t total = 0;
  for (const auto& p : list) total += p.length;
  return total;
}

}  // namespace

// The sum saturates instead of wrapping, then is capped, rounded down to whole blocks and reduced
// by one block. Below the cap, extents totalling three and a half blocks give two blocks, and less
// than two blocks gives 0.
uint64_t record_capacity(Extents extents) {
  uint64_t total = 0;
  for (const auto& e : extents) {
    total = checked_add(total, e.length).value_or(UINT64_MAX);
  }
  const uint64_t span = std::min(total, kMaxJournalSpan) / kBlockSize * kBlockSize;
  return span < kBlockSize ? 0 : span - kBlockSize;
}

std::vector<Piece> pieces(Extents extents, uint64_t journal_offset, uint64_t length) {
  std::vector<Piece> out;
  // Becomes the offset inside extent i: with extents of 100 and 200 bytes, journal offset 150 ends
  // as 50 in the second. Extents after that one are used from their start.
  uint64_t j = journal_offset;
  size_t i = 0;
  while (i < extents.size() && j >= extents[i].length) j -= extents[i++].length;
  for (; i < extents.size() && length > 0; ++i, j = 0) {
    const Extent& e = extents[i];
    // An extent that would run past the top of the device maps nothing from
    // there on: the rest of the range stays unmapped.
    if (!checked_add(e.device_offset, e.length)) break;
    const uint64_t n = std::min(length, e.length - j);
    if (n == 0) continue;
    out.push_back({e.device_offset + j, n});
    length -= n;
  }
  return out;
}

IoStatus write_at(BlockDevice& device, Extents extents, uint64_t journal_offset,
                  std::span<const uint8_t> bytes) {
  const auto list = pieces(extents, journal_offset, bytes.size());
  // A non-empty range with nothing mapped passes this test and fails below as an I/O error.
  if (!list.empty() && !device.can_write()) return tl::unexpected(kErrnoReadOnly);
  const uint8_t* source = bytes.data();
  for (const auto& p : list) {
    for (uint64_t done = 0; done < p.length;) {
      const uint64_t n = std::min(p.length - done, kMaxTransfer);
      if (auto r = check(device.write(p.device_offset + done, source, n)); !r) return r;
      source += n;
      done += n;
    }
  }
  if (mapped_length(list) < bytes.size()) return tl::unexpected(kErrnoIo);
  return {};
}

IoStatus read_at(BlockDevice& device, Extents extents, uint64_t journal_offset,
                 std::span<uint8_t> buffer) {
  const auto list = pieces(extents, journal_offset, buffer.size());
  uint8_t* target = buffer.data();
  for (const auto& p : list) {
    if (auto r = check(device.read(p.device_offset, target, p.length)); !r) return r;
    target += p.length;
  }
  if (mapped_length(list) < buffer.size()) return tl::unexpected(kErrnoIo);
  return {};
}

IoStatus erase(BlockDevice& device, Extents extents) {
  static constexpr std::array<uint8_t, kBlockSize> kZeroBlock{};
  return write_at(device, extents, 0, kZeroBlock);
}

IoStatus write_home(BlockDevice& device, const Writes& writes) {
  if (writes.empty()) return {};
  if (!device.can_write()) return tl::unexpected(kErrnoReadOnly);

  // A run is either one entry written from its own storage, or contiguous
  // entries gathered into `joined`.
  std::vector<uint8_t> joined;
  uint64_t run_offset = 0;
  const std::vector<uint8_t>* single = nullptr;
  auto write_run = [&]() -> IoStatus {
    if (single != nullptr) return check(device.write(run_offset, single->data(), single->size()));
    return check(device.write(run_offset, joined.data(), joined.size()));
  };
  auto run_length = [&]() -> uint64_t { return single != nullptr ? single->size() : joined.size(); };

  bool open = false;
  for (const auto& [offset, data] : writes.entries()) {
    // Entries of 512 bytes at 0 and 512 go out as one 1024-byte write if the transfer limit
    // allows; one at 2048 starts a new run.
    if (open && offset == run_offset + run_length() && run_length() + data.size() <= kMaxTransfer) {
      if (single != nullptr) {
        joined.assign(single->begin(), single->end());
        single = nullptr;
      }
      joined.insert(joined.end(), data.begin(), data.end());
      continue;
    }
    if (open) {
      if (auto r = write_run(); !r) return r;
    }
    open = true;
    run_offset = offset;
    single = &data;
    joined.clear();
  }
  // The last run is still unwritten here, and the early return for empty writes ensures there is
  // one.
  return write_run();
}

IoStatus flush(BlockDevice& device) { return check(device.flush()); }

}  // namespace ntfs_core::journal
