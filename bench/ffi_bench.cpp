// Reading through the C interface on the volume that make-bench-volumes.sh
// makes, side by side with the baselines:
//   - a 1 GiB file through ntfs_read in 1 MiB requests against raw pread of
//     the same device bytes in the same requests (page cache cold and warm);
//   - LZNT1 and system-compressed files through ntfs_read against ntfscat;
//   - a directory of 100,000 names: listing, then stat of every entry in
//     listing order, with the bytes read from the device.
//
//   ffi_bench [IMAGE]        (default /tmp/ntfs-bench/bench.img)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "ntfs_ffi.h"
#include "volume/core/volume.h"

namespace {

constexpr size_t kRequest = 1 << 20;
constexpr int kWarmRuns = 3;

struct Device {
  int fd = -1;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> reads{0};
};

int32_t device_read(void* context, uint64_t offset, void* buffer, size_t length) {
  auto& d = *static_cast<Device*>(context);
  auto* p = static_cast<uint8_t*>(buffer);
  d.reads++;
  d.bytes += length;
  while (length > 0) {
    ssize_t n = pread(d.fd, p, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : 5;
    p += n, offset += uint64_t(n), length -= size_t(n);
  }
  return 0;
}

[[noreturn]] void die(const std::string& what) {
  char text[256];
  ntfs_last_error(text, sizeof text);
  std::fprintf(stderr, "ffi_bench: %s (%s)\n", what.c_str(), text);
  std::exit(1);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void drop_cache(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

// Seconds of the fastest of `runs` runs.
double best_of(int runs, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    run();
    best = std::min(best, now() - t0);
  }
  return best;
}

double mb_per_s(uint64_t bytes, double seconds) { return double(bytes) / seconds / 1e6; }

VolumeHandle* open_volume(Device& device) {
  VolumeHandle* h = nullptr;
  if (ntfs_volume_open(&device, device_read, nullptr, nullptr, &h) != 0) die("open");
  return h;
}

NtfsStat resolve(VolumeHandle* h, const std::string& path) {
  NtfsStat st{};
  if (ntfs_stat(h, ntfs_root_record(), &st) != 0) die("stat of the root");
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(start, slash - start);
    if (ntfs_lookup(h, st.record, name.data(), name.size(), &st) != 0) die("lookup of " + path);
    start = slash + 1;
  }
  return st;
}

// The engine itself, for what the C interface does not show: where data
// lies on the device, and an index's size.
auto engine_open(const std::string& image) {
  return ntfs_test::mount(std::make_unique<ntfs_test::FileDevice>(image));
}

// Reads the whole file (or named stream) in 1 MiB requests; returns bytes.
uint64_t read_all(VolumeHandle* h, uint64_t record, std::vector<uint8_t>& buffer,
                  const char* stream = nullptr) {
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    const int32_t rc = stream != nullptr
                           ? ntfs_read_stream(h, record, stream, std::strlen(stream), offset,
                                              buffer.data(), buffer.size(), &got)
                           : ntfs_read(h, record, offset, buffer.data(), buffer.size(), &got);
    if (rc != 0) die("read");
    if (got == 0) return offset;
    offset += got;
  }
}

// The device byte ranges of a plain file's data, cut into the same 1 MiB
// requests that ntfs_read receives (a request spanning runs becomes one pread
// per run, as in the engine).
std::vector<std::pair<uint64_t, size_t>> raw_requests(const std::string& image, uint64_t record) {
  auto mounted = engine_open(image);
  if (!mounted) die("engine open: " + mounted.error().text());
  auto& volume = *mounted->volume;
  auto file = volume.read_record(record);
  if (!file) die("record");
  auto data = volume.open_data(*file);
  if (!data || !*data || !(*data)->non_resident()) die("plain non-resident data expected");
  const auto& nr = *(*data)->non_resident();
  const uint64_t cluster = volume.cluster_size();
  std::vector<std::pair<uint64_t, size_t>> out;
  for (uint64_t offset = 0; offset < nr.data_size; offset += kRequest) {
    uint64_t want = std::min<uint64_t>(kRequest, nr.data_size - offset), at = offset;
    while (want > 0) {
      const auto run = std::find_if(nr.runs.begin(), nr.runs.end(), [&](const auto& r) {
        return at / cluster >= r.vcn && at / cluster < r.vcn + r.length;
      });
      if (run == nr.runs.end() || !run->lcn) die("unmapped data");
      const uint64_t run_end = (run->vcn + run->length) * cluster;
      const uint64_t n = std::min(want, run_end - at);
      out.emplace_back(uint64_t(*run->lcn) * cluster + (at - run->vcn * cluster), size_t(n));
      at += n, want -= n;
    }
  }
  return out;
}

// Runs ntfscat with its output thrown away; seconds, or -1 when it fails.
double time_ntfscat(const std::vector<std::string>& args) {
  const double t0 = now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = now() - t0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

void sequential(const std::string& image, Device& device, VolumeHandle* h) {
  const NtfsStat st = resolve(h, "big/1g.bin");
  std::vector<uint8_t> buffer(kRequest);
  const auto requests = raw_requests(image, st.record);
  auto raw = [&] {
    for (const auto& [offset, length] : requests)
      if (device_read(&device, offset, buffer.data(), length) != 0) die("pread");
  };
  auto engine = [&] {
    if (read_all(h, st.record, buffer) != st.size) die("short read");
  };
  std::printf("\nSequential read of big/1g.bin (%llu bytes) in 1 MiB requests, %zu preads raw\n",
              static_cast<unsigned long long>(st.size), requests.size());
  std::printf("  %-26s %12s %12s %8s\n", "", "ntfs_read", "raw pread", "ratio");
  // Cold runs alternate, so that neither side profits from caches below the
  // guest's page cache that the other one filled.
  double engine_cold = 1e300, raw_cold = 1e300;
  uint64_t engine_reads = 0;
  for (int i = 0; i < kWarmRuns; ++i) {
    drop_cache(device.fd);
    raw_cold = std::min(raw_cold, best_of(1, raw));
    drop_cache(device.fd);
    const uint64_t reads0 = device.reads;
    engine_cold = std::min(engine_cold, best_of(1, engine));
    engine_reads = device.reads - reads0;
  }
  std::printf("  %-26s %9.0f MB/s %7.0f MB/s %7.2fx  (%llu device reads)\n", "page cache cold (best of 3)",
              mb_per_s(st.size, engine_cold), mb_per_s(st.size, raw_cold), raw_cold / engine_cold,
              static_cast<unsigned long long>(engine_reads));
  raw();
  double engine_warm = 1e300, raw_warm = 1e300;
  for (int i = 0; i < kWarmRuns; ++i) {
    raw_warm = std::min(raw_warm, best_of(1, raw));
    engine_warm = std::min(engine_warm, best_of(1, engine));
  }
  std::printf("  %-26s %9.0f MB/s %7.0f MB/s %7.2fx\n", "page cache warm (best of 3)",
              mb_per_s(st.size, engine_warm), mb_per_s(st.size, raw_warm), raw_warm / engine_warm);
  // What each call costs besides moving bytes.
  constexpr int kSmall = 20000;
  const double small = best_of(1, [&] {
    size_t got = 0;
    for (int i = 0; i < kSmall; ++i)
      if (ntfs_read(h, st.record, uint64_t(i) * 4096, buffer.data(), 1, &got) != 0) die("read");
  });
  std::printf("  per-call cost of ntfs_read (1-byte requests): %.1f us\n", small / kSmall * 1e6);
}

void compressed(const std::string& image, VolumeHandle* h) {
  std::printf("\nCompressed files, page cache warm, best of %d (MB/s of plaintext)\n", kWarmRuns);
  std::printf("  %-20s %10s %12s %12s %s\n", "file", "size", "ntfs_read", "ntfscat", "");
  std::vector<uint8_t> buffer(kRequest);
  struct File {
    const char* path;
    bool system_compressed;
  };
  for (const File& f : {File{"lznt1/text.txt", false}, File{"lznt1/mixed.bin", false},
                        File{"wof/xpress4k.txt", true}, File{"wof/lzx.txt", true}}) {
    const NtfsStat st = resolve(h, f.path);
    read_all(h, st.record, buffer);  // warms the page cache
    const double engine = best_of(kWarmRuns, [&] {
      if (read_all(h, st.record, buffer) != st.size) die(std::string("short read of ") + f.path);
    });
    const std::string record = std::to_string(st.record);
    // ntfs-3g has no system-compression plugin here: it can only read the
    // stored stream, so its figure is for the compressed bytes undecoded.
    std::vector<std::string> args = {"ntfscat", "-f", "-i", record};
    if (f.system_compressed) args.insert(args.end(), {"-a", "0x80", "-n", "WofCompressedData"});
    args.push_back(image);
    time_ntfscat(args);
    double cat = 1e300;
    for (int i = 0; i < kWarmRuns; ++i) cat = std::min(cat, time_ntfscat(args));
    std::printf("  %-20s %10llu %7.0f MB/s", f.path, static_cast<unsigned long long>(st.size),
                mb_per_s(st.size, engine));
    if (cat < 0)
      std::printf(" %12s\n", "failed");
    else
      std::printf(" %7.0f MB/s %s\n", mb_per_s(st.size, cat),
                  f.system_compressed ? "(stored stream, not decoded)" : "");
  }
}

// Time and device traffic of one step.
struct Step {
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t reads = 0;
};

Step measure(Device& device, const std::function<void()>& run) {
  const uint64_t bytes = device.bytes, reads = device.reads;
  const double t0 = now();
  run();
  return Step{now() - t0, device.bytes - bytes, device.reads - reads};
}

void print_step(const char* what, const Step& s) {
  std::printf("  %-32s %7.3f s %11llu device bytes in %6llu reads\n", what, s.seconds,
              static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.reads));
}

void directory(const std::string& image, Device& device) {
  struct Listing {
    std::vector<uint64_t> records;
    std::vector<std::string> names;
  } listing;
  auto collect = [](void* context, const char* name, size_t length, const NtfsStat* st) {
    auto& l = *static_cast<Listing*>(context);
    l.records.push_back(st->record);
    l.names.emplace_back(name, length);
  };
  auto stat_all = [](VolumeHandle* h, const std::vector<uint64_t>& records) {
    for (uint64_t record : records) {
      NtfsStat st;
      if (ntfs_stat(h, record, &st) != 0) die("stat");
    }
  };

  // The reads above dropped the image from the page cache: one untimed pass
  // brings $MFT and the index back, so the passes below run warm as their
  // heading says.
  {
    VolumeHandle* warm = open_volume(device);
    Listing seen;
    if (ntfs_read_dir(warm, resolve(warm, "many").record, &seen, collect) != 0) die("listing");
    stat_all(warm, seen.records);
    ntfs_volume_close(warm);
  }

  // Each pass on a fresh handle: the engine's caches start empty.
  VolumeHandle* h = open_volume(device);
  const NtfsStat dir = resolve(h, "many");
  NtfsStat mft{};
  if (ntfs_stat(h, 0, &mft) != 0) die("stat of $MFT");
  const Step list = measure(device, [&] {
    if (ntfs_read_dir(h, dir.record, &listing, collect) != 0) die("listing");
  });
  const Step stat = measure(device, [&] { stat_all(h, listing.records); });
  ntfs_volume_close(h);

  h = open_volume(device);
  std::vector<uint64_t> sorted = listing.records;
  std::sort(sorted.begin(), sorted.end());
  const Step scan = measure(device, [&] { stat_all(h, sorted); });
  ntfs_volume_close(h);

  h = open_volume(device);
  const uint64_t dir_record = resolve(h, "many").record;
  const Step lookup = measure(device, [&] {
    for (const auto& name : listing.names) {
      NtfsStat st;
      if (ntfs_lookup(h, dir_record, name.data(), name.size(), &st) != 0) die("lookup");
    }
  });
  ntfs_volume_close(h);

  // The index's size: $INDEX_ALLOCATION "$I30" of the directory.
  uint64_t index_size = 0;
  if (auto mounted = engine_open(image)) {
    auto& volume = *mounted->volume;
    if (auto file = volume.read_record(dir.record))
      if (auto stream = volume.open_stream(*file, 0xA0, "$I30"); stream && *stream)
        index_size = (*stream)->size();
  }
  const uint64_t budget = mft.size + index_size;
  std::printf("\nDirectory many/ (%zu entries), page cache warm, each pass on a fresh handle\n",
              listing.records.size());
  print_step("listing", list);
  print_step("then stat of each entry", stat);
  print_step("(stat of each in record order)", scan);
  print_step("(lookup of each name)", lookup);
  std::printf("  $MFT %llu + index %llu = %llu bytes; listing and stat read %.2fx that (goal <= 2x)\n",
              static_cast<unsigned long long>(mft.size), static_cast<unsigned long long>(index_size),
              static_cast<unsigned long long>(budget), double(list.bytes + stat.bytes) / double(budget));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : "/tmp/ntfs-bench/bench.img";
  Device device;
  device.fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (device.fd < 0) {
    std::fprintf(stderr, "ffi_bench: no %s (make it with bench/make-bench-volumes.sh)\n", image.c_str());
    return 1;
  }
  VolumeHandle* h = open_volume(device);
  sequential(image, device, h);
  compressed(image, h);
  ntfs_volume_close(h);
  directory(image, device);
  close(device.fd);
  return 0;
}
