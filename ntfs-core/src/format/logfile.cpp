/*
 * Turns the two restart pages into a single log state. state() tests for erased pages before
 * parsing, since a page of 0xFF bytes has no valid signature and would only yield an error. Each
 * page is then parsed on its own, so one damaged page is tolerated as long as the other parses.
 */
#include "format/logfile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "format/update_sequence.h"

namespace ntfs_core::logfile {

namespace {

constexpr uint8_t kSignatureRestart[4] = {'R', 'S', 'T', 'R'};
constexpr uint8_t kSignatureChkdsk[4] = {'C', 'H', 'K', 'D'};
constexpr size_t kSystemPageSizeOffset = 16;
constexpr size_t kRestartAreaOffsetField = 24;
constexpr size_t kRestartAreaMinSize = 16;
constexpr size_t kInUseListOffset = 12;
constexpr size_t kFlagsOffset = 14;
constexpr uint16_t kNoClient = 0xFFFF;
constexpr uint16_t kFlagClean = 0x0002;

bool is_erased(std::span<const uint8_t> page) {
  // A short page was not read whole, so it proves nothing about the log.
  return page.size() >= kRestartPageSize &&
         std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

Result<RestartPage> parse_restart_page(std::span<const uint8_t> page) {
  if (page.size() < 4) return corrupt(kLogRestartPageSignature);
  if (std::memcmp(page.data(), kSignatureChkdsk, 4) == 0) return unsupported(kLogFileModifiedByChkdsk);
  if (std::memcmp(page.data(), kSignatureRestart, 4) != 0) return corrupt(kLogRestartPageSignature);
  if (NTFS_TRY(bytes::u32_at(page, kSystemPageSizeOffset)) != kRestartPageSize)
    return unsupported(kLogPageSize);

  // The page is its system page size long; its array must protect all of it.
  std::vector<uint8_t> copy(page.begin(), page.begin() + std::min<size_t>(page.size(), kRestartPageSize));
  // Until this succeeds, the last two bytes of each protected sector hold the update sequence
  // number instead of their real content, so the restart area is read only afterwards, and from
  // the copy.
  NTFS_TRY_STATUS(record::apply_fixups(copy));

  const uint16_t area = NTFS_TRY(bytes::u16_at(copy, kRestartAreaOffsetField));
  if (area > copy.size()) return corrupt(kLogRestartAreaOffset);
  // An area starting inside the page may still be cut off: offset 4084 leaves 12 of the 16 bytes
  // needed.
  if (!bytes::fits(copy.size(), area, kRestartAreaMinSize)) return corrupt(bytes::kFieldOutOfBounds);

  const uint8_t* a = copy.data() + area;
  RestartPage r;
  r.current_lsn = bytes::load_u64(a);
  // Either sign is enough: an empty in-use list or the clean flag.
  r.clean = bytes::load_u16(a + kInUseListOffset) == kNoClient ||
            (bytes::load_u16(a + kFlagsOffset) & kFlagClean) != 0;
  return r;
}

Result<LogState> state(std::span<const uint8_t> page0, std::span<const uint8_t> page1) {
  if (is_erased(page0) && is_erased(page1)) return LogState::Empty;
  auto p0 = parse_restart_page(page0);
  auto p1 = parse_restart_page(page1);
  const RestartPage* decider;
  // With LSNs 500 and 700 page 1 decides, but if page 1 does not parse, page 0 decides whatever
  // its LSN.
  if (p0 && (!p1 || p1->current_lsn <= p0->current_lsn))
    decider = &*p0;
  else if (p1)
    decider = &*p1;
  else
    return fail(p0.error());
  return decider->clean ? LogState::Clean : LogState::InUse;
}

}  // namespace ntfs_core::logfile
