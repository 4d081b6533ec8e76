/*
 * Defines the engine's C functions in the test program, so that the module's calls arrive here
 * before they reach the library. A call is usually counted, then answered by a script if there is
 * one, then by the installed fake namespace where the function has a fake side, and otherwise by
 * the library's own function found with dlsym. Scripts, counts, planted names and history sit in
 * one state behind one mutex, while the text of a scripted or faked failure is kept per thread for
 * ntfs_last_error. A separate probe calls the library directly on an in-memory volume to learn
 * whether a function is built yet.
 */
#include "engine_seam.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "fake_namespace.h"
#include "module_fixture.h"

namespace seam {

namespace {

// The mutex guards all the other members. It is not recursive, so no function may call another one
// that locks it while holding the lock. The maps with std::less<> can be searched by string_view
// without building a string.
struct State {
  std::mutex mutex;
  std::map<std::string, Script, std::less<>> scripts;
  std::map<std::string, size_t, std::less<>> counts;
  std::map<std::pair<uint64_t, std::string>, NtfsStat> planted;
  std::map<std::string, bool, std::less<>> built;
  Times times;
  std::vector<std::string> history;
};

// Built at the first call, so it is ready however early an ntfs_ function is used.
State& state() {
  static State s;
  return s;
}

// The text a scripted failure left on this thread; it stands until a call
// passed through fails.
thread_local std::optional<std::string> scriptedText;

// Counts the call; a scripted answer when there is one.
std::optional<int32_t> intercept(std::string_view function, VolumeHandle* h) {
  // The script is copied under the lock and run after the lock is released. A script may therefore
  // call seam functions such as calls or note without blocking itself.
  Script body;
  {
    std::lock_guard lock(state().mutex);
    auto it = state().counts.find(function);
    if (it == state().counts.end()) it = state().counts.emplace(std::string(function), 0).first;
    // Counting comes before the script is consulted, so scripted, faked and forwarded calls all
    // add to the same number.
    ++it->second;
    auto s = state().scripts.find(function);
    if (s != state().scripts.end()) body = s->second;
  }
  if (!body) return std::nullopt;
  auto a = body(h);
  // A script that returns nothing declines this call, which then goes on to the fake or the
  // library. That lets a script fail the third call, say, and leave the others alone.
  if (!a) return std::nullopt;
  // The text is replaced only by a failure. A scripted success leaves the text of the previous
  // failure in place.
  if (a->code != 0) scriptedText = a->text;
  return a->code;
}

template <class Function>
Function real(const char* name) {
  // RTLD_NEXT searches after this program's own image. A plain lookup by name could find the
  // definition in this file again and recurse without end.
  void* symbol = dlsym(RTLD_NEXT, name);
  // A name the library lacks means the test program is linked wrongly, so it stops here and does
  // not jump to a null address.
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<Function>(symbol);
}

// Once the library itself has failed, its own text is the current one, so the scripted text is
// dropped and ntfs_last_error asks the library again.
int32_t passed(int32_t code) {
  if (code != 0) scriptedText.reset();
  return code;
}

}  // namespace

// A later script for the same function replaces the earlier one, and an empty one lets calls
// through again.
void script(std::string_view function, Script body) {
  std::lock_guard lock(state().mutex);
  state().scripts[std::string(function)] = std::move(body);
}

void answer(std::string_view function, Answer a) {
  script(function, [a](VolumeHandle*) { return std::optional<Answer>(a); });
}

// The results of built are kept, as the library does not change while the program runs and each
// probe opens a volume. The recorded times are kept too.
void reset() {
  std::lock_guard lock(state().mutex);
  state().scripts.clear();
  state().counts.clear();
  state().planted.clear();
  state().history.clear();
}

std::vector<std::string> history() {
  std::lock_guard lock(state().mutex);
  return state().history;
}

void note(std::string call) {
  std::lock_guard lock(state().mutex);
  state().history.push_back(std::move(call));
}

// A function not called since the last reset gives 0. Lookups answered by a planted name are not
// included, nor are the probes made by built.
size_t calls(std::string_view function) {
  std::lock_guard lock(state().mutex);
  auto it = state().counts.find(function);
  return it == state().counts.end() ? 0 : it->second;
}

// The name is matched byte for byte, unlike in the fake namespace, where ASCII case is ignored.
// Planting the same name again replaces its stat.
void plantName(uint64_t directory, std::string name, NtfsStat stat) {
  std::lock_guard lock(state().mutex);
  state().planted[{directory, std::move(name)}] = stat;
}

Times lastTimes() {
  std::lock_guard lock(state().mutex);
  return state().times;
}

// For the message "dirty" the result is NotSafeToWrite("dirty"), with the quotes. Quotes inside
// the message are not escaped.
std::string notSafe(std::string_view message) {
  return "NotSafeToWrite(\"" + std::string(message) + "\")";
}

namespace {

constexpr std::string_view kNotBuiltText = "not built yet";

// A volume held in memory, reached through the read and write callbacks the engine takes. The
// engine gets the object's address as context, so the object must outlive the handle.
struct Image {
  std::vector<uint8_t> bytes;
  static int32_t read(void* c, uint64_t offset, void* buffer, size_t length) {
    auto& b = static_cast<Image*>(c)->bytes;
    // Comparing with the space left avoids adding offset and length, which could overflow. With
    // 100 bytes, offset 90 and length 10 pass, while length 11 exceeds the 10 left and is refused.
    if (offset > b.size() || length > b.size() - offset) return 5;
    std::memcpy(buffer, b.data() + offset, length);
    return 0;
  }
  static int32_t write(void* c, uint64_t offset, const void* buffer, size_t length) {
    auto& b = static_cast<Image*>(c)->bytes;
    // A write cannot grow the image, since the volume has a fixed size.
    if (offset > b.size() || length > b.size() - offset) return 5;
    std::memcpy(b.data() + offset, buffer, length);
    return 0;
  }
};

// The function called with harmless arguments of its own kinds (a name in
// the root, a record past the system files).
int32_t callWithPlainArguments(std::string_view function, VolumeHandle* h) {
  const std::string name(function);
  NtfsStat stat{};
  const NtfsTime time{};
  if (name == "ntfs_create") return real<decltype(&ntfs_create)>("ntfs_create")(h, 5, "x", 1, 0, &stat);
  if (name == "ntfs_remove") return real<decltype(&ntfs_remove)>("ntfs_remove")(h, 5, "x", 1);
  if (name == "ntfs_rename") return real<decltype(&ntfs_rename)>("ntfs_rename")(h, 5, "x", 1, 5, "y", 1);
  if (name == "ntfs_write") return real<decltype(&ntfs_write)>("ntfs_write")(h, 64, 0, "x", 1);
  if (name == "ntfs_set_size") return real<decltype(&ntfs_set_size)>("ntfs_set_size")(h, 64, 0);
  if (name == "ntfs_set_stream")
    return real<decltype(&ntfs_set_stream)>("ntfs_set_stream")(h, 64, "x", 1, "x", 1);
  if (name == "ntfs_remove_stream")
    return real<decltype(&ntfs_remove_stream)>("ntfs_remove_stream")(h, 64, "x", 1);
  if (name == "ntfs_set_times")
    return real<decltype(&ntfs_set_times)>("ntfs_set_times")(h, 64, &time, &time, &time);
  using Call = int32_t (*)(VolumeHandle*);
  // What is left is called as taking the handle alone. A function with more arguments needs its
  // own case above, or it would be called through the wrong type.
  return real<Call>(name.c_str())(h);
}

// Opens a fresh image for each probe, so that whatever the function changes is thrown away. All
// calls go through real, which keeps them out of the counts and away from scripts and fakes.
bool tryBuilt(std::string_view function) {
  Image image{module_test::readFixture("state-base")};
  // Without the fixture nothing can be tried, so the function counts as not built and the tests
  // that need it are skipped.
  if (image.bytes.empty()) return false;
  VolumeHandle* h = nullptr;
  if (real<decltype(&ntfs_volume_open)>("ntfs_volume_open")(&image, Image::read, Image::write,
                                                              nullptr, &h) != 0)
    return false;
  const int32_t code = callWithPlainArguments(function, h);
  char text[160] = {};
  // The text is fetched before the close, so that no later call can replace it.
  real<decltype(&ntfs_last_error)>("ntfs_last_error")(text, sizeof text);
  real<decltype(&ntfs_volume_close)>("ntfs_volume_close")(h);
  // Only the unsupported code together with the "not built yet" text means not built. Any other
  // failure, such as a missing name or a refusal to write, shows that a real body ran.
  return code != NTFS_E_UNSUPPORTED || std::string_view(text).find(kNotBuiltText) == std::string_view::npos;
}

}  // namespace

bool built(std::string_view function) {
  {
    // The lock covers the cache alone and is released during the probe. Two threads may then both
    // probe the same function, and they store the same answer.
    std::lock_guard lock(state().mutex);
    auto it = state().built.find(function);
    if (it != state().built.end()) return it->second;
  }
  const bool b = tryBuilt(function);
  std::lock_guard lock(state().mutex);
  state().built[std::string(function)] = b;
  return b;
}

}  // namespace seam

