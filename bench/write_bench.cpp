// Changing a volume through the C interface beside ntfs-3g, on fresh 2 GiB
// mkntfs volumes in image files, in one run:
//   - 10,000 empty files created in one directory, 100 bytes written into
//     each, each renamed, each stat'ed, each removed;
//   - a 1 GiB file written in 1 MiB writes and then synced, beside raw
//     pwrite + fsync of the same bytes to an image file of the same size;
//   - 64 MiB rewritten in 4 KiB writes at random offsets of that file.
// Ours runs with the journal attached and the changing frame's one-second
// commits, and makes each phase durable at its end (ntfs_sync for the large
// write, ntfs_commit + flush otherwise). The peers: ntfs-3g through a FUSE
// mount of its own copy, with an fsync of its image file at the end of each
// phase; for the five file phases also libntfs-3g called directly on a third
// copy (namespace_bench's peer, run as ntfs3g_peer_run beside this program).
// Beside each time: the bytes each side wrote.
//
//   cmake -B build/bench -DNTFS_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   build/bench/bench/write_bench [FILES]        (default 10000; needs mkntfs,
//                                                 ntfs-3g and /dev/fuse for the peer)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ntfs_ffi.h"

// Handed to posix_spawnp below, so that the ntfs-3g child gets this process's environment. POSIX
// leaves the declaration to the program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The large file fills half the volume. Its size is a whole number of large writes (1 GiB / 1 MiB
// = 1024), and the rewrite is a whole number of small ones (64 MiB / 4 KiB = 16384), so no loop
// below needs a shorter last write.
constexpr uint64_t kVolumeBytes = 2ull << 30;
constexpr uint64_t kLargeFile = 1ull << 30;
constexpr size_t kLargeWrite = 1 << 20;
constexpr uint64_t kRewrite = 64ull << 20;
constexpr size_t kSmallWrite = 4096;
constexpr size_t kFileBytes = 100;

// Ends the whole run at the first failure, so no table is printed from a phase that stopped half
// way.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "write_bench: %s\n", what.c_str());
  std::exit(1);
}

// The command passes through the shell, which is why callers can use redirection, && and ||. Paths
// are put in unquoted and must hold no spaces or shell characters. Zero means that the command
// succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// Image-file device with counted written bytes.
struct Device {
  int fd = -1;
  uint64_t written = 0, writes = 0, flushes = 0;
};

// The engine's read callback: 0 when the whole range was read, otherwise an error code. A short
// pread is no error, the loop goes on with the rest.
int32_t device_read(void* context, uint64_t offset, void* buffer, size_t length) {
  auto& d = *static_cast<Device*>(context);
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = pread(d.fd, p, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // A pread of 0 bytes is the end of the image and leaves errno unset, so a fixed nonzero code
    // is returned. Going on would loop forever.
    if (n <= 0) return n < 0 ? errno : 5;
    p += n, offset += uint64_t(n), length -= size_t(n);
  }
  return 0;
}

// Same contract as device_read, and the source of the "ours wrote" figures.
int32_t device_write(void* context, uint64_t offset, const void* buffer, size_t length) {
  auto& d = *static_cast<Device*>(context);
  const auto* p = static_cast<const uint8_t*>(buffer);
  // Counted once per call with the full length, before the loop, so a request that takes two
  // pwrite calls is still one write and its bytes are not counted twice.
  d.written += length;
  ++d.writes;
  while (length > 0) {
    const ssize_t n = pwrite(d.fd, p, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : 5;
    p += n, offset += uint64_t(n), length -= size_t(n);
  }
  return 0;
}

// The engine calls this for its own barriers and ours() calls it at a phase's end. Both go into
// the same flush count.
int32_t device_flush(void* context) {
  auto& d = *static_cast<Device*>(context);
  ++d.flushes;
  return fdatasync(d.fd) == 0 ? 0 : errno;
}

// Passes on success and ends the program on any other code, so code after a check may rely on the
// call having worked. The engine's error text is fetched at once, before another engine call can
// replace it.
void check(int32_t code, const char* what) {
  if (code == 0) return;
  char text[256];
  ntfs_last_error(text, sizeof text);
  die(std::string(what) + ": " + std::to_string(code) + " " + text);
}

// Makes a sparse image and formats it with 4096-byte clusters. -F lets mkntfs work on a regular
// file, and -Q skips zeroing the clusters, so the image stays mostly holes.
std::string make_volume(const std::string& path) {
  if (run("truncate -s " + std::to_string(kVolumeBytes) + " " + path + " && mkntfs -F -q -Q -c 4096 " +
          path + " > /dev/null 2>&1") != 0)
    die("mkntfs failed for " + path);
  return path;
}

// Padding to six digits keeps names of one prefix equally long up to index 999999: index 42 with
// "file" gives "file-000042.txt". Each phase rebuilds the names from the index instead of storing
// them.
std::string file_name(size_t i, const char* prefix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%06zu.txt", prefix, i);
  return name;
}

// A fixed seed gives the same bytes on every call, so each side writes identical data.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = uint8_t(rng());
  return bytes;
}

