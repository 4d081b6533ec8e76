// The software-update framework: an updater with an observable flag that says
// whether a check can start now, and a user-initiated check against a feed.
// The feed is a local JSON file naming the latest release and, optionally,
// what it brings ({"version": "1.2.0", "notes": "..."}); nothing is fetched
// from the network. Checks run on the main loop; each finished check is
// recorded and handed to the framework's user interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mainloop/main_loop.h"

namespace updates {

// Key-value observation options.
enum NSKeyValueObservingOptions : uint32_t {
  NSKeyValueObservingOptionNew = 1,
  NSKeyValueObservingOptionOld = 2,
  NSKeyValueObservingOptionInitial = 4,
};

struct UpdateCheck {
  enum class Outcome { upToDate, updateAvailable, failed };
  Outcome outcome;
  std::string latestVersion;  // the feed's, when it could be read
  std::string error;          // why the check failed
  std::string notes;          // what the latest release brings, as the feed says

  bool operator==(const UpdateCheck&) const = default;
};

class SoftwareUpdater {
 public:
  struct Configuration {
    std::filesystem::path feed;  // a local file; a URL with a scheme fails every check
    std::string currentVersion;  // dotted numbers, compared part by part
    std::string applicationName;  // how the framework's windows name the application
  };

  // Ends the observation when destroyed.
  class Observation {
   public:
    Observation(SoftwareUpdater& updater, uint64_t id) : updater_(updater), id_(id) {}
    ~Observation() { updater_.observers_.erase(id_); }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;

   private:
    SoftwareUpdater& updater_;
    uint64_t id_;
  };

  SoftwareUpdater(mainloop::MainLoop& loop, Configuration configuration);

  bool canCheckForUpdates() const { return canCheck_; }
  // With NSKeyValueObservingOptionInitial the observer hears the current value
  // at once; with NSKeyValueObservingOptionNew, every change after.
  std::unique_ptr<Observation> observeCanCheckForUpdates(uint32_t options, std::function<void(bool)> observer);

  // Ignored while a check cannot start. Otherwise the flag drops, the feed
  // is read on the loop, the check is recorded and the flag rises again.
  void checkForUpdates();

  // Started by the controller; the flag rises on the loop afterwards.
  void start();
  bool started() const { return started_; }

  const Configuration& configuration() const { return configuration_; }
  // Called on the loop with each finished check (one observer: the
  // framework's user interface).
  void setCheckFinished(std::function<void(const UpdateCheck&)> finished) { checkFinished_ = std::move(finished); }

  // The tests' side.
  int checksStarted() const { return checksStarted_; }
  const std::vector<UpdateCheck>& finishedChecks() const { return finished_; }

 private:
  void setCanCheck(bool value);
  UpdateCheck readFeed() const;

  mainloop::MainLoop& loop_;
  Configuration configuration_;
  bool started_ = false;
  bool canCheck_ = false;
  std::map<uint64_t, std::pair<uint32_t, std::function<void(bool)>>> observers_;
  uint64_t nextObserver_ = 0;
  int checksStarted_ = 0;
  std::vector<UpdateCheck> finished_;
  std::function<void(const UpdateCheck&)> checkFinished_;
};

// The application's controller of the updater: created once at launch and,
// with `startingUpdater`, starting it at once.
class StandardUpdaterController {
 public:
  StandardUpdaterController(mainloop::MainLoop& loop, SoftwareUpdater::Configuration configuration,
                            bool startingUpdater);

  SoftwareUpdater& updater() { return updater_; }
  void startUpdater() { updater_.start(); }

 private:
  SoftwareUpdater updater_;
};

// -1, 0 or 1 as dotted version `a` is older than, equal to or newer than `b`;
// missing parts count as 0, and a part's leading digits are its value.
int compareVersions(const std::string& a, const std::string& b);

}  // namespace updates
