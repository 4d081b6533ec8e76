/*
 * Keeps a small volume in memory: numbered records with a kind, a parent, a link count, contents,
 * streams and, for directories, a sorted list of names. A test builds the tree by path and
 * installs it with useNamespace, after which the seam's C functions take their answers from it.
 * Answers carry the engine's codes with a matching error text, so the module sees failures as it
 * would from the engine. The public methods lock one mutex and some call each other while holding
 * it, so it has to be a mutex that the same thread can lock again.
 */
#include "fake_namespace.h"

#include <algorithm>
#include <cstring>

#include "utf8.h"

namespace seam {

namespace {

constexpr uint64_t kRoot = 5;

// Shared answers, each a code with the text that the seam then gives out as the last error.
const Answer kOk{0, ""};
const Answer kNotFound{NTFS_E_NOT_FOUND, "NotFound"};
const Answer kExists{NTFS_E_EXISTS, "Exists"};
const Answer kNotEmpty{NTFS_E_NOT_EMPTY, "NotEmpty"};
const Answer kInvalidName{NTFS_E_INVALID_NAME, "InvalidName"};

// Folds a to z only and ignores the locale, so letters outside ASCII compare by their exact bytes.
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// At most 255 UTF-16 units, as on the volume.
bool validName(std::string_view name) {
  // The limit counts UTF-16 units and not bytes. A character outside the basic plane takes two, so
  // 127 of them fit (254) and 128 do not (256).
  return !name.empty() && fsmodule::utf16Length(name) <= 255 &&
         name.find_first_of("/:\\") == std::string_view::npos;
}

// The static sits inside a function so that it exists at the first use. Callers must hold
// installedMutex.
std::shared_ptr<FakeNamespace>& installed() {
  static std::shared_ptr<FakeNamespace> fake;
  return fake;
}
std::mutex installedMutex;

}  // namespace

// The sizes are compared first because std::equal reads as many bytes of b as a has. "Readme" and
// "README" are the same name.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// Passing null removes the fake, and the seam goes back to the library.
void useNamespace(std::shared_ptr<FakeNamespace> fake) {
  std::lock_guard lock(installedMutex);
  installed() = std::move(fake);
}

// Returns a shared owner, so a call in progress keeps its fake alive even if another thread
// installs a different one.
std::shared_ptr<FakeNamespace> fakeNamespace() {
  std::lock_guard lock(installedMutex);
  return installed();
}

// The root is its own parent and holds one link, so it never depends on an entry in another
// directory.
FakeNamespace::FakeNamespace() {
  Node root;
  root.kind = NTFS_KIND_DIRECTORY;
  root.links = 1;
  root.parent = kRoot;
  nodes_[kRoot] = root;
}

// Null for an unknown record. The caller must hold the mutex, and must not keep the pointer past
// the removal of the record.
FakeNamespace::Node* FakeNamespace::node(uint64_t record) {
  auto it = nodes_.find(record);
  return it == nodes_.end() ? nullptr : &it->second;
}

const FakeNamespace::Node* FakeNamespace::node(uint64_t record) const {
  auto it = nodes_.find(record);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The record must exist, as the node is used without a check. The size is that of the main
// contents, without the streams.
NtfsStat FakeNamespace::statOf(uint64_t record) const {
  const Node& n = *node(record);
  NtfsStat s{};
  s.record = record;
  s.parent = n.parent;
  s.size = n.data.size();
  s.kind = n.kind;
  s.link_count = n.links;
  s.flags = n.kind == NTFS_KIND_DIRECTORY ? 0x10000000u : 0x20u;
  return s;
}

// Adds a record without checking the name or looking for a duplicate, which is left to the caller.
// The directory must exist.
uint64_t FakeNamespace::make(uint64_t directory, std::string_view name, uint8_t kind) {
  uint64_t record;
  if (!freed_.empty()) {
    // The record freed last is used first: after removing 70 and then 71, the next item gets 71.
    // This lets a test meet a record number that now belongs to another item.
    record = freed_.back();
    freed_.pop_back();
  } else {
    record = next_++;
  }
  Node n;
  n.kind = kind;
  n.links = 1;
  n.parent = directory;
  nodes_[record] = n;
  auto& entries = node(directory)->entries;
  entries.emplace_back(std::string(name), record);
  // Names are kept in byte order, so listings come out the same whatever the order of creation.
  // Sorting moves the entries, so iterators taken earlier no longer point at the same name.
  std::sort(entries.begin(), entries.end());
  return record;
}

// Walks all parts but the last. For "a/b/c.txt" it looks up a in the root, then b in a, and
// returns the record of b with the leaf "c.txt". The leaf itself need not exist. The result is 0
// when a directory on the way is missing.
uint64_t FakeNamespace::resolveParent(std::string_view path, std::string& leaf) const {
  uint64_t dir = kRoot;
  while (true) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      leaf = std::string(path);
      return dir;
    }
    NtfsStat s{};
    // lookup is not const but only reads the tree, so casting away const changes nothing here.
    if (const_cast<FakeNamespace*>(this)->lookup(dir, path.substr(0, slash), &s).code != 0) return 0;
    dir = s.record;
    path.remove_prefix(slash + 1);
  }
}

