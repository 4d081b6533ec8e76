/*
 * Drives the journal against an in-memory device that can fail chosen reads, writes and flushes,
 * and checks return values, the bytes left behind and the order of writes. The tests climb in
 * layers: record format, mapping of journal offsets onto extents, the set of staged writes and its
 * undo, then commit, checkpoint and replay, and last direct writes over journaled bytes. Data
 * moves from pending to a record plus committed, then home, after which zeroing block 0 ends the
 * chain. Fixture ties one device to one extent list, so Journal objects and replay calls meet only
 * through the device's bytes.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string_view>

#include "base/bytes.h"
#include "powercut_device.h"

using namespace ntfs_core;
using namespace ntfs_core::journal;
using ntfs_test::PowerCutDevice;
using ntfs_test::PowerCutOptions;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t kSerial = 0x1122334455667788ull;

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Neighbouring bytes differ by 7 modulo 256, and since 7 is odd a value returns only after 256
// bytes. Data copied from a slightly wrong position therefore shows up, which a constant fill
// would hide.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Keeps the log's order, so comparing with a list of pieces checks the sequence of device writes
// as well as their places and lengths.
std::vector<Piece> writes_of(const PowerCutDevice& d) {
  std::vector<Piece> out;
  for (const auto& w : d.log()) out.push_back({w.offset, w.length});
  return out;
}

// A 1 MiB device whose journal file is two extents: 40 KiB at 512 KiB and
// 60 KiB at 128 KiB, giving a record area of 96 KiB and the session block in
// the second extent.
struct Fixture {
  static constexpr uint64_t kDeviceSize = 1 * MiB;
  // The order is that of the journal's byte space, not of the device: journal offset 0 is at
  // device offset 512 KiB, and journal offset 40 KiB is at 128 KiB. Code that confuses the two
  // kinds of offset reads the wrong bytes here.
  std::vector<Extent> extents{{512 * KiB, 40 * KiB}, {128 * KiB, 60 * KiB}};
  PowerCutDevice device;

  explicit Fixture(PowerCutOptions options = {}, bool writable = true)
      : device(std::vector<uint8_t>(kDeviceSize, 0), options, writable) {}

  // Each call gives a new in-memory state over the same extents; nothing is loaded from the
  // device, so a test keeps one Journal for the length of its chain.
  Journal journal(uint64_t generation = 7) { return Journal(40, extents, kSerial, generation); }
  std::vector<uint8_t> at(uint64_t offset, size_t n) const;
  // Takes an offset in the journal's byte space, whereas at() takes a device offset. For example,
  // journal_bytes(0, n) covers the same bytes as at(512 * KiB, n).
  std::vector<uint8_t> journal_bytes(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_TRUE(read_at(device, extents, offset, out));
    return out;
  }
  // Works on the live device and changes it in place, unlike crash_and_replay, which starts from
  // the persisted bytes on a second device.
  IoResult<bool> replay_all() { return replay(device, extents, kSerial, kDeviceSize); }
  // Loses power now and replays what persisted; returns the device's bytes.
  std::vector<uint8_t> crash_and_replay(IoResult<bool>* replayed = nullptr) {
    // Starting from persisted() instead of visible() drops what had not become durable. The
    // fixture's own device is left as it was.
    PowerCutDevice crashed(device.persisted());
    const auto r = replay(crashed, extents, kSerial, kDeviceSize);
    if (replayed != nullptr) *replayed = r;
    return crashed.visible();
  }
};

// The caller must keep offset + n within the image, as the iterators are not checked.
std::vector<uint8_t> slice(const std::vector<uint8_t>& image, uint64_t offset, size_t n) {
  return std::vector<uint8_t>(image.begin() + offset, image.begin() + offset + n);
}

std::vector<uint8_t> Fixture::at(uint64_t offset, size_t n) const {
  return slice(device.visible(), offset, n);
}

// ---------------------------------------------------------------------------
// Format

TEST(JournalHash, MatchesWorkedExamples) {
  EXPECT_EQ(hash(text("abc"), 0), 0xe71fa219e25ef552ull);
  EXPECT_EQ(hash(text("0123456789"), 1), 0x361723b085c107a7ull);
  // The second argument is a seed that has to influence the result; record payload hashes rely on
  // it to bind data to a place in a chain.
  EXPECT_NE(hash(text("abc"), 1), hash(text("abc"), 0));
}

TEST(JournalHeader, RoundTripsAndRejectsAnyChange) {
  std::array<uint8_t, kHeaderSize> h{};
  encode_header(kSerial, 5, 2, 3, 100, 0xabcdef, h);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(h.data()), 8), "VRNOJNL3");
  const auto decoded = decode_header(h, kSerial);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (RecordHeader{5, 2, 3, 100, 0xabcdef}));

  // The serial takes part in decoding, so a header written for another volume is refused even
  // though its own bytes are intact.
  EXPECT_FALSE(decode_header(h, kSerial ^ 1));
  // One byte less than a full header must be refused rather than read past its end.
  EXPECT_FALSE(decode_header(std::span<const uint8_t>(h).first(63), kSerial));
  // One bit is flipped in each byte position in turn, starting from a fresh copy, so no position
  // can be left out of the validation unnoticed.
  for (size_t byte = 0; byte < kHeaderSize; ++byte) {
    auto changed = h;
    changed[byte] ^= 0x10;
    EXPECT_FALSE(decode_header(changed, kSerial)) << "byte " << byte;
  }
}

TEST(JournalHeader, SeedsAndCheckValuesAreFixed) {
  // Changing a seed or the mixing breaks every journal written before: these
  // values stay.
  EXPECT_EQ(kHeaderSeed, 0x9e3779b97f4a7c15ull);
  EXPECT_EQ(kSessionSeed, 0xd1b54a32d192ed03ull);
  EXPECT_EQ(header_check(0, RecordHeader{}), 0xcf8fa4903fc5f229ull);
  EXPECT_EQ(header_check(kSerial, RecordHeader{5, 2, 3, 100, 0xabcdef}), 0x7e45c9d242159598ull);
  EXPECT_EQ(session_check(kSerial), 0x35fdef6271b00e4cull);
}

TEST(JournalRecord, ParseEntriesEnforcesBounds) {
  const auto a = filled(5, 1), b = filled(3, 2);
  // The payload is a table of 16-byte entries followed by their data: 2 * 16 + 5 + 3 = 40 bytes.
  // With the 64-byte header that is 104 bytes, and the record is padded to one whole block.
  const RecordEntry entries[] = {{100, a}, {200, b}};
  const auto record = build_record(kSerial, 1, 0, entries);
  ASSERT_EQ(record.size(), kBlockSize);
  const auto header = decode_header(record, kSerial);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->payload_length, 2 * kEntrySize + 8);
  const auto payload = std::span<const uint8_t>(record).subspan(kHeaderSize, header->payload_length);
  // The payload hash is seeded with generation ^ sequence, here 1 ^ 0 = 1, so it depends on the
  // record's place in its chain and not only on its data.
  EXPECT_EQ(header->payload_hash, hash(payload, 1 ^ 0));

  // The limit 203 is exactly where the second entry ends, 200 + 3, so an entry may touch the end
  // of the volume. With a count of 1 the table and data use 16 + 5 of the 40 bytes, and a count of
  // 3 needs a 48-byte table; both are refused below.
  const auto parsed = parse_entries(payload, 2, 203);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[1].offset, 200u);
  EXPECT_TRUE(std::ranges::equal((*parsed)[1].bytes, b));
  EXPECT_FALSE(parse_entries(payload, 2, 202));   // reaches one byte past the volume
  EXPECT_FALSE(parse_entries(payload, 1, 1000));  // data left over
  EXPECT_FALSE(parse_entries(payload, 3, 1000));  // table longer than the payload

  std::vector<uint8_t> wrapping(payload.begin(), payload.end());
  // Overwrites the first entry's offset. Its length is 5, so offset + length wraps round to 2,
  // which a plain comparison of the end with the volume size would accept.
  bytes::store_u64(wrapping.data(), UINT64_MAX - 2);
  EXPECT_FALSE(parse_entries(wrapping, 2, UINT64_MAX));
}

TEST(JournalSession, OpenOnlyWithMagicIdentifierAndCheck) {
  const auto open = session_block(kSerial, true);
  EXPECT_TRUE(is_open_session(open, kSerial));
  EXPECT_FALSE(is_open_session(open, kSerial + 1));
  EXPECT_FALSE(is_open_session(session_block(kSerial, false), kSerial));
  EXPECT_TRUE(std::all_of(open.begin() + 24, open.end(), [](uint8_t b) { return b == 0; }));
  auto bad = open;
  // A single changed bit in the 24 bytes before the zero padding is enough to make the block count
  // as not open.
  bad[16] ^= 1;
  EXPECT_FALSE(is_open_session(bad, kSerial));
}

TEST(JournalSession, WritesAtCapacityAndReadsOnReadOnlyDevice) {
  Fixture f;
  ASSERT_TRUE(write_session(f.device, f.extents, kSerial, true));
  // Capacity 96 KiB lies 56 KiB into the second extent.
  const auto block = f.at(128 * KiB + 56 * KiB, kBlockSize);
  EXPECT_TRUE(is_open_session(block, kSerial));
  EXPECT_EQ(session_open(f.device, f.extents, kSerial), true);

  // Asking whether a session is open must work without write support, while changing the session
  // block must report 30.
  PowerCutDevice read_only(f.device.visible(), {}, false);
  EXPECT_EQ(session_open(read_only, f.extents, kSerial), true);
  EXPECT_EQ(write_session(read_only, f.extents, kSerial, false), tl::unexpected(30));

  ASSERT_TRUE(write_session(f.device, f.extents, kSerial, false));
  EXPECT_EQ(session_open(f.device, f.extents, kSerial), false);
  // The first read from here on fails. The error has to reach the caller, because an answer of
  // false would look like a session that was closed properly.
  f.device.fail_read(1, 77);
  EXPECT_EQ(session_open(f.device, f.extents, kSerial), tl::unexpected(77));
}

// ---------------------------------------------------------------------------
// The journal file's byte space

TEST(JournalFile, CapacityFromExtents) {
  struct Case {
    std::vector<Extent> extents;
    uint64_t capacity;
  };
  // The extent lengths are summed, capped at 8 MiB, rounded down to whole 4096-byte blocks, and
  // one block is taken off for the session block. For 300'000 bytes that is 73 blocks, 299'008
  // bytes, less 4096 = 294'912. With 8191 bytes only one block is whole, and the session block
  // uses it up.
  const Case cases[] = {
      {{{0, 300'000}}, 294'912},
      {{{0, 20 * MiB}}, 8'384'512},
      {{{0, 100 * KiB}, {1 * MiB, 200 * KiB}}, 300 * KiB - 4096},
      {{{0, 8191}}, 0},
      {{{0, 4096}}, 0},
      {{{0, 4095}}, 0},  // 0 rather than wrapping below the session block
      {{}, 0},
      {{{0, UINT64_MAX}, {0, UINT64_MAX}}, 8 * MiB - 4096},  // the sum must not wrap
  };
  for (const auto& c : cases) EXPECT_EQ(record_capacity(c.extents), c.capacity);
}

TEST(JournalFile, PiecesFollowExtents) {
  // The empty extent in the middle must yield no piece and must not stop the walk to the extent
  // after it.
  const std::vector<Extent> ex{{1 * MiB, 100 * KiB}, {0, 0}, {5 * MiB, 200 * KiB}};
  // Offset 102'400 is the first byte after the 100 KiB extent, so it belongs wholly to the last
  // extent, with no empty piece at the boundary.
  EXPECT_EQ(pieces(ex, 102'400, 10), (std::vector<Piece>{{5 * MiB, 10}}));
  // 102'400 - 100'000 = 2'400 bytes fit in the first extent, and the other 1'696 of the 4096 start
  // the last one.
  EXPECT_EQ(pieces(ex, 100'000, 4096),
            (std::vector<Piece>{{1 * MiB + 100'000, 2'400}, {5 * MiB, 1'696}}));
  // A range that runs past the last extent is cut to its mapped part, not refused. A caller sees
  // the shortfall only by comparing the summed lengths with what it asked for.
  EXPECT_EQ(pieces(ex, 300 * KiB - 10, 100), (std::vector<Piece>{{5 * MiB + 200 * KiB - 10, 10}}));
  EXPECT_TRUE(pieces(ex, 300 * KiB, 1).empty());
  EXPECT_TRUE(pieces(ex, 5, 0).empty());
  // An extent that would pass the top of the device maps nothing.
  const std::vector<Extent> wrapping{{0, 10}, {UINT64_MAX - 5, 10}};
  EXPECT_EQ(pieces(wrapping, 5, 20), (std::vector<Piece>{{5, 5}}));
}

TEST(JournalFile, WriteAtSplitsAcrossExtents) {
  std::vector<Extent> ex{{0, 100 * KiB}, {300 * KiB, 200 * KiB}};
  PowerCutDevice d(std::vector<uint8_t>(1 * MiB, 0));
  const auto bytes = pattern(4096, 3);
  ASSERT_TRUE(write_at(d, ex, 100'000, bytes));
  EXPECT_EQ(writes_of(d), (std::vector<Piece>{{100'000, 2'400}, {300 * KiB, 1'696}}));
  std::vector<uint8_t> back(4096);
  ASSERT_TRUE(read_at(d, ex, 100'000, back));
  EXPECT_EQ(back, bytes);
  // One device read for each piece of the range.
  EXPECT_EQ(d.reads, 2u);
}

TEST(JournalFile, WriteAtUsesTransfersOfAtMostOneMiB) {
  std::vector<Extent> ex{{0, 3 * MiB}};
  PowerCutDevice d(std::vector<uint8_t>(3 * MiB, 0));
  ASSERT_TRUE(write_at(d, ex, 0, filled(2 * MiB + 5, 1)));
  // The limit applies within a single extent too: 2 MiB + 5 bytes become two full transfers and
  // one of 5 bytes.
  EXPECT_EQ(writes_of(d), (std::vector<Piece>{{0, MiB}, {MiB, MiB}, {2 * MiB, 5}}));
  // Reads are not split.
  std::vector<uint8_t> back(2 * MiB + 5);
  ASSERT_TRUE(read_at(d, ex, 0, back));
  EXPECT_EQ(d.reads, 1u);
}

TEST(JournalFile, RangePastExtentsFailsWithFiveAfterTheMappedPart) {
  std::vector<Extent> ex{{0, 8 * KiB}};
  PowerCutDevice d(std::vector<uint8_t>(64 * KiB, 0));
  // Only [6 KiB, 8 KiB) is mapped. Those 2 KiB are written before error 5 is returned, so a failed
  // write_at can leave part of its data on the device.
  EXPECT_EQ(write_at(d, ex, 6 * KiB, filled(4 * KiB, 9)), tl::unexpected(5));
  EXPECT_EQ(writes_of(d), (std::vector<Piece>{{6 * KiB, 2 * KiB}}));
  std::vector<uint8_t> buf(4 * KiB);
  EXPECT_EQ(read_at(d, ex, 6 * KiB, buf), tl::unexpected(5));
  EXPECT_EQ(read_at(d, ex, 9 * KiB, buf), tl::unexpected(5));
}

TEST(JournalFile, NoWriteSupportFailsWith30BeforeWriting) {
  std::vector<Extent> ex{{0, 8 * KiB}};
  PowerCutDevice d(std::vector<uint8_t>(64 * KiB, 0), {}, false);
  EXPECT_EQ(write_at(d, ex, 0, filled(10, 1)), tl::unexpected(30));
  Writes w;
  // With no entries there is nothing to write, so this succeeds even on a device without write
  // support; one staged entry is enough to turn it into error 30.
  EXPECT_TRUE(write_home(d, w));
  w.insert(10, filled(3, 1));
  EXPECT_EQ(write_home(d, w), tl::unexpected(30));
  EXPECT_EQ(erase(d, ex), tl::unexpected(30));
}

TEST(JournalFile, WriteHomeJoinsContiguousEntriesUpToOneMiB) {
  PowerCutDevice d(std::vector<uint8_t>(8 * MiB, 0));
  Writes w;
  // Runs are built in offset order and limited to 1 MiB, but a single entry is not split, which
  // differs from write_at. The entries from 1 MiB on give a run of MiB - 8 + 8 bytes, exactly the
  // limit, so the byte at 2 MiB has to start another.
  w.insert(0, filled(100, 1));
  w.insert(100, filled(200, 2));        // joins: contiguous
  w.insert(400, filled(10, 3));         // gap: new run
  w.insert(1 * MiB, filled(MiB - 8, 4));
  w.insert(2 * MiB - 8, filled(8, 5));  // joins exactly up to 1 MiB
  w.insert(2 * MiB, filled(1, 6));      // would exceed 1 MiB: new run
  w.insert(3 * MiB, filled(MiB + 1, 7));  // longer than 1 MiB: written whole
  ASSERT_TRUE(write_home(d, w));
  EXPECT_EQ(writes_of(d), (std::vector<Piece>{{0, 300},
                                              {400, 10},
                                              {1 * MiB, MiB},
                                              {2 * MiB, 1},
                                              {3 * MiB, MiB + 1}}));
  std::vector<uint8_t> expect(8 * MiB, 0);
  // Entries are disjoint, so the order in which they are copied into the expected image does not
  // matter.
  for (const auto& [off, data] : w.entries()) std::ranges::copy(data, expect.begin() + off);
  EXPECT_EQ(d.visible(), expect);
}

// ---------------------------------------------------------------------------
// Writes

TEST(JournalWrites, InsertKeepsEntriesDisjointAndBytesExact) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> before;  // (offset, length), filled 'a'..
    std::pair<uint64_t, uint64_t> insert;
    std::vector<std::pair<uint64_t, uint64_t>> after;
  };
  // A new write wins over older entries, which keep only the parts sticking out on either side.
  // Putting [100, 110) into [95, 115) leaves [95, 100) and [110, 115), so one entry becomes three.
  // Neighbours that merely touch stay separate, and an empty insert must not split the entry it
  // falls in.
  const Case cases[] = {
      {"inside one entry", {{95, 20}}, {100, 10}, {{95, 5}, {100, 10}, {110, 5}}},
      {"exact cover", {{100, 10}}, {100, 10}, {{100, 10}}},
      {"two and part of a third", {{100, 10}, {110, 10}, {120, 10}}, {100, 25}, {{100, 25}, {125, 5}}},
      {"head of a later entry", {{100, 10}}, {95, 10}, {{95, 10}, {105, 5}}},
      {"tail of an earlier entry", {{100, 10}}, {105, 10}, {{100, 5}, {105, 10}}},
      {"touching, not overlapping", {{90, 10}, {110, 10}}, {100, 10}, {{90, 10}, {100, 10}, {110, 10}}},
      {"spanning several with heads and tails", {{0, 50}, {60, 10}, {80, 50}}, {40, 50},
       {{0, 40}, {40, 50}, {90, 40}}},
      {"empty insert", {{10, 5}}, {12, 0}, {{10, 5}}},
  };
  for (const auto& c : cases) {
    Writes w;
    uint8_t fill = 'a';
    for (auto [off, len] : c.before) w.insert(off, filled(len, fill++));
    w.insert(c.insert.first, filled(c.insert.second, 'Z'));
    std::vector<std::pair<uint64_t, uint64_t>> got;
    uint64_t total = 0;
    for (const auto& [off, data] : w.entries()) {
      got.emplace_back(off, data.size());
      total += data.size();
    }
    EXPECT_EQ(got, c.after) << c.name;
    // bytes() has to follow every trim and split: overwritten bytes must not be counted twice, and
    // the cut-off parts must not be lost from the total.
    EXPECT_EQ(w.bytes(), total) << c.name;
  }
  Writes w;
  // The lengths alone would not show a tail with the wrong content. After the split, the tail at
  // 110 must continue with byte 15 of the old data and not start again at byte 0.
  w.insert(95, pattern(20, 1));
  w.insert(100, filled(10, 0xEE));
  EXPECT_EQ(w.bytes(), 20u);
  std::vector<uint8_t> buf(20, 0);
  w.overlay(95, buf);
  auto expect = pattern(20, 1);
  std::fill(expect.begin() + 5, expect.begin() + 15, 0xEE);
  EXPECT_EQ(buf, expect);
}

TEST(JournalWrites, StoredNeedsOneCoveringEntry) {
  Writes w;
  w.insert(100, pattern(10, 1));
  w.insert(110, pattern(10, 2));
  ASSERT_TRUE(w.stored(102, 5));
  const auto first = pattern(10, 1);
  // The result starts at the requested offset, not at the start of the entry: 102 in an entry at
  // 100 means skipping two bytes.
  EXPECT_TRUE(std::ranges::equal(*w.stored(102, 5), std::span(first).subspan(2, 5)));
  EXPECT_TRUE(w.stored(110, 10));
  EXPECT_FALSE(w.stored(105, 10));  // two adjacent entries together
  EXPECT_FALSE(w.stored(99, 2));
  EXPECT_FALSE(w.stored(119, 2));
  // The end of this range wraps to 1, and the range must not match because of that.
  EXPECT_FALSE(w.stored(UINT64_MAX, 2));
  EXPECT_FALSE(Writes().stored(0, 1));
}

TEST(JournalWrites, OverlayAndRefreshTouchOnlyOverlaps) {
  Writes w;
  w.insert(10, filled(4, 1));
  w.insert(20, filled(4, 2));
  std::vector<uint8_t> buf(10, 9);
  // overlay copies from the entries into the buffer and refresh copies from the buffer into the
  // entries. Bytes outside the overlap keep their value in both directions.
  w.overlay(12, buf);  // [12, 22)
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 1, 9, 9, 9, 9, 9, 9, 2, 2}));
  w.refresh(8, filled(14, 7));  // [8, 22)
  EXPECT_EQ(w.entries().at(10), filled(4, 7));
  // The refreshed range ends at 22, so only the first two bytes of [20, 24) change. The gap
  // between the entries gains no new entry, hence the count of 2 below.
  EXPECT_EQ(w.entries().at(20), (std::vector<uint8_t>{7, 7, 2, 2}));
  EXPECT_EQ(w.count(), 2u);
  // Byte 23 is the last one of [20, 24). The range [14, 20) fits exactly between the entries, and
  // an empty range overlaps nothing even when it begins inside one.
  EXPECT_TRUE(w.overlaps(23, 5));
  EXPECT_FALSE(w.overlaps(14, 6));
  EXPECT_FALSE(w.overlaps(10, 0));
}

// Random staged writes under nested marks: whole-buffer rewrites (which the
// undo log keeps once per mark), partial overlaps and direct-write patches.
// Undoing to any mark must give back the pending set exactly as it was there,
// entry bounds included.
TEST(JournalUndo, EveryMarkPutsPendingBackExactly) {
  Fixture f;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // The generator is seeded with the loop number, so a failure reported with its seed and step
    // can be repeated.
    std::mt19937 random(seed);
    auto below = [&](uint64_t n) { return uint64_t(random() % n); };
    Journal j = f.journal();
    // Staged before recording starts, so undoing to the first mark must bring these two entries
    // back and not leave an empty set.
    j.insert(4096, pattern(4096, 3));  // staged before the operation
    j.insert(9000, pattern(300, 4));
    j.record_undo(true);
    std::vector<std::pair<uint64_t, Writes>> marks;
    // Each mark is paired with a full copy of the pending set, the reference against which the
    // undo log is judged.
    marks.emplace_back(j.open_mark(), j.pending());
    for (int step = 0; step < 300; ++step) {
      const uint64_t op = below(100);
      const auto bytes = pattern(4096 + below(2000), uint8_t(step));
      if (op < 40) {
        // Few positions and two sizes make the same buffers come up again and again. The 1024-byte
        // writes also land inside 4096-byte ones and split them.
        const uint64_t size = below(2) ? 4096 : 1024;
        j.insert(below(6) * size, std::span(bytes).first(size));
      } else if (op < 75) {
        // Lengths from 1 up to the whole buffer at arbitrary offsets produce heads, tails and
        // entries that are swallowed whole.
        j.insert(below(24576), std::span(bytes).first(1 + below(bytes.size())));
      } else if (op < 82) {
        // Patches change pending bytes without going through insert, so the undo log has to record
        // them as well.
        j.patch_pending(below(24576), std::span(bytes).first(1 + below(bytes.size())));
      } else if (op < 90) {
        marks.emplace_back(j.open_mark(), j.pending());
      } else if (marks.size() > 1 && op < 95) {
        // Closing without undoing keeps the changes, but they now count as made under the
        // enclosing mark, and a later undo to that one must still take them back. The size check
        // keeps the first mark open for the final unwinding.
        j.close_mark();
        marks.pop_back();
      } else if (marks.size() > 1) {
        // Undo comes before close, because the mark must still be open while its changes are
        // rolled back.
        EXPECT_TRUE(j.undo_to(marks.back().first));
        ASSERT_EQ(j.pending(), marks.back().second) << "seed " << seed << " step " << step;
        j.close_mark();
        marks.pop_back();
      }
    }
    // Marks nest, so they are undone from the innermost outwards. The last round returns to the
    // two entries staged before recording began.
    while (!marks.empty()) {
      EXPECT_TRUE(j.undo_to(marks.back().first));
      ASSERT_EQ(j.pending(), marks.back().second) << "seed " << seed << " at the end";
      j.close_mark();
      marks.pop_back();
    }
  }
}

// ---------------------------------------------------------------------------
// Commit, checkpoint, replay

TEST(JournalCommit, JournalsOnlyChangedSpans) {
  Fixture f;
  Journal j = f.journal();
  // Lies outside both journal extents, so the home bytes and the records cannot overwrite each
  // other.
  const uint64_t home = 300 * KiB;
  j.insert(home, pattern(16, 1));
  ASSERT_TRUE(j.commit(f.device));
  EXPECT_EQ(j.sequence(), 1u);
  EXPECT_EQ(j.offset(), kBlockSize);

  // Bytes 2 and 9 differ, which gives one entry for [2, 10), 8 bytes long. The six equal bytes
  // between them are journaled too; a second entry would cost 16 bytes of table. The comparison is
  // with the journaled data and not with home, where the bytes are still zero and all 16 would
  // differ.
  auto changed = pattern(16, 1);
  changed[2] ^= 0xFF;
  changed[9] ^= 0xFF;
  j.insert(home, changed);
  ASSERT_TRUE(j.commit(f.device));
  const auto second = f.journal_bytes(kBlockSize, kBlockSize);
  const auto header = decode_header(second, kSerial);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->sequence, 1u);
  EXPECT_EQ(header->count, 1u);
  EXPECT_EQ(header->payload_length, kEntrySize + 8);
  // The payload follows the 64-byte header: entry offset at 64, entry length at 72, and with a
  // single entry the data begins at 80.
  EXPECT_EQ(bytes::load_u64(second.data() + 64), home + 2);
  EXPECT_EQ(bytes::load_u64(second.data() + 72), 8u);
  EXPECT_TRUE(std::equal(second.begin() + 80, second.begin() + 88, changed.begin() + 2));

  // Identical bytes: no record, no second flush, sequence stays; pending moves.
  const uint64_t writes = f.device.writes, flushes = f.device.flushes;
  j.insert(home + 4, std::span(changed).subspan(4, 8));
  ASSERT_TRUE(j.commit(f.device));
  EXPECT_EQ(j.sequence(), 2u);
  EXPECT_EQ(f.device.writes, writes);
  EXPECT_EQ(f.device.flushes, flushes + 1);
  EXPECT_TRUE(j.pending().empty());
  // The moved entry replaces 8 of the 16 committed bytes, so the total does not grow.
  EXPECT_EQ(j.committed().bytes(), 16u);
  // Nothing reached home yet.
  EXPECT_EQ(f.at(home, 16), filled(16, 0));
}

TEST(JournalCommit, EmptyPendingWritesNothing) {
  Fixture f;
  Journal j = f.journal();
  ASSERT_TRUE(j.commit(f.device));
  // Differs from a commit of identical bytes, which still makes its first flush: with nothing
  // pending the device is not touched at all.
  EXPECT_EQ(f.device.writes + f.device.flushes, 0u);
}

TEST(JournalCommit, PatchReadLaysPendingOverCommittedOverDevice) {
  Fixture f;
  Journal j = f.journal();
  f.device.visible_mut()[1000] = 0xAA;
  j.insert(1001, filled(4, 1));
  ASSERT_TRUE(j.commit(f.device));
  j.insert(1003, filled(4, 2));
  std::vector<uint8_t> buf(8);
  // The device must be read first, since patch_read only lays journaled bytes over what the buffer
  // already holds. Byte 1000 and byte 1007 come from the device, 1001 and 1002 from committed, and
  // 1003 to 1006 from pending, which hides the committed bytes at 1003 and 1004.
  ASSERT_EQ(f.device.read(1000, buf.data(), buf.size()), 0);
  j.patch_read(1000, buf);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xAA, 1, 1, 2, 2, 2, 2, 0}));
}

// Commits two records over [2000, 2015): 10 bytes of 1 at 2000, then 10 bytes
// of 2 at 2005.
void commit_two_records(Fixture& f, Journal& j) {
  // The records share [2005, 2010), so their order shows in the result. A fatal assertion here
  // returns only from this helper, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  j.insert(2000, filled(10, 1));
  ASSERT_TRUE(j.commit(f.device));
  j.insert(2005, filled(10, 2));
  ASSERT_TRUE(j.commit(f.device));
}

// [2000, 2015) when only the first of those records was replayed.
std::vector<uint8_t> first_record_only() {
  auto v = filled(10, 1);
  v.resize(15, 0);
  return v;
}

TEST(JournalReplay, TwoRecordsLaterWinsThenBlockZeroIsZero) {
  Fixture f;
  Journal j = f.journal();
  ASSERT_NO_FATAL_FAILURE(commit_two_records(f, j));
  EXPECT_EQ(decode_header(f.journal_bytes(0, 64), kSerial)->sequence, 0u);
  EXPECT_EQ(decode_header(f.journal_bytes(4096, 64), kSerial)->sequence, 1u);
  EXPECT_EQ(decode_header(f.journal_bytes(0, 64), kSerial)->generation,
            decode_header(f.journal_bytes(4096, 64), kSerial)->generation);

  f.device.clear_log();
  EXPECT_EQ(f.replay_all(), true);
  auto expect = filled(15, 1);
  std::fill(expect.begin() + 5, expect.end(), 2);
  EXPECT_EQ(f.at(2000, 15), expect);
  EXPECT_EQ(f.journal_bytes(0, kBlockSize), filled(kBlockSize, 0));
  // Both records are merged before anything goes home, which gives a single write of 15 bytes.
  // Block 0 is zeroed only afterwards; in the other order, a power cut between the two writes
  // would lose the chain while home is still old.
  EXPECT_EQ(writes_of(f.device),
            (std::vector<Piece>{{2000, 15}, {512 * KiB, kBlockSize}}));
  EXPECT_EQ(f.replay_all(), false);
}

// Rewrites one field of the record at journal offset `at`, keeping the header
// check valid unless `keep_check` is false.
void tamper(Fixture& f, uint64_t at, size_t field_offset, uint64_t value, bool keep_check = true) {
  auto block = f.journal_bytes(at, kBlockSize);
  ASSERT_TRUE(decode_header(block, kSerial));
  bytes::store_u64(block.data() + field_offset, value);
  if (keep_check) {
    // The fields are read back after the change, so the new check covers the altered value. Replay
    // then has to refuse the record for the field itself and not for a stale check.
    const RecordHeader changed{bytes::load_u64(block.data() + 16), bytes::load_u64(block.data() + 24),
                               bytes::load_u64(block.data() + 32), bytes::load_u64(block.data() + 40),
                               bytes::load_u64(block.data() + 48)};
    bytes::store_u64(block.data() + 56, header_check(kSerial, changed));
  }
  ASSERT_TRUE(write_at(f.device, f.extents, at, block));
}

TEST(JournalReplay, ChainEndsAtFirstInvalidRecord) {
  struct Case {
    const char* name;
    uint64_t field;  // header field offset to change in the second record
    uint64_t value;
    bool keep_check;
  };
  // Each change hits the second record, whose valid values are sequence 1, one entry and 26 bytes
  // of payload. A length of 15 cannot hold even one 16-byte table entry. A bad record is the end
  // of the chain and not an error, so replay still returns true and applies the first.
  const Case cases[] = {
      {"payload hash wrong", 48, 12345, true},
      {"sequence wrong", 24, 2, true},
      {"other generation, hash of the old one", 16, 999, true},
      {"header check wrong", 48, 12345, false},
      {"no entries", 32, 0, true},
      {"payload shorter than table", 40, 15, true},
      {"payload longer than capacity", 40, 96 * KiB + 1, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    Journal j = f.journal();
    ASSERT_NO_FATAL_FAILURE(commit_two_records(f, j));
    tamper(f, kBlockSize, c.field, c.value, c.keep_check);
    EXPECT_EQ(f.replay_all(), true) << c.name;
    EXPECT_EQ(f.at(2000, 15), first_record_only()) << c.name;
  }
}

// Well-formed records of this volume whose sequence follows on but whose
// generation differs: stale records of an older chain, or of a newer one.
TEST(JournalReplay, RecordOfAnotherGenerationEndsTheChain) {
  for (int64_t delta : {-1, 1}) {
    Fixture f;
    Journal j = f.journal(7);
    j.insert(2000, filled(10, 1));
    ASSERT_TRUE(j.commit(f.device));
    const auto data = filled(10, 2);
    const RecordEntry e[] = {{2005, data}};
    // build_record makes the check and payload hash for generation 6 or 8, so the record is valid
    // in itself. Only comparing its generation with that of the first record can stop it.
    ASSERT_TRUE(write_at(f.device, f.extents, kBlockSize, build_record(kSerial, 7 + delta, 1, e)));
    EXPECT_EQ(f.replay_all(), true);
    EXPECT_EQ(f.at(2000, 15), first_record_only());
  }
}

TEST(JournalReplay, EntryBoundsAndLeftoverDataEndTheChain) {
  // The second record's single entry either reaches one byte past the volume
  // or leaves one data byte unused.
  for (bool past_end : {true, false}) {
    Fixture f;
    Journal j = f.journal();
    j.insert(2000, filled(10, 1));
    ASSERT_TRUE(j.commit(f.device));
    const uint64_t generation = j.generation();
    // With past_end the entry covers ten bytes starting nine before the end of the volume.
    // Otherwise its length says 10 while 11 data bytes follow.
    const auto data = filled(past_end ? 10 : 11, 3);
    std::vector<uint8_t> payload(kEntrySize);
    bytes::store_u64(payload.data(), past_end ? Fixture::kDeviceSize - 9 : 4000);
    bytes::store_u64(payload.data() + 8, 10);
    payload.insert(payload.end(), data.begin(), data.end());
    std::vector<uint8_t> record(kBlockSize, 0);
    std::ranges::copy(payload, record.begin() + kHeaderSize);
    // Header check and payload hash are both right for this place in the chain, so only the entry
    // bounds can reject the record.
    encode_header(kSerial, generation, 1, 1, payload.size(), hash(payload, generation ^ 1),
                  std::span<uint8_t, kHeaderSize>(record.data(), kHeaderSize));
    ASSERT_TRUE(write_at(f.device, f.extents, kBlockSize, record));
    EXPECT_EQ(f.replay_all(), true);
    EXPECT_EQ(f.at(2000, 10), filled(10, 1));
    EXPECT_EQ(f.at(4000, 10), filled(10, 0));
    // The record is dropped whole; the nine bytes that would have fitted in the volume are not
    // written either.
    EXPECT_EQ(f.at(Fixture::kDeviceSize - 9, 9), filled(9, 0));
  }
}

TEST(JournalReplay, ChainMustStartWithSequenceZero) {
  Fixture f;
  const auto data = filled(4, 1);
  const RecordEntry e[] = {{2000, data}};
  // The record is valid but carries sequence 1 at offset 0. With no chain to replay the device
  // must stay unchanged, so block 0 is not zeroed either.
  ASSERT_TRUE(write_at(f.device, f.extents, 0, build_record(kSerial, 3, 1, e)));
  const auto before = f.device.visible();
  EXPECT_EQ(f.replay_all(), false);
  EXPECT_EQ(f.device.visible(), before);
}

TEST(JournalReplay, ForeignSerialIsNotReplayed) {
  Fixture f;
  const auto data = filled(4, 1);
  const RecordEntry e[] = {{2000, data}};
  ASSERT_TRUE(write_at(f.device, f.extents, 0, build_record(kSerial ^ 0x100, 3, 0, e)));
  EXPECT_EQ(f.replay_all(), false);
  EXPECT_EQ(f.at(2000, 4), filled(4, 0));
}

TEST(JournalReplay, StopsAtTheEndOfTheRecordAreaAndSparesTheSessionBlock) {
  Fixture f;
  ASSERT_TRUE(write_session(f.device, f.extents, kSerial, true));
  Journal j = f.journal();
  // Fill the record area with one-block records of one generation.
  for (int i = 0; j.offset() < j.capacity(); ++i) {
    // Each record takes 64 + 16 + 1 = 81 bytes, padded to one block, so 24 of them fill the 96 KiB
    // exactly. The next block is the session block, and replay must not read it as a record or
    // write to it.
    j.insert(3000 + i, filled(1, uint8_t(i + 1)));
    ASSERT_TRUE(j.commit(f.device));
  }
  EXPECT_EQ(j.offset(), j.capacity());
  EXPECT_EQ(j.sequence(), 24u);
  f.device.clear_log();
  EXPECT_EQ(f.replay_all(), true);
  std::vector<uint8_t> expect(24);
  std::iota(expect.begin(), expect.end(), 1);
  EXPECT_EQ(f.at(3000, 24), expect);
  EXPECT_EQ(session_open(f.device, f.extents, kSerial), true);
  for (const auto& w : f.device.log()) {
    EXPECT_TRUE(w.offset == 3000 || w.offset == 512 * KiB) << w.offset;
  }
}

TEST(JournalReplay, ReadFailureWritesNothing) {
  Fixture f;
  Journal j = f.journal();
  j.insert(2000, filled(10, 1));
  ASSERT_TRUE(j.commit(f.device));
  j.insert(2000, filled(8000, 2));  // a two-block record
  ASSERT_TRUE(j.commit(f.device));
  const auto before = f.device.visible();
  // Whichever of these reads fails, nothing may have gone home yet, so the chain is read before
  // the first write. Taking a failed read for the end of the chain would apply only part of it and
  // then zero block 0, losing committed data.
  for (uint64_t n : {1, 2, 3}) {
    f.device.fail_read(n, 61);
    EXPECT_EQ(f.replay_all(), tl::unexpected(61)) << n;
    EXPECT_EQ(f.device.visible(), before) << n;
    f.device.heal();
  }
  EXPECT_EQ(f.replay_all(), true);
  EXPECT_EQ(f.at(2000, 8000), filled(8000, 2));
}

TEST(JournalReplay, EmptyRecordAreaGivesFalse) {
  PowerCutDevice d(std::vector<uint8_t>(64 * KiB, 0));
  const std::vector<Extent> tiny{{0, 6000}};
  // Of 6000 bytes one block is whole, and it goes to the session block. The capacity is 0, so
  // replay returns without reading.
  EXPECT_EQ(replay(d, tiny, kSerial, 64 * KiB), false);
  EXPECT_EQ(d.reads, 0u);
}

TEST(JournalCheckpoint, WritesHomeThenEndsTheChain) {
  Fixture f;
  Journal j = f.journal(7);
  j.insert(2000, filled(10, 1));
  ASSERT_TRUE(j.commit(f.device));
  j.insert(9000, filled(3, 2));  // stays pending
  f.device.clear_log();
  ASSERT_TRUE(j.checkpoint(f.device));
  EXPECT_EQ(writes_of(f.device), (std::vector<Piece>{{2000, 10}, {512 * KiB, kBlockSize}}));
  EXPECT_EQ(f.at(2000, 10), filled(10, 1));
  EXPECT_EQ(f.journal_bytes(0, kBlockSize), filled(kBlockSize, 0));
  // Only block 0 is zeroed, so later records of the old chain can remain on the device. The new
  // generation number keeps them from being taken as a continuation of the next chain.
  EXPECT_EQ(j.generation(), 8u);
  EXPECT_EQ(j.sequence(), 0u);
  EXPECT_EQ(j.offset(), 0u);
  EXPECT_TRUE(j.committed().empty());
  EXPECT_EQ(j.pending().bytes(), 3u);
}

TEST(JournalCheckpoint, NothingToDoWritesNothingAndKeepsGeneration) {
  Fixture f;
  Journal j = f.journal(7);
  j.insert(2000, filled(1, 1));  // pending is not the checkpoint's business
  ASSERT_TRUE(j.checkpoint(f.device));
  EXPECT_EQ(f.device.writes + f.device.flushes, 0u);
  EXPECT_EQ(j.generation(), 7u);
}

TEST(JournalCommit, NoWriteSupportFailsWith30AtTheFirstWrite) {
  Fixture f({}, false);
  Journal j = f.journal();
  j.insert(2000, filled(10, 1));
  EXPECT_EQ(j.commit(f.device), tl::unexpected(30));
  // The failed commit must leave the staged bytes pending, and the sequence shows that no record
  // was counted.
  EXPECT_EQ(j.pending().bytes(), 10u);
  EXPECT_EQ(j.sequence(), 0u);
  EXPECT_EQ(session_open(f.device, f.extents, kSerial), false);
}

TEST(JournalCommit, ChecksPointsFirstWhenTheRecordWouldNotFit) {
  Fixture f;
  Journal j = f.journal(7);
  for (int i = 0; i < 23; ++i) {
    j.insert(3000 + i, filled(1, 1));
    ASSERT_TRUE(j.commit(f.device));
  }
  EXPECT_EQ(j.offset(), 23 * kBlockSize);
  j.insert(10'000, filled(5000, 2));  // needs two blocks; one is left
  ASSERT_TRUE(j.commit(f.device));
  EXPECT_EQ(j.generation(), 8u);
  EXPECT_EQ(j.sequence(), 1u);
  EXPECT_EQ(j.offset(), 2 * kBlockSize);
  // These bytes are home because the checkpoint wrote them; the 5000-byte record then starts the
  // new chain at block 0, taking two blocks for 64 + 16 + 5000 bytes.
  EXPECT_EQ(f.at(3000, 23), filled(23, 1));
}

// The record area is not trusted to be large enough for what the caller staged.
TEST(JournalCommit, RefusesARecordThatWouldReachTheSessionBlock) {
  Fixture f;
  ASSERT_TRUE(write_session(f.device, f.extents, kSerial, true));
  Journal j = f.journal(7);
  j.insert(1000, filled(10, 1));
  ASSERT_TRUE(j.commit(f.device));
  // The data alone is as large as the record area, so with header and table it cannot fit even
  // into an empty chain, and the checkpoint does not help. The commit must give up before writing
  // the record, with the pending set intact.
  j.insert(200 * KiB, filled(96 * KiB, 2));
  EXPECT_FALSE(j.has_room(0));
  const Writes pending = j.pending();
  EXPECT_EQ(j.commit(f.device), tl::unexpected(kErrnoJournalFull));
  EXPECT_EQ(j.pending(), pending);
  EXPECT_EQ(j.sequence(), 0u);  // the checkpoint made first stays made
  EXPECT_EQ(j.generation(), 8u);
  EXPECT_EQ(session_open(f.device, f.extents, kSerial), true);
  EXPECT_EQ(f.at(200 * KiB, 10), filled(10, 0));
}

TEST(JournalCommit, HasRoomCountsHeaderAndTwoNewEntries) {
  Fixture f;
  Journal j = f.journal();
  // The 96 bytes are the 64-byte header and two table entries of 16. An insert into the middle of
  // a pending entry turns one entry into three, which is two more. A pending entry of 4000 bytes
  // then takes its data and 16 more bytes off the room, and UINT64_MAX must not wrap into a small
  // sum.
  EXPECT_TRUE(j.has_room(96 * KiB - 96));
  EXPECT_FALSE(j.has_room(96 * KiB - 95));
  j.insert(0, filled(4000, 1));
  EXPECT_TRUE(j.has_room(96 * KiB - 96 - 4000 - 16));
  EXPECT_FALSE(j.has_room(96 * KiB - 96 - 4000 - 15));
  EXPECT_FALSE(j.has_room(UINT64_MAX));
}

// A failure at any device step of a commit leaves its state as it was.
TEST(JournalCommit, FailureLeavesStateUnchangedAndRetryConverges) {
  enum Step { PreFlush = 1, Write, PostFlush };
  // A commit flushes, writes the record and flushes again; each round breaks one of these steps.
  for (Step step : {PreFlush, Write, PostFlush}) {
    Fixture f;
    Journal j = f.journal();
    j.insert(2000, filled(10, 1));
    ASSERT_TRUE(j.commit(f.device));
    j.insert(2005, filled(10, 2));
    const Writes pending = j.pending(), committed = j.committed();
    if (step == PreFlush) f.device.fail_flush(1, 70);
    if (step == Write) f.device.fail_write(1, 70, true);
    if (step == PostFlush) f.device.fail_flush(2, 70);
    EXPECT_EQ(j.commit(f.device), tl::unexpected(70));
    EXPECT_EQ(j.pending(), pending);
    EXPECT_EQ(j.committed(), committed);
    EXPECT_EQ(j.sequence(), 1u);
    EXPECT_EQ(j.offset(), kBlockSize);
    // A failed first flush comes before the write, so the record cannot be on the device. After
    // the other two failures it may be there although memory does not count it, and the chain is
    // in doubt.
    EXPECT_EQ(j.chain_in_doubt(), step != PreFlush);

    f.device.heal();
    ASSERT_TRUE(j.commit(f.device));
    EXPECT_TRUE(j.pending().empty());
    EXPECT_FALSE(j.chain_in_doubt());
    // Wherever the first attempt stopped, replay after the retry must give the same bytes, with
    // the second write on top.
    EXPECT_EQ(f.replay_all(), true);
    auto expect = filled(15, 1);
    std::fill(expect.begin() + 5, expect.end(), 2);
    EXPECT_EQ(f.at(2000, 15), expect);
  }
}

// Checkpoint keeps `committed` until block 0 is zeroed and flushed.
TEST(JournalCheckpoint, FailureKeepsCommittedUntilTheChainEndIsDurable) {
  struct Case {
    int writes_ok;  // device writes that succeed before the failing one, or -1
    int flushes_ok;
  };
  // write_home fails; its flush fails; erase fails; the last flush fails.
  const Case cases[] = {{0, -1}, {-1, 0}, {1, -1}, {-1, 1}};
  for (const auto& c : cases) {
    Fixture f;
    Journal j = f.journal(7);
    j.insert(2000, filled(10, 1));
    ASSERT_TRUE(j.commit(f.device));
    const Writes committed = j.committed();
    // The failure counters start at 1, so letting n operations succeed means failing number n + 1.
    if (c.writes_ok >= 0) f.device.fail_write(c.writes_ok + 1, 71, false);
    if (c.flushes_ok >= 0) f.device.fail_flush(c.flushes_ok + 1, 71);
    EXPECT_EQ(j.checkpoint(f.device), tl::unexpected(71));
    EXPECT_EQ(j.committed(), committed);
    EXPECT_EQ(j.generation(), 7u);
    EXPECT_EQ(j.sequence(), 1u);
    EXPECT_EQ(j.offset(), kBlockSize);
    // The records may still be replayed after the failed checkpoint, so their bytes must go on
    // counting as journaled. Otherwise a direct write there could be undone by a later replay.
    EXPECT_TRUE(j.overlaps_journaled(2000, 1));
    f.device.heal();
    // The retry runs the checkpoint again from the start; writing the same committed bytes home
    // twice does no harm.
    ASSERT_TRUE(j.checkpoint(f.device));
    EXPECT_TRUE(j.committed().empty());
    EXPECT_EQ(j.generation(), 8u);
  }
}

// After a checkpoint failed once block 0 may be zero, a commit must not add a
// record to that broken chain: it would be acknowledged but unreachable.
TEST(JournalCheckpoint, CommitAfterFailedEraseStartsANewChain) {
  Fixture f;
  Journal j = f.journal(7);
  j.insert(2000, filled(10, 1));
  ASSERT_TRUE(j.commit(f.device));
  f.device.fail_flush(2, 72);  // block 0 is zeroed but its flush fails
  EXPECT_EQ(j.checkpoint(f.device), tl::unexpected(72));
  EXPECT_TRUE(j.chain_in_doubt());
  f.device.heal();
  j.insert(3000, filled(10, 2));
  ASSERT_TRUE(j.commit(f.device));
  // The commit ended the doubtful chain first, moving from generation 7 to 8, and then put its
  // record at the start of the new one as sequence 0. Hence the next sequence is 1.
  EXPECT_EQ(j.generation(), 8u);
  EXPECT_EQ(j.sequence(), 1u);
  IoResult<bool> replayed;
  const auto image = f.crash_and_replay(&replayed);
  EXPECT_EQ(replayed, true);
  EXPECT_EQ(slice(image, 3000, 10), filled(10, 2));
  // Replay finds only the record for 3000; the bytes at 2000 are there because the checkpoint had
  // already written them home.
  EXPECT_EQ(slice(image, 2000, 10), filled(10, 1));
}

// ---------------------------------------------------------------------------
// Direct writes over journaled bytes

// Writes bytes the way the volume's direct path does.
void direct_write(Journal& j, PowerCutDevice& d, uint64_t offset, std::span<const uint8_t> bytes) {
  // The order matters: prepare_direct first ends a chain that covers these bytes and updates
  // pending copies. If the chain were still valid after the device write, a replay would put the
  // old journaled bytes back over the new ones.
  ASSERT_TRUE(j.prepare_direct(d, offset, bytes));
  ASSERT_EQ(d.write(offset, bytes.data(), bytes.size()), 0);
}

TEST(JournalDirect, DirectWriteOverCommittedBytesSurvivesReplay) {
  Fixture f({.volatile_cache = true});
  Journal j = f.journal(7);
  j.insert(2000, filled(100, 1));
  ASSERT_TRUE(j.commit(f.device));
  // Only [2050, 2100) is shared with the committed range, and a partial overlap is enough to
  // require the checkpoint.
  EXPECT_TRUE(j.overlaps_journaled(2050, 100));
  direct_write(j, f.device, 2050, filled(100, 9));
  EXPECT_EQ(j.generation(), 8u);  // checkpointed first
  EXPECT_TRUE(j.committed().empty());
  // The device has a volatile cache, so without this flush the direct write need not survive the
  // power cut.
  ASSERT_TRUE(flush(f.device));

  IoResult<bool> replayed;
  const auto image = f.crash_and_replay(&replayed);
  // False because the checkpoint ended the chain: the direct bytes at 2050 stay, and the older
  // bytes at 2000 are already home.
  EXPECT_EQ(replayed, false);
  EXPECT_EQ(slice(image, 2050, 100), filled(100, 9));
  EXPECT_EQ(slice(image, 2000, 50), filled(50, 1));
}

TEST(JournalDirect, DirectWriteBesideJournaledBytesNeedsNoCheckpoint) {
  Fixture f;
  Journal j = f.journal(7);
  j.insert(2000, filled(100, 1));
  ASSERT_TRUE(j.commit(f.device));
  j.insert(5000, filled(10, 2));
  // The committed range ends just before 2100, so this one only touches it.
  EXPECT_FALSE(j.overlaps_journaled(2100, 10));
  EXPECT_FALSE(j.overlaps_journaled(5000, 10));  // pending only: not on disk
  const uint64_t writes = f.device.writes;
  // Covers the second half of the pending entry at 5000. The single device write shows that no
  // checkpoint ran. Without the patch to pending, a later commit would journal the old bytes and
  // bring them back over the new ones.
  direct_write(j, f.device, 5005, filled(10, 3));
  EXPECT_EQ(f.device.writes, writes + 1);
  EXPECT_EQ(j.generation(), 7u);
  // The pending copy was brought up to date.
  EXPECT_EQ(j.pending().entries().at(5000), (std::vector<uint8_t>{2, 2, 2, 2, 2, 3, 3, 3, 3, 3}));
}

// A commit whose record reached the disk but whose flush failed leaves a
// record memory did not count; a direct write over its bytes must end it.
TEST(JournalDirect, DirectWriteAfterFailedCommitSurvivesReplay) {
  Fixture f;
  Journal j = f.journal(7);
  j.insert(2000, filled(100, 1));
  // The second flush of a commit follows the record write, so the record is on the device although
  // the commit fails.
  f.device.fail_flush(2, 73);
  EXPECT_EQ(j.commit(f.device), tl::unexpected(73));
  EXPECT_TRUE(decode_header(f.journal_bytes(0, 64), kSerial));  // the record is there
  f.device.heal();
  // Committed does not contain these bytes, since the commit failed. The answer must still be
  // true, because the record on the device could be replayed.
  EXPECT_TRUE(j.overlaps_journaled(2000, 10));
  direct_write(j, f.device, 2000, filled(10, 9));
  EXPECT_FALSE(j.chain_in_doubt());

  EXPECT_EQ(slice(f.crash_and_replay(), 2000, 10), filled(10, 9));
}

TEST(JournalDirect, FailedCheckpointMeansNoPatchAndNoWrite) {
  Fixture f;
  Journal j = f.journal(7);
  j.insert(2000, filled(100, 1));
  ASSERT_TRUE(j.commit(f.device));
  j.insert(2000, filled(10, 4));
  f.device.fail_write(1, 74, false);
  // The checkpoint fails on its first write, and prepare_direct must return before it patches
  // anything. The caller then skips its device write, and pending does not hold bytes that were
  // never written.
  EXPECT_EQ(j.prepare_direct(f.device, 2000, filled(10, 9)), tl::unexpected(74));
  EXPECT_EQ(j.pending().entries().at(2000), filled(10, 4));
  EXPECT_EQ(j.committed().entries().at(2000), filled(100, 1));
}

}  // namespace
