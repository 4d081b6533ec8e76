// Opens a volume image from memory and walks it: its state, the write-safety
// check, the root directory listed recursively to a bounded depth, every
// item looked up, stat'ed and partly read, and the consistency check. The
// input is an image, whole or sparse (sparse_image.h); it may be written
// ($MFTMirr restore), so the device keeps its own copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../support/sanitizer_options.h"
#include "sparse_image.h"
#include "volume/core/volume.h"

namespace {

using ntfs_core::volume::Volume;

constexpr unsigned kMaxDepth = 4;
constexpr size_t kMaxItems = 200;
constexpr size_t kReadBytes = 8192;

// A trimming run (sparse_image.h) reads structures only: no file data and no
// lookups, so that its seed leaves out file contents and the 128 KiB upcase
// table (which then reads as zeros and still loads).
bool structures_only = false;

void read_some(Volume& v, const ntfs_core::volume::Stream& s) {
  if (structures_only) return;
  std::vector<uint8_t> buffer(kReadBytes);
  (void)v.read_stream(s, 0, buffer);
  if (s.size() > kReadBytes) (void)v.read_stream(s, s.size() - kReadBytes / 2, buffer);
}

void walk(Volume& v, uint64_t directory, unsigned depth, size_t& budget) {
  auto dir = v.read_record(directory);
  if (!dir || !dir->is_in_use()) return;
  auto entries = v.list_directory(*dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (budget == 0) return;
    --budget;
    if (!structures_only) (void)v.lookup_name(*dir, e.file_name.name);
    auto item = v.read_record(e.record);
    if (!item || !item->is_in_use()) continue;
    (void)v.stat(*item);
    (void)v.link_target(*item);
    (void)v.first_file_name(*item);
    if (auto names = v.list_streams(*item)) {
      for (const auto& name : *names)
        if (auto s = v.open_stream(*item, 0x80, name); s && *s) read_some(v, **s);
    }
    if (auto data = v.open_data(*item); data && *data) read_some(v, **data);
    if (item->is_directory() && depth + 1 < kMaxDepth) walk(v, e.record, depth + 1, budget);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sparse_image::Device device(data, size);
  structures_only = device.trimming();
  auto opened = Volume::open(device);
  if (!opened) return 0;
  Volume& v = **opened;
  (void)v.volume_information();
  (void)v.logfile_state();
  if (!structures_only) (void)v.check_writable(true);  // looks up hiberfil.sys
  size_t budget = kMaxItems;
  walk(v, ntfs_core::volume::kRootRecord, 0, budget);
  (void)v.check();
  (void)v.restore_mirror();
  (void)v.reload_mft();
  if (v.record_count() > 0) (void)v.read_record(v.record_count() - 1);
  return 0;
}
