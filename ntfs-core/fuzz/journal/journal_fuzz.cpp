// The journal: record headers, replay over arbitrary journal file contents,
// and the `Journal` itself driven by a sequence of staged writes, commits,
// checkpoints, undos and direct writes.
//
// The first input byte picks the mode (its value modulo 3):
//   0  the rest is journal file contents, laid as mutated;
//   1  the same, but every record reachable from offset 0 gets its payload
//      hash and header check value recomputed (with the magic and the serial
//      put in), so that mutations reach what lies behind the checks;
//   2  the rest is a sequence of operations on a `Journal` (below).
//
// Modes 0 and 1 lay the bytes into a journal file of two extents on a small
// in-memory device and replay it. Replay must never fail on a working device
// nor write outside the device; when it replays, block 0 ends zero and a
// second replay finds nothing; when it does not, nothing changes.
//
// Mode 2 keeps a model of what reads must see (every staged, committed and
// direct write in order) and checks the journal's overlay of the whole device
// against it after every operation. At the end the device is copied as a
// crash would leave it and replayed: the copy must then hold, outside the
// journal file, the device's bytes with every committed byte home.
// Operations, one byte each (low 3 bits the kind) and their arguments:
//   0-2 stage bytes: u16 offset in the home area, u8 length, u8 fill seed
//   3   commit          4  checkpoint          5  commit and checkpoint
//   6   undo: take a mark (recording on) or, with a mark, go back to it (or
//       to the last commit since)
//   7   direct write: u16 offset, u8 length, u8 seed, through prepare_direct
//       (ending an open mark)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "journal/journal.h"

namespace {

using namespace ntfs_core::journal;

constexpr uint64_t kSerial = 0x0123456789abcdefull;
constexpr uint64_t kDeviceSize = 96 * 1024;
const Extent kExtents[] = {{64 * 1024, 32 * 1024}, {16 * 1024, 32 * 1024}};
constexpr uint64_t kJournalSize = 64 * 1024;
// Bytes outside the journal file: [0, 16 KiB) and [48 KiB, 64 KiB).
constexpr uint64_t kHomeLow = 16 * 1024, kHomeHigh = 48 * 1024;
constexpr size_t kMaxOperations = 256;

class Device : public ntfs_core::BlockDevice {
 public:
  std::vector<uint8_t> image = std::vector<uint8_t>(kDeviceSize, 0);

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    if (offset > image.size() || length > image.size() - offset) __builtin_trap();
    std::memcpy(buffer, image.data() + offset, length);
    return 0;
  }
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    if (offset > image.size() || length > image.size() - offset) __builtin_trap();
    std::memcpy(image.data() + offset, bytes, length);
    return 0;
  }
  bool can_write() const override { return true; }
};

bool in_journal_file(uint64_t offset) {
  for (const auto& e : kExtents)
    if (offset >= e.device_offset && offset - e.device_offset < e.length) return true;
  return false;
}

// Equal outside the journal file: in the two home ranges.
bool same_home(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return std::memcmp(a.data(), b.data(), kHomeLow) == 0 &&
         std::memcmp(a.data() + kHomeHigh, b.data() + kHomeHigh, kHomeLow) == 0;
}

// Puts the magic, the serial, the payload hash and the header check value
// into every record of the chain that a replay would walk from offset 0, as
// far as the record's size can be computed and fits the file.
void recompute_checks(std::vector<uint8_t>& file) {
  using ntfs_core::bytes::load_u64;
  using ntfs_core::bytes::store_u64;
  const uint64_t capacity = record_capacity(kExtents);
  uint64_t p = 0;
  for (uint64_t i = 0; p + kBlockSize <= capacity && p + kBlockSize <= file.size(); ++i) {
    uint8_t* h = file.data() + p;
    std::memcpy(h, kRecordMagic.data(), kRecordMagic.size());
    store_u64(h + 8, kSerial);
    RecordHeader header{load_u64(h + 16), load_u64(h + 24), load_u64(h + 32), load_u64(h + 40),
                        load_u64(h + 48)};
    const auto size = record_size(header.payload_length);
    if (!size || *size > capacity - p || *size > file.size() - p) {
      store_u64(h + 56, header_check(kSerial, header));
      return;
    }
    header.payload_hash = hash(std::span<const uint8_t>(h + kHeaderSize, header.payload_length),
                               header.generation ^ header.sequence);
    store_u64(h + 48, header.payload_hash);
    store_u64(h + 56, header_check(kSerial, header));
    p += *size;
  }
}

void replay_contents(std::span<const uint8_t> input, bool fix_checks) {
  if (const auto header = decode_header(input, kSerial)) {
    uint8_t again[kHeaderSize];
    encode_header(kSerial, header->generation, header->sequence, header->count,
                  header->payload_length, header->payload_hash, again);
    if (std::memcmp(again, input.data(), kHeaderSize) != 0) __builtin_trap();
  }
  std::vector<uint8_t> file(input.begin(), input.begin() + ptrdiff_t(std::min<size_t>(input.size(), kJournalSize)));
  if (fix_checks) recompute_checks(file);

  Device device;
  if (!write_at(device, kExtents, 0, file)) __builtin_trap();
  const std::vector<uint8_t> before = device.image;
  const auto replayed = replay(device, kExtents, kSerial, kDeviceSize);
  if (!replayed) __builtin_trap();
  if (!*replayed) {
    if (device.image != before) __builtin_trap();
    return;
  }
  std::vector<uint8_t> block(kBlockSize);
  if (!read_at(device, kExtents, 0, block)) __builtin_trap();
  for (uint8_t b : block) {
    if (b != 0) __builtin_trap();
  }
  const std::vector<uint8_t> after = device.image;
  const auto second = replay(device, kExtents, kSerial, kDeviceSize);
  if (!second || *second || device.image != after) __builtin_trap();
}

