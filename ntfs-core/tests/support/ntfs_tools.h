// Debian's ntfs-3g tools as black-box checkers of images the engine wrote,
// and as the maker of a journal file on a fixture image.
//
//   if (!ntfs_test::ntfs_tools_present()) GTEST_SKIP() << ...;  // fails under CI
//   ntfs_test::TempImage file(image);                            // image on disk
//   auto out = ntfs_test::run_tool("ntfsinfo -m " + file.path());
//   out.status == 0; out.output holds stdout and stderr
//
// Every tool reads the image file without FUSE; `mount_and_read_all` alone
// mounts with ntfs-3g and needs /dev/fuse.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ntfs_test {

inline bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

inline bool ntfs_tools_present() {
  static const bool present = on_path("ntfsinfo") && on_path("ntfscat") && on_path("ntfscp") &&
                              on_path("ntfsls") && on_path("ntfsfix");
  return present;
}

inline bool fuse_present() {
  return access("/dev/fuse", R_OK | W_OK) == 0 && on_path("ntfs-3g");
}

// Under CI a missing tool is a failure, elsewhere a skip.
inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

struct ToolResult {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string output;
};

// Runs a shell command, collecting stdout and stderr.
inline ToolResult run_tool(const std::string& command) {
  ToolResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.output.append(buffer.data(), n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// An image written to a temporary file, removed again with the object.
class TempImage {
 public:
  explicit TempImage(const std::vector<uint8_t>& image, const char* suffix = ".img") {
    std::string pattern = std::string(P_tmpdir) + "/varnontfs-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), int(std::string(suffix).size()));
    path_ = name.data();
    if (fd >= 0) {
      size_t done = 0;
      while (done < image.size()) {
        const ssize_t w = ::write(fd, image.data() + done, image.size() - done);
        if (w <= 0) break;
        done += size_t(w);
      }
      ::close(fd);
    }
  }
  ~TempImage() { unlink(path_.c_str()); }
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;

  const std::string& path() const { return path_; }
  std::vector<uint8_t> read() const {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
  }

 private:
  std::string path_;
};

// A copy of `image` with a root file ".varnontfs-journal" of `size` bytes
// (contiguous when the volume has the room, never sparse), made with ntfscp.
// Empty when the tool failed.
inline std::vector<uint8_t> with_journal_file(const std::vector<uint8_t>& image, uint64_t size) {
  TempImage volume(image);
  TempImage content(std::vector<uint8_t>(size, 0x5A), ".bin");
  auto r = run_tool("ntfscp -f -m -q " + volume.path() + " " + content.path() +
                    " /.varnontfs-journal");
  if (r.status != 0) return {};
  return volume.read();
}

// The value of a "Name: value" line of ntfsinfo's output; empty when absent.
inline std::string info_field(const std::string& output, const std::string& name) {
  const auto at = output.find(name + ":");
  if (at == std::string::npos) return {};
  auto begin = output.find_first_not_of(" \t", at + name.size() + 1);
  auto end = output.find('\n', begin);
  return output.substr(begin, end - begin);
}

// ntfsinfo's volume flags ("0x0000" when clean), read also from a dirty volume.
inline std::string volume_flags(const std::string& image_path) {
  return info_field(run_tool("ntfsinfo -f -m " + image_path).output, "Volume Flags");
}

// Mounts the image with ntfs-3g (read-write unless `read_only`, with
// `more_options` after a comma when given), runs `script` with $MNT set to
// the mount point, unmounts. The script's status and output.
inline ToolResult with_ntfs3g_mount(const std::string& image_path, const std::string& script,
                                    bool read_only = false, const std::string& more_options = {}) {
  char dir[] = "/tmp/varnontfs-mnt-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string mnt = dir;
  const std::string options = (read_only ? "ro" : "rw") + (more_options.empty() ? "" : "," + more_options);
  ToolResult mounted = run_tool("ntfs-3g -o " + options + " " + image_path + " " + mnt);
  if (mounted.status != 0) {
    rmdir(dir);
    return mounted;
  }
  ToolResult r = run_tool("MNT=" + mnt + "; " + script);
  ToolResult unmounted = run_tool("fusermount3 -u " + mnt + " || umount " + mnt);
  rmdir(dir);
  if (unmounted.status != 0) r.status = r.status == 0 ? unmounted.status : r.status;
  r.output = mounted.output + r.output + unmounted.output;
  return r;
}

}  // namespace ntfs_test
