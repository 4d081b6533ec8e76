// The workspace: its notifications of volumes mounted, unmounted and renamed,
// raised from changes of the mount table and delivered on the main loop;
// unmounting and ejecting a volume; opening a URL.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mainloop/main_loop.h"
#include "mounts/mount_table.h"

namespace mounts {

class Workspace {
 public:
  enum class NotificationName { didMount, didUnmount, didRenameVolume };

  struct Notification {
    NotificationName name;
    // The volume's mount point (after the move, for a rename).
    std::optional<std::string> volumeURL;
    // A rename's former mount point.
    std::optional<std::string> oldVolumeURL;
  };

  using Observer = std::function<void(const Notification&)>;
  using ObserverToken = uint64_t;
  using URLOpener = std::function<bool(const std::string& url)>;

  // Starts watching `table`; mounts present now raise nothing. Both must
  // outlive the workspace.
  Workspace(mainloop::MainLoop& loop, MountTable& table);
  ~Workspace();

  // Observers run on the main loop, in the order they were added.
  ObserverToken addObserver(NotificationName name, Observer observer);
  void removeObserver(ObserverToken token);
  size_t observerCount() const { return observers_.size(); }

  // Compares the mount table with the last one seen and posts one
  // notification per change: unmounts, then renames (a mount that kept its
  // id and moved), then mounts, each in table order. A mount that became
  // disconnected counts as unmounted: its volume is gone although the
  // kernel keeps the mount point until it is detached (which posts the
  // unmount again). Runs by itself when the table signals a change.
  void checkMounts();

  foundation::Status unmountAndEjectDevice(const std::string& path);

  // Hands the URL to the opener ("xdg-open" unless replaced); false when it
  // could not be opened.
  bool openURL(const std::string& url);
  void setURLOpener(URLOpener opener);
  // The system's opener: "xdg-open".
  static URLOpener systemURLOpener();

 private:
  void deliver(const Notification& notification);

  mainloop::MainLoop& loop_;
  MountTable& table_;
  std::map<int, std::string> seen_;  // mount point by mount id
  std::set<int> disconnected_;       // ids of mounts seen disconnected
  std::map<ObserverToken, std::pair<NotificationName, Observer>> observers_;
  ObserverToken nextToken_ = 1;
  URLOpener opener_;
  // Shared with the watch callback, which may run on another thread after
  // the workspace is gone until the watch is destroyed.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<MountTable::Watch> watch_;
};

}  // namespace mounts
