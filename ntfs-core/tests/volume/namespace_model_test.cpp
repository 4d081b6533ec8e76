// The namespace exerciser: on copies of every fixture geometry, a seeded mix
// of create (files and directories; names in other letter case, of up to 255
// units in Latin, Korean and surrogate pairs, names other items already
// carry), remove, rename within and across directories (onto case variants,
// into subdirectories), set_times, file writes and size changes, and named
// streams (one at a time, and bursts that give a file dozens to hundreds of
// streams of up to 64 KiB or take many away), each checked against a model
// tree. Each volume starts with files ntfs-3g added (crowded_image.h): one
// of 90 hard links in three directories, one of 120 streams, 255-unit names.
// No operation may be refused for want of room in a record. After each
// operation the engine reads the model; at each commit our own check finds
// nothing; at each tool check ntfs-3g mounted read-only lists, stats and
// reads exactly the model, sleuthkit lists the same tree and libfsntfs reads
// every record. Then ntfs-3g changes the volume through a read-write mount
// and the engine reads its changes and goes on.
//
// Large and deep: many files made in one directory, a path 200 levels deep,
// then everything removed again, with ntfs-3g agreeing each time.
//
// NTFS_NAMESPACE_OPS sets the operations per geometry (default 300; 10000 is
// the full run), NTFS_NAMESPACE_LARGE the files made in one directory (default
// 2000), NTFS_NAMESPACE_SEEDS the seeds (default 1) from NTFS_NAMESPACE_SEED
// (default 0), NTFS_NAMESPACE_CHECK_EVERY the operations between tool checks
// (default 150).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "crowded_image.h"
#include "fixture.h"
#include "namespace_model.h"
#include "ntfs_tools.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::ModelItem;
using ntfs_test::NamespaceModel;
using ntfs_test::u16;
using ntfs_test::u8;
namespace fs = std::filesystem;

constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970 in NTFS ticks