namespace seam {

// A fake's answer, with its text on this thread as a scripted one's.
int32_t faked(const Answer& a) {
  if (a.code != 0) scriptedText = a.text;
  return a.code;
}

}  // namespace seam

using seam::intercept;
using seam::passed;
using seam::real;

// Each definition: count, a scripted answer if any, else the library's.
#define SEAM_FORWARD(name, h, ...)                                         \
  do {                                                                     \
    if (auto scripted = intercept(#name, h)) return *scripted;             \
    return passed(real<decltype(&name)>(#name)(__VA_ARGS__));              \
  } while (0)

// The same, answered by the fake namespace when one is in use.
#define SEAM_FAKE(name, h, fakeCall, ...)                                  \
  do {                                                                     \
    if (auto scripted = intercept(#name, h)) return *scripted;             \
    if (auto fake = seam::fakeNamespace()) return seam::faked(fake->fakeCall); \
    return passed(real<decltype(&name)>(#name)(__VA_ARGS__));              \
  } while (0)

namespace {
std::string text(const char* name, size_t length) {
  // A null name becomes an empty string whatever its length says, because building a std::string
  // from a null pointer with a length is undefined.
  return name == nullptr ? std::string() : std::string(name, length);
}
}  // namespace

extern "C" {

int32_t ntfs_volume_open(void* context, NtfsReadFn read, NtfsWriteFn write, NtfsFlushFn flush,
                         VolumeHandle** out) {
  // There is no handle before the open, so a script for this function receives null.
  SEAM_FORWARD(ntfs_volume_open, nullptr, context, read, write, flush, out);
}

int32_t ntfs_volume_info(VolumeHandle* h, NtfsVolumeInfo* out) {
  SEAM_FORWARD(ntfs_volume_info, h, h, out);
}

int32_t ntfs_free_bytes(VolumeHandle* h, uint64_t* out) { SEAM_FORWARD(ntfs_free_bytes, h, h, out); }

void ntfs_last_error(char* buffer, size_t capacity) {
  if (seam::scriptedText && buffer != nullptr && capacity > 0) {
    // One byte is kept for the terminator. With capacity 4, the text "NotFound" comes out as
    // "Not".
    const size_t n = std::min(capacity - 1, seam::scriptedText->size());
    std::memcpy(buffer, seam::scriptedText->data(), n);
    buffer[n] = '\0';
    return;
  }
  real<decltype(&ntfs_last_error)>("ntfs_last_error")(buffer, capacity);
}

int32_t ntfs_stat(VolumeHandle* h, uint64_t record, NtfsStat* out) {
  // The third argument is pasted behind fake->, so stat here is the fake's member and not the
  // system call.
  SEAM_FAKE(ntfs_stat, h, stat(record, out), h, record, out);
}

int32_t ntfs_lookup(VolumeHandle* h, uint64_t directory, const char* name, size_t length,
                    NtfsStat* out) {
  // Planted names come first, before scripts and the fake, and return without being counted. The
  // lock must end with this block, because intercept takes the same mutex.
  if (name != nullptr && out != nullptr) {
    std::lock_guard lock(seam::state().mutex);
    auto it = seam::state().planted.find({directory, std::string(name, length)});
    if (it != seam::state().planted.end()) {
      *out = it->second;
      return 0;
    }
  }
  SEAM_FAKE(ntfs_lookup, h, lookup(directory, text(name, length), out), h, directory, name, length, out);
}

int32_t ntfs_read(VolumeHandle* h, uint64_t record, uint64_t offset, void* buffer, size_t length,
                  size_t* got) {
  SEAM_FAKE(ntfs_read, h, read(record, offset, buffer, length, got), h, record, offset, buffer, length, got);
}

int32_t ntfs_read_dir(VolumeHandle* h, uint64_t directory, void* context, NtfsDirEntryFn callback) {
  SEAM_FAKE(ntfs_read_dir, h, readDirectory(directory, context, callback), h, directory, context, callback);
}

int32_t ntfs_read_link(VolumeHandle* h, uint64_t record, char* buffer, size_t capacity,
                       size_t* length) {
  // Links have no fake side, so this call goes to the library even while a fake is installed,
  // unless a script answers it.
  SEAM_FORWARD(ntfs_read_link, h, h, record, buffer, capacity, length);
}

int32_t ntfs_read_stream(VolumeHandle* h, uint64_t record, const char* name, size_t name_length,
                         uint64_t offset, void* buffer, size_t length, size_t* got) {
  SEAM_FAKE(ntfs_read_stream, h, readStream(record, text(name, name_length), buffer, length, got), h, record,
            name, name_length, offset, buffer, length, got);
}

int32_t ntfs_list_streams(VolumeHandle* h, uint64_t record, void* context, NtfsStreamFn callback) {
  SEAM_FAKE(ntfs_list_streams, h, listStreams(record, context, callback), h, record, context, callback);
}

int32_t ntfs_create(VolumeHandle* h, uint64_t directory, const char* name, size_t length,
                    uint8_t kind, NtfsStat* out) {
  // Noted before the answer is known, so the history also holds changes that were refused or that
  // failed.
  seam::note("create " + std::to_string(directory) + " " + text(name, length));
  SEAM_FAKE(ntfs_create, h, create(directory, text(name, length), kind, out), h, directory, name, length,
            kind, out);
}

int32_t ntfs_remove(VolumeHandle* h, uint64_t directory, const char* name, size_t length) {
  seam::note("remove " + std::to_string(directory) + " " + text(name, length));
  SEAM_FAKE(ntfs_remove, h, remove(directory, text(name, length)), h, directory, name, length);
}

int32_t ntfs_remove_stream(VolumeHandle* h, uint64_t record, const char* name, size_t length) {
  seam::note("remove_stream " + std::to_string(record) + " " + text(name, length));
  SEAM_FAKE(ntfs_remove_stream, h, removeStream(record, text(name, length)), h, record, name, length);
}

int32_t ntfs_rename(VolumeHandle* h, uint64_t source_directory, const char* source_name,
                    size_t source_length, uint64_t target_directory, const char* target_name,
                    size_t target_length) {
  // Renaming a to b inside the root is noted as "rename 5 a -> 5 b".
  seam::note("rename " + std::to_string(source_directory) + " " + text(source_name, source_length) + " -> " +
             std::to_string(target_directory) + " " + text(target_name, target_length));
  SEAM_FAKE(ntfs_rename, h,
            rename(source_directory, text(source_name, source_length), target_directory,
                   text(target_name, target_length)),
            h, source_directory, source_name, source_length, target_directory, target_name, target_length);
}

int32_t ntfs_write(VolumeHandle* h, uint64_t record, uint64_t offset, const void* bytes,
                   size_t length) {
  SEAM_FAKE(ntfs_write, h, write(record, offset, bytes, length), h, record, offset, bytes, length);
}

int32_t ntfs_set_size(VolumeHandle* h, uint64_t record, uint64_t size) {
  SEAM_FAKE(ntfs_set_size, h, setSize(record, size), h, record, size);
}

int32_t ntfs_set_stream(VolumeHandle* h, uint64_t record, const char* name, size_t name_length,
                        const void* data, size_t length) {
  seam::note("set_stream " + std::to_string(record) + " " + text(name, name_length));
  SEAM_FAKE(ntfs_set_stream, h, setStream(record, text(name, name_length), data, length), h, record, name,
            name_length, data, length);
}

int32_t ntfs_set_times(VolumeHandle* h, uint64_t record, const NtfsTime* created,
                       const NtfsTime* modified, const NtfsTime* accessed) {
  {
    // The values are copied because the caller's pointers need only last for this call. A null
    // pointer stays distinguishable as an absent time.
    auto copy = [](const NtfsTime* t) { return t ? std::optional<NtfsTime>(*t) : std::nullopt; };
    std::lock_guard lock(seam::state().mutex);
    seam::state().times = {copy(created), copy(modified), copy(accessed)};
  }
  SEAM_FORWARD(ntfs_set_times, h, h, record, created, modified, accessed);
}

// The seven session functions from here on have no fake side. Even with a fake installed they act
// on the real handle, unless scripted.
int32_t ntfs_enable_writes(VolumeHandle* h) { SEAM_FORWARD(ntfs_enable_writes, h, h); }
int32_t ntfs_enable_journal(VolumeHandle* h) { SEAM_FORWARD(ntfs_enable_journal, h, h); }
int32_t ntfs_commit(VolumeHandle* h) { SEAM_FORWARD(ntfs_commit, h, h); }
int32_t ntfs_sync(VolumeHandle* h) { SEAM_FORWARD(ntfs_sync, h, h); }
int32_t ntfs_mark_clean(VolumeHandle* h) { SEAM_FORWARD(ntfs_mark_clean, h, h); }
int32_t ntfs_recover(VolumeHandle* h) { SEAM_FORWARD(ntfs_recover, h, h); }
int32_t ntfs_repair(VolumeHandle* h) { SEAM_FORWARD(ntfs_repair, h, h); }

}  // extern "C"