// Returns the new record, or 0 when the parent is missing. Unlike create, it does not check the
// name or whether it is taken.
uint64_t FakeNamespace::addFile(std::string_view path, std::string_view contents) {
  std::lock_guard lock(mutex_);
  std::string leaf;
  uint64_t dir = resolveParent(path, leaf);
  if (dir == 0) return 0;
  uint64_t record = make(dir, leaf, NTFS_KIND_FILE);
  node(record)->data.assign(contents.begin(), contents.end());
  return record;
}

uint64_t FakeNamespace::addDirectory(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::string leaf;
  uint64_t dir = resolveParent(path, leaf);
  return dir == 0 ? 0 : make(dir, leaf, NTFS_KIND_DIRECTORY);
}

// Gives an existing record a further name. Both the record and the parent directory must exist.
// The record's parent stays the directory it had before.
void FakeNamespace::addLink(uint64_t record, std::string_view path) {
  std::lock_guard lock(mutex_);
  std::string leaf;
  uint64_t dir = resolveParent(path, leaf);
  auto& entries = node(dir)->entries;
  entries.emplace_back(leaf, record);
  std::sort(entries.begin(), entries.end());
  ++node(record)->links;
}

// The last part is matched without regard to ASCII case, as in lookup, and 0 means not found.
uint64_t FakeNamespace::find(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::string leaf;
  uint64_t dir = resolveParent(path, leaf);
  NtfsStat s{};
  if (dir == 0 || const_cast<FakeNamespace*>(this)->lookup(dir, leaf, &s).code != 0) return 0;
  return s.record;
}

// A missing record gives no value, while an empty file gives an empty string.
std::optional<std::string> FakeNamespace::contents(uint64_t record) const {
  std::lock_guard lock(mutex_);
  const Node* n = node(record);
  if (!n) return std::nullopt;
  return std::string(n->data.begin(), n->data.end());
}

std::vector<std::string> FakeNamespace::names(uint64_t directory) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (const Node* n = node(directory))
    for (const auto& [name, record] : n->entries) out.push_back(name);
  return out;
}

// The name must match exactly here, so a test can check the spelling that was stored. readStream
// ignores ASCII case.
std::optional<std::vector<uint8_t>> FakeNamespace::stream(uint64_t record, std::string_view name) const {
  std::lock_guard lock(mutex_);
  const Node* n = node(record);
  if (!n) return std::nullopt;
  for (const auto& [streamName, value] : n->streams)
    if (streamName == name) return value;
  return std::nullopt;
}

// A shorthand for tests that passes text on to the overload taking bytes. The answer is not handed
// back.
void FakeNamespace::setStream(uint64_t record, std::string_view name, std::string_view value) {
  setStream(record, name, value.data(), value.size());
}

bool FakeNamespace::exists(uint64_t record) const {
  std::lock_guard lock(mutex_);
  return node(record) != nullptr;
}

// A record that is missing or is not a directory gives the same answer as a missing name. The out
// argument is written only on success.
Answer FakeNamespace::lookup(uint64_t directory, std::string_view name, NtfsStat* out) {
  std::lock_guard lock(mutex_);
  const Node* dir = node(directory);
  if (!dir || dir->kind != NTFS_KIND_DIRECTORY) return kNotFound;
  for (const auto& [entry, record] : dir->entries) {
    if (sameName(entry, name)) {
      *out = statOf(record);
      return kOk;
    }
  }
  return kNotFound;
}

