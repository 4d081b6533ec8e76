/*
 * Compares dotted version numbers and runs update checks against a local JSON feed.
 * checkForUpdates() posts the work to the main loop, and canCheck_ is false from the call until
 * the result is stored, so checks do not overlap. Observers follow that flag, and the finished
 * callback gets the result. start() must come first, as it is what turns checking on.
 */
#include "updates/software_updater.h"

#include <nlohmann/json.hpp>

#include "foundation/files.h"

namespace updates {

namespace {

// Takes the leading digits of each dotted part: "1.10b2" gives {1, 10}, and a part without leading
// digits, or an empty string, gives 0.
std::vector<uint64_t> versionParts(const std::string& version) {
  std::vector<uint64_t> parts;
  size_t at = 0;
  while (at <= version.size()) {
    size_t end = version.find('.', at);
    if (end == std::string::npos) end = version.size();
    uint64_t value = 0;
    // The bound stops before value * 10 + 9 could overflow; further digits of an oversized number
    // are dropped.
    for (size_t i = at; i < end && version[i] >= '0' && version[i] <= '9' && value < UINT64_MAX / 10; ++i) {
      value = value * 10 + uint64_t(version[i] - '0');
    }
    parts.push_back(value);
    at = end + 1;
  }
  return parts;
}

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
  auto left = versionParts(a), right = versionParts(b);
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    // Missing parts count as 0, so 1.1 equals 1.1.0, and 1.10 is newer than 1.9.
    uint64_t l = i < left.size() ? left[i] : 0, r = i < right.size() ? right[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

SoftwareUpdater::SoftwareUpdater(mainloop::MainLoop& loop, Configuration configuration)
    : loop_(loop), configuration_(std::move(configuration)) {}

std::unique_ptr<SoftwareUpdater::Observation> SoftwareUpdater::observeCanCheckForUpdates(
    uint32_t options, std::function<void(bool)> observer) {
  uint64_t id = nextObserver_++;
  // Called before the observer is moved into the map below.
  if (options & NSKeyValueObservingOptionInitial) observer(canCheck_);
  observers_[id] = {options, std::move(observer)};
  return std::make_unique<Observation>(*this, id);
}

void SoftwareUpdater::setCanCheck(bool value) {
  if (value == canCheck_) return;
  canCheck_ = value;
  // Iterates over a copy, so an observer may add or remove observers while being told.
  auto observers = observers_;
  for (const auto& [id, observer] : observers) {
    if (observer.first & NSKeyValueObservingOptionNew) observer.second(value);
  }
}

void SoftwareUpdater::start() {
  if (started_) return;
  started_ = true;
  loop_.post([this] { setCanCheck(true); });
}

void SoftwareUpdater::checkForUpdates() {
  if (!canCheck_) return;
  ++checksStarted_;
  setCanCheck(false);
  loop_.post([this] {
    finished_.push_back(readFeed());
    // The result is stored before observers hear of it, and checking is enabled before the
    // callback, which may therefore start the next check.
    setCanCheck(true);
    if (checkFinished_) checkFinished_(finished_.back());
  });
}

UpdateCheck SoftwareUpdater::readFeed() const {
  using Outcome = UpdateCheck::Outcome;
  auto failed = [](std::string why) { return UpdateCheck{Outcome::failed, "", std::move(why), ""}; };
  const std::string feed = configuration_.feed.string();
  if (feed.find("://") != std::string::npos) return failed("only a local feed file can be read");
  auto bytes = foundation::readFile(configuration_.feed);
  if (!bytes) return failed(bytes.error().localizedDescription());
  // With exceptions turned off, malformed input yields a discarded value that fails the
  // is_object() test below.
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  // The object test must come first, since indexing an array by name throws; a missing key reads
  // as null.
  if (!json.is_object() || !json["version"].is_string()) return failed("the feed names no version");
  std::string latest = json["version"].get<std::string>();
  bool newer = compareVersions(latest, configuration_.currentVersion) > 0;
  std::string notes = json.contains("notes") && json["notes"].is_string() ? json["notes"].get<std::string>() : "";
  return {newer ? Outcome::updateAvailable : Outcome::upToDate, latest, "", std::move(notes)};
}

StandardUpdaterController::StandardUpdaterController(mainloop::MainLoop& loop,
                                                     SoftwareUpdater::Configuration configuration,
                                                     bool startingUpdater)
    : updater_(loop, std::move(configuration)) {
  if (startingUpdater) updater_.start();
}

}  // namespace updates
