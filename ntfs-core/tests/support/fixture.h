// Test volumes: the NTFS images and manifests that the build unpacks into
// NTFS_TESTDATA_DIR (format: testdata/README.md).
//
//   auto v = ntfs_test::open_fixture("basic");      // basic.img, read-only, pread
//   ASSERT_TRUE(v) << v.error().text();
//   ntfs_core::volume::Volume& volume = *v->volume;
//
//   auto m = ntfs_test::load_manifest("basic");     // basic.tsv
//   m.number("cluster_size"); for (const ManifestRow& r : m.rows) ...
//   ntfs_test::fnv1a64(bytes) == r.fnv1a64          // content check
//   ntfs_test::resolve_path(volume, r.path)          // its record, name by name
//
//   auto w = ntfs_test::open_memory(ntfs_test::read_image("basic"));  // writable copy
//   w->device->image()[...] = ...;                  // patch the bytes under it
//
// The device is owned next to the Volume and outlives it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/block_device.h"
#include "memory_device.h"
#include "volume/core/volume.h"

namespace ntfs_test {

inline std::string fixture_path(std::string_view file) {
  return std::string(NTFS_TESTDATA_DIR) + "/" + std::string(file);
}

inline bool has_fixture(std::string_view name) {
  return access(fixture_path(std::string(name) + ".img").c_str(), R_OK) == 0;
}

// Under CI (CI=true) every image of the tree must be there: a missing one
// means a broken unpack step, which a skip would turn green.
inline bool fixtures_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// A test whose image is missing skips, or fails under CI.
#define NTFS_FIXTURE_MISSING(what)                                                     \
  do {                                                                                 \
    if (::ntfs_test::fixtures_required()) GTEST_FAIL() << "fixture missing: " << (what); \
    GTEST_SKIP() << "fixture missing: " << (what);                                    \
  } while (0)

// Names of the files in `dir` that end in `suffix`, without it.
inline std::vector<std::string> names_ending(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() > suffix.size() && n.ends_with(suffix)) names.emplace_back(n.substr(0, n.size() - suffix.size()));
    }
    closedir(d);
  }
  return names;
}

// Names (without ".img") of every unpacked image, sorted; under CI also every
// image the tree holds packed, so that one missing fails where it is opened.
inline std::vector<std::string> fixture_names() {
  std::vector<std::string> names = names_ending(NTFS_TESTDATA_DIR, ".img");
  if (fixtures_required())
    for (auto& packed : names_ending(std::string(NTFS_TESTDATA_SOURCE) + "/images", ".img.zst"))
      names.push_back(std::move(packed));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A read-only device over an image file.
class FileDevice : public ntfs_core::BlockDevice {
 public:
  explicit FileDevice(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileDevice() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    while (length > 0) {
      ssize_t n = ::pread(fd_, buffer, length, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 5;
      buffer += n, offset += uint64_t(n), length -= size_t(n);
    }
    return 0;
  }

 private:
  int fd_;
};

template <class Device>
struct Mounted {
  std::unique_ptr<Device> device;  // declared first: destroyed after the volume
  std::unique_ptr<ntfs_core::volume::Volume> volume;
};

template <class Device>
ntfs_core::Result<Mounted<Device>> mount(std::unique_ptr<Device> device) {
  auto volume = ntfs_core::volume::Volume::open(*device);
  if (!volume) return ntfs_core::fail(volume.error());
  return Mounted<Device>{std::move(device), std::move(*volume)};
}

// Opens <name>.img read-only; a missing image is Device 2 (ENOENT).
inline ntfs_core::Result<Mounted<FileDevice>> open_fixture(std::string_view name) {
  auto device = std::make_unique<FileDevice>(fixture_path(std::string(name) + ".img"));
  if (!device->is_open()) return ntfs_core::fail(ntfs_core::Error::device(ENOENT));
  return mount(std::move(device));
}

inline ntfs_core::Result<Mounted<MemoryDevice>> open_memory(std::vector<uint8_t> image,
                                                            bool writable = true) {
  return mount(std::make_unique<MemoryDevice>(std::move(image), writable));
}

// The whole of <name>.img; empty when it is missing.
inline std::vector<uint8_t> read_image(std::string_view name) {
  std::ifstream in(fixture_path(std::string(name) + ".img"), std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> image(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
  return image;
}

// The record of a manifest path ("a/b", or "a/b:stream" for its file), looked
// up name by name from the root.
inline ntfs_core::Result<ntfs_core::record::FileRecord> resolve_path(ntfs_core::volume::Volume& v,
                                                                     std::string_view path) {
  path = path.substr(0, path.find(':'));
  auto current = NTFS_TRY(v.read_record(ntfs_core::volume::kRootRecord));
  while (!path.empty() && path != ".") {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    auto found = NTFS_TRY(v.find_entry(current, name));
    if (!found) return ntfs_core::fail(ntfs_core::Error::not_found());
    current = NTFS_TRY(v.read_record(found->record));
  }
  return current;
}

// FNV-1a 64 as the manifest's fnv1a64 column writes it (16 hex digits).
inline std::string fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// One manifest line. "-" columns are kept as "-" except where noted.
struct ManifestRow {
  std::string path;     // "." is the root; "a/b:name" is a named stream of a/b
  std::string kind;     // dir, file, symlink, junction, stream
  uint64_t size = 0;
  uint32_t links = 0;
  std::string fnv1a64;  // content hash, or "-"
  std::string target;   // POSIX link target, or "-"
  std::string attrs;    // NTFS attributes as 8 hex digits, or "-"
  uint64_t mft = 0;     // record number
  std::string dosname;  // "-" when none
};

struct Manifest {
  std::map<std::string, std::string> properties;  // the "# key=value ..." line
  std::vector<ManifestRow> rows;                  // in file order: "." first

  uint64_t number(const std::string& key) const {
    auto it = properties.find(key);
    if (it == properties.end()) return 0;
    return key == "serial" ? std::stoull(it->second, nullptr, 16) : std::stoull(it->second);
  }
  const ManifestRow* find(std::string_view path) const {
    for (const auto& r : rows)
      if (r.path == path) return &r;
    return nullptr;
  }
};

// Loads a manifest file; empty when it is missing.
inline Manifest load_manifest_file(const std::string& path) {
  Manifest m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# volume=")) {
      std::istringstream words(line.substr(2));
      std::string word;
      while (words >> word)
        if (auto eq = word.find('='); eq != std::string::npos)
          m.properties[word.substr(0, eq)] = word.substr(eq + 1);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f.size() < 9) continue;
    m.rows.push_back(ManifestRow{f[0], f[1], std::stoull(f[2]), uint32_t(std::stoul(f[3])), f[4],
                                 f[5], f[6], std::stoull(f[7]), f[8]});
  }
  return m;
}

// Loads <name>.tsv; empty when it is missing.
inline Manifest load_manifest(std::string_view name) {
  return load_manifest_file(fixture_path(std::string(name) + ".tsv"));
}

}  // namespace ntfs_test