Answer FakeNamespace::stat(uint64_t record, NtfsStat* out) {
  std::lock_guard lock(mutex_);
  if (!node(record)) return kNotFound;
  *out = statOf(record);
  return kOk;
}

Answer FakeNamespace::readDirectory(uint64_t directory, void* context, NtfsDirEntryFn callback) {
  // The entries are copied under the lock and reported after it is released. The callback may then
  // change the directory without disturbing the loop. The name passed to it is valid only during
  // that call.
  std::vector<std::pair<std::string, NtfsStat>> entries;
  {
    std::lock_guard lock(mutex_);
    const Node* dir = node(directory);
    if (!dir || dir->kind != NTFS_KIND_DIRECTORY) return kNotFound;
    for (const auto& [name, record] : dir->entries) entries.emplace_back(name, statOf(record));
  }
  for (const auto& [name, stat] : entries) callback(context, name.data(), name.size(), &stat);
  return kOk;
}

Answer FakeNamespace::create(uint64_t directory, std::string_view name, uint8_t kind, NtfsStat* out) {
  std::lock_guard lock(mutex_);
  const Node* dir = node(directory);
  if (!dir || dir->kind != NTFS_KIND_DIRECTORY) return kNotFound;
  if (!validName(name)) return kInvalidName;
  // A scratch value, so that the caller's stat stays untouched when the name is already taken.
  NtfsStat existing{};
  // The comparison ignores ASCII case, so creating "A.TXT" beside "a.txt" answers Exists.
  if (lookup(directory, name, &existing).code == 0) return kExists;
  *out = statOf(make(directory, name, kind));
  return kOk;
}

Answer FakeNamespace::remove(uint64_t directory, std::string_view name) {
  std::lock_guard lock(mutex_);
  Node* dir = node(directory);
  if (!dir || dir->kind != NTFS_KIND_DIRECTORY) return kNotFound;
  auto& entries = dir->entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return sameName(e.first, name); });
  if (it == entries.end()) return kNotFound;
  const uint64_t record = it->second;
  Node* n = node(record);
  // Checked before anything is erased, so a refused removal leaves the tree as it was.
  if (n->kind == NTFS_KIND_DIRECTORY && !n->entries.empty()) return kNotEmpty;
  entries.erase(it);
  // With other links left, only the name goes. With the last one the node is erased and its number
  // becomes free for make, after which n must not be used.
  if (--n->links == 0) {
    nodes_.erase(record);
    freed_.push_back(record);
  }
  return kOk;
}

Answer FakeNamespace::rename(uint64_t from, std::string_view name, uint64_t to, std::string_view newName) {
  std::lock_guard lock(mutex_);
  Node* source = node(from);
  Node* target = node(to);
  if (!source || !target) return kNotFound;
  if (!validName(newName)) return kInvalidName;
  auto& entries = source->entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return sameName(e.first, name); });
  if (it == entries.end()) return kNotFound;
  const uint64_t record = it->second;
  // Renaming "a.txt" to "A.TXT" in one directory finds the item itself as the existing name.
  // Without this flag the rename would be refused as Exists.
  const bool caseChange = from == to && sameName(name, newName);
  auto& taken = target->entries;
  auto existing = std::find_if(taken.begin(), taken.end(), [&](const auto& e) { return sameName(e.first, newName); });
  if (!caseChange && existing != taken.end()) {
    // As the engine: an item of the same kind is replaced, and keeps its
    // record under its orphan name in the root when that was its last name.
    const uint64_t other = existing->second;
    Node* replaced = node(other);
    // Refused when both names belong to the same record, or when one item is a directory and the
    // other is not.
    if (other == record || (replaced->kind == NTFS_KIND_DIRECTORY) != (node(record)->kind == NTFS_KIND_DIRECTORY))
      return kExists;
    if (replaced->kind == NTFS_KIND_DIRECTORY && !replaced->entries.empty()) return kNotEmpty;
    taken.erase(existing);
    if (--replaced->links == 0) {
      // The replaced item lost its last name, so it gets one link again for the entry added to the
      // root. Its record stays readable for whoever still has it open.
      replaced->links = 1;
      replaced->parent = kRoot;
      auto& root = node(kRoot)->entries;
      root.emplace_back(NTFS_ORPHAN_PREFIX + std::to_string(other), other);
      std::sort(root.begin(), root.end());
    }
    // The erase or the additions to the root may have moved the entries that it points into, as
    // source, target and root can be the same directory. The old name is therefore searched again
    // before it is erased.
    it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return sameName(e.first, name); });
  }
  entries.erase(it);
  target->entries.emplace_back(std::string(newName), record);
  std::sort(target->entries.begin(), target->entries.end());
  // The record number, contents and link count stay the same. Only the name and the parent change.
  node(record)->parent = to;
  return kOk;
}