// Reads the operation bytes; zero past the end.
struct Reader {
  std::span<const uint8_t> in;
  size_t at = 0;
  bool more() const { return at < in.size(); }
  uint8_t u8() { return at < in.size() ? in[at++] : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
};

// A piece of the home area: an offset below 16 KiB or from 48 KiB, kept
// clear of the journal file, and 1 to 256 bytes of a seeded pattern.
struct Piece {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

Piece read_piece(Reader& r) {
  const uint16_t where = r.u16();
  uint64_t offset = where % (2 * kHomeLow);
  if (offset >= kHomeLow) offset = kHomeHigh + (offset - kHomeLow);
  const uint64_t end = offset < kHomeLow ? kHomeLow : kHomeHigh + kHomeLow;
  const size_t length = std::min<uint64_t>(size_t(r.u8()) + 1, end - offset);
  const uint8_t seed = r.u8();
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i * 29);
  return {offset, std::move(bytes)};
}

void operations(std::span<const uint8_t> input) {
  // Home bytes of a pattern, the journal file empty; made once.
  static const std::vector<uint8_t> initial = [] {
    std::vector<uint8_t> image(kDeviceSize, 0);
    for (size_t i = 0; i < image.size(); ++i)
      if (!in_journal_file(i)) image[i] = uint8_t(i * 7 + 3);
    return image;
  }();
  Device device;
  device.image = initial;
  Journal journal(64, {std::begin(kExtents), std::end(kExtents)}, kSerial, 5);
  std::vector<uint8_t> model = device.image;  // what reads must see
  std::optional<std::pair<uint64_t, std::vector<uint8_t>>> mark;

  // A commit makes the changes before it durable: an open mark can then go
  // back only to the commit.
  auto committed = [&] {
    if (mark) mark->second = model;
  };
  // Over the two home ranges only: nothing is staged elsewhere, and a copy
  // of the whole device per operation cost most of a run.
  std::vector<uint8_t> seen(kHomeLow);
  auto check_overlay = [&] {
    for (const uint64_t from : {uint64_t(0), kHomeHigh}) {
      std::memcpy(seen.data(), device.image.data() + from, kHomeLow);
      journal.patch_read(from, seen);
      if (std::memcmp(seen.data(), model.data() + from, kHomeLow) != 0) __builtin_trap();
    }
  };

  Reader r{input};
  for (size_t n = 0; n < kMaxOperations && r.more(); ++n) {
    const uint8_t code = r.u8();
    switch (code & 7) {
      case 0:
      case 1:
      case 2: {
        const Piece p = read_piece(r);
        // The volume commits and checkpoints when a piece would not fit.
        if (!journal.has_room(p.bytes.size())) {
          if (!journal.commit_and_checkpoint(device)) __builtin_trap();
          if (!journal.has_room(p.bytes.size())) __builtin_trap();
          committed();
        }
        journal.insert(p.offset, p.bytes);
        std::copy(p.bytes.begin(), p.bytes.end(), model.begin() + ptrdiff_t(p.offset));
        break;
      }
      case 3:
        if (!journal.commit(device)) __builtin_trap();
        committed();
        break;
      case 4:
        if (!journal.checkpoint(device)) __builtin_trap();
        break;
      case 5:
        if (!journal.commit_and_checkpoint(device)) __builtin_trap();
        if (!journal.is_empty()) __builtin_trap();
        committed();
        break;
      case 6:
        if (!mark) {
          journal.record_undo(true);
          mark.emplace(journal.open_mark(), model);
        } else {
          // Back to the mark, or to the last commit since.
          journal.undo_to(mark->first);
          model = std::move(mark->second);
          journal.record_undo(false);
          mark.reset();
        }
        break;
      case 7: {
        // A direct write keeps what was staged before it: it ends a mark.
        if (mark) {
          journal.record_undo(false);
          mark.reset();
        }
        const Piece p = read_piece(r);
        if (!journal.prepare_direct(device, p.offset, p.bytes)) __builtin_trap();
        if (device.write(p.offset, p.bytes.data(), p.bytes.size()) != 0) __builtin_trap();
        std::copy(p.bytes.begin(), p.bytes.end(), model.begin() + ptrdiff_t(p.offset));
        break;
      }
    }
    check_overlay();
  }

  // A crash now: the replayed copy holds the device's bytes with the
  // committed ones home (pending ones are lost).
  Device crashed = device;
  std::vector<uint8_t> expected = device.image;
  for (const auto& [offset, bytes] : journal.committed().entries())
    std::copy(bytes.begin(), bytes.end(), expected.begin() + ptrdiff_t(offset));
  const auto replayed = replay(crashed, kExtents, kSerial, kDeviceSize);
  if (!replayed) __builtin_trap();
  if (!same_home(crashed.image, expected)) __builtin_trap();
  // With nothing pending the crashed copy reads as the model.
  if (journal.pending().empty() && !same_home(crashed.image, model)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: replay_contents(rest, false); break;
    case 1: replay_contents(rest, true); break;
    case 2: operations(rest); break;
  }
  return 0;
}
