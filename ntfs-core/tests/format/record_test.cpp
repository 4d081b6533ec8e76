/*
 * Checks the in-memory form of an NTFS file record against its on-disk form, using small synthetic
 * records. Records are built with create, turned into disk images with to_disk, which stamps a
 * sequence number over the sector ends, and read back with parse, which checks and undoes the
 * stamps. The remaining tests walk, find, replace and patch attributes on the unstamped bytes in
 * data. Offsets written as plain numbers follow from the layout of the shared sample record, so
 * changing that sample shifts many expectations.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "format/record.h"

using namespace ntfs_core;
using namespace ntfs_core::record;
using ntfs_core::attribute::Attribute;

namespace {

// A resident attribute image of `length` bytes (multiple of 8, >= 24).
std::vector<uint8_t> attr(uint32_t type, uint32_t length, std::u16string name = u"", uint16_t id = 0) {
  // The length also drives where the next attribute starts, so a name must fit in length minus 24
  // bytes: u"DATA" takes 8 bytes and needs at least 32.
  std::vector<uint8_t> a(length, 0);
  bytes::store_u32(a.data(), type);
  bytes::store_u32(a.data() + 4, length);
  a[9] = uint8_t(name.size());
  bytes::store_u16(a.data() + 10, 24);
  bytes::store_u16(a.data() + 14, id);
  bytes::store_utf16(a.data() + 24, name);
  return a;
}

// With 1024 bytes the attributes start at 56, so they lie at 56 to 128, 128 to 168 and 168 to 192.
// The end marker sits at 192 and takes 8 bytes, giving a used size of 200. Tests below rely on
// these numbers, on record number 42 and on the ids 0, 1 and 2.
FileRecord sample(uint32_t size = 1024) {
  std::vector<std::vector<uint8_t>> attrs{attr(0x10, 72), attr(0x80, 40, u"DATA", 1), attr(0x80, 24, u"", 2)};
  return *FileRecord::create(size, 42, 7, false, attrs);
}

std::vector<uint8_t> disk_image(uint32_t size = 1024) { return *sample(size).to_disk(); }

Error parse_error(std::vector<uint8_t> b) {
  auto r = FileRecord::parse(std::move(b), 42);
  EXPECT_FALSE(r);
  return r ? Error::not_found() : r.error();
}

// Used at 1022, the low byte of the second sector's stamp in a 1024-byte record. A fresh image
// holds 1 there, so it becomes 2 and no longer matches the array's number.
void increment_byte(std::vector<uint8_t>& b, size_t at) { ++b[at]; }

// Moves the update sequence array of a disk image to `offset`, keeping the
// image consistent so that only the array's place is wrong.
void move_array(std::vector<uint8_t>& b, uint16_t offset) {
  // The saved sector-end words must be put back while the header still points at the old array.
  // Only then can the offset change and protect save them again in the new place. In the other
  // order, the fixups would look for the number at an offset that doesn't hold it.
  ASSERT_TRUE(record::apply_fixups(b));
  bytes::store_u16(b.data() + 4, offset);
  ASSERT_TRUE(record::protect(b));
}

}  // namespace

// The attributes take 72 + 24 = 96 bytes from offset 56, so the end marker lands at 152 and the
// used size is 160. A reference packs the sequence into the top 16 bits above a 48-bit number,
// while the header's number field keeps just the low 32 bits. The first attribute follows the
// update sequence array, one word per sector plus one, aligned to 8: 6, 10 and 18 bytes of array
// give 56, 64 and 72.
TEST(FileRecordCreate, LaysOutHeaderAndAttributes) {
  std::vector<std::vector<uint8_t>> attrs{attr(0x10, 72), attr(0x30, 24)};
  auto r = FileRecord::create(1024, 0x123456789, 3, true, attrs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_attribute, 56u);
  EXPECT_EQ(r->used, 160u);
  EXPECT_EQ(bytes::load_u32(r->data.data() + 152), attribute::kEndMarker);
  EXPECT_TRUE(r->is_in_use());
  EXPECT_TRUE(r->is_directory());
  EXPECT_EQ(r->link_count(), 1);
  EXPECT_EQ(r->reference(), (uint64_t(3) << 48) | 0x123456789);
  EXPECT_EQ(bytes::load_u32(r->data.data() + kRecordNumberOffset), 0x23456789u);
  EXPECT_EQ(bytes::load_u16(r->data.data() + 6), 3);  // 2 sectors + 1
  EXPECT_EQ(FileRecord::create(4096, 0, 1, false, {})->first_attribute, 72u);
  EXPECT_EQ(FileRecord::create(2048, 0, 1, false, {})->first_attribute, 64u);
}

// The limit counts the end marker: 56 + 960 + 8 is exactly 1024, while 968 would need 1032. A size
// of 1000 isn't a whole number of 512-byte sectors and is refused with the same message.
TEST(FileRecordCreate, FillsExactlyOrRefuses) {
  std::vector<std::vector<uint8_t>> fit{attr(0x80, 960)};
  auto r = FileRecord::create(1024, 0, 1, false, fit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->used, 1024u);
  std::vector<std::vector<uint8_t>> over{attr(0x80, 968)};
  EXPECT_TRUE(FileRecord::create(1024, 0, 1, false, over).error().is(ErrorKind::Unsupported, kRecordFull));
  EXPECT_TRUE(FileRecord::create(1000, 0, 1, false, {}).error().is(ErrorKind::Unsupported, kRecordFull));
}

TEST(FileRecordParse, RoundTripsThroughDiskImage) {
  for (uint32_t size : {512u, 1024u, 4096u}) {
    FileRecord original = sample(size);
    // Put distinctive bytes where the sector ends will be stamped.
    for (size_t s = 510; s < size; s += 512) original.data[s] = 0xAB;
    // The stamps go into the returned copy. The original keeps its 0xAB bytes, which is what lets
    // the comparison below show that parse restored them from the array.
    auto disk = original.to_disk();
    ASSERT_TRUE(disk);
    for (size_t s = 510; s < size; s += 512) EXPECT_EQ(bytes::load_u16(disk->data() + s), 1);
    auto back = FileRecord::parse(*disk, 42);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->used, original.used);
    // Outside the update sequence array (number and saved words) nothing differs.
    size_t array_end = kBuiltArrayOffset + 2 * (size / 512 + 1);
    for (size_t i = 0; i < size; ++i) {
      if (i < kBuiltArrayOffset || i >= array_end) {
        ASSERT_EQ(back->data[i], original.data[i]) << i;
      }
    }
    // Parsing restores the sector ends but leaves the sequence number in the array, so a later
    // write can advance from it.
    EXPECT_EQ(bytes::load_u16(back->data.data() + kBuiltArrayOffset), 1);
  }
}

// Each case damages a fresh, valid image in one respect and names the message expected, so a case
// fails if a different check catches the damage first.
TEST(FileRecordParse, RejectsDamage) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
    const char* message;
  };
  // The sample needs a count of 3: the number and two saved words. An array at 506 would end at
  // 512, over the first sector's stamp at 510. Moved to 30, 40 or 52 it covers 30 to 36, 40 to 46
  // or 52 to 58, the last reaching past the first attribute's start at 56. A used size of 1032 is
  // one 8-byte step beyond the record.
  const Case cases[] = {
      {"empty", [](auto& b) { b.resize(3); }, kFileRecordSignature},
      {"BAAD", [](auto& b) { std::memcpy(b.data(), "BAAD", 4); }, kFileRecordMarkedBad},
      {"BAAX", [](auto& b) { std::memcpy(b.data(), "BAAX", 4); }, kFileRecordSignature},
      {"short after magic", [](auto& b) { b.resize(6); }, bytes::kFieldOutOfBounds},
      {"count 1", [](auto& b) { bytes::store_u16(b.data() + 6, 1); }, kUpdateSequenceArray},
      {"count past buffer", [](auto& b) { bytes::store_u16(b.data() + 6, 4); }, kUpdateSequenceArray},
      {"array past 510", [](auto& b) { bytes::store_u16(b.data() + 4, 506); }, kUpdateSequenceArray},
      {"array over header", [](auto& b) { bytes::store_u16(b.data() + 4, 4); }, kUpdateSequenceArray},
      {"array offset 0", [](auto& b) { bytes::store_u16(b.data() + 4, 0); }, kUpdateSequenceArray},
      {"sector end", [](auto& b) { increment_byte(b, 1022); }, kUpdateSequenceMismatch},
      // Arrays over header fields or the first attribute (found by fuzzing):
      // a write would re-stamp them and change what was parsed.
      {"array over header fields", [](auto& b) { move_array(b, 30); }, kUpdateSequenceArray},
      {"array at 40", [](auto& b) { move_array(b, 40); }, kUpdateSequenceArray},
      {"array into attribute", [](auto& b) { move_array(b, 52); }, kUpdateSequenceArray},
      {"first at 40", [](auto& b) { bytes::store_u16(b.data() + 20, 40); }, kFileRecordAttributeOffset},
      {"first at 44", [](auto& b) { bytes::store_u16(b.data() + 20, 44); }, kFileRecordAttributeOffset},
      {"first at used", [](auto& b) { bytes::store_u16(b.data() + 20, uint16_t(bytes::load_u32(b.data() + 24))); },
       kFileRecordAttributeOffset},
      {"used too big", [](auto& b) { bytes::store_u32(b.data() + 24, 1032); }, kFileRecordUsedSize},
      // A count that protects only the first sector leaves a torn second one unseen.
      {"count short of the record, second sector torn",
       [](auto& b) {
         bytes::store_u16(b.data() + 6, 2);
         increment_byte(b, 1022);
       },
       kUpdateSequenceArray},
      // Read from the wrong place in $MFT (the record says it is number 43).
      {"record number", [](auto& b) { bytes::store_u32(b.data() + 44, 43); }, kFileRecordNumber},
      {"record number 0 in use", [](auto& b) { bytes::store_u32(b.data() + 44, 0); }, kFileRecordNumber},
      {"record number, not in use",
       [](auto& b) {
         // Clearing the in-use flag excuses a number field of 0, not a different nonzero number,
         // so 43 is still refused when 42 was asked for.
         bytes::store_u32(b.data() + 44, 43);
         b[22] = 0;
       },
       kFileRecordNumber},
  };
  for (const auto& c : cases) {
    auto b = disk_image();
    c.edit(b);
    // The image is passed by value, so the second parse, run just to word a failure, sees the same
    // bytes as the first.
    EXPECT_TRUE(parse_error(b).is(ErrorKind::Corrupt, c.message)) << c.what << ": " << parse_error(b).text();
  }
}

TEST(FileRecordParse, AcceptsOtherArrayPlacesAndFirstAttributeAt48) {
  // NTFS 3.0 records keep the array at 42; attributes may start at 48.
  auto rec = sample();
  std::vector<uint8_t> b = rec.data;
  // Three words at 42 cover bytes 42 to 48 and so overlie the number field at 44. The sample's
  // sector ends are zero, so the saved words put 0 there, which agrees with the record number 0
  // asked for below.
  bytes::store_u16(b.data() + 4, 42);
  ASSERT_TRUE(protect(b));
  EXPECT_TRUE(FileRecord::parse(b, 0));
  // The fixup functions work with an array lying over header fields. Refusing offsets such as 30
  // and 40 is left to parse, as the rejection cases above show.
  for (uint16_t at : {uint16_t(8), uint16_t(30), uint16_t(40)}) {
    auto c = rec.data;
    bytes::store_u16(c.data() + 4, at);
    ASSERT_TRUE(protect(c)) << at;
    EXPECT_TRUE(apply_fixups(c)) << at;
  }
}

TEST(FileRecordParse, NumberFieldOfZeroOnlyInRecordsNotInUse) {
  // Formatters leave the number field 0 in records never used (mkntfs's
  // reserved records 16 to 23); the number asked for holds.
  auto rec = sample();
  // Both conditions are needed: the same zero in a record still marked in use is rejected above.
  bytes::store_u32(rec.data.data() + kRecordNumberOffset, 0);
  rec.data[kFlagsOffset] = 0;
  auto free_record = FileRecord::parse(*rec.to_disk(), 42);
  ASSERT_TRUE(free_record) << free_record.error().text();
  EXPECT_EQ(free_record->number, 42u);
  // Only the low 32 bits are stored.
  bytes::store_u32(rec.data.data() + kRecordNumberOffset, 42);
  // The number asked for here is 4294967338, whose low 32 bits are 42, so it agrees with the
  // stored field.
  EXPECT_TRUE(FileRecord::parse(*rec.to_disk(), (uint64_t(1) << 32) | 42));
}

// Zero is skipped after the advance is added: 0xFFFF + 1 wraps to 0 and becomes 1, and a stored 0
// with no advance also becomes 1. With advance 0 a nonzero number such as 5 is kept. The array and
// the sector end must carry the same value.
TEST(UpdateSequence, NumberNeverZero) {
  struct Case { uint16_t stored; unsigned advance; uint16_t expect; };
  const Case cases[] = {{0xFFFF, 1, 1}, {0, 1, 1}, {5, 0, 5}, {0, 0, 1}, {7, 1, 8}};
  for (const auto& c : cases) {
    auto b = sample().data;
    bytes::store_u16(b.data() + kBuiltArrayOffset, c.stored);
    ASSERT_TRUE(protect_with(b, c.advance));
    EXPECT_EQ(bytes::load_u16(b.data() + kBuiltArrayOffset), c.expect);
    EXPECT_EQ(bytes::load_u16(b.data() + 510), c.expect);
  }
  // The array's offset and count fill bytes 4 to 8 of the header, so 7 bytes are too few to read
  // them.
  std::vector<uint8_t> tiny(7, 0);
  EXPECT_TRUE(protect(tiny).error().is(ErrorKind::Corrupt, bytes::kFieldOutOfBounds));
}

// The walk's next returns two layers: an empty outer value means the end was reached, while a
// present value holds either an attribute or an error. After an error the walk is over, since a
// wrong length leaves no known start for the next attribute.
TEST(AttributeIteration, WalksRecordOrderAndStopsAtFirstError) {
  auto rec = sample();
  auto it = rec.attributes();
  std::vector<uint32_t> types;
  while (auto a = it.next()) {
    ASSERT_TRUE(*a);
    types.push_back((*a)->type_code);
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x80, 0x80}));

  auto empty = *FileRecord::create(1024, 0, 1, false, {});
  EXPECT_FALSE(empty.attributes().next());

  auto bad = sample();
  // Byte 56 + 4 is the first attribute's length field, and 20 is below the 24-byte resident
  // header.
  bytes::store_u32(bad.data.data() + 56 + 4, 20);
  auto it2 = bad.attributes();
  auto first = it2.next();
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(first->error().is(ErrorKind::Corrupt, attribute::kAttributeLength));
  EXPECT_FALSE(it2.next());

  auto past = sample();
  // The length is acceptable in itself, but 56 + 1024 ends beyond the 1024-byte record.
  bytes::store_u32(past.data.data() + 56 + 4, 1024);
  auto it3 = past.attributes();
  EXPECT_TRUE(it3.next()->error().is(ErrorKind::Corrupt, bytes::kFieldOutOfBounds));

  auto form = sample();
  // Byte 8 tells resident (0) from non-resident (1), so 2 is neither.
  form.data[56 + 8] = 2;
  EXPECT_TRUE(form.attributes().next()->error().is(ErrorKind::Corrupt, attribute::kAttributeForm));

  auto name = sample();
  name.data[56 + 9] = 40;  // 80 name bytes from offset 24 overrun 72 bytes
  EXPECT_TRUE(name.attributes().next()->error().is(ErrorKind::Corrupt, bytes::kFieldOutOfBounds));
}

// A walk for one type builds only those attributes, but the ones it passes
// over are checked as a full walk checks them: the same errors, in order.
TEST(AttributeIteration, WalkOfOneTypeChecksWhatItPassesOver) {
  // The full walk supplies the expected offsets, 128 and 168 in the sample. The filtered walk must
  // find the same two and pass over the 0x10 attribute.
  auto rec = sample();
  auto all = rec.attributes();
  std::vector<size_t> data_offsets;
  while (auto a = all.next())
    if ((*a)->type_code == 0x80) data_offsets.push_back((*a)->offset);
  auto it = rec.attributes();
  std::vector<size_t> offsets;
  while (auto a = it.next(0x80)) {
    ASSERT_TRUE(*a);
    EXPECT_EQ((*a)->type_code, 0x80u);
    offsets.push_back((*a)->offset);
  }
  EXPECT_EQ(offsets, data_offsets);
  // A type that doesn't occur ends the walk without an error.
  EXPECT_FALSE(rec.attributes().next(0x30));

  struct Case { size_t at; uint8_t value; const char* error; };
  const Case cases[] = {
      {56 + 4, 20, attribute::kAttributeLength},  // length below the minimum (one byte)
      {56 + 8, 2, attribute::kAttributeForm},     // unknown form
      {56 + 9, 40, bytes::kFieldOutOfBounds},     // name overruns the attribute
  };
  for (const auto& c : cases) {
    auto bad = sample();  // the corrupt attribute is the first, of type 0x10
    // One byte is enough to break the length: 72 is stored as 0x48 followed by zeros, so replacing
    // the low byte gives 20.
    bad.data[c.at] = c.value;
    auto walk = bad.attributes();
    auto first = walk.next(0x80);
    ASSERT_TRUE(first && !*first) << c.error;
    EXPECT_TRUE(first->error().is(ErrorKind::Corrupt, c.error)) << first->error().text();
    EXPECT_FALSE(walk.next(0x80));
  }
}

// Here too there are two layers: the outer one fails on corruption, the inner one is empty when
// nothing matches. An empty name means the unnamed attribute, so the search passes over id 1,
// named DATA, and returns id 2. Names are compared with case.
TEST(FileRecordFind, MatchesTypeAndExactName) {
  auto rec = sample();
  auto unnamed = rec.find(0x80, "");
  ASSERT_TRUE(unnamed && *unnamed);
  EXPECT_EQ((*unnamed)->id, 2);
  auto named = rec.find(0x80, "DATA");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->id, 1);
  EXPECT_EQ((*named)->name(), "DATA");
  EXPECT_FALSE(*rec.find(0x80, "data"));
  EXPECT_FALSE(*rec.find(0x90, ""));
  // With the first attribute's length broken, the search reports an error instead of claiming that
  // the attribute is absent.
  bytes::store_u32(rec.data.data() + 56 + 4, 20);
  EXPECT_FALSE(rec.find(0x80, ""));
}

TEST(FileRecordEdit, ReplaceAttributeMovesTailAndKeepsBounds) {
  auto rec = sample();  // used = 56 + 136 + 8 = 200
  ASSERT_EQ(rec.used, 200u);
  // The new attribute is 824 bytes long. Start and end are both 192, so nothing is removed, and
  // the marker moves from 192 to 1016.
  auto grow = attr(0x80, 1024 - 200);
  // Insert before the end marker so used reaches the record size exactly.
  ASSERT_TRUE(rec.replace_attribute(192, 192, grow));
  EXPECT_EQ(rec.used, 1024u);
  EXPECT_EQ(bytes::load_u32(rec.data.data() + 1016), attribute::kEndMarker);
  EXPECT_EQ(bytes::load_u32(rec.data.data() + kUsedOffset), 1024u);

  auto full = sample();
  auto before = full.data;
  // Eight bytes more would need 1032. The refusal must come before any byte is moved, so the
  // record is compared with its earlier copy.
  auto too_big = attr(0x80, 1024 - 200 + 8);
  EXPECT_TRUE(full.replace_attribute(192, 192, too_big).error().is(ErrorKind::Unsupported, kRecordFull));
  EXPECT_EQ(full.data, before);

  // Removing the first attribute zeroes the freed tail.
  auto rm = sample();
  // Dropping 72 bytes takes the used size from 200 to 128, and the DATA attribute moves down to
  // 56. Old bytes left between 128 and 200 would otherwise be written to disk with the record.
  ASSERT_TRUE(rm.replace_attribute(56, 128, {}));
  EXPECT_EQ(rm.used, 128u);
  EXPECT_EQ(rm.attributes().next()->value().type_code, 0x80u);
  for (size_t i = 128; i < 1024; ++i) ASSERT_EQ(rm.data[i], 0) << i;

  struct Range { size_t start, end, len; };
  // In order: a start before the first attribute at 56, an end before the start, an end past the
  // used size of 200, and a replacement whose 4 bytes would break the 8-byte alignment of what
  // follows.
  for (Range r : {Range{48, 56, 8}, Range{60, 56, 0}, Range{56, 208, 0}, Range{56, 56, 4}}) {
    auto x = sample();
    std::vector<uint8_t> b(r.len, 0);
    EXPECT_TRUE(x.replace_attribute(r.start, r.end, b).error().is(ErrorKind::Corrupt, kAttributeReplacementOutOfRange))
        << r.start << ".." << r.end;
  }
}

// A patch overwrites in place and can't change a size, so the range must be as long as the data.
// The refused ranges cross the used size of 200, give one byte for two, and run backwards.
TEST(FileRecordEdit, PatchStaysInsideUsedPart) {
  auto rec = sample();
  const uint8_t two[2] = {9, 9};
  EXPECT_TRUE(rec.patch(100, 102, two));
  EXPECT_EQ(rec.data[100], 9);
  EXPECT_TRUE(rec.patch(199, 201, two).error().is(ErrorKind::Corrupt, kRecordPatchOutOfRange));
  EXPECT_TRUE(rec.patch(100, 101, two).error().is(ErrorKind::Corrupt, kRecordPatchOutOfRange));
  EXPECT_TRUE(rec.patch(102, 100, {}).error().is(ErrorKind::Corrupt, kRecordPatchOutOfRange));
}

TEST(FileRecordHeader, SequenceIdsAndExtensions) {
  auto rec = sample();
  // Freeing a record advances its sequence number, and 0xFFFF wraps to 1 because 0 is skipped.
  bytes::store_u16(rec.data.data() + kSequenceOffset, 0xFFFF);
  rec.mark_free();
  EXPECT_FALSE(rec.is_in_use());
  EXPECT_EQ(rec.sequence(), 1);
  // 0xFFFE is the last identifier handed out. Taking it leaves the counter at 0xFFFF, and from
  // then on requests are refused without moving the counter, which is why the loop asks twice.
  bytes::store_u16(rec.data.data() + kNextAttributeIdOffset, 0xFFFE);
  EXPECT_EQ(rec.take_attribute_id(), 0xFFFE);
  // Wrapping to 0 would give a second attribute an identifier already held.
  for (int again = 0; again < 2; ++again) {
    auto full = rec.take_attribute_id();
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is(ErrorKind::Unsupported, kRecordFull));
    EXPECT_EQ(bytes::load_u16(rec.data.data() + kNextAttributeIdOffset), 0xFFFF);
  }
  EXPECT_EQ(rec.base_record(), 0u);
  // The base reference carries sequence 5 in its top 16 bits, and base_record returns just the
  // number, 77. An extension has no names of its own, so its link count drops to 0.
  rec.make_extension((uint64_t(5) << 48) | 77);
  EXPECT_EQ(rec.base_record(), 77u);
  EXPECT_EQ(rec.link_count(), 0);
  // Twenty bytes end before both fields. Reading the base record then falls back to 0, while
  // taking an identifier must report an error because it has to update the header.
  FileRecord tiny{std::vector<uint8_t>(20, 0), 0, 0, 0};
  EXPECT_EQ(tiny.base_record(), 0u);
  EXPECT_TRUE(tiny.take_attribute_id().error().is(ErrorKind::Corrupt, bytes::kFieldOutOfBounds));
}
