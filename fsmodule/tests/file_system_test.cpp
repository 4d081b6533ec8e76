// Probe and load through the file system's requests on copies of the real
// fixture volumes: probe results and logs, the load decision for every
// write-safety state with every device writability, grant and marker, the
// exact status file and log lines, check and format.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "engine_seam.h"
#include "foundation/date.h"
#include "fskit/errors.h"
#include "fskit/memory_block_device.h"
#include "module_fixture.h"
#include "module_logger.h"
#include "ntfs_file_system.h"
#include "oslog/log_capture.h"
#include "volume_uuid.h"
#include "write_policy.h"

namespace fsmodule {
namespace {

using shared::ReadOnlyReason;

// The half second checks that fractions survive into the status file. It is exact in binary, so
// the "updated" value can be compared as text.
constexpr double kNow = 1'700'000'000.5;

// Wraps the file system's asynchronous requests in blocking helpers, with a temporary container
// and a fixed date. The members are public because runDecisionTable, a free function, uses them
// through a reference.
class FileSystemTest : public ::testing::Test {
 public:
  void SetUp() override { seam::reset(); }
  void TearDown() override {
    // Queued work has to finish before the seam is reset, or it could run against answers that are
    // already gone.
    dispatch::Queue::global(dispatch::Qos::userInitiated).drain();
    seam::reset();
  }

  // A failed reply is recorded and replaced by a default result, so callers can compare fields
  // without checking for an error first.
  fskit::ProbeResult probe(std::shared_ptr<fskit::Resource> resource) {
    module_test::Awaited<fskit::ProbeResult> awaited("probe");
    fileSystem->probeResource(std::move(resource), awaited.reply());
    auto r = awaited.get();
    EXPECT_TRUE(r);
    return r ? *r : fskit::ProbeResult{};
  }

  // Load errors are passed on to the caller, since some tests expect them. A volume of another
  // type would come out as a null pointer inside a successful result.
  foundation::Result<std::shared_ptr<NTFSVolume>> load(std::shared_ptr<fskit::Resource> resource,
                                                       fskit::TaskOptions options = {}) {
    module_test::Awaited<std::shared_ptr<fskit::Volume>> awaited("load");
    fileSystem->loadResource(std::move(resource), std::move(options), awaited.reply());
    auto r = awaited.get();
    if (!r) return tl::unexpected(r.error());
    return std::dynamic_pointer_cast<NTFSVolume>(*r);
  }