uint64_t knob(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// A read-only or read-write ntfs-3g mount of an image file, for the life of
// the object.
class Ntfs3gMount {
 public:
  Ntfs3gMount(const std::string& image, const std::string& options) {
    char dir[] = "/tmp/varnontfs-mnt-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    auto r = ntfs_test::run_tool("ntfs-3g -o " + options + " " + image + " " + dir_);
    mounted_ = r.status == 0;
    output = r.output;
  }
  ~Ntfs3gMount() { unmount(); }
  void unmount() {
    if (mounted_) ntfs_test::run_tool("fusermount3 -u " + dir_ + " || umount " + dir_);
    mounted_ = false;
    if (!dir_.empty()) rmdir(dir_.c_str());
    dir_.clear();
  }
  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }
  std::string output;

 private:
  std::string dir_;
  bool mounted_ = false;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ntfs-3g's view against the model: names in every directory, kinds, sizes,
// link counts, set times to the second, contents and named streams.
std::string ntfs3g_differences(const NamespaceModel& m, const std::string& root,
                               const std::string& image) {
  std::map<std::string, const ModelItem*> want;
  std::map<std::string, uint64_t> records;
  for (const auto& [r, item] : m.items)
    for (const auto& p : m.paths(r)) want[p] = &item, records[p] = r;
  std::string out;
  std::set<std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = "/" + fs::relative(it->path(), root).string();
    if (it.depth() == 0 && it->path().filename().string().starts_with("$")) {
      it.disable_recursion_pending();
      continue;
    }
    seen.insert(rel);
    auto found = want.find(rel);
    if (found == want.end()) {
      out += "ntfs-3g lists " + rel + "\n";
      continue;
    }
    const ModelItem& item = *found->second;
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) {
      out += rel + ": stat failed\n";
      continue;
    }
    if (S_ISDIR(st.st_mode) != item.directory) out += rel + ": kind\n";
    if (!item.directory && !item.opaque) {
      if (uint64_t(st.st_size) != item.data.size()) out += rel + ": size\n";
      if (st.st_nlink != 1 + item.links.size()) out += rel + ": links\n";
      if (read_file(it->path()) != item.data) out += rel + ": contents\n";
    }
    if (item.times) {
      const auto secs = [](uint64_t t) { return int64_t((t - kUnixEpoch) / 10'000'000); };
      if (st.st_mtim.tv_sec != secs((*item.times)[1]) || st.st_atim.tv_sec != secs((*item.times)[2]))
        out += rel + ": times\n";
    }
    // Hundreds of streams of long names take more than 64 KiB of names.
    std::vector<char> names(size_t(std::max<ssize_t>(1, llistxattr(it->path().c_str(), nullptr, 0))));
    const ssize_t n = llistxattr(it->path().c_str(), names.data(), names.size());
    std::set<std::string> got_streams;
    for (ssize_t at = 0; at < n;) {
      std::string xname(names.data() + at);
      at += ssize_t(xname.size()) + 1;
      if (!xname.starts_with("user.")) continue;
      std::string stream = xname.substr(5);
      std::vector<char> value(1 << 20);
      ssize_t len = lgetxattr(it->path().c_str(), xname.c_str(), value.data(), value.size());
      if (len < 0) {
        // Values past the 64 KiB an attribute may hold are read with ntfscat.
        auto cat = ntfs_test::run_tool("{ ntfscat -f -a 0x80 -n '" + stream + "' -i " +
                                       std::to_string(records[rel]) + " " + image + " 2>/dev/null; }");
        len = ssize_t(std::min(cat.output.size(), value.size()));
        std::copy(cat.output.begin(), cat.output.begin() + len, value.begin());
      }
      // ntfs-3g may show the private-use colon as ':'.
      std::u16string units = u16(stream);
      for (auto& c : units)
        if (c == u':') c = u'\xF03A';
      got_streams.insert(u8(units));
      bool match = false;
      size_t want_size = SIZE_MAX;
      for (const auto& [sname, svalue] : item.streams)
        if (m.same(sname, units)) {
          match = len >= 0 && std::string(value.data(), size_t(len)) == svalue;
          want_size = svalue.size();
        }
      if (!match)
        out += rel + ": stream " + stream + " (" + std::to_string(len) + " bytes, expected " +
               std::to_string(want_size) + ")\n";
    }
    std::set<std::string> want_streams;
    for (const auto& [sname, svalue] : item.streams) want_streams.insert(u8(sname));
    if (got_streams != want_streams) out += rel + ": stream names\n";
    if (out.size() > 4000) break;
  }
  for (const auto& [p, item] : want)
    if (!seen.contains(p)) out += "ntfs-3g misses " + p + "\n";
  return out;
}

// sleuthkit's listing against the model: every item and named stream, of
// paths shallower than the depth at which fls stops descending.
constexpr size_t kFlsDepth = 128;

bool fls_reaches(const std::string& path) {
  return size_t(std::count(path.begin(), path.end(), '/')) < kFlsDepth;
}

