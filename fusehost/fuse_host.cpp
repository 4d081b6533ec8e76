#include "fuse_host.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "await_reply.h"
#include "dispatch/queue.h"
#include "fskit/errors.h"

namespace fusehost {

namespace {

constexpr int kRenameNoReplace = 1 << 0;  // RENAME_NOREPLACE
constexpr int kRenameExchange = 1 << 1;   // RENAME_EXCHANGE

FuseHost& hostOf(fuse_req_t req) { return *static_cast<FuseHost*>(fuse_req_userdata(req)); }


int errnoOf(const foundation::Error& error) { return fskit::posixErrorCode(error); }

timespec timeOf(const std::optional<fskit::TimeSpec>& time) {
  timespec t{};
  if (time) {
    t.tv_sec = time->seconds;
    t.tv_nsec = time->nanoseconds;
  }
  return t;
}

struct stat statOf(const fskit::ItemAttributes& a) {
  struct stat st {};
  st.st_ino = a.fileID.value_or(0);
  st.st_mode = a.mode.value_or(0);
  st.st_nlink = a.linkCount.value_or(1);
  st.st_uid = a.uid.value_or(0);
  st.st_gid = a.gid.value_or(0);
  st.st_size = off_t(a.size.value_or(0));
  st.st_blksize = 4096;
  st.st_blocks = blkcnt_t((a.allocSize.value_or(0) + 511) / 512);
  st.st_atim = timeOf(a.accessTime);
  st.st_mtim = timeOf(a.modifyTime);
  st.st_ctim = timeOf(a.changeTime);
  return st;
}

mode_t typeBits(fskit::ItemType type) {
  switch (type) {
    case fskit::ItemType::directory: return S_IFDIR;
    case fskit::ItemType::symlink: return S_IFLNK;
    default: return S_IFREG;
  }
}

// The kernel's clock value "now" for a time it asks to set.
fskit::TimeSpec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return {t.tv_sec, t.tv_nsec};
}

// A listing without attributes starts with these two; one with attributes
// has none.
constexpr off_t kDotEntries = 2;
constexpr const char* kDotNames[] = {".", ".."};
// A write at least this long runs aside: it costs far more than the switch
// to a worker, and the kernel may send several at once.
constexpr size_t kLargeTransfer = size_t(128) << 10;
// The kernel reads ahead in pieces this long, and such a read is served in
// turn: with 1 MiB pieces handed to workers, a cold sequential read took
// about a third longer and twice the host's CPU (the hand-over, and copies of
// a buffer too large to stay in a core's cache). A longer read (one asked
// for directly) still runs aside.
constexpr size_t kReadAhead = size_t(128) << 10;
constexpr std::string_view kNamesNotDropped = "varnontfs-fuse: the kernel did not drop names that a change made stale";

// An open directory: the verifier of the enumeration under way.
struct OpenDirectory {
  fskit::DirectoryVerifier verifier = fskit::kDirectoryVerifierInitial;
};

}  // namespace

FuseHost::FuseHost(std::shared_ptr<fskit::Volume> volume, fskit::ItemPointer root)
    : owner_(std::move(volume)),
      operations_(dynamic_cast<fskit::VolumeOperations*>(owner_.get())),
      openClose_(dynamic_cast<fskit::OpenCloseOperations*>(owner_.get())),
      readWrite_(dynamic_cast<fskit::ReadWriteOperations*>(owner_.get())),
      xattrs_(dynamic_cast<fskit::XattrOperations*>(owner_.get())),
      nodes_(std::move(root)) {}

void FuseHost::attach(fuse_session* session, bool changesOnItsOwn) {
  keepsNothing_ = changesOnItsOwn;
  // Without the session the kernel keeps no names.
  kernel_.attach(changesOnItsOwn ? nullptr : session);
}

void FuseHost::settle() {
  std::unique_lock lock(asideLock_);
  asideDone_.wait(lock, [&] { return aside_ == 0; });
}

