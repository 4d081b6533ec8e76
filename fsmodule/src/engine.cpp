/*
 * Wraps the C functions of one volume handle as typed calls that return a value or an error. The
 * DeviceReader is the context of the device callbacks, so it must outlive the handle. Reading
 * methods call straight through, while changing ones first create a Change, which feeds the tally,
 * the Idle and the change count. enableJournal starts a timer whose ticks share the handle, Idle
 * and Tally with these methods, and the destructor stops that timer before closing the handle.
 */
#include "engine.h"

#include <array>
#include <cstring>

#include "engine_error.h"
#include "identifiers.h"
#include "module_logger.h"
#include "utf8.h"

namespace fsmodule {

namespace {

using foundation::failure;

// Wrap the C call directly in this, on the same thread: engineError may read the thread's
// last-error text, which a later engine call could replace.
foundation::Status check(int32_t code) {
  if (code != 0) return failure(engineError(code));
  return {};
}

// The context is the vector that readDirectory passes along. The name comes with a length and is
// not assumed to end in NUL; name and stat are both copied into the entry.
void collectEntry(void* context, const char* name, size_t length, const NtfsStat* stat) {
  if (context == nullptr || name == nullptr || stat == nullptr) return;
  static_cast<std::vector<DirectoryEntry>*>(context)->push_back(
      DirectoryEntry{decodeUtf8Lossy(std::string_view(name, length)), *stat});
}

void collectStream(void* context, const char* name, size_t length, uint64_t size) {
  if (context == nullptr || name == nullptr) return;
  static_cast<std::vector<StreamEntry>*>(context)->push_back(
      StreamEntry{decodeUtf8Lossy(std::string_view(name, length)), size});
}

// A platform time as the engine takes it. Times before 1970 stay negative;
// nanoseconds outside 0..999,999,999 carry into the seconds.
NtfsTime ntfsTime(const fskit::TimeSpec& time) {
  // Example: 5 s and -1 ns become 4 s and 999,999,999 ns; 5 s and 1,500,000,000 ns become 6 s and
  // 500,000,000 ns.
  constexpr int64_t kBillion = 1'000'000'000;
  int64_t seconds = time.seconds + time.nanoseconds / kBillion;
  int64_t nanoseconds = time.nanoseconds % kBillion;
  // C++ division truncates towards zero, so a negative input can leave a negative remainder; one
  // second is borrowed to bring it into range before the unsigned cast.
  if (nanoseconds < 0) {
    nanoseconds += kBillion;
    seconds -= 1;
  }
  NtfsTime out{};
  out.sec = seconds;
  out.nsec = uint32_t(nanoseconds);
  return out;
}

}  // namespace

Engine::Engine(std::shared_ptr<fskit::BlockDeviceResource> device)
    : reader_(std::make_shared<DeviceReader>(std::move(device))),
      idle_(std::make_shared<Idle>()),
      commitQueue_(std::string(shared::kApplicationIdentifier) + std::string(kCommitQueueSuffix)) {}

foundation::Result<std::shared_ptr<Engine>> Engine::open(
    std::shared_ptr<fskit::BlockDeviceResource> device) {
  // The engine exists before the volume is opened because its reader has to be there to serve the
  // callbacks.
  auto engine = std::make_shared<Engine>(std::move(device));
  VolumeHandle* handle = nullptr;
  // The flush function makes the journal's order hold on the medium: a
  // record is durable before its bytes go home, and home before the record
  // area is reset.
  const int32_t code = ntfs_volume_open(engine->reader_.get(), deviceReadCallback,
                                        deviceWriteCallback, deviceFlushCallback, &handle);
  // Success without a handle is treated as a device error, so a returned engine always has a
  // non-null handle.
  if (code != 0 || handle == nullptr) return failure(engineError(code != 0 ? code : NTFS_E_DEVICE));
  engine->handle_ = handle;
  return engine;
}

Engine::~Engine() {
  // The tick uses the raw handle, so the timer is cancelled and a running tick finished before the
  // handle closes. The last reference must not be dropped on the commit queue itself: sync on the
  // serial queue one is running on deadlocks.
  if (commitTimer_) commitTimer_->cancel();
  // Waits for a tick that is already running.
  commitQueue_.sync([] {});
  ntfs_volume_close(handle_);
  // The reader, the callbacks' context, goes after the handle.
  reader_.reset();
  idle_.reset();
  commitTimer_.reset();
}

uint64_t Engine::rootRecord() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const uint64_t root = ntfs_root_record();
  return root;
}