std::string fls_differences(const NamespaceModel& m, const std::string& image) {
  auto r = ntfs_test::run_tool("fls -r -p -u " + image);
  if (r.status != 0) return "fls failed: " + r.output.substr(0, 400);
  std::set<std::string> got, want;
  std::set<std::string> from_slack;
  std::vector<std::string> recovered;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string p = line.substr(tab + 1);
    // "-/": a name sleuthkit recovers from the slack of an index block (the
    // bytes an entry left when entries moved), cut short at times; -u keeps
    // it, and what fls lists below it, while its record is in use. Such a
    // name counts as found, but one the model lacks is no difference.
    const bool slack = line.starts_with("-/") ||
                       std::any_of(recovered.begin(), recovered.end(),
                                   [&](const std::string& r) { return (p + "/").starts_with(r); });
    if (line.starts_with("-/")) recovered.push_back(p + "/");
    if (p.starts_with("$") || p == "." || p == "..") continue;
    // A directory's named streams show as "dir/.:name".
    if (auto at = p.find("/.:"); at != std::string::npos) p.erase(at, 2);
    if (p.starts_with(".:") || p == "." || p.ends_with("/.")) continue;
    if (fls_reaches("/" + p)) (slack ? from_slack : got).insert("/" + p);
  }
  for (const auto& [rec, item] : m.items)
    for (const auto& p : m.paths(rec)) {
      if (!fls_reaches(p)) continue;
      want.insert(p);
      for (const auto& [sname, svalue] : item.streams) {
        // sleuthkit shows an empty stream whose name ends its attribute
        // without padding (as ntfs-3g writes "com.apple.FinderInfo") unnamed.
        if (svalue.empty() && (24 + 2 * sname.size()) % 8 == 0) continue;
        want.insert(p + ":" + u8(sname));
      }
    }
  // A name from slack may be cut short, even inside a character: it counts
  // for the names of its directory that it begins, and for what lies below
  // them. (On the 64 KiB-cluster volume sleuthkit lists most names of a
  // directory with index blocks from slack, in the directories ntfs-3g
  // makes as well as in ours.)
  auto begun_in_slack = [&](const std::string& p) {
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      const std::string directory = p.substr(0, slash + 1);
      for (auto it = from_slack.lower_bound(directory); it != from_slack.end() && it->starts_with(directory); ++it) {
        std::string begun = *it;
        while (!begun.empty() && (uint8_t(begun.back()) & 0x80) != 0) begun.pop_back();
        if (begun.size() > directory.size() && begun.find('/', directory.size()) == std::string::npos &&
            p.starts_with(begun))
          return true;
      }
    }
    return false;
  };
  std::string out;
  for (const auto& p : got)
    if (!want.contains(p)) out += "fls lists " + p + "\n";
  for (const auto& p : want)
    if (!got.contains(p) && !from_slack.contains(p) && !begun_in_slack(p)) out += "fls misses " + p + "\n";
  return out.substr(0, 4000);
}

std::string tool_differences(const NamespaceModel& m, const std::vector<uint8_t>& image) {
  ntfs_test::TempImage file(image);
  if (const char* keep = std::getenv("NTFS_NAMESPACE_KEEP")) {
    std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                               std::streamsize(image.size()));
  }
  std::string out = fls_differences(m, file.path());
  auto info = ntfs_test::run_tool("fsntfsinfo -E all " + file.path() + " > /dev/null");
  if (info.status != 0) out += "fsntfsinfo: " + info.output.substr(0, 400) + "\n";
  if (ntfs_test::fuse_present()) {
    Ntfs3gMount mount(file.path(), "ro");
    if (!mount.mounted()) return out + "ntfs-3g mount failed: " + mount.output;
    out += ntfs3g_differences(m, mount.dir(), file.path());
  }
  return out;
}

// What an ntfs-3g round made: the expected model paths and contents, and
// whether its directory was made at all.
struct Ntfs3gRound {
  bool mounted = false;
  bool directory = false;
  std::map<std::string, std::string> made;
};

// ntfs-3g writes to the volume through a read-write mount: a directory of
// files, some rewritten, some removed.
Ntfs3gRound ntfs3g_round(std::vector<uint8_t>& image, unsigned round, unsigned files) {
  Ntfs3gRound result;
  auto& made = result.made;
  ntfs_test::TempImage file(image);
  {
    Ntfs3gMount mount(file.path(), "rw");
    if (!mount.mounted()) return result;
    result.mounted = true;
    const fs::path dir = fs::path(mount.dir()) / ("ntfs-3g " + std::to_string(round));
    std::error_code made_dir;
    fs::create_directory(dir, made_dir);
    // A long run may have filled the volume: then the round makes nothing.
    result.directory = !made_dir;
    if (made_dir) std::fprintf(stderr, "ntfs-3g round %u: no directory (%s)\n", round, made_dir.message().c_str());
    for (unsigned i = 0; result.directory && i < files; ++i) {
      const std::string name = "made by ntfs-3g " + std::to_string(i);
      std::string content(i * 37 % 3000, char('a' + i % 26));
      std::ofstream out(dir / name, std::ios::binary);
      out << content;
      out.close();
      if (!out) {
        // The exerciser may have filled the volume: what ntfs-3g could not
        // write is not expected, and it stops making more.
        const int error = errno;
        std::error_code ignored;
        fs::remove(dir / name, ignored);
        std::fprintf(stderr, "ntfs-3g round %u: file %u not written (%s)\n", round, i,
                     std::strerror(error));
        break;
      }
      if (i % 3 == 0) {
        fs::remove(dir / name);
      } else {
        made["/ntfs-3g " + std::to_string(round) + "/" + name] = content;
      }
    }
    mount.unmount();
  }
  image = file.read();
  return result;
}