void FuseHost::finish() {
  settle();
  if (finished_.exchange(true)) return;
  (void)awaitReply<void>("synchronize", [&](auto reply) { operations_->synchronize(fskit::SyncFlag::wait, reply); });
  (void)awaitReply<void>("unmount", [&](auto reply) { operations_->unmount(reply); });
}

// The request handlers, with access to the host's operation sets.
struct Requests {
  static FuseHost& host(fuse_req_t req) { return hostOf(req); }

  // Runs a request's remaining work on a worker (it answers the kernel
  // itself); the session's thread goes on with the next request.
  template <class Work>
  static void runAside(FuseHost& h, Work work) {
    {
      std::lock_guard lock(h.asideLock_);
      ++h.aside_;
    }
    dispatch::Queue::global(dispatch::Qos::userInteractive).async([&h, work = std::move(work)]() mutable {
      work();
      std::lock_guard lock(h.asideLock_);
      if (--h.aside_ == 0) h.asideDone_.notify_all();
    });
  }

  // The item of a node; replies ESTALE (and gives null) for an id the
  // kernel should no longer hold.
  static fskit::ItemPointer item(fuse_req_t req, fuse_ino_t node) {
    auto item = host(req).nodes_.item(node);
    if (!item) fuse_reply_err(req, ESTALE);
    return item;
  }

  static foundation::Result<fskit::ItemAttributes> attributes(FuseHost& h, const fskit::ItemPointer& item) {
    return awaitReply<fskit::ItemAttributes>("getAttributes",
                                      [&](auto reply) { h.operations_->getAttributes({}, item, reply); });
  }

  static foundation::Result<fskit::ItemAndName> find(FuseHost& h, const fskit::ItemPointer& dir, const char* name) {
    return awaitReply<fskit::ItemAndName>("lookupItem", [&](auto reply) {
      h.operations_->lookupItem(fskit::FileName(name), dir, reply);
    });
  }

  // How long the kernel may keep a name a reply gives it: not at all when it
  // cannot be made to drop it again, nor when a removal or rename ran since
  // `changes` was read before the reply was looked for (the change may have
  // missed this name: the name is noted first, then the count is read).
  static double attributeTimeout(const FuseHost& h) { return h.keepsNothing_ ? 0 : kAttributeTimeout; }

  static double entryTimeout(FuseHost& h, uint64_t changes) {
    if (!h.kernel_.keepsNames()) return 0;
    return h.nameChanges_.load() == changes ? kEntryTimeout : 0;
  }

  // The kernel's entry for an item it will know as `name` in `parent`,
  // counted as one lookup when replied.
  static std::optional<fuse_entry_param> entry(fuse_req_t req, fuse_ino_t parent, const char* name,
                                               const fskit::ItemPointer& item, uint64_t changes) {
    FuseHost& h = host(req);
    auto attrs = attributes(h, item);
    if (!attrs) {
      fuse_reply_err(req, errnoOf(attrs.error()));
      return std::nullopt;
    }
    fuse_entry_param e{};
    e.ino = h.nodes_.remember(item);
    e.generation = 1;
    e.attr = statOf(*attrs);
    e.attr_timeout = attributeTimeout(h);
    h.nodes_.heldName(e.ino, parent, name);
    e.entry_timeout = entryTimeout(h, changes);
    return e;
  }

