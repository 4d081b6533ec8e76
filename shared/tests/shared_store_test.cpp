/*
 * Runs the store against real files below a temporary root and checks three things: what is on
 * disk, what reads return and what was logged. The fixture redirects the process-wide container
 * root for the length of each test and captures the log, so tests can count the exact entries.
 * Some tests put files in place without the store, to give it content or obstacles that it would
 * not produce itself. The last test runs two writers and a reader at once on one status file.
 */
#include "shared_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "foundation/group_container.h"
#include "foundation/temporary_directory.h"
#include "identifiers.h"
#include "oslog/log_capture.h"
#include "volume_uuid.h"

using namespace shared;
using foundation::Date;
namespace fs = std::filesystem;

namespace {

// A group-container root in a temporary directory for each test.
class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is shared by the whole process, so the old value is kept and put back in TearDown
    // for whatever runs next.
    saved_ = foundation::groupContainersRoot();
    foundation::setGroupContainersRoot(root_.path());
  }
  void TearDown() override { foundation::setGroupContainersRoot(saved_); }

  // This only names the directory. It comes into being with the first put or the first successful
  // write.
  fs::path container() const { return root_.path() / kAppGroupIdentifier; }

  // Writes without the store, so a test can plant text that writeRecord would never produce.
  void put(const std::string& relative, std::string_view text) {
    fs::create_directories((container() / relative).parent_path());
    auto span = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_TRUE(foundation::writeFileAtomically(container() / relative, span));
  }
  std::string contents(const std::string& relative) const {
    auto data = foundation::readFile(container() / relative);
    // A missing file gives a marker text instead of an error, so a failed comparison shows what
    // happened.
    return data ? std::string(data->begin(), data->end()) : "<missing>";
  }

  // TearDown runs before the members are destroyed, so the root setting no longer points here when
  // this object goes.
  foundation::TemporaryDirectory root_;
  std::optional<fs::path> saved_;
  oslog::LogCapture log_;
};

const auto kUuid = volumeUUID(0x1122334455667788ull);
const VolumeStatus kStatus{"Data", false, ReadOnlyReason::notAllowed, std::nullopt, std::nullopt,
                           Date(1700000000)};

TEST_F(SharedStore, LoggerIsTheApplicationsSharedCategory) {
  EXPECT_EQ(sharedLogger().subsystem(), kApplicationIdentifier);
  EXPECT_EQ(sharedLogger().category(), "shared");
  // Equal addresses show that one logger is made and then reused.
  EXPECT_EQ(&sharedLogger(), &sharedLogger());
  EXPECT_EQ(statusPath(kUuid), "status/56524E4F-4E54-4653-1122-334455667788.json");
}

TEST_F(SharedStore, NoContainerLogsAndDoesNothing) {
  foundation::setGroupContainersRoot(std::nullopt);
  EXPECT_FALSE(groupContainerURL());
  EXPECT_FALSE(readWriteSettings(kWriteSettingsFile));
  writeStatus(kStatus, kUuid);
  // There are two messages for three calls: groupContainerURL itself logs nothing, while the read
  // and the write each log once through locate.
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"no group container", "no group container"}));
  for (const auto& entry : log_.entries()) {
    EXPECT_EQ(entry.level, oslog::Level::error);
    EXPECT_EQ(entry.category, "shared");
  }
  EXPECT_TRUE(fs::is_empty(root_.path()));
}

TEST_F(SharedStore, MissingFileIsSilent) {
  EXPECT_FALSE(readWriteSettings(kWriteSettingsFile));
  EXPECT_FALSE(readRecord<VolumeStatus>(statusPath(kUuid)));
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(SharedStore, UnreadableOrUndecodableFilesAreLoggedWithTheRelativePath) {
  fs::create_directories(container() / kWriteSettingsFile);  // a directory cannot be read
  EXPECT_FALSE(readWriteSettings(kWriteSettingsFile));
  // The directory must go before put can place a file under the same name.
  fs::remove(container() / kWriteSettingsFile);

  // This file can be read but not decoded, so the log entry comes from readRecord and not from
  // readDocument. Both use the same format.
  put(std::string(kWriteSettingsFile), R"({"volumes":{}})");
  EXPECT_FALSE(readWriteSettings(kWriteSettingsFile));

  put(statusPath(kUuid), R"({"name":"N","writable":false,"updated":1,"repair":"done"})");
  EXPECT_FALSE(readRecord<VolumeStatus>(statusPath(kUuid)));

  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].format, kCannotRead);
  EXPECT_EQ(entries[0].message, "cannot read write-settings.json: Is a directory");
  EXPECT_EQ(entries[1].message, "cannot read write-settings.json: writeAll is missing");
  EXPECT_EQ(entries[2].message, "cannot read " + statusPath(kUuid) + ": repair holds no known value: done");
}