// The random 4 KiB-aligned offsets of the rewrite, the same for each side.
std::vector<uint64_t> rewrite_offsets() {
  // The seed is fixed and the generator local, so every call yields the same list. It draws 16384
  // offsets from 262144 blocks, and the same block may come up more than once.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> out(kRewrite / kSmallWrite);
  for (auto& o : out) o = (rng() % (kLargeFile / kSmallWrite)) * kSmallWrite;
  return out;
}

struct Phase {
  // Kept as a bare pointer, which holds because the callers pass string literals.
  const char* name;
  double seconds = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0, flushes = 0;  // ours: device calls
};

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Ours, through the C interface ----

std::vector<Phase> ours(const std::string& image, size_t files) {
  // The engine keeps a pointer to this object as its callback context, so it has to stay in place
  // until ntfs_volume_close returns.
  Device device;
  device.fd = open(image.c_str(), O_RDWR);
  if (device.fd < 0) die("open " + image);
  VolumeHandle* h = nullptr;
  check(ntfs_volume_open(&device, device_read, device_write, device_flush, &h), "open");
  check(ntfs_enable_writes(h), "enable writes");
  check(ntfs_enable_journal(h), "enable journal");
  // Commits the setup before the first phase takes its snapshot of the counters.
  check(ntfs_commit(h), "commit");
  std::vector<Phase> out;
  // Runs one phase and appends its result. The device is copied beforehand and its counters
  // subtracted afterwards, giving the phase's own writes and flushes. The order in which phases
  // are run is the order main indexes and pairs them by.
  auto phase = [&](const char* name, const std::function<void()>& body, bool sync = false) {
    const Device before = device;
    const auto start = Clock::now();
    body();
    if (sync) {
      check(ntfs_sync(h), "sync");
    } else {
      check(ntfs_commit(h), "commit");
      // Has to follow the commit: a flush made first would not cover what the commit writes. It is
      // inside the measured time and adds one to the phase's flushes.
      check(device_flush(&device), "flush");
    }
    // The braces evaluate left to right after the sync or flush, so the time includes making the
    // phase durable.
    out.push_back({name, since(start), device.written - before.written,
                   device.writes - before.writes, device.flushes - before.flushes});
  };
  NtfsStat dir{};
  // The directory is made outside the phases, so its creation is not part of the create time.
  check(ntfs_create(h, NTFS_ROOT_RECORD, "many", 4, NTFS_KIND_DIRECTORY, &dir), "mkdir");
  std::vector<uint64_t> records(files);
  const auto small = pattern(kFileBytes, 1);
  phase("create", [&] {
    for (size_t i = 0; i < files; ++i) {
      const auto name = file_name(i, "file");
      NtfsStat st{};
      check(ntfs_create(h, dir.record, name.data(), name.size(), NTFS_KIND_FILE, &st), "create");
      // The write phase addresses files by these record numbers and needs no lookup by name.
      // Rename, stat and remove go by name.
      records[i] = st.record;
    }
  });
  phase("write 100 bytes", [&] {
    for (size_t i = 0; i < files; ++i)
      check(ntfs_write(h, records[i], 0, small.data(), small.size()), "write");
  });
  phase("rename", [&] {
    for (size_t i = 0; i < files; ++i) {
      const auto from = file_name(i, "file"), to = file_name(i, "renamed");
      check(ntfs_rename(h, dir.record, from.data(), from.size(), dir.record, to.data(), to.size()),
            "rename");
    }
  });
  phase("stat", [&] {
    for (size_t i = 0; i < files; ++i) {
      const auto name = file_name(i, "renamed");
      NtfsStat st{};
      check(ntfs_lookup(h, dir.record, name.data(), name.size(), &st), "lookup");
    }
  });
  phase("remove", [&] {
    for (size_t i = 0; i < files; ++i) {
      const auto name = file_name(i, "renamed");
      check(ntfs_remove(h, dir.record, name.data(), name.size()), "remove");
    }
  });
  const auto large = pattern(kLargeWrite, 2);
  NtfsStat big{};
  check(ntfs_create(h, NTFS_ROOT_RECORD, "big.bin", 7, NTFS_KIND_FILE, &big), "create big");
  phase("write 1 GiB", [&] {
    for (uint64_t at = 0; at < kLargeFile; at += kLargeWrite)
      check(ntfs_write(h, big.record, at, large.data(), large.size()), "write big");
  }, true);
  phase("rewrite 64 MiB (4 KiB)", [&] {
    // Offsets are multiples of 4096, so the source is a whole block inside the 1 MiB buffer:
    // offset 1052672 (1 MiB + 4096) takes the bytes from 4096, and the last possible block ends
    // exactly at the buffer's end.
    for (const uint64_t at : rewrite_offsets())
      check(ntfs_write(h, big.record, at, large.data() + (at % kLargeWrite), kSmallWrite), "rewrite");
  });
  // Done after the last phase, so closing work is in no phase's figures. The handle is closed
  // before the descriptor, which its callbacks use.
  check(ntfs_mark_clean(h), "mark clean");
  ntfs_volume_close(h);
  close(device.fd);
  return out;
}