Answer FakeNamespace::read(uint64_t record, uint64_t offset, void* buffer, size_t length, size_t* got) {
  std::lock_guard lock(mutex_);
  const Node* n = node(record);
  if (!n) return kNotFound;
  const size_t size = n->data.size();
  // Reads stop at the end of the contents. With 10 bytes, offset 8 and length 5 give 2 bytes, and
  // offset 10 gives 0 with a success code.
  const size_t count = offset >= size ? 0 : std::min<uint64_t>(length, size - offset);
  if (count) std::memcpy(buffer, n->data.data() + offset, count);
  *got = count;
  return kOk;
}

Answer FakeNamespace::write(uint64_t record, uint64_t offset, const void* bytes, size_t length) {
  std::lock_guard lock(mutex_);
  Node* n = node(record);
  if (!n) return kNotFound;
  // A gap is filled with zeros. Writing 2 bytes at offset 5 into 3 bytes gives 7, with bytes 3 and
  // 4 zero.
  if (n->data.size() < offset + length) n->data.resize(offset + length);
  if (length) std::memcpy(n->data.data() + offset, bytes, length);
  return kOk;
}

Answer FakeNamespace::setSize(uint64_t record, uint64_t size) {
  std::lock_guard lock(mutex_);
  Node* n = node(record);
  if (!n) return kNotFound;
  // Shrinking drops the tail, and growing adds zero bytes.
  n->data.resize(size);
  return kOk;
}

Answer FakeNamespace::listStreams(uint64_t record, void* context, NtfsStreamFn callback) {
  // Copied first and reported without the lock, as in readDirectory. Streams come in the order
  // they were added.
  std::vector<std::pair<std::string, uint64_t>> streams;
  {
    std::lock_guard lock(mutex_);
    const Node* n = node(record);
    if (!n) return kNotFound;
    for (const auto& [name, value] : n->streams) streams.emplace_back(name, value.size());
  }
  for (const auto& [name, size] : streams) callback(context, name.data(), name.size(), size);
  return kOk;
}

Answer FakeNamespace::readStream(uint64_t record, std::string_view name, void* buffer, size_t length,
                                 size_t* got) {
  std::lock_guard lock(mutex_);
  const Node* n = node(record);
  if (!n) return kNotFound;
  for (const auto& [streamName, value] : n->streams) {
    if (!sameName(streamName, name)) continue;
    // A shorter buffer gets the beginning of the value: a length of 4 on a 10-byte stream copies 4
    // bytes and reports 4.
    const size_t count = std::min(length, value.size());
    if (count) std::memcpy(buffer, value.data(), count);
    *got = count;
    return kOk;
  }
  return kNotFound;
}

Answer FakeNamespace::setStream(uint64_t record, std::string_view name, const void* data, size_t length) {
  std::lock_guard lock(mutex_);
  Node* n = node(record);
  if (!n) return kNotFound;
  if (!validName(name)) return kInvalidName;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The bytes are copied, so the caller's buffer need not outlive the call.
  std::vector<uint8_t> value(bytes, bytes + length);
  for (auto& [streamName, old] : n->streams) {
    if (sameName(streamName, name)) {
      // The whole value is replaced, and the name keeps the spelling it was first stored with.
      old = std::move(value);
      return kOk;
    }
  }
  n->streams.emplace_back(std::string(name), std::move(value));
  return kOk;
}

Answer FakeNamespace::removeStream(uint64_t record, std::string_view name) {
  std::lock_guard lock(mutex_);
  Node* n = node(record);
  if (!n) return kNotFound;
  auto it = std::find_if(n->streams.begin(), n->streams.end(),
                         [&](const auto& s) { return sameName(s.first, name); });
  // Removing a stream that is not there is reported as NotFound, not as success.
  if (it == n->streams.end()) return kNotFound;
  n->streams.erase(it);
  return kOk;
}

}  // namespace seam
