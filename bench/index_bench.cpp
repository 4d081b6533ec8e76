// Directory index cost per operation: N names inserted into one directory in
// random order, then removed in another, on a fresh mkntfs volume in memory
// with the journal attached (commits as the engine makes them). For N =
// 1,000, 10,000 and 100,000: time and device bytes written per insertion and
// per removal, and the tree's depth; the work per operation should grow with
// the depth only. The peer figure beside each is ntfs-3g through a FUSE mount
// creating and unlinking N empty files in one directory (more work per
// operation: a file record each), when mkntfs, ntfs-3g and /dev/fuse exist.
//
//   cmake -B build/bench -DNTFS_BENCH=ON -DCMAKE_BUILD_TYPE=Release && build/bench/bench/index_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index_invariants.h"
#include "index_names.h"
#include "memory_device.h"
#include "fixture.h"
#include "ntfs_tools.h"

namespace {

using namespace ntfs_core;
using Clock = std::chrono::steady_clock;

// Counts the bytes every write brings to the device.
class CountingDevice : public ntfs_test::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  uint64_t written = 0;
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    written += length;
    return MemoryDevice::write(offset, bytes, length);
  }
};

std::vector<uint8_t> fresh_volume() {
  char path[] = "/tmp/varnontfs-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  auto made = ntfs_test::run_tool(std::string("truncate -s 256M ") + path + " && mkntfs -F -q -Q -c 4096 " +
                                  path + " > /dev/null");
  std::vector<uint8_t> image;
  if (made.status == 0) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    image.resize(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
  }
  unlink(path);
  return image.empty() ? image : ntfs_test::with_journal_file(image, 8 << 20);
}

struct Cost {
  double micros = 0;
  double bytes = 0;
};

struct Run {
  Cost insert, remove;
  unsigned depth = 0;
};

Run measure(const std::vector<uint8_t>& image, size_t n) {
  CountingDevice device(image);
  auto opened = volume::Volume::open(device);
  if (!opened) return {};
  volume::Volume& v = **opened;
  if (!v.enable_writes()) return {};
  auto journal = v.find_journal_file();
  if (!journal || !v.attach_journal(journal->record, 1)) return {};
  auto dir = v.read_record(volume::kRootRecord);
  if (!dir) return {};
  ntfs_test::NameMaker make(n);
  std::vector<std::u16string> names;
  names.reserve(n);
  for (size_t i = 0; names.size() < n; ++i) {
    auto name = make.next().substr(0, 40) + u"-" + std::u16string(1, char16_t(0x4E00 + i % 20000)) +
                char16_t(u'a' + i / 20000);
    names.push_back(std::move(name));
  }
  Run run;
  auto timed = [&](auto&& op) {
    device.written = 0;
    const auto start = Clock::now();
    size_t failed = 0;
    for (const auto& name : names) {
      auto r = op(name);
      if (!r && failed++ == 0) std::fprintf(stderr, "failed: %s\n", r.error().text().c_str());
    }
    if (failed > 1) std::fprintf(stderr, "%zu operations failed\n", failed);
    if (!v.commit()) std::fprintf(stderr, "commit failed\n");
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return Cost{us / double(n), double(device.written) / double(n)};
  };
  run.insert = timed([&](const std::u16string& name) { return ntfs_test::insert(v, *dir, name); });
  if (auto shape = ntfs_test::check_index(v, *dir)) run.depth = shape->depth;
  std::shuffle(names.begin(), names.end(), make.rng());
  run.remove = timed([&](const std::u16string& name) { return ntfs_test::remove(v, *dir, name); });
  return run;
}

// ntfs-3g creating and unlinking n files in one directory: microseconds each.
std::pair<double, double> peer(size_t n) {
  if (!ntfs_test::fuse_present() || !ntfs_test::on_path("mkntfs")) return {-1, -1};
  const std::string script =
      "set -e; d=$(mktemp -d); truncate -s 256M $d/v.img; mkntfs -F -q -Q -c 4096 $d/v.img >/dev/null 2>&1; "
      "mkdir $d/m; ntfs-3g -o big_writes $d/v.img $d/m; "
      "python3 -c \"import os,sys,time\nd=sys.argv[1]; n=int(sys.argv[2]); os.mkdir(d)\n"
      "t=time.perf_counter()\nfor i in range(n): os.close(os.open(d+'/f%06d'%i, os.O_CREAT|os.O_WRONLY))\n"
      "c=time.perf_counter()-t; t=time.perf_counter()\nfor i in range(n): os.unlink(d+'/f%06d'%i)\n"
      "print(c*1e6/n, (time.perf_counter()-t)*1e6/n)\" $d/m/dir " +
      std::to_string(n) + "; fusermount3 -u $d/m; rm -rf $d";
  auto r = ntfs_test::run_tool(script);
  double create = -1, unlink_us = -1;
  if (r.status == 0) std::sscanf(r.output.c_str(), "%lf %lf", &create, &unlink_us);
  return {create, unlink_us};
}

}  // namespace

int main() {
  const auto image = fresh_volume();
  if (image.empty()) {
    std::fprintf(stderr, "mkntfs and ntfscp are needed\n");
    return 1;
  }
  std::printf("%8s %6s | %12s %12s %12s | %12s %12s %12s\n", "names", "levels", "insert us", "bytes/insert",
              "ntfs-3g us", "remove us", "bytes/remove", "ntfs-3g us");
  std::vector<size_t> sizes{1000, 10000, 100000};
  if (const char* only = std::getenv("INDEX_BENCH_NAMES")) sizes = {size_t(std::stoull(only))};
  for (size_t n : sizes) {
    const Run run = measure(image, n);
    const auto [create, unlink_us] = peer(n);
    std::printf("%8zu %6u | %12.1f %12.0f %12.1f | %12.1f %12.0f %12.1f\n", n, run.depth, run.insert.micros,
                run.insert.bytes, create, run.remove.micros, run.remove.bytes, unlink_us);
    std::fflush(stdout);
  }
  return 0;
}
