/*
 * Turns differences between two readings of the mount table into notifications for registered
 * observers. The table's watch posts checkMounts() to the loop, which compares the entries with
 * seen_ and disconnected_, stores the new state and posts one deliver() per difference. Posted
 * tasks hold a weak reference to alive_ and do nothing once it has expired.
 */
#include "mounts/workspace.h"

#include "process/run_command.h"

namespace mounts {

// The present mounts are recorded before the watch starts, so the first check has a baseline.
// Mounts already disconnected are recorded too, or that check would report them as newly
// unmounted.
Workspace::Workspace(mainloop::MainLoop& loop, MountTable& table) : loop_(loop), table_(table) {
  for (const auto& entry : table_.entries()) {
    seen_[entry.mountId] = entry.mountPoint;
    if (table_.disconnected(entry)) disconnected_.insert(entry.mountId);
  }
  opener_ = systemURLOpener();
  std::weak_ptr<bool> alive = alive_;
  watch_ = table_.watch([this, alive] {
    loop_.post([this, alive] {
      if (alive.lock()) checkMounts();
    });
  });
}

// The watch goes first so that its callback can post nothing more; dropping alive_ then disarms
// the tasks already queued, which captured this.
Workspace::~Workspace() {
  watch_.reset();
  alive_.reset();
}

Workspace::ObserverToken Workspace::addObserver(NotificationName name, Observer observer) {
  ObserverToken token = nextToken_++;
  observers_[token] = {name, std::move(observer)};
  return token;
}

void Workspace::removeObserver(ObserverToken token) { observers_.erase(token); }

void Workspace::checkMounts() {
  auto entries = table_.entries();
  std::map<int, std::string> now;
  for (const auto& entry : entries) now[entry.mountId] = entry.mountPoint;

  // With seen_ {21: /a, 22: /b} and a table of {21: /c, 23: /d}, this raises an unmount of /b, a
  // rename from /a to /c and a mount of /d.
  std::vector<Notification> raised;
  for (const auto& [id, point] : seen_) {
    if (!now.contains(id)) raised.push_back({NotificationName::didUnmount, point, std::nullopt});
  }
  std::set<int> disconnected;
  for (const auto& entry : entries) {
    if (!table_.disconnected(entry)) continue;
    disconnected.insert(entry.mountId);
    // Only the change to disconnected counts: a mount still disconnected since the last check, or
    // one first seen now, raises no unmount here.
    if (seen_.contains(entry.mountId) && !disconnected_.contains(entry.mountId))
      raised.push_back({NotificationName::didUnmount, entry.mountPoint, std::nullopt});
  }
  disconnected_ = std::move(disconnected);
  for (const auto& entry : entries) {
    auto before = seen_.find(entry.mountId);
    if (before != seen_.end() && before->second != entry.mountPoint) {
      raised.push_back({NotificationName::didRenameVolume, entry.mountPoint, before->second});
    }
  }
  for (const auto& entry : entries) {
    if (!seen_.contains(entry.mountId)) raised.push_back({NotificationName::didMount, entry.mountPoint, std::nullopt});
  }
  seen_ = std::move(now);

  std::weak_ptr<bool> alive = alive_;
  for (auto& notification : raised) {
    loop_.post([this, alive, notification] {
      if (alive.lock()) deliver(notification);
    });
  }
}

void Workspace::deliver(const Notification& notification) {
  // Because of the copy, an observer removed during this delivery can still be called for it, and
  // one added waits for the next.
  auto observers = observers_;  // an observer may add or remove observers
  for (const auto& [token, observer] : observers) {
    if (observer.first == notification.name) observer.second(notification);
  }
}

foundation::Status Workspace::unmountAndEjectDevice(const std::string& path) {
  return table_.unmountAndEject(path);
}

bool Workspace::openURL(const std::string& url) { return opener_(url); }

void Workspace::setURLOpener(URLOpener opener) { opener_ = std::move(opener); }

Workspace::URLOpener Workspace::systemURLOpener() {
  return [](const std::string& url) {
    // No result from the command counts as failure, as does a non-zero exit code.
    auto result = process::runCommand({"xdg-open", url});
    return result && result->exitCode == 0;
  };
}

}  // namespace mounts
