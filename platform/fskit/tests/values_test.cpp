/*
 * Checks the small value types without a device or a volume: error conversion, file names,
 * attribute masks, directory packing, task options and completion, and container status. Each test
 * builds its own objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "fskit/directory_entry_packer.h"
#include "fskit/errors.h"
#include "fskit/item_attributes.h"
#include "fskit/task.h"
#include "fskit/unary_file_system.h"

using namespace fskit;

namespace {

TEST(Errors, PosixConversionBothWays) {
  // Each number must keep its code through the conversion to an error and back, and have a
  // description to show.
  for (int number : {EIO, EROFS, EINVAL, ENOSPC, ENOTEMPTY, EEXIST, ENOENT, ENOTSUP, kENOATTR, E2BIG}) {
    auto error = errorForPOSIXError(number);
    EXPECT_EQ(error.domain, foundation::kPOSIXErrorDomain);
    EXPECT_EQ(error.code, number);
    EXPECT_FALSE(error.localizedDescription().empty());
    EXPECT_EQ(posixErrorCode(error), number);
  }
  auto unrecognized = fskitError(kErrorResourceUnrecognized);
  EXPECT_EQ(unrecognized.domain, "FSKitErrorDomain");
  EXPECT_EQ(unrecognized.code, 4501);
  // Errors from other domains are mapped, not passed through: the unrecognized-resource code
  // becomes EINVAL, while FSKit code 1 and a file-read error built from ENOENT both become EIO.
  EXPECT_EQ(posixErrorCode(unrecognized), EINVAL);
  EXPECT_EQ(posixErrorCode(fskitError(1)), EIO);
  EXPECT_EQ(posixErrorCode(foundation::Error::fileRead(ENOENT)), EIO);
}

TEST(FileName, HasAStringOnlyWhenUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain.txt", true},
      {"\xED\x95\x9C\xEA\xB8\x80", true},  // 한글
      {"e\xCC\x81", true},                 // e + combining acute
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xFF", false},
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xED\xA0\x80", false},             // a surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xE2\x82", false},                 // cut short
  };
  for (const auto& c : cases) {
    FileName name(c.bytes);
    EXPECT_EQ(name.string().has_value(), c.valid) << testing::PrintToString(c.bytes);
    // The bytes are kept unchanged even when they are not UTF-8; only the string form is then
    // absent.
    EXPECT_EQ(name.data(), c.bytes);
  }
}

TEST(ItemAttributes, MasksNameEachAttribute) {
  namespace A = ItemAttribute;
  // The attributes a volume consumes when it accepts mode, owner, flags,
  // size and three of the times.
  static_assert((A::mode | A::uid | A::gid | A::flags | A::size | A::accessTime | A::modifyTime |
                 A::birthTime) == 11386);
  ItemAttributes attributes;
  EXPECT_EQ(attributes.validMask(), 0u);
  attributes.size = 10;
  attributes.birthTime = TimeSpec{1, 2};
  // Assigning a field is enough to make its bit appear in the mask.
  EXPECT_EQ(attributes.validMask(), A::size | A::birthTime);
  EXPECT_TRUE(attributes.isValid(A::size));
  // Asking about several attributes needs all of them set; size is, but mode is not.
  EXPECT_FALSE(attributes.isValid(A::size | A::mode));

  SetAttributesRequest request;
  request.consumedAttributes = A::mode | A::size;
  // Consumption is tracked apart from the values: mode counts as consumed although the request was
  // given no mode.
  EXPECT_TRUE(request.wasAttributeConsumed(A::mode));
  EXPECT_FALSE(request.wasAttributeConsumed(A::uid));
}

TEST(DirectoryEntryPacker, RefusesAWholeEntryWhenFull) {
  FileName a("a"), longer("a-much-longer-name.txt");
  const size_t small = DirectoryEntryPacker::entrySize(a, false);
  EXPECT_EQ(small, 32u);
  // Names of one and seven bytes both take 32 bytes; the eighth byte moves the entry up to 40.
  EXPECT_EQ(DirectoryEntryPacker::entrySize(FileName("1234567"), false), 32u);
  EXPECT_EQ(DirectoryEntryPacker::entrySize(FileName("12345678"), false), 40u);
  EXPECT_GT(DirectoryEntryPacker::entrySize(a, true), small);

  // The capacity is 2 * 32 + 8 = 72 bytes, so two small entries fit and the 8 left over cannot
  // hold a third.
  DirectoryEntryPacker packer(2 * small + 8);
  EXPECT_TRUE(packer.packEntry(a, ItemType::directory, 2, 1, nullptr));
  EXPECT_TRUE(packer.packEntry(a, ItemType::directory, 2, 2, nullptr));
  EXPECT_FALSE(packer.packEntry(longer, ItemType::file, 40, 3, nullptr));
  ItemAttributes attributes;
  // The short name is refused as well, since attributes make its entry larger still.
  EXPECT_FALSE(packer.packEntry(a, ItemType::file, 41, 3, &attributes));
  // Refused entries take no space: usage stays at 64 bytes.
  EXPECT_EQ(packer.usedBytes(), 2 * small);
  ASSERT_EQ(packer.entries().size(), 2u);
  EXPECT_EQ(packer.entries()[1].nextCookie, 2u);

  // The second argument caps the number of entries, so the third is refused with most of the 1 MiB
  // still free.
  DirectoryEntryPacker limited(1 << 20, 2);
  EXPECT_TRUE(limited.packEntry(a, ItemType::file, 40, 1, &attributes));
  EXPECT_TRUE(limited.packEntry(a, ItemType::file, 41, 2, nullptr));
  EXPECT_FALSE(limited.packEntry(a, ItemType::file, 42, 3, nullptr));
  EXPECT_TRUE(limited.entries()[0].attributes.has_value());
  // A null attributes pointer leaves the stored entry without attributes, not with empty ones.
  EXPECT_FALSE(limited.entries()[1].attributes.has_value());
}

TEST(TaskOptions, DescribedAsAQuotedList) {
  EXPECT_EQ(TaskOptions{}.description(), "[]");
  EXPECT_EQ((TaskOptions{{"-f", "rdonly"}}).description(), R"(["-f", "rdonly"])");
  // The quote, the backslash and the newline each come out as two characters.
  EXPECT_EQ((TaskOptions{{"a\"b\\c\n"}}).description(), R"(["a\"b\\c\n"])");
}

TEST(Task, RecordsItsCompletion) {
  // Starts out holding an error, so finding it empty at the end proves that the callback ran.
  std::optional<foundation::Error> told = foundation::Error::posix(1);
  Task task([&](std::optional<foundation::Error> e) { told = e; });
  EXPECT_FALSE(task.isCompleted());
  task.didComplete(std::nullopt);
  EXPECT_TRUE(task.isCompleted());
  // No error alone does not mean success, since it is also the state before completion;
  // isCompleted() tells the two apart.
  EXPECT_FALSE(task.completionError());
  EXPECT_FALSE(told);
}

TEST(UnaryFileSystem, KeepsItsContainerStatus) {
  UnaryFileSystem fileSystem;
  // A new file system reports notReady until a status is set.
  EXPECT_EQ(fileSystem.containerStatus().state, ContainerStatus::State::notReady);
  fileSystem.setContainerStatus(ContainerStatus::ready());
  EXPECT_EQ(fileSystem.containerStatus(), ContainerStatus::ready());
}

}  // namespace