std::map<std::string, std::string> file_contents(const NamespaceModel& m) {
  std::map<std::string, std::string> out;
  for (const auto& [r, item] : m.items)
    if (!item.opaque)
      for (const auto& p : m.paths(r)) out[p] = item.directory ? "<dir>" : item.data;
  return out;
}

bool ok_empty(Volume& v, uint64_t directory) {
  auto record = v.read_record(directory);
  return record && v.is_directory_empty(*record).value_or(false);
}

class NamespaceExerciser : public testing::TestWithParam<const char*> {};

TEST_P(NamespaceExerciser, ModelToolsAndNtfs3gAgree) {
  const uint64_t ops = knob("NTFS_NAMESPACE_OPS", 300);
  const uint64_t seeds = std::max<uint64_t>(1, knob("NTFS_NAMESPACE_SEEDS", 1));
  const uint64_t check_every = std::max<uint64_t>(1, knob("NTFS_NAMESPACE_CHECK_EVERY", 150));
  const bool tools = ntfs_test::ntfs_tools_present() && ntfs_test::on_path("fls") &&
                     ntfs_test::on_path("fsntfsinfo");
  if (!tools && ntfs_test::running_under_ci()) FAIL() << "ntfs-3g, sleuthkit or libfsntfs tools missing";
  // The fixture with files of many names, many streams and long names that
  // ntfs-3g added; without FUSE, the fixture alone.
  const auto& crowded = ntfs_test::crowded_image(GetParam());
  if (crowded.empty() && ntfs_test::running_under_ci()) FAIL() << "ntfs-3g could not add the crowded files";
  const uint64_t first_seed = knob("NTFS_NAMESPACE_SEED", 0);
  for (uint64_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto s = ntfs_test::open_session_on<ntfs_test::MemoryDevice>(
        crowded.empty() ? ntfs_test::journaled_image(GetParam()) : crowded);
    REQUIRE_VOLUME(s);
    std::unique_ptr<ntfs_test::MemoryDevice> device = std::move(s->device);
    std::unique_ptr<Volume> volume = std::move(s->volume);
    NamespaceModel model;
    ASSERT_TRUE(model.load(*volume));
    std::mt19937_64 rng(seed * 7919 + 17);
    ntfs_test::Exerciser ex{volume.get(), model, [&](uint64_t n) {
      return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
    }};
    unsigned rounds = 0;
    for (uint64_t op = 1; op <= ops; ++op) {
      const auto outcome = ex.step();
      ASSERT_TRUE(outcome.empty() || outcome == "skip" || outcome == "fail")
          << "op " << op << ": " << ntfs_test::brief(outcome);
      if (op % 10 == 0) {
        const auto d = model.differences(*volume);
        ASSERT_EQ(d, "") << "after op " << op << " (" << ntfs_test::brief(ex.last) << ")";
      }
      if (op % 25 == 0) {
        ASSERT_TRUE(volume->commit());
        const auto checked = volume->check();
        ASSERT_TRUE(checked) << checked.error().text();
        ASSERT_TRUE(checked->first.is_clean()) << "after op " << op << ":\n" << ntfs_test::describe(checked->first);
      }
      if (op % check_every == 0 || op == ops) {
        ASSERT_EQ(model.differences(*volume), "") << "after op " << op;
        ASSERT_TRUE(volume->mark_clean());
        if (!tools) continue;
        ASSERT_EQ(tool_differences(model, device->image()), "") << "after op " << op;
        if (!ntfs_test::fuse_present() || op == ops) continue;
        // ntfs-3g's turn, then the engine goes on over its changes.
        auto image = device->image();
        auto expected = file_contents(model);
        const auto round = ntfs3g_round(image, ++rounds, 60);
        ASSERT_TRUE(round.mounted);
        if (round.directory) expected["/ntfs-3g " + std::to_string(rounds)] = "<dir>";
        for (const auto& [p, c] : round.made) expected[p] = c;
        device = std::make_unique<ntfs_test::MemoryDevice>(image);
        volume.reset();
        auto reopened = Volume::open(*device);
        ASSERT_TRUE(reopened) << reopened.error().text();
        volume = std::move(*reopened);
        ASSERT_TRUE(ntfs_test::enable_for_writing(*volume, true));
        ASSERT_TRUE(model.load(*volume));
        EXPECT_EQ(file_contents(model), expected);
        ex.volume = volume.get();
      }
    }
  }
}