  static void replyEntry(fuse_req_t req, fuse_ino_t parent, const char* name, const fskit::ItemPointer& item,
                         uint64_t changes) {
    if (auto e = entry(req, parent, name, item, changes)) {
      if (fuse_reply_entry(req, &*e) != 0) forgetOne(host(req), e->ino, 1);
    }
  }

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto dir = item(req, parent);
    if (!dir) return;
    FuseHost& h = host(req);
    const uint64_t changes = h.nameChanges_.load();
    auto found = find(h, dir, name);
    if (!found) return (void)fuse_reply_err(req, errnoOf(found.error()));
    replyEntry(req, parent, name, found->item, changes);
  }

  // A change through one name of an item leaves the kernel's other names of
  // it in that directory stale: they go before the change is answered.
  static void dropStaleNames(FuseHost& h) {
    if (!h.kernel_.dropAllNames()) std::fprintf(stderr, "%s\n", kNamesNotDropped.data());
  }

  static void forgetOne(FuseHost& h, fuse_ino_t node, uint64_t count) {
    auto gone = h.nodes_.forget(node, count);
    if (!gone.item) return;
    (void)awaitReply<void>("reclaimItem", [&](auto reply) { h.operations_->reclaimItem(gone.item, reply); });
    // Reclaiming an orphan removes its hidden name from the root.
    if (gone.orphaned) h.kernel_.dropAttributes(kRootNode);
  }

  static void forget(fuse_req_t req, fuse_ino_t node, uint64_t count) {
    forgetOne(host(req), node, count);
    fuse_reply_none(req);
  }

  static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) forgetOne(host(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  static void replyAttributes(fuse_req_t req, const foundation::Result<fskit::ItemAttributes>& attrs) {
    if (!attrs) return (void)fuse_reply_err(req, errnoOf(attrs.error()));
    struct stat st = statOf(*attrs);
    fuse_reply_attr(req, &st, attributeTimeout(host(req)));
  }

  static void getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
    auto it = item(req, node);
    if (!it) return;
    replyAttributes(req, attributes(host(req), it));
  }

  static void setattr(fuse_req_t req, fuse_ino_t node, struct stat* attr, int toSet, fuse_file_info*) {
    auto it = item(req, node);
    if (!it) return;
    auto request = std::make_shared<fskit::SetAttributesRequest>();
    if (toSet & FUSE_SET_ATTR_MODE) request->mode = attr->st_mode;
    if (toSet & FUSE_SET_ATTR_UID) request->uid = attr->st_uid;
    if (toSet & FUSE_SET_ATTR_GID) request->gid = attr->st_gid;
    if (toSet & FUSE_SET_ATTR_SIZE) request->size = uint64_t(attr->st_size);
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) request->accessTime = now();
    else if (toSet & FUSE_SET_ATTR_ATIME) request->accessTime = fskit::TimeSpec{attr->st_atim.tv_sec, attr->st_atim.tv_nsec};
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) request->modifyTime = now();
    else if (toSet & FUSE_SET_ATTR_MTIME) request->modifyTime = fskit::TimeSpec{attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec};
    FuseHost& h = host(req);
    replyAttributes(req, awaitReply<fskit::ItemAttributes>("setAttributes", [&](auto reply) {
                      h.operations_->setAttributes(request, it, reply);
                    }));
  }

  static void readlink(fuse_req_t req, fuse_ino_t node) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    auto target = awaitReply<fskit::FileName>("readSymbolicLink",
                                       [&](auto reply) { h.operations_->readSymbolicLink(it, reply); });
    if (!target) return (void)fuse_reply_err(req, errnoOf(target.error()));
    fuse_reply_readlink(req, target->data().c_str());
  }

  static void make(fuse_req_t req, fuse_ino_t parent, const char* name, fskit::ItemType type,
                   fuse_file_info* open) {
    auto dir = item(req, parent);
    if (!dir) return;
    FuseHost& h = host(req);
    const uint64_t changes = h.nameChanges_.load();
    auto made = awaitReply<fskit::ItemAndName>("createItem", [&](auto reply) {
      h.operations_->createItem(fskit::FileName(name), type, dir, {}, reply);
    });
    if (!made) return (void)fuse_reply_err(req, errnoOf(made.error()));
    constexpr fskit::OpenModes kReadWrite = fskit::OpenMode::read | fskit::OpenMode::write;
    if (open && h.openClose_) {
      auto opened = awaitReply<void>("openItem", [&](auto reply) {
        h.openClose_->openItem(made->item, kReadWrite, reply);
      });
      if (!opened) return (void)fuse_reply_err(req, errnoOf(opened.error()));
    }
    auto e = entry(req, parent, name, made->item, changes);
    if (!e) return;
    if (open) {
      h.nodes_.opened(e->ino, kReadWrite);
      open->fh = kReadWrite;
    }
    const int sent = open ? fuse_reply_create(req, &*e, open) : fuse_reply_entry(req, &*e);
    if (sent == 0) return;
    // The kernel has neither the node nor the open: no release will come.
    if (open) closeOpen(h, e->ino, made->item, kReadWrite);
    forgetOne(h, e->ino, 1);
  }

  static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EOPNOTSUPP);
    make(req, parent, name, fskit::ItemType::file, nullptr);
  }

  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    make(req, parent, name, fskit::ItemType::directory, nullptr);
  }

  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    fi->fh = 0;
    make(req, parent, name, fskit::ItemType::file, fi);
  }

  // The item a change names and its attributes. The kernel asks to change a
  // name it holds, and each change of a name comes through here: the node a
  // reply gave it under that name is the item, and needs no lookup (unless
  // the volume changes on its own). The volume changes the name itself, not
  // the item passed, so a stale node could only mislead the host's notes.
  struct Named {
    fskit::ItemPointer item;
    fskit::ItemAttributes attributes;
  };
  static foundation::Result<Named> named(FuseHost& h, fuse_ino_t parent, const fskit::ItemPointer& dir,
                                         const char* name) {
    if (!h.keepsNothing_) {
      if (const uint64_t held = h.nodes_.heldAs(parent, name)) {
        if (auto it = h.nodes_.item(held)) {
          if (auto attrs = attributes(h, it)) return Named{std::move(it), std::move(*attrs)};
        }
      }
    }
    auto found = find(h, dir, name);
    if (!found) return foundation::failure(found.error());
    auto attrs = attributes(h, found->item);
    if (!attrs) return foundation::failure(attrs.error());
    return Named{std::move(found->item), std::move(*attrs)};
  }

  // Unlink takes no directory, rmdir nothing else.
  static void removeNamed(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    auto dir = item(req, parent);
    if (!dir) return;
    FuseHost& h = host(req);
    auto target = named(h, parent, dir, name);
    if (!target) return (void)fuse_reply_err(req, errnoOf(target.error()));
    const auto& attrs = target->attributes;
    const bool isDirectory = attrs.type == fskit::ItemType::directory;
    if (isDirectory != directory) return (void)fuse_reply_err(req, directory ? ENOTDIR : EISDIR);
    const uint64_t node = h.nodes_.nodeOf(target->item);
    // The last name of an open file goes to a hidden name in the root.
    const bool orphaned = node != 0 && !isDirectory && attrs.linkCount.value_or(1) <= 1 && h.nodes_.isOpen(node);
    auto removed = awaitReply<void>("removeItem", [&](auto reply) {
      h.operations_->removeItem(target->item, fskit::FileName(name), dir, reply);
    });
    if (removed) {
      h.nameChanges_.fetch_add(1);
      if (node != 0 && h.nodes_.droppedName(node, parent, name)) dropStaleNames(h);
      if (orphaned) {
        h.nodes_.markOrphaned(node);
        h.kernel_.dropAttributes(kRootNode);
      }
    }
    fuse_reply_err(req, removed ? 0 : errnoOf(removed.error()));
  }

  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeNamed(req, parent, name, false); }
  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeNamed(req, parent, name, true); }

  static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                     const char* newName, unsigned int flags) {
    if (flags & kRenameExchange) return (void)fuse_reply_err(req, EINVAL);
    auto from = item(req, parent);
    if (!from) return;
    auto to = item(req, newParent);
    if (!to) return;
    FuseHost& h = host(req);
    auto source = find(h, from, name);
    if (!source) return (void)fuse_reply_err(req, errnoOf(source.error()));
    fskit::ItemPointer over;
    if (auto existing = find(h, to, newName)) {
      // The same file under another name (or another case) is no target.
      if ((flags & kRenameNoReplace) && existing->item != source->item) return (void)fuse_reply_err(req, EEXIST);
      over = existing->item;
    }
    auto renamed = awaitReply<void>("renameItem", [&](auto reply) {
      h.operations_->renameItem(source->item, from, fskit::FileName(name), fskit::FileName(newName), to, over,
                                reply);
    });
    if (renamed) {
      h.nameChanges_.fetch_add(1);
      // The kernel moved its name of the source; the target's it let go.
      bool stale = false;
      if (const uint64_t node = h.nodes_.nodeOf(source->item))
        stale = h.nodes_.movedName(node, parent, name, newParent, newName);
      if (over && over != source->item) {
        if (const uint64_t node = h.nodes_.nodeOf(over)) {
          stale = h.nodes_.droppedName(node, newParent, newName) || stale;
          h.nodes_.markOrphaned(node);
        }
        // The replaced item went to a hidden name in the root, if only for
        // a moment.
        h.kernel_.dropAttributes(kRootNode);
      }
      if (stale) dropStaleNames(h);
    }
    fuse_reply_err(req, renamed ? 0 : errnoOf(renamed.error()));
  }

  static void symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    auto dir = item(req, parent);
    if (!dir) return;
    FuseHost& h = host(req);
    const uint64_t changes = h.nameChanges_.load();
    auto made = awaitReply<fskit::ItemAndName>("createSymbolicLink", [&](auto reply) {
      h.operations_->createSymbolicLink(fskit::FileName(name), dir, {}, fskit::FileName(target), reply);
    });
    if (!made) return (void)fuse_reply_err(req, errnoOf(made.error()));
    replyEntry(req, parent, name, made->item, changes);
  }

  static void link(fuse_req_t req, fuse_ino_t node, fuse_ino_t parent, const char* name) {
    auto it = item(req, node);
    if (!it) return;
    auto dir = item(req, parent);
    if (!dir) return;
    FuseHost& h = host(req);
    const uint64_t changes = h.nameChanges_.load();
    auto made = awaitReply<fskit::FileName>("createLink", [&](auto reply) {
      h.operations_->createLink(it, fskit::FileName(name), dir, reply);
    });
    if (!made) return (void)fuse_reply_err(req, errnoOf(made.error()));
    replyEntry(req, parent, name, it, changes);
  }

  static void open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    if (h.openClose_) {
      const int access = fi->flags & O_ACCMODE;
      fskit::OpenModes modes = access == O_WRONLY ? fskit::OpenMode::write
                               : access == O_RDWR ? fskit::OpenMode::read | fskit::OpenMode::write
                                                  : fskit::OpenMode::read;
      auto opened = awaitReply<void>("openItem", [&](auto reply) { h.openClose_->openItem(it, modes, reply); });
      if (!opened) return (void)fuse_reply_err(req, errnoOf(opened.error()));
      h.nodes_.opened(node, modes);
      fi->fh = modes;
    } else {
      fi->fh = 0;
    }
    if (fuse_reply_open(req, fi) != 0) closeOpen(h, node, it, fskit::OpenModes(fi->fh));
  }

  // One open of the node ends; the item stays open with what others hold.
  static void closeOpen(FuseHost& h, fuse_ino_t node, const fskit::ItemPointer& it, fskit::OpenModes modes) {
    const fskit::OpenModes keeping = h.nodes_.released(node, modes);
    if (it && h.openClose_)
      (void)awaitReply<void>("closeItem", [&](auto reply) { h.openClose_->closeItem(it, keeping, reply); });
  }

  static void release(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    FuseHost& h = host(req);
    closeOpen(h, node, h.nodes_.item(node), fskit::OpenModes(fi->fh));
    fuse_reply_err(req, 0);
  }

  static void read(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info*) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    if (!h.readWrite_) return (void)fuse_reply_err(req, ENOSYS);
    auto serve = [req, it, size, offset, &h] {
      // Each thread's own, kept from read to read: the engine fills every
      // byte it reports (holes too), and only those are sent.
      thread_local std::vector<uint8_t> storage;
      if (storage.size() < size) storage.resize(size);
      auto buffer = std::make_shared<fskit::MutableFileDataBuffer>(std::span(storage).first(size));
      auto got = awaitReply<size_t>("read", [&](auto reply) { h.readWrite_->read(it, offset, size, buffer, reply); });
      if (!got) return (void)fuse_reply_err(req, errnoOf(got.error()));
      fuse_reply_buf(req, reinterpret_cast<const char*>(buffer->bytes().data()), std::min(*got, size));
    };
    if (size > kReadAhead) return runAside(h, std::move(serve));
    serve();
  }

  static void write(fuse_req_t req, fuse_ino_t node, const char* data, size_t size, off_t offset,
                    fuse_file_info*) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    if (!h.readWrite_) return (void)fuse_reply_err(req, EROFS);
    // The data lives in the session's buffer only until this returns.
    fskit::Bytes contents(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
    auto serve = [req, it, offset, &h, contents = std::move(contents)]() mutable {
      auto wrote = awaitReply<size_t>("write", [&](auto reply) { h.readWrite_->write(std::move(contents), it, offset, reply); });
      if (!wrote) return (void)fuse_reply_err(req, errnoOf(wrote.error()));
      fuse_reply_write(req, *wrote);
    };
    if (size >= kLargeTransfer) return runAside(h, std::move(serve));
    serve();
  }

  // Answered once the volume's changes are on the medium, past the device's
  // flush: this waits on the device, aside.
  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    FuseHost& h = host(req);
    runAside(h, [req, &h] {
      auto synced = awaitReply<void>("synchronize", [&](auto reply) { h.operations_->synchronize(fskit::SyncFlag::wait, reply); });
      fuse_reply_err(req, synced ? 0 : errnoOf(synced.error()));
    });
  }

  static void opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    if (!item(req, node)) return;
    fi->fh = reinterpret_cast<uint64_t>(new OpenDirectory);
    fuse_reply_open(req, fi);
  }

  static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<OpenDirectory*>(fi->fh);
    fuse_reply_err(req, 0);
  }

  // The open directory of a listing request; one from offset 0 starts anew.
  static OpenDirectory* listingAt(fuse_file_info* fi, off_t offset) {
    auto* open = reinterpret_cast<OpenDirectory*>(fi->fh);
    if (offset == 0) open->verifier = fskit::kDirectoryVerifierInitial;
    return open;
  }

  static void readdir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi) {
    auto dir = item(req, node);
    if (!dir) return;
    FuseHost& h = host(req);
    OpenDirectory* open = listingAt(fi, offset);
    // The packer's sizes are at least the kernel's, so what it packs fits.
    auto packer = std::make_shared<fskit::DirectoryEntryPacker>(size);
    auto verifier = awaitReply<fskit::DirectoryVerifier>("enumerateDirectory", [&](auto reply) {
      h.operations_->enumerateDirectory(dir, fskit::DirectoryCookie(offset), open->verifier, std::nullopt, packer,
                                        reply);
    });
    if (!verifier) return (void)fuse_reply_err(req, errnoOf(verifier.error()));
    open->verifier = *verifier;
    std::vector<char> buffer(size);
    size_t used = 0;
    for (const auto& e : packer->entries()) {
      struct stat st {};
      st.st_ino = e.itemID;
      st.st_mode = typeBits(e.type);
      const size_t n = fuse_add_direntry(req, buffer.data() + used, size - used, e.name.data().c_str(), &st,
                                         off_t(e.nextCookie));
      if (n > size - used) break;
      used += n;
    }
    fuse_reply_buf(req, buffer.data(), used);
  }

  // A listing with each entry's node and attributes, so that what lists a
  // directory and then looks at its entries (ls -l, du, rm -r) needs no
  // lookup per entry. The dot entries are the host's (the volume lists none
  // with attributes) and give the kernel no node; offsets are those of a
  // listing without attributes, dots included, so the kernel may switch
  // between the two in one listing.
  static void readdirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi) {
    auto dir = item(req, node);
    if (!dir) return;
    FuseHost& h = host(req);
    OpenDirectory* open = listingAt(fi, offset);
    std::vector<char> buffer(size);
    size_t used = 0;
    off_t at = offset;
    if (at < kDotEntries) {
      auto own = attributes(h, dir);
      if (!own) return (void)fuse_reply_err(req, errnoOf(own.error()));
      for (; at < kDotEntries; ++at) {
        // As the volume lists them: both carry the directory's own id.
        fuse_entry_param e{};
        e.attr.st_ino = own->fileID.value_or(0);
        e.attr.st_mode = S_IFDIR;
        const size_t n = fuse_add_direntry_plus(req, buffer.data() + used, size - used, kDotNames[at], &e, at + 1);
        if (n > size - used) return (void)fuse_reply_buf(req, buffer.data(), used);
        used += n;
      }
    }
    const uint64_t changes = h.nameChanges_.load();
    // An entry packed with attributes takes at least the room of the same
    // entry with its node and attributes here: all that is packed fits.
    auto packer = std::make_shared<fskit::DirectoryEntryPacker>(size - used);
    auto verifier = awaitReply<fskit::DirectoryVerifier>("enumerateDirectory", [&](auto reply) {
      h.operations_->enumerateDirectory(dir, fskit::DirectoryCookie(at - kDotEntries), open->verifier,
                                        fskit::GetAttributesRequest{}, packer, reply);
    });
    if (!verifier) return (void)fuse_reply_err(req, errnoOf(verifier.error()));
    open->verifier = *verifier;
    std::vector<uint64_t> given;
    for (const auto& listed : packer->entries()) {
      const char* name = listed.name.data().c_str();
      fuse_entry_param e{};
      e.attr.st_ino = listed.itemID;
      e.attr.st_mode = typeBits(listed.type);
      // The node and attributes are those a lookup of the name gives now;
      // when it finds another item (or none), the entry goes without. (The
      // lookup also lets a removal of the name that follows skip its own.)
      if (auto found = find(h, dir, name)) {
        auto attrs = attributes(h, found->item);
        if (attrs && attrs->fileID == listed.itemID) {
          e.ino = h.nodes_.remember(found->item);
          e.generation = 1;
          e.attr = statOf(*attrs);
          e.attr_timeout = attributeTimeout(h);
          given.push_back(e.ino);
          h.nodes_.heldName(e.ino, node, name);
          e.entry_timeout = entryTimeout(h, changes);
        }
      }
      const size_t n = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e,
                                              off_t(listed.nextCookie) + kDotEntries);
      if (n > size - used) {
        if (e.ino != 0) {
          given.pop_back();
          forgetOne(h, e.ino, 1);
        }
        break;
      }
      used += n;
    }
    if (fuse_reply_buf(req, buffer.data(), used) != 0)
      for (const uint64_t n : given) forgetOne(h, n, 1);
  }

  static void fsyncdir(fuse_req_t req, fuse_ino_t node, int datasync, fuse_file_info* fi) {
    fsync(req, node, datasync, fi);
  }

  static void statfs(fuse_req_t req, fuse_ino_t) {
    const fskit::StatFSResult s = host(req).operations_->volumeStatistics();
    struct statvfs v {};
    v.f_bsize = s.blockSize;
    v.f_frsize = s.blockSize;
    v.f_blocks = s.totalBlocks;
    v.f_bfree = s.freeBlocks;
    v.f_bavail = s.availableBlocks;
    v.f_namemax = host(req).operations_->maximumNameLength();
    fuse_reply_statfs(req, &v);
  }

  // The attribute name without its namespace; none for other namespaces.
  static std::optional<std::string> userName(const char* name) {
    std::string_view n(name);
    if (!n.starts_with(kUserNamespace)) return std::nullopt;
    return std::string(n.substr(kUserNamespace.size()));
  }

  static void setxattr(fuse_req_t req, fuse_ino_t node, const char* name, const char* value, size_t size,
                       int flags) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    auto user = userName(name);
    if (!user || !h.xattrs_) return (void)fuse_reply_err(req, EOPNOTSUPP);
    const auto policy = (flags & XATTR_CREATE)    ? fskit::SetXattrPolicy::mustCreate
                        : (flags & XATTR_REPLACE) ? fskit::SetXattrPolicy::mustReplace
                                                  : fskit::SetXattrPolicy::alwaysSet;
    // An empty value is a value.
    fskit::Bytes data(reinterpret_cast<const uint8_t*>(value), reinterpret_cast<const uint8_t*>(value) + size);
    auto set = awaitReply<void>("setXattr", [&](auto reply) {
      h.xattrs_->setXattr(fskit::FileName(*user), std::move(data), it, policy, reply);
    });
    fuse_reply_err(req, set ? 0 : errnoOf(set.error()));
  }

  // A size query (0) gets the length; a buffer that is too small, ERANGE.
  static void replySized(fuse_req_t req, const std::string& bytes, size_t size) {
    if (size == 0) return (void)fuse_reply_xattr(req, bytes.size());
    if (bytes.size() > size) return (void)fuse_reply_err(req, ERANGE);
    fuse_reply_buf(req, bytes.data(), bytes.size());
  }

  static void getxattr(fuse_req_t req, fuse_ino_t node, const char* name, size_t size) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    auto user = userName(name);
    if (!user || !h.xattrs_) return (void)fuse_reply_err(req, ENODATA);
    auto value = awaitReply<fskit::Bytes>("getXattr", [&](auto reply) { h.xattrs_->getXattr(fskit::FileName(*user), it, reply); });
    if (!value) return (void)fuse_reply_err(req, errnoOf(value.error()));
    replySized(req, std::string(value->begin(), value->end()), size);
  }

  static void listxattr(fuse_req_t req, fuse_ino_t node, size_t size) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    if (!h.xattrs_) return replySized(req, "", size);
    auto names = awaitReply<std::vector<fskit::FileName>>("listXattrs", [&](auto reply) { h.xattrs_->listXattrs(it, reply); });
    if (!names) return (void)fuse_reply_err(req, errnoOf(names.error()));
    std::string list;
    for (const auto& n : *names) {
      list += kUserNamespace;
      list += n.data();
      list.push_back('\0');
    }
    replySized(req, list, size);
  }

  static void removexattr(fuse_req_t req, fuse_ino_t node, const char* name) {
    auto it = item(req, node);
    if (!it) return;
    FuseHost& h = host(req);
    auto user = userName(name);
    if (!user || !h.xattrs_) return (void)fuse_reply_err(req, ENODATA);
    auto removed = awaitReply<void>("setXattr", [&](auto reply) {
      h.xattrs_->setXattr(fskit::FileName(*user), std::nullopt, it, fskit::SetXattrPolicy::deleteXattr, reply);
    });
    fuse_reply_err(req, removed ? 0 : errnoOf(removed.error()));
  }

  static void init(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    // Truncation on open comes as a separate size change.
    conn->want &= ~unsigned(FUSE_CAP_ATOMIC_O_TRUNC);
    conn->max_write = 1 << 20;
    conn->max_readahead = kReadAhead;
  }

  static void destroy(void* userdata) { static_cast<FuseHost*>(userdata)->finish(); }
};