// ---- Raw pwrite + fsync of the same bytes ----

Phase raw(const std::string& image) {
  const int fd = open(image.c_str(), O_RDWR);
  if (fd < 0) die("open " + image);
  const auto large = pattern(kLargeWrite, 2);
  // The same device range a fresh volume gives a 1 GiB file: past the start.
  const uint64_t base = 64ull << 20;
  // The range ends at 64 MiB + 1 GiB, inside the 2 GiB image, so these writes do not extend the
  // file. The buffer is filled before the clock starts.
  const auto start = Clock::now();
  for (uint64_t at = 0; at < kLargeFile; at += kLargeWrite)
    if (pwrite(fd, large.data(), large.size(), off_t(base + at)) != ssize_t(large.size()))
      die("pwrite");
  if (fsync(fd) != 0) die("fsync");
  // Taken after fsync and before close, so the time covers reaching the disk. The device call
  // counts stay 0.
  Phase p{"write 1 GiB", since(start), kLargeFile};
  close(fd);
  return p;
}

// ---- ntfs-3g through FUSE ----

struct Mount {
  pid_t pid = -1;
  std::string dir;
};

// Reads the process's running total of bytes passed to write calls, so callers subtract two
// readings. It returns 0 when the file cannot be read, for example once the process is gone.
uint64_t written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// The spaces around the path make it match a whole field of the line, so a mount whose path merely
// begins with this one does not count.
bool mounted(const std::string& dir) {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

Mount mount_ntfs3g(const std::string& image) {
  char dir[] = "/tmp/varnontfs-wbench-mnt-XXXXXX";
  if (mkdtemp(dir) == nullptr) die("mkdtemp");
  Mount m;
  m.dir = dir;
  // no_detach keeps ntfs-3g in the foreground. Otherwise the spawned process would fork and exit,
  // and m.pid would name neither the process whose bytes are counted nor the one to wait for.
  // big_writes allows requests larger than 4 KiB.
  std::vector<std::string> args = {"ntfs-3g", "-o", "big_writes,no_detach", image, m.dir};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&m.pid, "ntfs-3g", nullptr, nullptr, argv.data(), environ) != 0)
    die("ntfs-3g did not start");
  // A successful spawn does not mean the mount is ready, so the mount table is polled every 25 ms,
  // for about 5 seconds at most (200 x 25 ms).
  for (int i = 0; i < 200 && !mounted(m.dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!mounted(m.dir)) die("ntfs-3g did not mount");
  return m;
}

void unmount(Mount& m) {
  // Tries the FUSE helper, then plain umount, and signals the process only when both fail.
  if (run("fusermount3 -u " + m.dir + " 2>/dev/null || umount " + m.dir) != 0) kill(m.pid, SIGTERM);
  int status = 0;
  // Waits for ntfs-3g to exit, so it is done with the image and the mount point when the directory
  // is removed.
  waitpid(m.pid, &status, 0);
  rmdir(m.dir.c_str());
}