  std::shared_ptr<NTFSFileSystem> fileSystem = std::make_shared<NTFSFileSystem>();
  module_test::TemporaryContainer container;
  foundation::ScopedNow now{foundation::Date(kNow)};
};

TEST_F(FileSystemTest, ProbeReportsEveryFixtureVolume) {
  for (const char* name : {"geom-512-512", "geom-512-4k", "geom-4k-4k", "geom-64k", "populated",
                           "mft-attrlist", "wof", "state-base"}) {
    SCOPED_TRACE(name);
    REQUIRE_FIXTURE(name);
    module_test::VolumeCopy copy(name);
    oslog::LogCapture capture;
    const auto result = probe(copy.device(false, "disk4s2"));
    EXPECT_EQ(result.result, fskit::ProbeResult::Result::usable);
    // mkntfs labelled each volume with its name.
    EXPECT_EQ(result.name, name);
    ASSERT_TRUE(result.containerID);
    // The expected serial comes from the fixture's .tsv file and not from the engine, which keeps
    // the check independent. A file without a volume line gives an empty string, and the assertion
    // on "serial=" then stops the test.
    const std::string serialLine = [&] {
      std::ifstream in(module_test::fixturePath(std::string(name) + ".tsv"));
      std::string line;
      while (std::getline(in, line))
        if (line.starts_with("# volume=")) return line;
      return std::string();
    }();
    const size_t at = serialLine.find("serial=");
    ASSERT_NE(at, std::string::npos);
    // Skips the 7 characters of "serial=" and reads 16 hexadecimal digits, the full width of a
    // 64-bit serial.
    const uint64_t serial = std::stoull(serialLine.substr(at + 7, 16), nullptr, 16);
    EXPECT_EQ(result.containerID->uuid, shared::volumeUUID(serial));
    EXPECT_EQ(module_test::messagesOf(capture, kProbeFoundLog),
              std::vector<std::string>{"probe disk4s2: NTFS 3.1, dirty 0"});
  }
}

TEST_F(FileSystemTest, ProbeRefusesWhatIsNotNtfs) {
  oslog::LogCapture capture;
  auto zeros = std::make_shared<fskit::MemoryBlockDevice>(std::vector<uint8_t>(1 << 20), 512, false,
                                                          "disk7");
  EXPECT_EQ(probe(zeros).result, fskit::ProbeResult::Result::notRecognized);
  ASSERT_EQ(module_test::messagesOf(capture, kProbeNotUsableLog).size(), 1u);
  // Only the start of the line is fixed; the reason inside the parentheses is left open.
  EXPECT_TRUE(module_test::messagesOf(capture, kProbeNotUsableLog)[0].starts_with(
      "probe disk7: not usable ("));

  capture.clear();
  // A resource that is not a block device is turned away like the zeroed disk, but without a log
  // line.
  EXPECT_EQ(probe(std::make_shared<fskit::Resource>()).result,
            fskit::ProbeResult::Result::notRecognized);
  EXPECT_TRUE(capture.entries().empty());

  // Loading tells apart the two cases that probing reports alike: an unrecognized disk gives the
  // fskit error, a resource that is no device gives EINVAL.
  auto notNtfs = load(zeros);
  ASSERT_FALSE(notNtfs);
  EXPECT_TRUE(notNtfs.error().is(fskit::kErrorDomain, fskit::kErrorResourceUnrecognized));
  auto notDevice = load(std::make_shared<fskit::Resource>());
  ASSERT_FALSE(notDevice);
  EXPECT_TRUE(notDevice.error().is(foundation::kPOSIXErrorDomain, EINVAL));
}

TEST(VolumeLabel, NameFieldEdges) {
  NtfsVolumeInfo info{};
  // An all-zero name field means no label, and the fallback "NTFS" is used.
  EXPECT_EQ(volumeLabel(info), "NTFS");
  // Fills the field to its last byte with no terminator, so the label's length must be bounded by
  // the field size, here 128.
  std::memset(info.name, 'a', sizeof info.name);
  EXPECT_EQ(volumeLabel(info), std::string(128, 'a'));
  // The explicit count of 6 is needed because the literal contains a zero byte. That zero ends the
  // label after three bytes, so "zz" and the older 'a' bytes are ignored, and 0xff, which is not
  // valid UTF-8, becomes the three-byte replacement character.
  std::memcpy(info.name, "ab\xff\0zz", 6);
  EXPECT_EQ(volumeLabel(info), "ab\xEF\xBF\xBD");
}

TEST_F(FileSystemTest, CheckCompletesAndFormatIsRefused) {
  oslog::LogCapture capture;
  // The outer optional tells whether the task completed at all, the inner one whether it completed
  // with an error.
  std::optional<std::optional<foundation::Error>> completed;
  auto task = std::make_shared<fskit::Task>([&](std::optional<foundation::Error> e) { completed = e; });
  auto progress = fileSystem->startCheck(task, fskit::TaskOptions{{"-n"}});
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)->totalUnitCount, 1);
  EXPECT_EQ((*progress)->completedUnitCount, 1);
  // Nothing waits here, so the completion must already have run when startCheck returns.
  ASSERT_TRUE(completed);
  EXPECT_FALSE(*completed);
  EXPECT_EQ(module_test::messagesOf(capture, kCheckLog),
            std::vector<std::string>{"check options [\"-n\"]"});
  auto format = fileSystem->startFormat(task, {});
  ASSERT_FALSE(format);
  EXPECT_TRUE(format.error().is(foundation::kPOSIXErrorDomain, ENOTSUP));
}

// --- The load decision over the fixture's write-safety states -------------

// What a load of each state decides once writing is allowed.
const std::map<std::string, std::optional<ReadOnlyReason>, std::less<>> kExpectedReasons = {
    {"clean", std::nullopt},
    {"v30", ReadOnlyReason::unsupported},
    {"v32", ReadOnlyReason::unsupported},
    {"dirty", ReadOnlyReason::needsRepair},
    {"maint-0002", ReadOnlyReason::markedDirty},
    {"maint-0004", ReadOnlyReason::markedDirty},
    {"maint-0010", ReadOnlyReason::markedDirty},
    {"maint-0020", ReadOnlyReason::markedDirty},
    {"maint-4000", ReadOnlyReason::markedDirty},
    {"not-maint-0008", std::nullopt},
    {"mft-uninit", ReadOnlyReason::unsupported},
    {"log-clean", std::nullopt},
    {"log-noclient", std::nullopt},
    {"log-inuse", ReadOnlyReason::windowsLogInUse},
    {"log-zero", ReadOnlyReason::other},
    {"log-chkd", ReadOnlyReason::other},
    {"log-newer-inuse", ReadOnlyReason::windowsLogInUse},
    {"log-newer-clean", std::nullopt},
    {"hiber-upper", ReadOnlyReason::windowsHibernated},
    {"hiber-lower", ReadOnlyReason::windowsHibernated},
    {"hiber-mixed", ReadOnlyReason::windowsHibernated},
    {"hiber-near", std::nullopt},
    {"combo-v30-dirty-maint-uninit-loginuse-hiber", ReadOnlyReason::unsupported},
    {"combo-dirty-maint-uninit-loginuse-hiber", ReadOnlyReason::markedDirty},
    {"combo-maint-uninit-loginuse-hiber", ReadOnlyReason::markedDirty},
    {"combo-uninit-loginuse-hiber", ReadOnlyReason::unsupported},
    {"combo-loginuse-hiber", ReadOnlyReason::windowsLogInUse},
    {"combo-logzero-hiber", ReadOnlyReason::other},
    {"combo-dirty-logclean", ReadOnlyReason::markedDirty},
    {"combo-dirty-logclean-hiber", ReadOnlyReason::markedDirty},
    {"combo-dirty-loginuse", ReadOnlyReason::markedDirty},
    {"combo-dirty-hiber", ReadOnlyReason::needsRepair},
};

