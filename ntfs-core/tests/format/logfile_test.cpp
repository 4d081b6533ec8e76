/*
 * Checks how the two restart pages at the start of $LogFile are parsed and how they decide whether
 * a volume's log is clean, in use or empty. PageSpec builds a protected page from a few fields,
 * and small helpers then damage or resize the finished bytes. One group of tests covers
 * parse_restart_page on single pages, the next covers state on pairs of them. The last tests read
 * a stored log sample and a patched volume image, where the pages are reached through the image's
 * own file records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fixture.h"
#include "format/logfile.h"
#include "image.h"
#include "format/update_sequence.h"

namespace ntfs_core::logfile {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LogState. Without it a failed comparison prints raw bytes.
void PrintTo(LogState s, std::ostream* os) {
  *os << (s == LogState::Clean ? "Clean" : s == LogState::Empty ? "Empty" : "InUse");
}
}  // namespace ntfs_core::logfile

using namespace ntfs_core;
using namespace ntfs_core::logfile;

namespace {

using Page = std::vector<uint8_t>;

// A restart page laid out as Windows writes one: update sequence array at
// 0x1E with 9 entries, restart area at 0x30, then protected for disk.
struct PageSpec {
  // The defaults describe a log in use: a client is on the in-use list and the clean flag is not
  // set.
  uint64_t lsn = 100;
  uint16_t in_use = 0;  // client in-use list; 0xFFFF = none
  uint16_t flags = 0;   // restart area flags; bit 1 = clean
  uint16_t area = 0x30;
  const char* signature = "RSTR";
  uint32_t system_page_size = kRestartPageSize;

  // Nine array entries are the sequence number plus one word for each of the eight 512-byte
  // sectors. They take 18 bytes from 0x1E and so end at 0x30, exactly where the default restart
  // area begins.
  Page build() const {
    Page p(kRestartPageSize, 0);
    std::memcpy(p.data(), signature, 4);
    bytes::store_u16(p.data() + 4, 0x1E);
    bytes::store_u16(p.data() + 6, 9);
    bytes::store_u32(p.data() + 16, system_page_size);
    bytes::store_u32(p.data() + 20, kRestartPageSize);
    bytes::store_u16(p.data() + 24, area);
    bytes::store_u16(p.data() + 28, 1);  // minor and major version
    bytes::store_u16(p.data() + 30, 1);
    // Some tests place the area at or beyond the page end. The offset is then stored but the
    // fields are skipped, so nothing is written outside the page: 4080 still fits, 4081 does not.
    if (size_t(area) + 16 <= p.size()) {
      bytes::store_u64(p.data() + area, lsn);
      bytes::store_u16(p.data() + area + 8, 1);  // one client
      bytes::store_u16(p.data() + area + 10, 0xFFFF);
      bytes::store_u16(p.data() + area + 12, in_use);
      bytes::store_u16(p.data() + area + 14, flags);
    }
    // Protection comes last because it moves the two bytes at every sector end into the array; a
    // field stored there later would look like a torn sector. EXPECT is used because ASSERT cannot
    // return from a function with a result.
    EXPECT_TRUE(record::protect(p));
    return p;
  }
};

// The in-use list still names a client here, so it is the flag alone that makes this page clean.
const PageSpec kClean{.flags = 2};
const PageSpec kInUse{};

// Round brackets in the constructor matter: they ask for n bytes of 0xFF, where braces would make
// a list of two values.
Page erased(size_t n = kRestartPageSize) { return Page(n, 0xFF); }

// Takes the page by value, so the caller's page is unchanged. Growing it appends zeros.
Page resized(Page p, size_t n) {
  p.resize(n);
  return p;
}

// Applied to pages that are already protected, so it changes the on-disk form and can break a
// check word or an array field.
Page with_u16(Page p, size_t at, uint16_t v) {
  bytes::store_u16(p.data() + at, v);
  return p;
}

PageSpec lsn(PageSpec s, uint64_t v) {
  s.lsn = v;
  return s;
}

}  // namespace

TEST(RestartPage, ReadsCurrentLsnAndCleanFlag) {
  struct Case {
    const char* what;
    Page page;
    RestartPage expected;
  };
  // Either sign is enough for clean: bit 1 of the flags or 0xFFFF as the in-use list. 0xFFFD sets
  // the other flag bits and must not count. An area at 510 - 14 = 496 puts the flags at 510, and
  // one at 1022 - 12 = 1010 puts the list at 1022, so both read as the sequence number until the
  // fix-up.
  const Case cases[] = {
      {"clean flag", PageSpec{.lsn = 0x1122334455667788, .flags = 2}.build(), {0x1122334455667788, true}},
      {"no client in use", PageSpec{.lsn = 7, .in_use = 0xFFFF}.build(), {7, true}},
      {"in use", PageSpec{.lsn = 7}.build(), {7, false}},
      {"other flag bits only", PageSpec{.flags = 0xFFFD}.build(), {100, false}},
      {"area ends at the page end", PageSpec{.flags = 2, .area = 4080}.build(), {100, true}},
      // The flags word lies on the first sector's end: clean only once fixed up.
      {"flags on a sector end", PageSpec{.flags = 2, .area = 510 - 14}.build(), {100, true}},
      {"in-use list on a sector end", PageSpec{.in_use = 0xFFFF, .area = 1022 - 12}.build(), {100, true}},
      {"longer buffer", resized(kClean.build(), 5000), {100, true}},
  };
  for (const auto& c : cases) {
    auto r = parse_restart_page(c.page);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(RestartPage, WorksOnItsOwnCopy) {
  // On disk, bytes 510 and 511 hold the sequence number, and after the fix-up they hold the flags.
  // A fix-up made in the caller's buffer would therefore show in the comparison.
  const Page page = PageSpec{.flags = 2, .area = 510 - 14}.build();
  const Page before = page;
  ASSERT_TRUE(parse_restart_page(page));
  EXPECT_EQ(page, before);
}

TEST(RestartPage, RejectsDamagedPages) {
  // Shortens the table below.
  const char* oob = bytes::kFieldOutOfBounds;
  struct Case {
    const char* what;
    Page page;
    ErrorKind kind;
    const char* message;
  };
  // The truncated cases show the order of checks. Four bytes are enough to recognise chkdsk; the
  // system page size at 16 needs 20 bytes, so 19 fail on bounds, and 20 pass that check and fail
  // at the fix-ups. An array at 500 would end at 518, past 510. An area offset above 4096 is
  // refused as an offset, while 4081 to 4096 is accepted as one and fails when the 16 bytes of
  // fields are read.
  const Case cases[] = {
      {"empty", {}, ErrorKind::Corrupt, kLogRestartPageSignature},
      {"three bytes", resized(kClean.build(), 3), ErrorKind::Corrupt, kLogRestartPageSignature},
      {"chkdsk", PageSpec{.signature = "CHKD"}.build(), ErrorKind::Unsupported, kLogFileModifiedByChkdsk},
      {"chkdsk, truncated", resized(PageSpec{.signature = "CHKD"}.build(), 4), ErrorKind::Unsupported,
       kLogFileModifiedByChkdsk},
      {"record signature", PageSpec{.signature = "RCRD"}.build(), ErrorKind::Corrupt,
       kLogRestartPageSignature},
      {"erased", erased(), ErrorKind::Corrupt, kLogRestartPageSignature},
      {"19 bytes", resized(kClean.build(), 19), ErrorKind::Corrupt, oob},
      {"system page 8192", PageSpec{.system_page_size = 8192}.build(), ErrorKind::Unsupported, kLogPageSize},
      {"system page 512", PageSpec{.system_page_size = 512}.build(), ErrorKind::Unsupported, kLogPageSize},
      {"20 bytes: fix-ups need the whole page", resized(kClean.build(), 20), ErrorKind::Corrupt,
       record::kUpdateSequenceArray},
      {"array count 1", with_u16(kClean.build(), 6, 1), ErrorKind::Corrupt, record::kUpdateSequenceArray},
      {"array past 510", with_u16(kClean.build(), 4, 500), ErrorKind::Corrupt, record::kUpdateSequenceArray},
      {"array longer than the page", resized(kClean.build(), 2048), ErrorKind::Corrupt,
       record::kUpdateSequenceArray},
      {"torn sector", with_u16(kClean.build(), 3 * 512 + 510, 0x4242), ErrorKind::Corrupt,
       record::kUpdateSequenceMismatch},
      // An array that protects only half the page would let this tear pass.
      {"count short of the page, later sector torn",
       with_u16(with_u16(kClean.build(), 6, 5), 6 * 512 + 510, 0x4242), ErrorKind::Corrupt,
       record::kUpdateSequenceArray},
      {"area past the page", PageSpec{.area = 4097}.build(), ErrorKind::Corrupt, kLogRestartAreaOffset},
      {"area at the page end", PageSpec{.area = 4096}.build(), ErrorKind::Corrupt, oob},
      {"area 15 bytes from the end", PageSpec{.area = 4081}.build(), ErrorKind::Corrupt, oob},
      {"area offset 0xFFFF", PageSpec{.area = 0xFFFF}.build(), ErrorKind::Corrupt, kLogRestartAreaOffset},
  };
  for (const auto& c : cases) {
    auto r = parse_restart_page(c.page);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(c.kind, c.message)) << c.what << ": " << r.error().text();
  }
}

TEST(LogFileState, JudgesTheTwoPages) {
  // Its LSN of 900 is higher than the 100 of the clean page it is paired with, so a choice by LSN
  // before the signature is checked would pick the wrong page.
  const Page chkdsk = PageSpec{.lsn = 900, .signature = "CHKD"}.build();
  struct Case {
    const char* what;
    Page page0, page1;
    LogState expected;
  };
  // When both pages parse, the higher LSN decides and a tie goes to page 0. When only one parses,
  // it decides alone, whatever is wrong with the other. Empty needs both pages to be erased. The
  // torn page has its first check word overwritten with 0, which no longer matches the sequence
  // number.
  const Case cases[] = {
      {"both erased", erased(), erased(), LogState::Empty},
      {"erased, longer than a page", erased(8192), erased(5000), LogState::Empty},
      {"page 0 erased, page 1 clean", erased(), kClean.build(), LogState::Clean},
      {"page 0 clean, page 1 erased", kClean.build(), erased(), LogState::Clean},
      {"page 0 erased, page 1 in use", erased(), kInUse.build(), LogState::InUse},
      {"newer page 1 in use", lsn(kClean, 100).build(), lsn(kInUse, 200).build(), LogState::InUse},
      {"newer page 0 in use", lsn(kInUse, 200).build(), lsn(kClean, 100).build(), LogState::InUse},
      {"newer page 1 clean", lsn(kInUse, 100).build(), lsn(kClean, 200).build(), LogState::Clean},
      {"equal LSNs: page 0 decides", lsn(kClean, 100).build(), lsn(kInUse, 100).build(), LogState::Clean},
      {"equal LSNs, page 0 in use", lsn(kInUse, 100).build(), lsn(kClean, 100).build(), LogState::InUse},
      {"page 0 chkdsk, page 1 clean", chkdsk, kClean.build(), LogState::Clean},
      {"page 0 clean, page 1 chkdsk", kClean.build(), chkdsk, LogState::Clean},
      {"page 0 torn, page 1 in use", with_u16(kClean.build(), 510, 0), kInUse.build(), LogState::InUse},
  };
  for (const auto& c : cases) {
    auto r = state(c.page0, c.page1);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(LogFileState, FailsWithPageZerosErrorWhenNeitherParses) {
  const Page chkdsk = PageSpec{.signature = "CHKD"}.build();
  const Page garbage(kRestartPageSize, 0x5A);
  struct Case {
    const char* what;
    Page page0, page1;
    ErrorKind kind;
    const char* message;
  };
  // The first two rows hold the same pages in swapped order and expect different errors, which
  // shows that page 0's error is the one reported. An erased page 0 beside garbage is not Empty
  // and fails on its signature. A test for "only 0xFF bytes" is also true of no bytes, so the page
  // length has to be checked too.
  const Case cases[] = {
      {"chkdsk, garbage", chkdsk, garbage, ErrorKind::Unsupported, kLogFileModifiedByChkdsk},
      {"garbage, chkdsk", garbage, chkdsk, ErrorKind::Corrupt, kLogRestartPageSignature},
      {"erased, garbage", erased(), garbage, ErrorKind::Corrupt, kLogRestartPageSignature},
      {"page size, erased", PageSpec{.system_page_size = 8192}.build(), erased(), ErrorKind::Unsupported,
       kLogPageSize},
      // Nothing read proves nothing: only whole erased pages are Empty.
      {"no bytes", {}, {}, ErrorKind::Corrupt, kLogRestartPageSignature},
      {"short erased pages", erased(512), erased(512), ErrorKind::Corrupt, kLogRestartPageSignature},
      {"page 1 one byte short", erased(), erased(kRestartPageSize - 1), ErrorKind::Corrupt,
       kLogRestartPageSignature},
  };
  for (const auto& c : cases) {
    auto r = state(c.page0, c.page1);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(c.kind, c.message)) << c.what << ": " << r.error().text();
  }
}

// The first two pages of $LogFile as mkntfs leaves them: it writes an empty
// (all 0xFF) log rather than restart pages.
TEST(LogFileState, FreshMkntfsLogIsEmpty) {
  // The sample is found relative to this source file, so the source tree must be present when the
  // test runs.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "logfile_restart_mkntfs.bin";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  // The range constructor reads the whole file; the size check that follows makes the split into
  // two pages valid.
  const Page log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(log.size(), 2 * kRestartPageSize);
  const auto bytes = std::span<const uint8_t>(log);
  const auto page0 = bytes.first(kRestartPageSize), page1 = bytes.subspan(kRestartPageSize);
  EXPECT_EQ(state(page0, page1).value(), LogState::Empty);
  // Taken alone, an erased page is an error. Only state, which sees both pages, can turn that into
  // Empty.
  EXPECT_TRUE(parse_restart_page(page0).error().is(ErrorKind::Corrupt, kLogRestartPageSignature));
  // Replacing either page by a restart page hands the decision to that page.
  const Page clean = kClean.build(), in_use = kInUse.build();
  EXPECT_EQ(state(clean, page1).value(), LogState::Clean);
  EXPECT_EQ(state(page0, in_use).value(), LogState::InUse);
}

namespace {

std::vector<std::vector<std::string>> read_tsv(const std::string& file) {
  std::vector<std::vector<std::string>> rows;
  // A file that cannot be opened gives no rows and no error, so the caller has to check for an
  // empty result.
  std::ifstream in(ntfs_test::fixture_path(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    // Splitting this way keeps empty cells in the middle of a line but drops one after a final
    // tab: "a", tab, "b", tab gives two fields.
    for (std::string f; std::getline(cells, f, '\t');) fields.push_back(f);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The "log=STATE" operation among a state's comma-separated operations; ""
// for none.
std::string log_operation(const std::string& operations) {
  // "x,log=clean" gives "clean". The prefix must start the word, so a space after the comma would
  // hide the operation, and the first match wins.
  std::istringstream words(operations);
  for (std::string w; std::getline(words, w, ',');)
    if (w.starts_with("log=")) return w.substr(4);
  return "";
}

// The first two pages of $LogFile (record 2) of an image.
ntfs_core::Result<std::vector<uint8_t>> restart_pages(std::span<const uint8_t> image) {
  // Goes through the image's own MFT instead of a fixed offset, so the pages are read from
  // wherever the runs of the data attribute (type 0x80) place them. A failing step returns its
  // error to the test.
  auto mft = NTFS_TRY(ntfs_test::MftReader::open(image));
  auto rec = NTFS_TRY(mft.record(2));
  auto data = NTFS_TRY(rec.find(0x80, ""));
  if (!data) return ntfs_core::fail(ntfs_core::Error::not_found());
  auto runs = NTFS_TRY(data->non_resident());
  return mft.read_runs(runs.runs, 0, 2 * kRestartPageSize);
}

}  // namespace

// The write-safety states of the test volume: state-base.img with each state's
// byte patches applied; a state without a log operation keeps the log that
// ntfs-3g leaves, erased.
TEST(LogFileOnImage, RestartPagesJudgeAsPatched) {
  const auto base = ntfs_test::load_image("state-base");
  if (!base) NTFS_FIXTURE_MISSING("state-base.img");
  struct Expected {
    std::optional<LogState> state;
    ErrorKind kind = ErrorKind::Corrupt;
    const char* message = nullptr;
  };
  // The kind and message count only where the state is nullopt; the rows with a state leave them
  // at their defaults.
  const std::map<std::string, Expected> by_operation = {
      {"", {LogState::Empty}},
      {"empty", {LogState::Empty}},
      {"clean", {LogState::Clean}},
      {"noclient", {LogState::Clean}},
      {"inuse", {LogState::InUse}},
      {"newer-inuse", {LogState::InUse}},
      {"newer-clean", {LogState::Clean}},
      {"zero", {std::nullopt, ErrorKind::Corrupt, kLogRestartPageSignature}},
      {"chkd", {std::nullopt, ErrorKind::Unsupported, kLogFileModifiedByChkdsk}},
  };
  const auto states = read_tsv("states.tsv");
  const auto patches = read_tsv("state-patches.tsv");
  // Without this, a missing or empty table would let the loop run zero times and the test pass.
  ASSERT_FALSE(states.empty());
  for (const auto& row : states) {
    ASSERT_GE(row.size(), 4u);
    const std::string& name = row[0];
    const auto operation = log_operation(row[3]);
    auto expected = by_operation.find(operation);
    // An operation absent from the map fails the test instead of being skipped, so a new one in
    // the table needs an entry above.
    ASSERT_NE(expected, by_operation.end()) << name << ": log=" << operation;
    // A new copy for each state, so the patches of one do not leak into the next.
    std::vector<uint8_t> image = *base;
    for (const auto& p : patches) {
      if (p.size() < 3 || p[0] != name) continue;
      // Offsets are decimal and count from the start of the image.
      const uint64_t offset = std::stoull(p[1]);
      // Two hex digits make one byte, so half the text length is the number of bytes written; it
      // has to be checked before the loop writes.
      ASSERT_TRUE(offset + p[2].size() / 2 <= image.size()) << name;
      // "41FF" at offset 100 sets byte 100 to 0x41 and byte 101 to 0xFF.
      for (size_t i = 0; i + 1 < p[2].size(); i += 2)
        image[offset + i / 2] = uint8_t(std::stoul(p[2].substr(i, 2), nullptr, 16));
    }
    // Read after patching, so a patch that touches the file records would take effect here as
    // well.
    auto pages = restart_pages(image);
    ASSERT_TRUE(pages) << name << ": " << pages.error().text();
    const auto both = std::span<const uint8_t>(*pages);
    auto s = state(both.first(kRestartPageSize), both.subspan(kRestartPageSize));
    // The result is tested for success or failure before its value or error is read, and the
    // state's name is printed to tell which row failed.
    if (expected->second.state) {
      ASSERT_TRUE(s) << name << ": " << s.error().text();
      EXPECT_EQ(*s, *expected->second.state) << name;
    } else {
      ASSERT_FALSE(s) << name;
      EXPECT_TRUE(s.error().is(expected->second.kind, expected->second.message))
          << name << ": " << s.error().text();
    }
  }
}