TEST(NamespaceShapes, LargeAndDeepDirectoriesThenEmptied) {
  // The fixture holds a few thousand files; more get a fresh volume with room
  // for their records and the directory's index.
  const uint64_t files = knob("NTFS_NAMESPACE_LARGE", 2000);
  auto s = files <= 2000 ? ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-4k-4k")
                         : ntfs_test::open_session_on<ntfs_test::MemoryDevice>(
                               ntfs_test::fresh_image((64ull << 20) + files * 4096));
  REQUIRE_VOLUME(s);
  const bool tools = ntfs_test::ntfs_tools_present() && ntfs_test::on_path("fls") &&
                     ntfs_test::on_path("fsntfsinfo");
  Volume& v = *s->volume;
  NamespaceModel model;
  ASSERT_TRUE(model.load(v));
  const uint64_t now = 0x01DA'4444'5555'6666ull;
  auto check = [&](const char* when) {
    ASSERT_EQ(model.differences(v), "") << when;
    ASSERT_TRUE(v.mark_clean());
    const auto checked = v.check();
    ASSERT_TRUE(checked && checked->first.is_clean()) << when;
    if (tools) {
      ASSERT_EQ(tool_differences(model, s->device->image()), "") << when;
    }
  };
  auto made = [&](uint64_t parent, const std::u16string& name, bool directory) {
    auto r = ntfs_test::retry_after_commit(v, [&] {
      return v.create(parent, u8(name), directory ? NodeKind::Directory : NodeKind::File, now);
    });
    EXPECT_TRUE(r) << u8(name) << ": " << r.error().text();
    if (r) {
      ModelItem item;
      item.directory = directory;
      item.parent = parent;
      item.name = name;
      model.add(*r, std::move(item));
    }
    return r.value_or(0);
  };
  const uint64_t large = made(kRootRecord, u"large", true);
  for (uint64_t i = 0; i < files; ++i) {
    made(large, u"file " + u16(std::to_string(i * 7919 % files)), false);
    if (i % 500 == 499) {
      ASSERT_TRUE(v.commit());
    }
  }
  uint64_t parent = kRootRecord;
  for (unsigned depth = 0; depth < 200; ++depth) parent = made(parent, u"d" + u16(std::to_string(depth)), true);
  made(parent, u"bottom.txt", false);
  check("made");
  // Emptied by removal: the large directory down to its root, the deep path
  // from the bottom up.
  std::vector<std::pair<uint64_t, std::u16string>> order;
  for (uint64_t r : model.children.at(large)) order.emplace_back(r, model.items.at(r).name);
  for (const auto& [r, name] : order) {
    ASSERT_TRUE(ntfs_test::retry_after_commit(v, [&] { return v.remove(large, u8(name), now); })) << u8(name);
    model.erase(r);
  }
  ASSERT_TRUE(ok_empty(v, large));
  for (uint64_t r = parent;;) {
    for (uint64_t child : std::vector<uint64_t>(model.children[r].begin(), model.children[r].end())) {
      ASSERT_TRUE(v.remove(r, u8(model.items.at(child).name), now));
      model.erase(child);
    }
    if (r == kRootRecord || model.items.at(r).parent == kRootRecord) break;
    r = model.items.at(r).parent;
  }
  check("emptied");
}

INSTANTIATE_TEST_SUITE_P(Geometries, NamespaceExerciser, ntfs_test::kGeometries, ntfs_test::geometry_name);

}  // namespace
