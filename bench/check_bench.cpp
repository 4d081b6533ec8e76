// The consistency check on the volume that make-bench-volumes.sh makes (over
// 100,000 files), side by side with its baselines:
//   - the device bytes and time of reading $MFT and every directory's index
//     allocation once, sequentially (the check's floor; goal: at most 2x);
//   - `ntfsls -R` of the same volume (ntfs-3g's tools).
//
//   check_bench [IMAGE]        (default /tmp/ntfs-bench/bench.img)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/block_device.h"
#include "volume/check/check.h"
#include "volume/core/volume.h"

namespace {

using ntfs_core::volume::Volume;

// Reads the image through a file descriptor and counts what is asked of it. The counters only
// grow, so a measurement is the difference between two readings. The descriptor is borrowed: main
// opens and closes it.
class CountingDevice : public ntfs_core::BlockDevice {
 public:
  explicit CountingDevice(int fd) : fd_(fd) {}
  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    // Counted once per request, before any data arrives. Continuing after a short or interrupted
    // pread does not count again.
    ++reads;
    bytes += length;
    while (length > 0) {
      ssize_t n = pread(fd_, buffer, length, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      // Reaching the end of the file early is an error as well, so a return of 0 means the whole
      // buffer was filled.
      if (n <= 0) return n < 0 ? errno : 5;
      // pread may deliver less than asked. If 1000 of 4096 bytes arrive, the loop goes on with
      // 3096 at an offset 1000 higher.
      buffer += n, offset += uint64_t(n), length -= size_t(n);
    }
    return 0;
  }
  uint64_t reads = 0, bytes = 0;

 private:
  int fd_;
};

// Seconds from an arbitrary start, good only for differences. The steady clock does not jump when
// the system time is set.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "check_bench: %s\n", what.c_str());
  std::exit(1);
}

// The volume reads through the device passed in, so the device must outlive it.
std::unique_ptr<Volume> open_volume(CountingDevice& device) {
  auto v = Volume::open(device);
  if (!v) die("open: " + v.error().text());
  return std::move(*v);
}

// Reads $MFT and every directory's "$I30" allocation once, in one pass each;
// returns the bytes read.
uint64_t read_floor(CountingDevice& device) {
  auto v = open_volume(device);
  std::vector<std::vector<ntfs_core::volume::Piece>> streams;
  auto mft = v->map_runs(v->mft()->runs, 0, v->mft_size());
  if (!mft) die("$MFT runs");
  streams.push_back(*mft);
  for (uint64_t n = 0; n < v->record_count(); ++n) {
    auto r = v->read_record(n);
    // Unreadable and unused records are passed over, and so are extension records, which have a
    // base reference and are no directory of their own.
    if (!r || !r->is_in_use() || !r->is_directory() || r->base_reference() != 0) continue;
    auto stream = v->open_stream(*r, 0xA0, "$I30");
    // A directory without this stream, or with a resident one, adds nothing: resident data lies
    // inside its record and is read with $MFT.
    if (!stream || !*stream || !(*stream)->non_resident()) continue;
    auto pieces = v->map_runs((*stream)->non_resident()->runs, 0, (*stream)->size());
    if (pieces) streams.push_back(*pieces);
  }
  // The pieces are already copied out, so the volume can go. Counting starts only now, which keeps
  // the bytes spent on opening and mapping out of the floor.
  v.reset();
  const uint64_t before = device.bytes;
  std::vector<uint8_t> buffer;
  for (const auto& pieces : streams)
    for (const auto& piece : pieces) {
      // A piece without a device position has nothing stored to read.
      if (!piece.device) continue;
      buffer.resize(piece.length);
      if (device.read(*piece.device, buffer.data(), buffer.size()) != 0) die("read");
    }
  return device.bytes - before;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : "/tmp/ntfs-bench/bench.img";
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("no " + image + " (make it with bench/make-bench-volumes.sh)");
  CountingDevice device(fd);

  // Page cache warm for every contender.
  (void)read_floor(device);
  double t0 = now();
  const uint64_t floor_bytes = read_floor(device);
  const double floor_seconds = now() - t0;

  auto v = open_volume(device);
  // The counters already hold the floor passes and the opening of this volume, so the check's
  // share is taken from here.
  const uint64_t before = device.bytes, reads_before = device.reads;
  t0 = now();
  auto result = v->check();
  const double check_seconds = now() - t0;
  if (!result) die("check: " + result.error().text());
  const auto& report = result->first;
  const uint64_t check_bytes = device.bytes - before;

  t0 = now();
  const std::string command = "ntfsls -R -f " + image + " > /dev/null 2>&1";
  // The time includes starting the shell and the tool. A failure is only marked in the report, so
  // the other figures still come out where ntfsls is not installed.
  const int status = std::system(command.c_str());
  const double ntfsls_seconds = now() - t0;

  std::printf("Consistency check of %s: %llu directories, %llu file entries, %s\n", image.c_str(),
              static_cast<unsigned long long>(report.directories),
              static_cast<unsigned long long>(report.file_entries),
              report.is_clean() ? "clean" : "NOT clean");
  std::printf("  %-34s %8.3f s %12llu device bytes in %llu reads\n", "Volume::check", check_seconds,
              static_cast<unsigned long long>(check_bytes),
              static_cast<unsigned long long>(device.reads - reads_before));
  std::printf("  %-34s %8.3f s %12llu device bytes\n", "$MFT + every index, read once", floor_seconds,
              static_cast<unsigned long long>(floor_bytes));
  std::printf("  %-34s %8.3f s%s\n", "ntfsls -R (ntfs-3g)", ntfsls_seconds,
              status == 0 ? "" : "  (failed)");
  // With 300 MB read by the check and a floor of 200 MB this prints 1.50x. The goal is only
  // printed: missing it does not change the exit status.
  std::printf("  check / floor: %.2fx bytes (goal <= 2x), %.2fx time (goal <= 2x)\n",
              double(check_bytes) / double(floor_bytes), check_seconds / floor_seconds);
  close(fd);
  return 0;
}
