/*
 * Translates positions in the journal file into device positions through the extents, and does the
 * journal's device I/O. `pieces` is the one translation: `write_at` and `read_at` walk its list,
 * and `erase` goes through `write_at`. `write_home` bypasses the extents, because the keys of a
 * `Writes` set are device offsets already. None of the writing routines flushes, so the caller
 * sets the order of durability by calling `flush` between them.
 */
#include "journal/journal_file.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "journal/journal_record.h"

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

uint64_t record_capacity(Extents extents) {
  uint64_t total = 0;
  for (const auto& e : extents) {
    // A sum that would wrap sticks at the maximum instead, and the 8 MiB limit below then cuts it.
    total = checked_add(total, e.length).value_or(UINT64_MAX);
  }
  const uint64_t span = std::min(total, kMaxJournalSpan) / kBlockSize * kBlockSize;
  // Extents of 10000 bytes give a span of 8192 and a capacity of 4096. Without the test, a span of
  // 0 would wrap in the subtraction.
  return span < kBlockSize ? 0 : span - kBlockSize;
}

std::vector<Piece> pieces(Extents extents, uint64_t journal_offset, uint64_t length) {
  std::vector<Piece> out;
  uint64_t j = journal_offset;
  size_t i = 0;
  while (i < extents.size() && j >= extents[i].length) j -= extents[i++].length;
  // Only the first extent used can start part-way in, so `j` is 0 for the later ones. With extents
  // of 8192 and 4096 bytes, offset 6000 and length 4000 give 2192 bytes of the first and 1808 of
  // the second.
  for (; i < extents.size() && length > 0; ++i, j = 0) {
    const Extent& e = extents[i];
    // An extent that would run past the top of the device maps nothing from
    // there on: the rest of the range stays unmapped.
    if (!checked_add(e.device_offset, e.length)) break;
    const uint64_t n = std::min(length, e.length - j);
    // An extent of length zero adds no piece, so no empty transfer reaches the device.
    if (n == 0) continue;
    out.push_back({e.device_offset + j, n});
    length -= n;
  }
  return out;
}

IoStatus write_at(BlockDevice& device, Extents extents, uint64_t journal_offset,
                  std::span<const uint8_t> bytes) {
  const auto list = pieces(extents, journal_offset, bytes.size());
  if (!list.empty() && !device.can_write()) return tl::unexpected(kErrnoReadOnly);
  const uint8_t* source = bytes.data();
  for (const auto& p : list) {
    for (uint64_t done = 0; done < p.length;) {
      const uint64_t n = std::min(p.length - done, kMaxTransfer);
      // A failure ends the write at once, and the transfers made before it stay on the device.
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

IoStatus write_home(BlockDevice& device, const Writes& writes, std::vector<uint8_t>* scratch) {
  if (writes.empty()) return {};
  if (!device.can_write()) return tl::unexpected(kErrnoReadOnly);

  const auto& entries = writes.entries();
  std::vector<uint8_t> own;
  std::vector<uint8_t>& joined = scratch ? *scratch : own;
  for (auto first = entries.begin(); first != entries.end();) {
    // The run [first, end): `first` and the entries that follow it without a
    // gap while the run stays within 1 MiB.
    const uint64_t run_offset = first->first;
    uint64_t run_length = first->second.size();
    auto end = std::next(first);
    // The limit stops a run from growing but does not split an entry: a first entry larger than
    // `kMaxTransfer` still goes out in one write.
    while (end != entries.end() && end->first == run_offset + run_length &&
           run_length + end->second.size() <= kMaxTransfer) {
      run_length += end->second.size();
      ++end;
    }
    // A lone entry is written from its own storage.
    const std::vector<uint8_t>* run = &first->second;
    if (std::next(first) != end) {
      joined.clear();
      for (auto it = first; it != end; ++it) {
        joined.insert(joined.end(), it->second.begin(), it->second.end());
      }
      run = &joined;
    }
    if (auto r = check(device.write(run_offset, run->data(), run->size())); !r) return r;
    first = end;
  }
  return {};
}

IoStatus flush(BlockDevice& device) { return check(device.flush()); }

}  // namespace ntfs_core::journal