foundation::Result<NtfsStat> Engine::lookup(uint64_t parent, std::string_view name) {
  NtfsStat stat{};
  if (auto s = check(ntfs_lookup(handle_, parent, name.data(), name.size(), &stat)); !s)
    return failure(s.error());
  return stat;
}

foundation::Result<std::vector<DirectoryEntry>> Engine::readDirectory(uint64_t record) {
  std::vector<DirectoryEntry> entries;
  // The address of the vector travels as the context to collectEntry. On failure the entries
  // gathered so far are discarded with it.
  if (auto s = check(ntfs_read_dir(handle_, record, &entries, collectEntry)); !s)
    return failure(s.error());
  return entries;
}

foundation::Result<size_t> Engine::read(uint64_t record, uint64_t offset,
                                        std::span<uint8_t> into) {
  // The engine refuses a missing buffer even for no bytes; nothing asked is
  // nothing read.
  if (into.empty()) return size_t(0);
  size_t got = 0;
  if (auto s = check(ntfs_read(handle_, record, offset, into.data(), into.size(), &got)); !s)
    return failure(s.error());
  return got;
}

foundation::Result<std::string> Engine::readLink(uint64_t record) {
  std::array<char, kLinkTargetCapacity> buffer{};
  size_t length = 0;
  if (auto s = check(ntfs_read_link(handle_, record, buffer.data(), buffer.size(), &length)); !s)
    return failure(s.error());
  // The reported length is limited to the buffer, so a length of 5000 would still read just the
  // 4096 bytes present.
  return decodeUtf8Lossy(std::string_view(buffer.data(), std::min(length, buffer.size())));
}

foundation::Result<std::vector<StreamEntry>> Engine::streams(uint64_t record) {
  std::vector<StreamEntry> streams;
  if (auto s = check(ntfs_list_streams(handle_, record, &streams, collectStream)); !s)
    return failure(s.error());
  return streams;
}

foundation::Result<std::vector<uint8_t>> Engine::readStream(uint64_t record,
                                                            std::string_view name, size_t size) {
  std::vector<uint8_t> data(size);
  size_t got = 0;
  // A valid pointer even for no bytes.
  uint8_t none = 0;
  if (auto s = check(ntfs_read_stream(handle_, record, name.data(), name.size(), 0,
                                      data.empty() ? &none : data.data(), data.size(), &got));
      !s)
    return failure(s.error());
  // Drops the zero-filled rest when the stream is shorter than asked: size 100 with 40 bytes read
  // returns 40 bytes. The min keeps a larger count from growing the vector.
  data.resize(std::min(got, data.size()));
  return data;
}

bool Engine::enableJournal() {
  // Refusal returns before a timer exists, so hasCommitTimer stays false.
  if (ntfs_enable_journal(handle_) != 0) return false;
  auto timer = dispatch::TimerSource::make(commitQueue_);
  timer->schedule(dispatch::Time::now() + kCommitInterval, kCommitInterval, kCommitLeeway);
  // The handler captures the raw handle and shared ownership of the Idle and Tally. Capturing a
  // shared Engine instead would form a cycle, as the engine owns the timer, and its destructor
  // would not run.
  timer->setEventHandler([handle = handle_, idle = idle_, tally = reader_->sharedTally()] {
    commitTick(handle, *idle, *tally);
  });
  // A dispatch timer source delivers nothing until resumed, so its schedule and handler are in
  // place before the first tick.
  timer->resume();
  commitTimer_ = std::move(timer);
  return true;
}