// Reads the four hexadecimal digits after "flags=" and tests the lowest bit: 0001 is dirty, 0002
// is not. A state that sets no flags counts as not dirty.
bool isDirty(const module_test::SafetyState& s) {
  const size_t at = s.operations.find("flags=");
  return at != std::string::npos && (std::stoul(s.operations.substr(at + 6, 4), nullptr, 16) & 1);
}

// The recovery of a state as the engine does it: a volume that is not dirty
// gets the write check with "ours"; a dirty one is refused for its version,
// for a touched $LogFile, and (with no journal file on these volumes) as
// needing repair.
std::string recoverRefusal(const module_test::SafetyState& s) {
  if (!isDirty(s)) return s.refusalOursTrue;
  // The version is tested first so that a volume with several faults reports this one: the v30
  // combo also has a dirty flag and a log in use, yet is expected as unsupported.
  if (s.operations.find("version=") != std::string::npos) return "unsupported NTFS version";
  // These two must come before the general "log=" test, which would match them as well and give
  // the wrong refusal.
  if (s.operations.find("log=zero") != std::string::npos ||
      s.operations.find("log=chkd") != std::string::npos)
    return "log file is unreadable";
  if (s.operations.find("log=") != std::string::npos)
    return "volume was marked dirty by another system";
  // Reached by a dirty state with neither a version nor a log change, such as combo-dirty-hiber,
  // where hibernation does not alter the answer.
  return "interrupted without a journal: needs repair";
}

// Escapes quotes and backslashes only, which is enough as long as the text has no control
// characters.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Scripts the write check and recovery of the state. Used while the
// library's changing functions are not built; with them, the real engine
// answers and must give the same table.
void scriptSafetyState(const module_test::SafetyState& s) {
  // An empty refusal means that the check lets writes through. This check uses the "ours false"
  // text, while recovery of a volume that is not dirty uses the "ours true" one, so a state can be
  // refused here and still be recovered.
  if (!s.refusalOursFalse.empty())
    seam::answer("ntfs_enable_writes", {NTFS_E_READ_ONLY, seam::notSafe(s.refusalOursFalse)});
  else
    seam::answer("ntfs_enable_writes", {0, ""});
  const std::string recover = recoverRefusal(s);
  if (!recover.empty())
    seam::answer("ntfs_recover", {NTFS_E_READ_ONLY, seam::notSafe(recover)});
  else
    seam::answer("ntfs_recover", {0, ""});
  // Journal and clean mark succeed for every state, which leaves the check and the recovery as the
  // only scripted causes of a refusal.
  seam::answer("ntfs_enable_journal", {0, ""});
  seam::answer("ntfs_mark_clean", {0, ""});
}

