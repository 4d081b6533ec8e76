// Volume images that fuzz targets prepare once at start: a committed test
// volume unpacked, or a small one made by mkntfs, then brought into the state
// every input starts from (writes enabled once, $LogFile already reset, a
// journal file when asked), so that per input only the changes cost.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/support/memory_device.h"
#include "volume/core/volume.h"

namespace fuzz_support {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "fuzz setup: %s\n", what);
  std::abort();
}

inline std::vector<uint8_t> unpack(const std::string& zst) {
  std::vector<uint8_t> out;
  FILE* pipe = popen(("zstd -dc " + zst).c_str(), "r");
  if (!pipe) die("cannot run zstd");
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  if (out.empty()) die(("cannot unpack " + zst).c_str());
  return out;
}

// A fresh volume of `bytes` by mkntfs with the given cluster size.
inline std::vector<uint8_t> mkntfs_image(uint64_t bytes, uint32_t cluster) {
  char path[] = "/tmp/varnontfs-fuzz-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) die("mkstemp");
  ::close(fd);
  const std::string command = "truncate -s " + std::to_string(bytes) + " " + path +
                              " && mkntfs -F -Q -q -c " + std::to_string(cluster) + " -s 512 " +
                              path + " > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  unlink(path);
  if (status != 0 || image.size() != bytes) die("mkntfs is needed to make the fuzzed volume");
  return image;
}

inline constexpr uint64_t kPrepareTime = 0x01DA'0000'0000'0000ull;

// The image after one clean session of the engine: writes enabled, $LogFile
// reset, with the journal file made and attached when asked, everything
// committed and the volume marked clean.
inline std::vector<uint8_t> after_clean_session(std::vector<uint8_t> image, bool journal) {
  ntfs_test::MemoryDevice device(std::move(image));
  {
    auto opened = ntfs_core::volume::Volume::open(device);
    if (!opened) die("the prepared volume does not open");
    auto& v = **opened;
    if (!v.enable_writes()) die("the prepared volume refuses writes");
    if (journal && !v.enable_journal(kPrepareTime)) die("no journal on the prepared volume");
    if (!v.write_record(*v.read_record(ntfs_core::volume::kRootRecord))) die("first change");
    if (!v.mark_clean()) die("clean mark");
  }
  return std::move(device.image());
}

// What every volume opened over one prepared image reads alike and no input
// changes: the $UpCase table, and per kind whether the scan of the records
// for a security id to inherit finds none (an input only adds items that
// inherit what the scan found, so the answer stays). Learnt once, from a
// volume over the prepared bytes.
struct Learnt {
  std::shared_ptr<const ntfs_core::volume::UpcaseTable> upcase;
  std::array<bool, 2> no_security_id{};
};

inline Learnt learn(ntfs_core::volume::Volume& v) {
  using ntfs_core::volume::NodeKind;
  Learnt out;
  if (!v.upcase()) die("the prepared volume's $UpCase");
  out.upcase = v.upcase_table;
  for (const auto kind : {NodeKind::File, NodeKind::Directory}) {
    // Unknown when the scan fails: each volume then scans for itself.
    if (const auto id = v.scan_security_id(kind)) out.no_security_id[size_t(kind)] = !id->has_value();
  }
  return out;
}

// A volume just opened over the prepared image takes what was learnt from
// it instead of reading it again.
inline void take_learnt(ntfs_core::volume::Volume& v, const Learnt& learnt) {
  v.upcase_table = learnt.upcase;
  v.security_scan_found_none = learnt.no_security_id;
}

// Enables writes on a volume opened over a prepared image without running
// the write check again: it passed on these very bytes when the image was
// prepared, and it only reads, so its verdict holds for every input (and the
// hiberfil.sys lookup and $LogFile reads cost a third of an empty run).
inline void enable_writes_as_prepared(ntfs_core::volume::Volume& v, const Learnt& learnt) {
  v.writing.writes_enabled = true;
  take_learnt(v, learnt);
}

}  // namespace fuzz_support