TEST_F(SharedStore, WriteMakesTheStatusDirectoryAndReadsBack) {
  // Without this check, the write below would not prove that the store makes the directory.
  ASSERT_FALSE(fs::exists(container() / "status"));
  writeStatus(kStatus, kUuid);
  EXPECT_EQ(contents(statusPath(kUuid)),
            R"({"name":"Data","reason":"notAllowed","updated":1700000000,"writable":false})");
  EXPECT_EQ(readRecord<VolumeStatus>(statusPath(kUuid)), kStatus);

  WriteSettings settings{false, {{kUuid.uuidString(), {"Data", false, Date(1700000120), {}}}}};
  writeRecord(settings, kWriteSettingsFile);
  EXPECT_EQ(readWriteSettings(kWriteSettingsFile), settings);
  EXPECT_TRUE(log_.entries().empty());
}

// The application runs as another user of the group: the status file must be
// readable by it like any new file in the container.
TEST_F(SharedStore, WrittenFilesHaveTheModeOfANewFile) {
  // A new file asks for 0666, and the mask 022 leaves 0644. A temporary file made by mkstemp has
  // 0600 and would keep that after a rename, which this test would catch. The mask belongs to the
  // whole process, so it is restored before any check can end the test.
  mode_t old = ::umask(022);
  writeStatus(kStatus, kUuid);
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat((container() / statusPath(kUuid)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(SharedStore, FailedWritesAreLoggedAndKeepThePreviousDocument) {
  writeStatus(kStatus, kUuid);
  const std::string before = contents(statusPath(kUuid));

  VolumeStatus broken = kStatus;
  // Infinity makes the encoding fail, so the write stops before it touches the file.
  broken.updated = Date(std::numeric_limits<double>::infinity());
  writeStatus(broken, kUuid);
  EXPECT_EQ(contents(statusPath(kUuid)), before);

  const auto other = volumeUUID(2);
  put("blocker", "x");
  // The two renames swap the directory for a plain file of the same name, so creating the parent
  // directory of the next status must fail.
  fs::rename(container() / "status", container() / "status-moved");
  fs::rename(container() / "blocker", container() / "status");  // a file where status/ belongs
  writeStatus(kStatus, other);

  // Followed literally, this path would end beside the container, directly in root_. It is refused
  // before any directory or file is made.
  writeRecord(WriteSettings{}, "../outside.json");
  EXPECT_FALSE(fs::exists(root_.path() / "outside.json"));

  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "cannot write " + statusPath(kUuid) + ": updated is not a finite number");
  EXPECT_EQ(entries[1].format, kCannotWrite);
  // Only the start is compared, as the rest is the error text of the failed directory step.
  EXPECT_EQ(entries[1].message.rfind("cannot write " + statusPath(other) + ": ", 0), 0u);
  EXPECT_EQ(entries[2].message,
            "cannot write ../outside.json: the path does not stay inside the container");
}

// The module may write one volume's status from its load and from a repair at
// nearly the same time while the application reads it: every read sees one
// whole document.
TEST_F(SharedStore, ConcurrentWritersNeverLeaveAMixedDocument) {
  // The two documents differ in detail, progress and date, and by some 2000 characters in length,
  // so a mix of them would fail to decode or match neither.
  VolumeStatus running{"Data", false, ReadOnlyReason::needsRepair, std::nullopt,
                       RepairProgress::running, Date(1700000000)};
  VolumeStatus failed{"Data", false, ReadOnlyReason::needsRepair,
                      std::string(2000, 'x'), RepairProgress::failed, Date(1700000001.5)};
  // The file must exist before the reader starts, since a read that finds no file would count as
  // bad.
  writeStatus(running, kUuid);

  std::atomic<bool> stop{false};
  auto writer = [&](const VolumeStatus& status) {
    for (int i = 0; i < 150; ++i) writeStatus(status, kUuid);
  };
  std::thread a(writer, running), b(writer, failed);
  // Plain integers are enough: only the reader thread changes them, and the test looks at them
  // after joining it.
  int reads = 0, bad = 0;
  std::thread reader([&] {
    while (!stop) {
      auto status = readRecord<VolumeStatus>(statusPath(kUuid));
      ++reads;
      if (!status || (*status != running && *status != failed)) ++bad;
    }
  });
  a.join();
  b.join();
  // The reader is stopped only after both writers have finished, so it can keep reading for as
  // long as they write.
  stop = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(log_.entries().empty());
  size_t files = 0;
  // Each call adds 1 for a regular file and 0 otherwise, so a leftover beside the status file
  // would raise the sum to 2.
  for (auto& entry : fs::directory_iterator(container() / "status")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

}  // namespace
