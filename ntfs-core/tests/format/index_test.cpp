/*
 * Checks the code that parses, builds and edits on-disk index structures: the root value, index
 * blocks, nodes and entries. The helpers make raw bytes, well formed or bent in one field;
 * make_node puts a node header before them and all_entries walks the result up to the end entry or
 * the first error. The block tests also make a round trip: build, protect the sector ends, parse
 * back in the same buffer. Failure cases expect one particular error, so they pin down which check
 * answers as well as its limit. Refused edits are compared with a copy taken beforehand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>

#include "base/bytes.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "format/index_root.h"
#include "format/update_sequence.h"

using namespace ntfs_core;
using namespace ntfs_core::index;
using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;
using bytes::store_u16;
using bytes::store_u32;
using bytes::store_u64;

namespace {

using Bytes = std::vector<uint8_t>;

// The default fill is non-zero so that key bytes can be told from the zero padding behind them.
Bytes key(size_t n, uint8_t fill = 'k') { return Bytes(n, fill); }

// A raw entry with the given header fields; the buffer is `length` bytes, or
// 16 when the length field is to claim less.
Bytes raw_entry(size_t length, uint16_t key_length, uint16_t flags, uint64_t tail = 0) {
  // The floor of 16 keeps the header stores below inside the buffer: raw_entry(8, ...) gives 16
  // bytes whose length field says 8.
  Bytes e(std::max<size_t>(length, 16), 0);
  store_u64(e.data(), 0x0001000000000040ull);
  store_u16(e.data() + 8, uint16_t(length));
  store_u16(e.data() + 10, key_length);
  store_u16(e.data() + 12, flags);
  // The last 8 bytes are where an entry keeps its child VCN. Below 24 bytes that slot would
  // overlap the 16-byte header, so the tail is dropped.
  if (length >= 24) store_u64(e.data() + length - 8, tail);
  return e;
}

// An empty key is what makes build_entry set the last flag; without a child the result is the bare
// 16-byte header.
Bytes end_entry() { return build_entry(0, {}, std::nullopt); }

// A node: header (first entry at `first`, index length after the entries,
// allocated size `extra` bytes beyond it) followed by the entries.
Bytes make_node(const std::vector<Bytes>& entries, size_t extra = 0, uint32_t first = 16) {
  // Offsets and sizes in the header count from the start of the node, so `first` is part of the
  // index length. One 16-byte end entry with extra 64 gives index length 32 and allocated size 96.
  // A `first` above 16 leaves a zeroed gap after the header.
  size_t used = first;
  for (const auto& e : entries) used += e.size();
  Bytes n(used + extra, 0);
  store_u32(n.data(), first);
  store_u32(n.data() + 4, uint32_t(used));
  store_u32(n.data() + 8, uint32_t(used + extra));
  size_t at = first;
  for (const auto& e : entries) {
    std::memcpy(n.data() + at, e.data(), e.size());
    at += e.size();
  }
  return n;
}

// Every entry of a node, or the first error.
Result<std::vector<Entry>> all_entries(std::span<const uint8_t> node) {
  // A bad node header returns from here, before any entry is looked at.
  auto it = NTFS_TRY(entries(node));
  std::vector<Entry> out;
  // next() has two layers: an empty optional ends the walk, and a filled one holds either an entry
  // or an error. The keys are views into `node`, so the node must outlive any use of the key
  // bytes.
  while (auto e = it.next()) {
    if (!*e) return tl::unexpected(e->error());
    out.push_back(**e);
  }
  return out;
}

// Both kind and message must match, so a test cannot pass because some other check happened to
// fail first.
void expect_corrupt(const Error& e, const char* message) {
  EXPECT_TRUE(e.is(ErrorKind::Corrupt, message)) << e.text() << " expected " << message;
}

}  // namespace

// ---- $INDEX_ROOT ----

TEST(IndexRoot, ChecksBlockSizeThenLength) {
  // A null message marks a value that must parse.
  struct Case { size_t size; uint32_t block_size; const char* message; };
  // The block size occupies bytes 8 to 11, so 11 bytes cannot even supply it and the plain bounds
  // error comes back. With 12 to 15 bytes it can be read, but the 16-byte root header is
  // incomplete, which is a different error. The accepted sizes run from 512 to 0x100000; 3000 lies
  // in that range and still fails.
  const Case cases[] = {
      {11, 4096, bytes::kFieldOutOfBounds},
      {48, 256, kIndexBlockSize},
      {48, 3000, kIndexBlockSize},
      {48, 0x200000, kIndexBlockSize},
      {48, 0, kIndexBlockSize},
      {12, 4096, kIndexRoot},
      {15, 4096, kIndexRoot},
      {16, 4096, nullptr},
      {48, 512, nullptr},
      {48, 0x100000, nullptr},
  };
  for (const auto& c : cases) {
    Bytes v(c.size, 0);
    // The 11-byte case has no room for this field.
    if (c.size >= 12) store_u32(v.data() + 8, c.block_size);
    auto r = IndexRoot::parse(v);
    if (c.message == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.size << " " << c.block_size;
      EXPECT_EQ(r->block_size, c.block_size);
      // The node is whatever follows the 16-byte root header. A 16-byte value parses with an empty
      // node, so the node header is left for entries() to judge.
      EXPECT_EQ(r->node.size(), c.size - 16);
    } else {
      ASSERT_FALSE(r.has_value()) << c.size << " " << c.block_size;
      expect_corrupt(r.error(), c.message);
    }
  }
}

TEST(IndexRoot, EmptyRootKeepsTheHeaderAndHoldsOnlyAnEndEntry) {
  // The 0xEE filling would show up in the new value if anything beyond the first 16 bytes were
  // carried over.
  Bytes old(16 + 200, 0xEE);
  store_u32(old.data(), 0x30);
  store_u32(old.data() + 4, 1);
  store_u32(old.data() + 8, 4096);
  auto v = empty_root_value(old);
  ASSERT_TRUE(v.has_value());
  // 16 bytes of root header, 16 of node header and 16 of end entry.
  ASSERT_EQ(v->size(), 48u);
  EXPECT_TRUE(std::equal(v->begin(), v->begin() + 16, old.begin()));
  auto root = IndexRoot::parse(*v);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->attribute_type, 0x30u);
  EXPECT_EQ(root->collation, 1u);
  // The allocated size is just the node header plus the end entry, 16 + 16, so the emptied root
  // has no spare room. The zero flag byte checked next says that the node has no children.
  EXPECT_EQ(load_u32(root->node.data() + 8), 32u);
  EXPECT_EQ(root->node[12], 0);
  auto es = all_entries(root->node);
  ASSERT_TRUE(es.has_value());
  ASSERT_EQ(es->size(), 1u);
  EXPECT_TRUE((*es)[0].last);
  EXPECT_EQ((*es)[0].length, 16u);

  // Sixteen header bytes are enough, even with a block size of 0: emptying a root copies the
  // header without judging it. One byte less is an error.
  EXPECT_EQ(empty_root_value(Bytes(16, 0))->size(), 48u);
  expect_corrupt(empty_root_value(Bytes(15, 0)).error(), bytes::kFieldOutOfBounds);
}

// ---- Index blocks ----

TEST(IndexBlock, BuildPlacesEntriesAfterTheArrayAndChecksRoom) {
  for (uint32_t size : {512u, 1024u, 2048u, 4096u}) {
    auto b = build_block(size, 9, std::vector<Bytes>{end_entry()}, 1);
    ASSERT_TRUE(b.has_value());
    // The array has one word per 512-byte sector plus the sequence number itself. For 4096 that is
    // 9 words, or 18 bytes from 40 to 58, and the first entry goes to the next suitable multiple
    // of 8, which is 64.
    size_t first = first_entry_position(size);
    EXPECT_EQ(load_u16(b->data() + 4), 40u);
    EXPECT_EQ(load_u16(b->data() + 6), size / 512 + 1);
    EXPECT_GE(first, 40u + 2 * (size / 512 + 1));
    EXPECT_EQ(first % 8, 0u);
    // The node header sits at block offset 24 and its fields count from there. A 4096-byte block
    // thus stores first entry 64 - 24 = 40, index length 40 + 16 = 56 and allocated size 4072. The
    // flags byte is 24 + 12 = 36.
    EXPECT_EQ(load_u32(b->data() + 24), first - 24);
    EXPECT_EQ(load_u32(b->data() + 28), first - 24 + 16);
    EXPECT_EQ(load_u32(b->data() + 32), size - 24);
    EXPECT_EQ((*b)[36], 1);
  }
  EXPECT_EQ(first_entry_position(4096), 64u);

  // 4096 - 64 = 4032 bytes of room.
  std::vector<Bytes> fits = {Bytes(4000, 1), Bytes(32, 2)};
  // The two pieces fill the room exactly, so index length equals allocated size and the last byte
  // of the block belongs to the second piece. They are filler, not real entries: the builder
  // copies them without checking their contents.
  auto ok = build_block(4096, 0, fits, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(load_u32(ok->data() + 28), 40u + 4032);
  EXPECT_EQ((*ok)[64], 1);
  EXPECT_EQ((*ok)[4095], 2);
  std::vector<Bytes> over = {Bytes(4000, 1), Bytes(33, 2)};
  expect_corrupt(build_block(4096, 0, over, 0).error(), kIndexBlockOverflow);

  // With no entries at all, only the block size can be the cause of the error.
  for (uint32_t bad : {0u, 100u, 3000u, 0x200000u})
    expect_corrupt(build_block(bad, 0, std::vector<Bytes>{}, 0).error(), kIndexBlockSize);
}

// Entries handed over packed build the very block that the same entries
// handed over one by one build, and meet the same limits.
TEST(IndexBlock, PackedEntriesBuildTheSameBlock) {
  // The two filler cases overflow a 512-byte block, and the last one overflows 4096 as well. Size
  // 3000 is refused whatever the entries are, so the loop covers success and both kinds of
  // failure.
  const std::vector<std::vector<Bytes>> cases = {
      {end_entry()},
      {build_entry(7, key(66), 3), build_entry(0, {}, 5)},
      {Bytes(4000, 1), Bytes(32, 2)},
      {Bytes(4000, 1), Bytes(33, 2)},  // one byte over
  };
  for (uint32_t size : {512u, 4096u, 3000u}) {
    for (const auto& es : cases) {
      Bytes packed;
      for (const auto& e : es) packed.insert(packed.end(), e.begin(), e.end());
      const auto one_by_one = build_block(size, 12, es, kNodeHasChildren);
      const auto whole = build_block_packed(size, 12, packed, kNodeHasChildren);
      // This has to stop the test on a mismatch, because the lines below read the value or the
      // error of both results after testing only one of them.
      ASSERT_EQ(one_by_one.has_value(), whole.has_value()) << size << " " << packed.size();
      if (one_by_one) EXPECT_EQ(*one_by_one, *whole);
      else EXPECT_EQ(one_by_one.error().text(), whole.error().text());
    }
  }
}

TEST(IndexBlock, ProtectedBuiltBlocksParseBack) {
  // Built blocks carry their update sequence array at offset 40.
  for (uint32_t size : {512u, 1024u, 4096u}) {
    std::vector<Bytes> es = {build_entry(7, key(66), 3), build_entry(0, {}, 5)};
    auto b = *build_block(size, 12, es, kNodeHasChildren);
    // Put non-zero bytes at every sector end so the fix-ups matter.
    for (size_t s = 510; s < size; s += 512) b[s] = b[s + 1] = 0xAB;
    ASSERT_TRUE(record::protect_with(b, 1).has_value());
    ASSERT_EQ(load_u16(b.data() + 4), 40u);
    auto node = parse_block(b, 12);
    ASSERT_TRUE(node.has_value()) << node.error().text();
    // parse_block undoes the protection in the caller's buffer and returns a view into it. The
    // buffer must therefore stay alive while the node is used, and it no longer has its on-disk
    // form afterwards.
    EXPECT_EQ(node->data(), b.data() + 24);
    for (size_t s = 510; s < size; s += 512) EXPECT_EQ(load_u16(b.data() + s), 0xABAB);
    auto got = all_entries(*node);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].child, 3u);
    EXPECT_EQ((*got)[0].key.size(), 66u);
    EXPECT_EQ((*got)[0].file_reference, 7u);
    EXPECT_TRUE((*got)[1].last);
    EXPECT_EQ((*got)[1].child, 5u);
  }
}

TEST(IndexBlock, ParseRejectsInOrder) {
  // A fresh block for each case, since both the damage and parse_block itself change the buffer.
  // It has 1024 bytes, so the array count is 3, and its VCN is 4.
  auto good = [] {
    auto b = *build_block(1024, 4, std::vector<Bytes>{end_entry()}, 0);
    EXPECT_TRUE(record::protect_with(b, 1).has_value());
    return b;
  };
  // `vcn` is the number the parser is asked to find in the block, so the case that asks for 3
  // needs no damage.
  struct Case { const char* what; std::function<void(Bytes&)> damage; uint64_t vcn; const char* message; };
  // Three bytes cannot hold the signature, while seven hold it but not the count at offset 6. An
  // array at 506 with 3 words would end at 512, over the first sector's own check word at 510. A
  // first entry of 16 means block offset 24 + 16 = 40, which is where the array starts.
  const Case cases[] = {
      {"signature", [](Bytes& b) { b[3] = 'Y'; }, 4, kIndexBlockSignature},
      {"three bytes", [](Bytes& b) { b.resize(3); }, 4, kIndexBlockSignature},
      {"seven bytes", [](Bytes& b) { b.resize(7); }, 4, bytes::kFieldOutOfBounds},
      {"count 1", [](Bytes& b) { store_u16(b.data() + 6, 1); }, 4, record::kUpdateSequenceArray},
      {"count past block", [](Bytes& b) { b.resize(512); }, 4, record::kUpdateSequenceArray},
      // The first sector alone protected: a torn second sector would pass.
      {"count short of the block, second sector torn",
       [](Bytes& b) {
         store_u16(b.data() + 6, 2);
         b[1022] ^= 1;
       },
       4, record::kUpdateSequenceArray},
      {"array past 510", [](Bytes& b) { store_u16(b.data() + 4, 506); }, 4,
       record::kUpdateSequenceArray},
      // An array below 40 would overlap the VCN or node header.
      {"array at 8", [](Bytes& b) { store_u16(b.data() + 4, 8); }, 4, record::kUpdateSequenceArray},
      {"array at 32", [](Bytes& b) { store_u16(b.data() + 4, 32); }, 4,
       record::kUpdateSequenceArray},
      {"sector end", [](Bytes& b) { b[1022] ^= 1; }, 4, record::kUpdateSequenceMismatch},
      {"vcn", [](Bytes&) {}, 3, kIndexBlockVcn},
      // Entries that start inside the array would be overwritten by the
      // saved words when the block is protected again.
      {"first entry in array", [](Bytes& b) { store_u32(b.data() + 24, 16); }, 4, kIndexNodeHeader},
  };
  for (const auto& c : cases) {
    Bytes b = good();
    c.damage(b);
    auto r = parse_block(b, c.vcn);
    ASSERT_FALSE(r.has_value()) << c.what;
    expect_corrupt(r.error(), c.message);
  }
  // The undamaged block parses, so the failures above come from the damage alone.
  Bytes b = good();
  EXPECT_TRUE(parse_block(b, 4).has_value());
}

// ---- Entries ----

TEST(IndexEntries, YieldsALoneEndEntryWithOrWithoutChild) {
  // The node is a temporary that is gone after this statement. The checks below use only values
  // and the key's size, not its bytes.
  auto plain = all_entries(make_node({raw_entry(16, 99, kEntryLast)}));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 1u);
  const Entry& e = (*plain)[0];
  EXPECT_TRUE(e.last);
  EXPECT_FALSE(e.child.has_value());
  EXPECT_TRUE(e.key.empty());  // the key length of a last entry is ignored
  EXPECT_EQ(e.offset, 16u);
  // Both offsets count from the node start: the entry is at 16 and its key would begin after the
  // 16-byte entry header, at 32.
  EXPECT_EQ(e.key_offset, 32u);
  EXPECT_EQ(e.length, 16u);
  EXPECT_EQ(e.file_reference, 0x0001000000000040ull);

  // The child VCN is read from the last 8 bytes of the entry, here bytes 16 to 23.
  auto child = all_entries(make_node({raw_entry(24, 0, kEntryLast | kEntryHasChild, 77)}));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->size(), 1u);
  EXPECT_EQ((*child)[0].child, 77u);
}

TEST(IndexEntries, ReadsKeysAndStopsAfterTheEndEntry) {
  auto k1 = key(66, 'a'), k2 = key(5, 'b');
  // The fourth entry is valid but lies behind the end entry, so it must not be yielded although
  // the index length covers it.
  auto n = make_node({build_entry(1, k1, std::nullopt), build_entry(2, k2, 9), end_entry(),
                      build_entry(3, k1, std::nullopt)});
  auto es = all_entries(n);
  ASSERT_TRUE(es.has_value());
  ASSERT_EQ(es->size(), 3u);
  EXPECT_TRUE(std::ranges::equal((*es)[0].key, k1));
  // The key is a view into the node, not a copy: node header 16 plus entry header 16.
  EXPECT_EQ((*es)[0].key.data(), n.data() + 32);
  // 16 + 66 = 82 bytes are rounded up to 88, so the second entry starts at 104.
  EXPECT_EQ((*es)[1].offset, 16u + 88);
  EXPECT_EQ((*es)[1].child, 9u);
  EXPECT_TRUE(std::ranges::equal((*es)[1].key, k2));
  EXPECT_EQ((*es)[1].file_reference, 2u);
  EXPECT_TRUE((*es)[2].last);
}

TEST(IndexEntries, RejectsBadEntries) {
  struct Case { const char* what; Bytes entry; const char* message; };
  // A 32-byte entry has room for a 16-byte key, so 32 - 15 = 17 is one too many. With a child, 40
  // bytes leave 40 - 16 - 8 = 16, and 17 would run into the VCN. The maximum key length guards the
  // arithmetic: 16 + 0xFFFF cut to 16 bits is 15, which would seem to fit.
  const Case cases[] = {
      {"child needs 24 bytes", raw_entry(16, 0, kEntryLast | kEntryHasChild), kIndexEntry},
      {"child VCN 2^40", raw_entry(24, 0, kEntryLast | kEntryHasChild, 0x10000000000ull),
       kIndexEntry},
      {"length not 8-aligned", raw_entry(20, 0, kEntryLast), kIndexEntry},
      {"length below 16", raw_entry(8, 0, kEntryLast), kIndexEntry},
      {"key length 0", raw_entry(32, 0, 0), kIndexEntry},
      {"key past entry", raw_entry(32, 32 - 15, 0), kIndexEntry},
      {"key over child", raw_entry(40, 40 - 23, kEntryHasChild), kIndexEntry},
      {"key length max", raw_entry(32, 0xFFFF, 0), kIndexEntry},
  };
  for (const auto& c : cases) {
    // The end entry behind the bad one rules out the missing-end error as the reason for failing.
    auto r = all_entries(make_node({c.entry, end_entry()}));
    ASSERT_FALSE(r.has_value()) << c.what;
    expect_corrupt(r.error(), c.message);
  }
  // The largest allowed values pass.
  auto big = raw_entry(24, 0, kEntryLast | kEntryHasChild, 0xFFFFFFFFFFull);
  EXPECT_EQ((*all_entries(make_node({big})))[0].child, 0xFFFFFFFFFFull);
  // A 16-byte key exactly fills the space between the header and the child VCN.
  auto full = all_entries(make_node({raw_entry(40, 40 - 24, kEntryHasChild), end_entry()}));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)[0].key.size(), 16u);
  EXPECT_EQ(all_entries(make_node({raw_entry(32, 16, 0), end_entry()}))->size(), 2u);
}

TEST(IndexEntries, EntryLengthMayNotRunPastTheIndexLength) {
  // The index length is 32 and the allocated size 96. An entry length of 24 ends at 40, so it is
  // the index length that limits entries, not the allocation.
  auto n = make_node({end_entry()}, 64);
  store_u16(n.data() + 16 + 8, 24);  // within the allocation, past the index length
  auto r = all_entries(n);
  ASSERT_FALSE(r.has_value());
  expect_corrupt(r.error(), kIndexEntry);
}

TEST(IndexEntries, NodeWithoutEndEntryFails) {
  auto stops = make_node({build_entry(1, key(8), std::nullopt)});
  expect_corrupt(all_entries(stops).error(), kIndexNodeNoEndEntry);
  // First entry and index length are both 16, so the node header is valid but there is nothing to
  // walk.
  auto empty = make_node({}, 32);
  expect_corrupt(all_entries(empty).error(), kIndexNodeNoEndEntry);
  // Fewer than 16 bytes left at the end.
  auto n = make_node({build_entry(1, key(8), std::nullopt), Bytes(8, 0)});
  expect_corrupt(all_entries(n).error(), kIndexNodeNoEndEntry);
}

TEST(IndexEntries, ErrorIsYieldedOnceThenNothing) {
  auto n = make_node({raw_entry(20, 0, kEntryLast)});
  // After an error the iterator has no trustworthy length to step by, so it must finish; a loop
  // that runs until next() is empty would otherwise not end.
  auto it = *entries(n);
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());
}

TEST(IndexEntries, ChecksTheNodeHeader) {
  struct Case { uint32_t first, end; size_t size; const char* message; };
  // The second number is the index length, an end offset from the node start. It may not lie
  // before the first entry or beyond the bytes supplied, and the largest 32-bit value must not
  // slip past by wrapping.
  const Case cases[] = {
      {16, 8, 64, kIndexNodeHeader},   // end before first
      {20, 64, 64, kIndexNodeHeader},  // first not 8-aligned
      {8, 64, 64, kIndexNodeHeader},   // first inside the header
      {0, 64, 64, kIndexNodeHeader},
      {16, 72, 64, kIndexNodeHeader},  // end past the node
      {16, 0xFFFFFFFF, 64, kIndexNodeHeader},
  };
  for (const auto& c : cases) {
    Bytes n(c.size, 0);
    store_u32(n.data(), c.first);
    store_u32(n.data() + 4, c.end);
    auto r = entries(n);
    ASSERT_FALSE(r.has_value()) << c.first << " " << c.end;
    expect_corrupt(r.error(), c.message);
  }
  // Seven bytes cannot hold both 32-bit fields that entries() needs.
  expect_corrupt(entries(Bytes(7, 0)).error(), bytes::kFieldOutOfBounds);
}

// ---- Entry builders ----

TEST(IndexEntryBuild, LengthsFlagsAndChild) {
  auto plain = build_entry(0x55, key(66), std::nullopt);
  // 16 + 66 = 82, rounded up to a multiple of 8, is 88. The key length keeps the true 66, and the
  // padding is zero.
  ASSERT_EQ(plain.size(), 88u);
  EXPECT_EQ(load_u64(plain.data()), 0x55u);
  EXPECT_EQ(load_u16(plain.data() + 8), 88u);
  EXPECT_EQ(load_u16(plain.data() + 10), 66u);
  EXPECT_EQ(load_u16(plain.data() + 12), 0u);
  EXPECT_EQ(plain[16 + 65], 'k');
  EXPECT_EQ(plain[16 + 66], 0);

  auto child = build_entry(0x55, key(66), 0x1234);
  // The child goes after the padded key, at 88, and adds 8 bytes to the length.
  ASSERT_EQ(child.size(), 96u);
  EXPECT_EQ(load_u16(child.data() + 12), kEntryHasChild);
  EXPECT_EQ(load_u64(child.data() + 88), 0x1234u);

  // An empty key with a child sets both flags, last and has-child, and needs 16 + 8 bytes.
  auto last = build_entry(0, {}, 6);
  ASSERT_EQ(last.size(), 24u);
  EXPECT_EQ(load_u16(last.data() + 12), 3u);
  EXPECT_EQ(end_entry().size(), 16u);
  EXPECT_EQ(load_u16(end_entry().data() + 12), kEntryLast);
}

TEST(IndexEntryBuild, WithChildAndChildOf) {
  auto plain = build_entry(0x77, key(10), std::nullopt);
  auto linked = with_child(plain, 42);
  ASSERT_TRUE(linked.has_value());
  // Adding a child gives the same bytes as building the entry with it, and removing it again gives
  // back the original, so the length, flag and padding are redone each time.
  EXPECT_EQ(*linked, build_entry(0x77, key(10), 42));
  EXPECT_EQ(*child_of(*linked), 42u);
  EXPECT_EQ(*with_child(*linked, std::nullopt), plain);
  // The outer result says whether the entry could be read, the inner optional whether it has a
  // child.
  EXPECT_FALSE(child_of(plain)->has_value());
  EXPECT_EQ(*with_child(end_entry(), 8), build_entry(0, {}, 8));

  // A last entry keeps an empty key whatever its key length says.
  auto odd_last = raw_entry(16, 500, kEntryLast);
  EXPECT_EQ(with_child(odd_last, std::nullopt)->size(), 16u);

  // The flags take bytes 12 and 13, so 13 bytes are one short for either function.
  expect_corrupt(with_child(Bytes(13, 0), 1).error(), bytes::kFieldOutOfBounds);
  expect_corrupt(child_of(Bytes(13, 0)).error(), bytes::kFieldOutOfBounds);
  // A 9-byte key after the 16-byte header would end at 25, one past the 24-byte entry.
  expect_corrupt(with_child(raw_entry(24, 9, 0), 1).error(), bytes::kFieldOutOfBounds);
  // A rebuilt length that no longer fits its 16-bit field.
  Bytes huge = raw_entry(0xFFF8, 0xFFE8, 0);
  expect_corrupt(with_child(huge, 1).error(), kIndexEntry);
  EXPECT_EQ(with_child(huge, std::nullopt)->size(), 0xFFF8u);
}

// ---- In-place edits ----

TEST(IndexInsert, UsesTheAllocatedSize) {
  // Index length 200: header 16 + 168 + end entry 16.
  auto make = [](size_t extra) { return make_node({Bytes(168, 0), end_entry()}, extra); };
  auto entry = build_entry(5, key(66), 1);
  ASSERT_EQ(entry.size(), 96u);

  auto full = make(80);  // allocated 280
  auto before = full;
  // 200 + 96 = 296 does not fit in 280. Lack of room is an ordinary false, not an error, and
  // leaves the node as it was, so a caller can tell a full node from a corrupt one.
  EXPECT_EQ(insert_into_node(full, 184, entry), false);
  EXPECT_EQ(full, before);

  auto room = make(96);  // allocated 296
  // Now 296 fits exactly. Offset 184 is where the end entry stood; it moves up by 96 to 280. The
  // zero filler before it is no valid entry, so the insert does not walk the entries.
  ASSERT_EQ(insert_into_node(room, 184, entry), true);
  EXPECT_EQ(load_u32(room.data() + 4), 296u);
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), room.begin() + 184));
  EXPECT_EQ(load_u16(room.data() + 280 + 12), kEntryLast);  // end entry moved up
}

TEST(IndexInsert, RejectsOffsetsOutsideTheEntryArea) {
  auto entry = build_entry(5, key(8), std::nullopt);
  struct Case { const char* what; uint32_t first; size_t offset; Bytes entry; const char* message; };
  // The huge offset is a multiple of 8, so alignment does not catch it, and adding the 24-byte
  // entry wraps round to 16, a valid-looking position. The range check must hold without relying
  // on that sum.
  const Case cases[] = {
      {"offset 0 (header)", 16, 0, entry, kIndexNodeHeader},
      {"offset 8 (header)", 16, 8, entry, kIndexNodeHeader},
      {"before first entry", 32, 24, entry, kIndexNodeHeader},
      {"unaligned", 16, 20, entry, kIndexNodeHeader},
      {"past index length", 16, 16 + 16 + 8, entry, kIndexNodeHeader},
      {"huge offset", 16, std::numeric_limits<size_t>::max() - 7, entry, kIndexNodeHeader},
      {"entry not 8-aligned", 16, 16, Bytes(20, 0), kIndexEntry},
      {"entry below 16", 16, 16, Bytes(8, 0), kIndexEntry},
  };
  for (const auto& c : cases) {
    // The 128 spare bytes make sure that a refusal is not about room.
    auto n = make_node({end_entry()}, 128, c.first);
    auto before = n;
    auto r = insert_into_node(n, c.offset, c.entry);
    ASSERT_FALSE(r.has_value()) << c.what;
    expect_corrupt(r.error(), c.message);
    EXPECT_EQ(n, before) << c.what;
  }
  // The first-entry offset itself is a legal place to insert, even when it is above 16.
  auto n = make_node({end_entry()}, 128, 32);
  EXPECT_EQ(insert_into_node(n, 32, entry), true);
}

TEST(IndexInsert, ChecksTheHeaderFields) {
  auto entry = build_entry(5, key(8), std::nullopt);
  auto n = make_node({end_entry()}, 64);
  auto allocated_past = n;
  // The buffer has 96 bytes and the header now claims 104. Trusting it would let the insert write
  // past the buffer.
  store_u32(allocated_past.data() + 8, uint32_t(n.size() + 8));
  expect_corrupt(insert_into_node(allocated_past, 16, entry).error(), kIndexNodeHeader);
  auto length_past = n;
  // An index length above the allocated size would make the free room negative, or huge in
  // unsigned arithmetic.
  store_u32(length_past.data() + 4, load_u32(n.data() + 8) + 8);
  expect_corrupt(insert_into_node(length_past, 16, entry).error(), kIndexNodeHeader);
  // Inserting also needs the allocated size in bytes 8 to 11, so 11 bytes are one short.
  Bytes tiny(11, 0);
  expect_corrupt(insert_into_node(tiny, 0, entry).error(), bytes::kFieldOutOfBounds);
}

TEST(IndexRemove, ZeroesTheFreedTail) {
  auto a = build_entry(1, key(8), std::nullopt);  // 24 bytes
  auto b = build_entry(2, key(8), std::nullopt);
  auto n = make_node({a, b, end_entry()}, 40);
  ASSERT_EQ(load_u32(n.data() + 4), 80u);
  // Entry b spans 40 to 64. The end entry moves down to 40, the index length drops from 80 to 56,
  // and the old bytes from 56 to 80 must not stay behind.
  ASSERT_TRUE(remove_from_node(n, 40, 24).has_value());  // b, just before the end entry
  EXPECT_EQ(load_u32(n.data() + 4), 56u);
  EXPECT_EQ(load_u32(n.data() + 8), 120u);  // allocated size unchanged
  EXPECT_EQ(load_u16(n.data() + 40 + 12), kEntryLast);
  EXPECT_TRUE(std::all_of(n.begin() + 56, n.begin() + 80, [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(all_entries(n)->size(), 2u);
}

TEST(IndexRemove, RejectsBadRanges) {
  struct Case { const char* what; uint32_t first; size_t offset, length; const char* message; };
  // For a first entry at 16 the index length is 16 + 24 + 16 = 56, so removing 48 bytes from 16
  // would end at 64. In both wrapping cases offset plus length comes to 8, which a plain
  // comparison of the sum with 56 would let through.
  const Case cases[] = {
      {"header", 16, 0, 24, kIndexNodeHeader},
      {"before first entry", 24, 16, 24, kIndexNodeHeader},
      {"unaligned offset", 16, 20, 8, kIndexNodeHeader},
      {"unaligned length", 16, 16, 12, kIndexNodeHeader},
      {"past index length", 16, 16, 48, kIndexNodeHeader},
      {"wrapping length", 16, 16, std::numeric_limits<size_t>::max() - 7, kIndexNodeHeader},
      {"wrapping offset", 16, std::numeric_limits<size_t>::max() - 7, 16, kIndexNodeHeader},
  };
  for (const auto& c : cases) {
    auto n = make_node({build_entry(1, key(8), std::nullopt), end_entry()}, 0, c.first);
    auto before = n;
    auto r = remove_from_node(n, c.offset, c.length);
    ASSERT_FALSE(r.has_value()) << c.what;
    expect_corrupt(r.error(), c.message);
    EXPECT_EQ(n, before) << c.what;
  }
  // The index length is raised to 40 in a 32-byte buffer, so moving the tail down would read past
  // its end.
  auto n = make_node({end_entry()});
  store_u32(n.data() + 4, uint32_t(n.size() + 8));
  expect_corrupt(remove_from_node(n, 16, 8).error(), kIndexNodeHeader);
  Bytes tiny(7, 0);
  expect_corrupt(remove_from_node(tiny, 0, 0).error(), bytes::kFieldOutOfBounds);
}