// Loads every state under all eight combinations of device writability, grant and marker, 32 × 8 =
// 256 loads, and compares each with an expectation built here from the same inputs.
void runDecisionTable(FileSystemTest& test, bool real) {
  const auto states = module_test::safetyStates();
  // A state added to the fixture without an expected reason stops the test here, before the lookup
  // by name could throw.
  ASSERT_EQ(states.size(), kExpectedReasons.size());
  // This must match the serial of state-base: the grant is stored under this identifier and the
  // status file is read back by it.
  const foundation::UUID uuid = shared::volumeUUID(0xe352a8b02de65ecbull);
  for (const auto& state : states) {
    std::optional<module_test::VolumeCopy> copy;
    // Read-only comes first, so those loads see the state's copy before a real engine has had any
    // chance to write to it.
    for (bool deviceWritable : {false, true}) {
      for (bool granted : {false, true}) {
        for (bool marker : {false, true}) {
          SCOPED_TRACE(state.name + (deviceWritable ? " writable" : " read-only") +
                       (granted ? " granted" : "") + (marker ? " marker" : ""));
          // Drops the previous combination's answers, planted marker and call counts. The check
          // for exactly one clean mark further down relies on counting from zero.
          seam::reset();
          if (!real) scriptSafetyState(state);
          // The marker is planted through the seam and not written to the volume, so a reused copy
          // does not carry it into the next combination.
          if (marker) seam::plantName(Engine::rootRecord(), std::string(kWriteMarker), NtfsStat{});
          shared::WriteSettings settings;
          if (granted) settings.volumes[uuid.uuidString()] = {"state-base", false,
                                                              foundation::Date(kNow + 120), {}};
          // Written even when nothing is granted, because the empty settings must replace a grant
          // left by the previous combination.
          test.container.writeSettings(settings);
          // The real engine may write once it has the check's consent.
          if (!copy || (real && deviceWritable)) copy.emplace("state-base", state.name);
          oslog::LogCapture capture;
          auto volume = test.load(copy->device(deviceWritable));
          ASSERT_TRUE(volume) << volume.error().description;

          std::optional<ReadOnlyReason> reason;
          std::optional<std::string> detail;
          std::vector<std::string> policyLines;
          // The branches follow the order of precedence: a read-only device outweighs any consent,
          // and missing consent outweighs the state of the volume. A dirty volume on a read-only
          // device is therefore reported as deviceReadOnly.
          if (!deviceWritable) {
            reason = ReadOnlyReason::deviceReadOnly;
            policyLines = {"read-only disk9s1: the device is not writable"};
          } else if (!granted && !marker) {
            reason = ReadOnlyReason::notAllowed;
            policyLines = {"read-only disk9s1: not allowed by the user (" + uuid.uuidString() +
                           ", 0 known, all false)"};
          } else {
            reason = kExpectedReasons.at(state.name);
            if (reason) {
              // The detail is the recovery's refusal, while the first log line carries that of the
              // write check before it. The two can differ, so both are built separately. Refusals
              // by the device or the user leave the detail unset.
              detail = seam::notSafe(recoverRefusal(state));
              policyLines = {"writes refused on disk9s1: " + seam::notSafe(state.refusalOursFalse),
                             "read-only disk9s1: " + *detail};
            }
          }
          EXPECT_EQ((*volume)->writable(), !reason);
          EXPECT_EQ((*volume)->requestedMountOptions(), reason ? fskit::MountOption::readOnly : 0u);

          // Built as text, so key order and number format count too. Keys are alphabetical, and an
          // absent detail or reason is left out instead of being written as null.
          std::string json = "{";
          if (detail) json += "\"detail\":" + jsonString(*detail) + ",";
          json += "\"name\":\"state-base\",";
          if (reason) json += "\"reason\":\"" + std::string(shared::rawValue(*reason)) + "\",";
          json += "\"updated\":1700000000.5,\"writable\":" + std::string(reason ? "false" : "true") + "}";
          EXPECT_EQ(test.container.statusText(uuid).value_or("(none)"), json);

          // Keeps the module's own lines in the order they were logged, leaving out the engine
          // error lines that accompany failed library calls.
          std::vector<std::string> lines;
          // The commit timer's tally line comes whenever a tick falls in
          // the test (a slow machine): it is not the load's.
          for (const auto& e : capture.entries())
            if (e.category == kModuleLogCategory && !e.format.starts_with("engine error") &&
                e.format != kTallyLog)
              lines.push_back(e.message);
          // Appended last because the load logs its summary once the write decision has been made.
          // A clean, allowed volume logs this line alone.
          policyLines.push_back("load disk9s1 options [] writable " +
                                std::string(reason ? "false" : "true"));
          EXPECT_EQ(lines, policyLines);
          // Only a writable load marks the volume clean, once, and starts the commit timer.
          if (!reason) {
            EXPECT_EQ(seam::calls("ntfs_mark_clean"), 1u);
            EXPECT_EQ((*volume)->engine().hasCommitTimer(), true);
          }
          // A load that ends read-only is still a successful load, so the container is ready in
          // every combination.
          EXPECT_EQ(test.fileSystem->containerStatus(), fskit::ContainerStatus::ready());
        }
      }
    }
  }
}

// Runs even when the library lacks the changing functions, since their answers are scripted from
// the fixture's own refusal texts.
TEST_F(FileSystemTest, LoadDecisionOverEveryWriteSafetyStateScripted) {
  REQUIRE_FIXTURE("state-base");
  runDecisionTable(*this, false);
}

TEST_F(FileSystemTest, LoadDecisionOverEveryWriteSafetyStateReal) {
  REQUIRE_FIXTURE("state-base");
  // All four functions are needed, because an unscripted call would have nothing behind it. The
  // skip returns from the test at the first one that is not built and names it.
  for (auto f : {"ntfs_enable_writes", "ntfs_recover", "ntfs_enable_journal", "ntfs_mark_clean"})
    if (!seam::built(f)) GTEST_SKIP() << "waiting for the engine's " << f;
  runDecisionTable(*this, true);
}

}  // namespace
}  // namespace fsmodule