// What ntfs-3g wrote, on the disk.
void fsync_file(const std::string& path) {
  // fsync acts on the file, not on the descriptor that wrote it, so a new descriptor also flushes
  // what ntfs-3g wrote through its own.
  const int fd = open(path.c_str(), O_RDWR);
  if (fd >= 0) fsync(fd), close(fd);
}

std::vector<Phase> ntfs3g(const std::string& image, size_t files) {
  Mount m = mount_ntfs3g(image);
  std::vector<Phase> out;
  // Counterpart of the helper in ours(): same phase names in the same order, since main pairs the
  // two lists by index. Bytes come from the ntfs-3g process, and the device call counts stay 0.
  auto phase = [&](const char* name, const std::function<void()>& body) {
    const uint64_t before = written_by(m.pid);
    const auto start = Clock::now();
    body();
    fsync_file(image);
    out.push_back({name, since(start), written_by(m.pid) - before});
  };
  const std::string dir = m.dir + "/many";
  if (mkdir(dir.c_str(), 0755) != 0) die("mkdir");
  const auto small = pattern(kFileBytes, 1);
  auto path = [&](size_t i, const char* prefix) { return dir + "/" + file_name(i, prefix); };
  phase("create", [&] {
    for (size_t i = 0; i < files; ++i) {
      const int fd = open(path(i, "file").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) die("create");
      close(fd);
    }
  });
  phase("write 100 bytes", [&] {
    for (size_t i = 0; i < files; ++i) {
      const int fd = open(path(i, "file").c_str(), O_WRONLY);
      if (fd < 0 || pwrite(fd, small.data(), small.size(), 0) != ssize_t(small.size())) die("write");
      close(fd);
    }
  });
  phase("rename", [&] {
    for (size_t i = 0; i < files; ++i)
      if (rename(path(i, "file").c_str(), path(i, "renamed").c_str()) != 0) die("rename");
  });
  phase("stat", [&] {
    struct stat st;
    for (size_t i = 0; i < files; ++i)
      if (stat(path(i, "renamed").c_str(), &st) != 0) die("stat");
  });
  phase("remove", [&] {
    for (size_t i = 0; i < files; ++i)
      if (unlink(path(i, "renamed").c_str()) != 0) die("unlink");
  });
  const auto large = pattern(kLargeWrite, 2);
  const int fd = open((m.dir + "/big.bin").c_str(), O_CREAT | O_RDWR, 0644);
  if (fd < 0) die("create big");
  phase("write 1 GiB", [&] {
    for (uint64_t at = 0; at < kLargeFile; at += kLargeWrite)
      if (pwrite(fd, large.data(), large.size(), off_t(at)) != ssize_t(large.size())) die("write big");
    // Goes through the mount first, then the helper syncs the image beneath it. The order matters,
    // as the image can only be synced for data that has already arrived there.
    fsync(fd);
  });
  phase("rewrite 64 MiB (4 KiB)", [&] {
    for (const uint64_t at : rewrite_offsets())
      if (pwrite(fd, large.data() + (at % kLargeWrite), kSmallWrite, off_t(at)) != ssize_t(kSmallWrite))
        die("rewrite");
    fsync(fd);
  });
  // An open file would keep the mount busy and make the unmount fail.
  close(fd);
  unmount(m);
  return out;
}

// libntfs-3g's five file phases, run by ntfs3g_peer_run from this program's
// directory: microseconds and bytes per operation; empty when it failed.
struct LibraryCost {
  double micros = 0, bytes = 0;
};

