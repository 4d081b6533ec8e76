// A random sequence of insertions and removals over one directory of an
// in-memory volume that already holds 40 names, with the index invariant
// check every fourth step and at the end, and a model of the names it must
// hold. Any difference is a crash.
//
// Input: one byte per operation (bits 0-1: three in four insert, else
// remove; the rest: the name length, one in eight long, or a pick among the
// names held), then the name's characters from a
// small alphabet, so that names collide, differ only in case and share
// prefixes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../tests/support/index_invariants.h"
#include "../../tests/support/index_names.h"
#include "../../tests/support/memory_device.h"
#include "../support/cow_device.h"
#include "../support/libfuzzer_defaults.h"
#include "../support/prepared_image.h"
#include "../support/sanitizer_options.h"
#include "../../tests/support/synthetic_volume.h"
#include "volume/core/volume.h"

namespace {

using namespace ntfs_core;
using ntfs_core::volume::Volume;

constexpr size_t kMaxOperations = 32;
constexpr size_t kCheckEvery = 4;
constexpr char16_t kAlphabet[] = u"abcABC-0\uAC00\u00E9";

// The synthetic volume with a $Bitmap, so that the index can grow.
std::vector<uint8_t> synthetic_image() {
  return [] {
    ntfs_test::SyntheticVolume s({.cluster_size = 512, .record_size = 1024, .clusters = 4096});
    std::vector<uint8_t> bits(s.g.clusters / 8, 0);
    const uint64_t used = s.next_free + s.clusters_for(bits.size());
    for (uint64_t c = 0; c < used; ++c) bits[c / 8] |= uint8_t(1u << (c % 8));
    auto run = s.place(bits);
    s.put(6, s.record(6, {ntfs_test::ok(attribute::build_non_resident(
                             attribute::kTypeData, "", 0, std::vector{run}, s.sizes(bits.size())))}));
    return s.image;
  }();
}

void require(bool ok);

// Kept between inputs, never changed by one: the synthetic volume whose
// root already holds 40 names (some long, so that the index has blocks and
// a level below the root), marked clean, and those names in collation order.
struct Prepared {
  std::vector<uint8_t> image;
  std::vector<std::u16string> names;
  fuzz_support::Learnt learnt;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    ntfs_test::MemoryDevice device(synthetic_image());
    Prepared out;
    {
      auto opened = Volume::open(device);
      require(opened && (*opened)->enable_writes());
      Volume& v = **opened;
      auto dir = v.read_record(volume::kRootRecord);
      require(dir.has_value());
      for (int i = 0; i < 40; ++i) {
        std::u16string name = u"pre-" + std::u16string(1, char16_t(u'a' + i % 26)) +
                              std::u16string(1, char16_t(u'0' + i / 26));
        if (i % 4 == 0) name += std::u16string(200, u'x');
        require(ntfs_test::insert(v, *dir, name).has_value());
      }
      require(v.mark_clean().has_value());
      auto shape = ntfs_test::check_index(v, *dir);
      require(shape.has_value());
      out.names = shape->names;
    }
    out.image = std::move(device.image());
    ntfs_test::MemoryDevice prepared_device(out.image);
    auto reopened = Volume::open(prepared_device);
    require(reopened.has_value());
    out.learnt = fuzz_support::learn(**reopened);
    return out;
  }();
  return p;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::add_default_flags(argc, argv);
  prepared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::CowDevice device(prepared().image);
  device.reset();
  auto opened = Volume::open(device);
  if (!opened) std::abort();
  Volume& v = **opened;
  fuzz_support::enable_writes_as_prepared(v, prepared().learnt);
  auto dir = v.read_record(volume::kRootRecord);
  auto upcase = v.upcase();
  require(dir && upcase);
  std::vector<std::u16string> names = prepared().names;  // the model, in collation order
  auto position = [&](std::u16string_view name) {
    return std::lower_bound(names.begin(), names.end(), name, [&](const auto& a, const auto& b) {
      return collation::collate(*upcase, a, b) < 0;
    });
  };

  size_t at = 0;
  for (size_t op = 0; op < kMaxOperations && at < size; ++op) {
    const uint8_t code = data[at++];
    const bool insert = (code & 3) != 3;
    if (!insert && !names.empty() && (code & 4)) {
      // Remove a name that is there, in any case.
      const std::u16string name = names[(code >> 2) % names.size()];
      require(ntfs_test::remove(v, *dir, (code & 0x80) ? ntfs_test::NameMaker::flip_case(name) : name)
                  .has_value());
      names.erase(position(name));
    } else {
      // One name in eight is long, so that nodes fill and the tree deepens.
      const size_t length = (code >> 2) % 8 == 7 ? 200 + (code >> 5) : 1 + (code >> 2) % 24;
      std::u16string name;
      for (size_t i = 0; i < length; ++i)
        name.push_back(kAlphabet[(at < size ? data[at++] : i) % (std::size(kAlphabet) - 1)]);
      if (name.back() == u'-') name.back() = u'z';
      auto it = position(name);
      const bool held = it != names.end() && collation::collate(*upcase, *it, name) == 0;
      if (insert) {
        auto r = ntfs_test::insert(v, *dir, name);
        require(held ? (!r && r.error().kind() == ErrorKind::Exists) : r.has_value());
        if (!held) names.insert(it, name);
      } else if (!held) {
        auto copy = *dir;
        auto r = v.remove_name(copy, name);
        require(!r && r.error().is(ErrorKind::Corrupt, volume::kFileNameMissingFromParent));
      }
    }
    // The invariants every fourth step and at the end: a fault shows at the
    // next check at the latest.
    const bool last = op + 1 == kMaxOperations || at >= size;
    if (op % kCheckEvery == kCheckEvery - 1 || last) {
      auto shape = ntfs_test::check_index(v, *dir);
      require(shape.has_value() && shape->names == names);
    }
    if (op % 16 == 15) require(v.commit().has_value());
  }
  return 0;
}