void commitTick(VolumeHandle* handle, Idle& idle, Tally& tally) {
  // Staged changes are committed before the volume may be marked clean. A failure is logged and
  // does not stop the tick.
  if (ntfs_commit(handle) != 0) moduleLogger().error(kCommitFailedLog, lastErrorText());
  // elapsed forgets the change when it returns true, so one quiet period leads to one marking
  // rather than one every second.
  if (idle.elapsed(kQuietSecondsBeforeClean)) {
    tally.add(TallyKey::clean);
    if (ntfs_mark_clean(handle) != 0) moduleLogger().error(kMarkCleanFailedLog, lastErrorText());
  }
  if (const std::string text = tally.drain(); !text.empty()) moduleLogger().debug(kTallyLog, text);
}

// Keep this as a named local declared before the C call. A temporary would be destroyed at once
// and move the change count on before the change had happened. Touching the Idle first also makes
// the quiet period count from the start of the request.
Engine::Change::Change(Engine& engine, std::string_view key) : engine_(engine) {
  engine.tally().add(key);
  engine.idle_->touch();
}

foundation::Result<NtfsStat> Engine::create(uint64_t parent, std::string_view name,
                                            bool directory) {
  const Change change(*this, TallyKey::create);
  NtfsStat stat{};
  const uint8_t kind = directory ? NTFS_KIND_DIRECTORY : NTFS_KIND_FILE;
  if (auto s = check(ntfs_create(handle_, parent, name.data(), name.size(), kind, &stat)); !s)
    return failure(s.error());
  return stat;
}

// Shared path for C functions taking a record and a name. For remove the record is the parent
// directory; for removeStream it is the item that has the stream.
foundation::Status Engine::namedCall(std::string_view key, NamedFunction function,
                                     uint64_t record, std::string_view name) {
  const Change change(*this, key);
  return check(function(handle_, record, name.data(), name.size()));
}

foundation::Status Engine::remove(uint64_t parent, std::string_view name) {
  return namedCall(TallyKey::remove, ntfs_remove, parent, name);
}

foundation::Status Engine::removeStream(uint64_t record, std::string_view name) {
  return namedCall(TallyKey::removeStream, ntfs_remove_stream, record, name);
}

foundation::Status Engine::rename(uint64_t parent, std::string_view name, uint64_t newParent,
                                  std::string_view newName) {
  const Change change(*this, TallyKey::rename);
  return check(ntfs_rename(handle_, parent, name.data(), name.size(), newParent, newName.data(),
                           newName.size()));
}

foundation::Status Engine::write(uint64_t record, uint64_t offset, std::span<const uint8_t> data) {
  const Change change(*this, TallyKey::write);
  // An empty span may have a null data pointer, so a valid address stands in for it; the length
  // stays 0 and the byte is not part of the data.
  const uint8_t none = 0;
  return check(ntfs_write(handle_, record, offset, data.empty() ? &none : data.data(), data.size()));
}

foundation::Status Engine::setSize(uint64_t record, uint64_t size) {
  const Change change(*this, TallyKey::setSize);
  return check(ntfs_set_size(handle_, record, size));
}

foundation::Status Engine::setTimes(uint64_t record, std::optional<fskit::TimeSpec> created,
                                    std::optional<fskit::TimeSpec> modified,
                                    std::optional<fskit::TimeSpec> accessed) {
  const Change change(*this, TallyKey::setTimes);
  // These locals live until the call returns, which keeps the pointers taken from them valid. An
  // absent time is passed as null.
  std::optional<NtfsTime> c, m, a;
  if (created) c = ntfsTime(*created);
  if (modified) m = ntfsTime(*modified);
  if (accessed) a = ntfsTime(*accessed);
  return check(ntfs_set_times(handle_, record, c ? &*c : nullptr, m ? &*m : nullptr,
                              a ? &*a : nullptr));
}

foundation::Status Engine::setStream(uint64_t record, std::string_view name,
                                     std::span<const uint8_t> data) {
  const Change change(*this, TallyKey::setStream);
  const uint8_t none = 0;
  return check(ntfs_set_stream(handle_, record, name.data(), name.size(),
                               data.empty() ? &none : data.data(), data.size()));
}

}  // namespace fsmodule