std::vector<LibraryCost> library_peer(const std::string& image, size_t files) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string runner(self, size_t(n));
  // Keeps everything up to and including the last slash: "/x/bench/write_bench" becomes
  // "/x/bench/ntfs3g_peer_run".
  runner = runner.substr(0, runner.rfind('/') + 1) + "ntfs3g_peer_run";
  FILE* out = popen((runner + " " + image + " " + std::to_string(files) + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return {};
  std::vector<LibraryCost> costs;
  LibraryCost c;
  unsigned failed = 0;
  while (std::fscanf(out, "%lf %lf %u", &c.micros, &c.bytes, &failed) == 3) costs.push_back(c);
  // The runner exits nonzero when any operation failed, so its lines are then dropped as a whole
  // and the per-phase failure count needs no check here.
  if (pclose(out) != 0) return {};
  return costs;
}

// Uses binary units with one decimal: 1572864 bytes print as "1.5 MiB".
std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  char dir[] = "/tmp/varnontfs-wbench-XXXXXX";
  if (mkdtemp(dir) == nullptr) die("mkdtemp");
  const std::string base = dir;
  // Each side changes its volume, so each gets a freshly formatted one of its own.
  const auto a = make_volume(base + "/ours.img"), b = make_volume(base + "/ntfs3g.img"),
             c = make_volume(base + "/libntfs3g.img");
  const std::string raw_image = base + "/raw.img";
  if (run("truncate -s " + std::to_string(kVolumeBytes) + " " + raw_image) != 0) die("truncate");

  const auto mine = ours(a, files);
  const Phase plain = raw(raw_image);
  // Without a usable /dev/fuse or an ntfs-3g command the list stays empty and the table shows
  // dashes. The library peer needs neither and is tried regardless.
  const bool peer = access("/dev/fuse", R_OK | W_OK) == 0 && run("command -v ntfs-3g > /dev/null") == 0;
  const auto theirs = peer ? ntfs3g(b, files) : std::vector<Phase>{};
  const auto library = library_peer(c, files);
  // All results are in memory by now, so the images can go before the tables are printed.
  run("rm -rf " + base);

  std::printf("\nChanging a volume: the C interface beside ntfs-3g (FUSE), %zu files\n", files);
  std::printf("  %-24s %12s %12s %8s   %14s %14s   %s\n", "", "ours", "ntfs-3g", "speedup",
              "ours wrote", "ntfs-3g wrote", "our writes/flushes");
  for (size_t i = 0; i < mine.size(); ++i) {
    // The first five phases work per file and are shown in microseconds per operation, the two
    // large-file phases in seconds for the whole phase. With 10000 files, 0.5 s prints as 50.00
    // us/op.
    const bool metadata = i < 5;
    const double n = metadata ? double(files) : 1.0;
    const char* unit = metadata ? "us/op" : "s";
    const double scale = metadata ? 1e6 : 1.0;
    std::printf("  %-24s %8.2f %-5s", mine[i].name, mine[i].seconds / n * scale, unit);
    // Speedup is the peer's time over ours, so 4 s against 2 s is 2.00x and values below 1 mean
    // that ours was slower.
    if (i < theirs.size())
      std::printf(" %6.2f %-5s %7.2fx   %14s %14s", theirs[i].seconds / n * scale, unit,
                  theirs[i].seconds / mine[i].seconds, mib(mine[i].bytes).c_str(),
                  mib(theirs[i].bytes).c_str());
    else
      std::printf(" %12s %8s   %14s %14s", "-", "-", mib(mine[i].bytes).c_str(), "-");
    std::printf("   %llu/%llu\n", static_cast<unsigned long long>(mine[i].writes),
                static_cast<unsigned long long>(mine[i].flushes));
  }
  if (!library.empty()) {
    std::printf("\n  libntfs-3g called directly, the same file phases\n");
    std::printf("  %-24s %12s %12s %8s   %14s %14s\n", "", "ours", "libntfs-3g", "speedup",
                "ours wrote", "it wrote");
    // Stops at the shorter list, as the library has only the file phases. Its bytes are per
    // operation and are multiplied back to a total: 250 bytes over 10000 files print as 2.4 MiB.
    for (size_t i = 0; i < library.size() && i < mine.size(); ++i) {
      const double ours_us = mine[i].seconds / double(files) * 1e6;
      std::printf("  %-24s %6.2f us/op %6.2f us/op %7.2fx   %14s %14s\n", mine[i].name, ours_us,
                  library[i].micros, library[i].micros / ours_us, mib(mine[i].bytes).c_str(),
                  mib(uint64_t(library[i].bytes * double(files))).c_str());
    }
  }
  // Index 5 is the 1 GiB write, the sixth phase run by ours(). Adding or moving a phase there
  // means changing this index and the limit of five above.
  const Phase& big = mine[5];
  // MB here is 10^6 bytes, so 1 GiB in 2 s prints as 537 MB/s. Both sides write the same amount,
  // so the ratio of times is the ratio of speeds: raw 2 s against ours 2.5 s gives 0.80x.
  std::printf("  1 GiB write: ours %.0f MB/s, raw pwrite + fsync %.0f MB/s: %.2fx of raw\n",
              double(kLargeFile) / big.seconds / 1e6, double(kLargeFile) / plain.seconds / 1e6,
              plain.seconds / big.seconds);
  return 0;
}