const fuse_lowlevel_ops& FuseHost::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Requests::init;
    o.destroy = Requests::destroy;
    o.lookup = Requests::lookup;
    o.forget = Requests::forget;
    o.forget_multi = Requests::forgetMulti;
    o.getattr = Requests::getattr;
    o.setattr = Requests::setattr;
    o.readlink = Requests::readlink;
    o.mknod = Requests::mknod;
    o.mkdir = Requests::mkdir;
    o.unlink = Requests::unlink;
    o.rmdir = Requests::rmdir;
    o.symlink = Requests::symlink;
    o.rename = Requests::rename;
    o.link = Requests::link;
    o.open = Requests::open;
    o.read = Requests::read;
    o.write = Requests::write;
    // No flush: the kernel then sends none (a close has nothing to write
    // back here).
    o.release = Requests::release;
    o.fsync = Requests::fsync;
    o.opendir = Requests::opendir;
    o.readdir = Requests::readdir;
    o.readdirplus = Requests::readdirplus;
    o.releasedir = Requests::releasedir;
    o.fsyncdir = Requests::fsyncdir;
    o.statfs = Requests::statfs;
    o.setxattr = Requests::setxattr;
    o.getxattr = Requests::getxattr;
    o.listxattr = Requests::listxattr;
    o.removexattr = Requests::removexattr;
    o.create = Requests::create;
    return o;
  }();
  return ops;
}

}  // namespace fusehost
