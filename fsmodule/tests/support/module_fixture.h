// Test support for the module: copies of the fixture volumes as image-file
// block devices (with the write-safety states' patches applied), a shared
// container in a temporary directory, settings and status files in it,
// waiting for replies, and log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/temporary_directory.h"
#include "foundation/uuid.h"
#include "fskit/file_block_device.h"
#include "fskit/reply.h"
#include "oslog/log_capture.h"
#include "volume_status.h"
#include "write_settings.h"

namespace module_test {

std::string fixturePath(std::string_view file);
bool hasFixture(std::string_view name);
// The whole of <name>.img; empty when it is missing.
std::vector<uint8_t> readFixture(std::string_view name);

// Skips the test when the image is missing, and fails it under CI=true.
#define REQUIRE_FIXTURE(name)                                                        \
  do {                                                                               \
    if (!module_test::hasFixture(name)) {                                            \
      if (module_test::underCI()) FAIL() << "missing fixture image " << (name);      \
      GTEST_SKIP() << "missing fixture image " << (name);                            \
    }                                                                                \
  } while (0)
bool underCI();

// One write-safety state of state-base: its name, the refusal texts the
// check gives first with ours false and ours true ("" when it passes), and
// the operations that made it.
struct SafetyState {
  std::string name;
  std::string refusalOursFalse;
  std::string refusalOursTrue;
  std::string operations;
};
std::vector<SafetyState> safetyStates();

// A copy of a fixture image in a temporary directory, optionally with the
// patches of a write-safety state applied (for state-base).
class VolumeCopy {
 public:
  explicit VolumeCopy(std::string_view fixture, std::string_view state = "");
  const std::filesystem::path& path() const { return path_; }
  std::shared_ptr<fskit::FileBlockDevice> device(bool writable, std::string bsdName = "disk9s1",
                                                 uint64_t blockSize = 0) const;
  std::vector<uint8_t> bytes() const;

 private:
  foundation::TemporaryDirectory directory_{"varno-volume"};
  std::filesystem::path path_;
};

// The application group's container in a temporary directory for the life
// of the object.
class TemporaryContainer {
 public:
  TemporaryContainer();
  ~TemporaryContainer();
  std::filesystem::path root() const;
  void writeSettings(const shared::WriteSettings& settings) const;
  // The status file's exact bytes, or nothing.
  std::optional<std::string> statusText(const foundation::UUID& uuid) const;
  std::optional<shared::VolumeStatus> status(const foundation::UUID& uuid) const;

 private:
  foundation::TemporaryDirectory directory_{"varno-container"};
};

// A reply whose result a test waits for.
template <class T>
class Awaited {
 public:
  explicit Awaited(std::string request = "request")
      : reply_(std::move(request), [p = promise_](typename fskit::Reply<T>::Result r) {
          p->set_value(std::move(r));
        }) {}
  fskit::Reply<T> reply() const { return reply_; }
  typename fskit::Reply<T>::Result get() {
    auto future = promise_->get_future();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply to " << reply_.request();
      return tl::unexpected(foundation::Error{"test", -1, "no reply"});
    }
    return future.get();
  }

 private:
  std::shared_ptr<std::promise<typename fskit::Reply<T>::Result>> promise_ =
      std::make_shared<std::promise<typename fskit::Reply<T>::Result>>();
  fskit::Reply<T> reply_;
};

// The messages of captured lines whose format is exactly `format`.
std::vector<std::string> messagesOf(const oslog::LogCapture& capture, std::string_view format);

}  // namespace module_test
