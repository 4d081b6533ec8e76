// Namespace changes per operation, beside libntfs-3g: N files created empty
// in one new directory, 100 bytes written into each, each renamed within the
// directory, each stated (looked up by name), each removed. The engine runs on
// an image file of a fresh 256 MiB mkntfs volume (4 KiB clusters) with its
// journal attached, committing once a second as the C interface does and at
// the end of each phase; libntfs-3g runs the same phases on another copy.
// Each row prints microseconds and image bytes written per operation, the
// peer's beside ours, and how many times faster we are.
//
//   cmake -B build/bench -DNTFS_BENCH=ON -DCMAKE_BUILD_TYPE=Release && build/bench/bench/namespace_bench
//
// NAMESPACE_BENCH_FILES sets N (default 10,000).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "namespace_model.h"
#include "ntfs3g_namespace_peer.h"
#include "ntfs_tools.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhases[kPeerPhases] = {"create", "write 100 B", "rename", "stat", "remove"};

// An image file, counting the bytes written to it.
class FileDevice : public BlockDevice {
 public:
  explicit FileDevice(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
  ~FileDevice() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint64_t written = 0;

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    return ::pread(fd_, buffer, length, off_t(offset)) == ssize_t(length) ? 0 : 5;
  }
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    written += length;
    return ::pwrite(fd_, bytes, length, off_t(offset)) == ssize_t(length) ? 0 : 5;
  }
  int32_t flush() override { return ::fdatasync(fd_) == 0 ? 0 : 5; }
  bool can_write() const override { return true; }

 private:
  int fd_;
};

// A fresh volume image file; "" when mkntfs failed.
std::string fresh_volume() {
  char path[] = "/tmp/varnontfs-nsbench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  const auto made = ntfs_test::run_tool(std::string("truncate -s 256M ") + path +
                                        " && mkntfs -F -q -Q -c 4096 " + path + " > /dev/null");
  if (made.status != 0) {
    unlink(path);
    return {};
  }
  return path;
}

std::string file_name(char prefix, unsigned i) {
  char out[16];
  std::snprintf(out, sizeof out, "%c%06u", prefix, i);
  return out;
}

// The engine's five phases; false when the volume could not be set up.
bool engine_run(const std::string& image, unsigned n, PeerCost out[kPeerPhases]) {
  FileDevice device(image);
  if (!device.ok()) return false;
  auto opened = Volume::open(device);
  if (!opened) return false;
  Volume& v = **opened;
  uint64_t now = 0x01DB'0000'0000'0000ull;
  if (!v.enable_writes() || !v.enable_journal(now) || !v.mark_clean()) return false;
  auto dir = v.create(kRootRecord, "bench", NodeKind::Directory, now);
  if (!dir || !v.commit()) return false;

  std::vector<uint64_t> records(n);
  const std::vector<uint8_t> bytes(100, 'a');
  auto last_commit = Clock::now();
  for (int phase = 0; phase < kPeerPhases; ++phase) {
    device.written = 0;
    unsigned failed = 0;
    const auto start = Clock::now();
    for (unsigned i = 0; i < n; ++i) {
      now += 10'000;
      const std::string f = file_name('f', i), g = file_name('g', i);
      Status r;
      auto run = [&](auto&& body) -> Status {
        auto got = ntfs_test::retry_after_commit(v, body);
        if (!got) return fail(got.error());
        return {};
      };
      switch (phase) {
        case 0:
          r = run([&]() -> Result<uint64_t> {
            auto made = v.create(*dir, f, NodeKind::File, now);
            if (made) records[i] = *made;
            return made;
          });
          break;
        case 1: r = run([&] { return v.write_file(records[i], 0, bytes, now); }); break;
        case 2: r = run([&] { return v.rename(*dir, f, *dir, g, now); }); break;
        case 3: {
          auto d = v.read_record(*dir);
          auto e = d ? v.find_entry(*d, g) : Result<std::optional<IndexedName>>(fail(d.error()));
          auto rec = e && *e ? v.read_record((*e)->record) : Result<record::FileRecord>(fail(Error::not_found()));
          auto st = rec ? v.stat(*rec) : Result<Stat>(fail(rec.error()));
          r = st && st->size == bytes.size() ? Status{} : fail(Error::not_found());
          break;
        }
        default: r = run([&] { return v.remove(*dir, g, now); }); break;
      }
      if (!r && failed++ == 0) std::fprintf(stderr, "%s %u: %s\n", kPhases[phase], i, r.error().text().c_str());
      if (Clock::now() - last_commit >= std::chrono::seconds(1)) {
        if (!v.commit()) ++failed;
        last_commit = Clock::now();
      }
    }
    if (!v.commit()) ++failed;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    out[phase] = {us / n, double(device.written) / n, failed};
  }
  return bool(v.mark_clean());
}

}  // namespace

int main() {
  unsigned n = 10000;
  if (const char* files = std::getenv("NAMESPACE_BENCH_FILES")) n = unsigned(std::stoul(files));
  const std::string ours = fresh_volume(), theirs = fresh_volume();
  if (ours.empty() || theirs.empty()) {
    std::fprintf(stderr, "mkntfs is needed\n");
    return 1;
  }
  PeerCost engine[kPeerPhases] = {}, peer[kPeerPhases] = {};
  const bool engine_ok = engine_run(ours, n, engine);
  const int peer_rc = ntfs3g_namespace_run(theirs.c_str(), n, peer);
  unlink(ours.c_str());
  unlink(theirs.c_str());
  if (!engine_ok) std::fprintf(stderr, "the engine could not set up its volume\n");
  if (peer_rc < 0) std::fprintf(stderr, "libntfs-3g could not mount or unmount its volume\n");
  std::printf("%u files in one directory\n", n);
  std::printf("%-12s | %10s %12s %8s | %10s %12s %8s | %8s\n", "operation", "us/op", "bytes/op", "failed",
              "ntfs-3g us", "ntfs-3g B", "failed", "speedup");
  for (int p = 0; p < kPeerPhases; ++p)
    std::printf("%-12s | %10.1f %12.0f %8u | %10.1f %12.0f %8u | %7.2fx\n", kPhases[p], engine[p].micros,
                engine[p].bytes, engine[p].failed, peer[p].micros, peer[p].bytes, peer[p].failed,
                engine[p].micros > 0 ? peer[p].micros / engine[p].micros : 0.0);
  return engine_ok && peer_rc == 0 ? 0 : 1;
}
