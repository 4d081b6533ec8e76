// An in-memory namespace that the seam can answer the engine's namespace,
// data and stream functions from, so the module's changing requests can be
// tested without the engine's write road: directories of names (compared
// without regard to ASCII letter case, as on NTFS), files with contents and
// named streams, hard links, renames over an item as the engine makes them
// (the replaced item left under its orphan name in the root), and record
// numbers that are given again after their file is removed (last freed,
// first reused).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_seam.h"
#include "ntfs_ffi.h"

namespace seam {

class FakeNamespace {
 public:
  FakeNamespace();

  // Test helpers: paths are '/'-separated from the root; each returns the
  // record (0 when the path is missing).
  uint64_t addFile(std::string_view path, std::string_view contents = "");
  uint64_t addDirectory(std::string_view path);
  // A second name for the record.
  void addLink(uint64_t record, std::string_view path);
  uint64_t find(std::string_view path) const;
  std::optional<std::string> contents(uint64_t record) const;
  // The names of a directory, in order.
  std::vector<std::string> names(uint64_t directory) const;
  std::optional<std::vector<uint8_t>> stream(uint64_t record, std::string_view name) const;
  void setStream(uint64_t record, std::string_view name, std::string_view value);
  bool exists(uint64_t record) const;

  // The engine's functions.
  Answer lookup(uint64_t directory, std::string_view name, NtfsStat* out);
  Answer stat(uint64_t record, NtfsStat* out);
  Answer readDirectory(uint64_t directory, void* context, NtfsDirEntryFn callback);
  Answer create(uint64_t directory, std::string_view name, uint8_t kind, NtfsStat* out);
  Answer remove(uint64_t directory, std::string_view name);
  Answer rename(uint64_t from, std::string_view name, uint64_t to, std::string_view newName);
  Answer read(uint64_t record, uint64_t offset, void* buffer, size_t length, size_t* got);
  Answer write(uint64_t record, uint64_t offset, const void* bytes, size_t length);
  Answer setSize(uint64_t record, uint64_t size);
  Answer listStreams(uint64_t record, void* context, NtfsStreamFn callback);
  Answer readStream(uint64_t record, std::string_view name, void* buffer, size_t length, size_t* got);
  Answer setStream(uint64_t record, std::string_view name, const void* data, size_t length);
  Answer removeStream(uint64_t record, std::string_view name);

 private:
  struct Node {
    uint8_t kind = NTFS_KIND_FILE;
    std::vector<uint8_t> data;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> streams;
    std::vector<std::pair<std::string, uint64_t>> entries;  // a directory's names
    uint16_t links = 0;
    uint64_t parent = 0;
  };
  Node* node(uint64_t record);
  const Node* node(uint64_t record) const;
  NtfsStat statOf(uint64_t record) const;
  uint64_t make(uint64_t directory, std::string_view name, uint8_t kind);
  uint64_t resolveParent(std::string_view path, std::string& leaf) const;

  mutable std::recursive_mutex mutex_;
  std::map<uint64_t, Node> nodes_;
  std::vector<uint64_t> freed_;
  uint64_t next_ = 64;
};

// While set, the seam answers those functions from the namespace (scripted
// answers still come first).
void useNamespace(std::shared_ptr<FakeNamespace> fake);
std::shared_ptr<FakeNamespace> fakeNamespace();

// ASCII letters compared without case.
bool sameName(std::string_view a, std::string_view b);

}  // namespace seam
