// A small NTFS volume built in memory with exact geometry, for tests that need
// shapes or damage that the mkntfs images do not have.
//
//   ntfs_test::SyntheticVolume s({.cluster_size = 512, .record_size = 1024});
//   s.put(7, s.record(7, {*ntfs_core::attribute::build_resident(0x80, "", data, 0, false)}));
//   auto v = ntfs_test::open_memory(s.image);
//
// Layout: boot sector; $MFTMirr (records 0-3) and $MFT (records 0 to
// `records` - 1) in contiguous clusters; $LogFile (8 KiB of 0xFF: "empty"),
// $Volume (NTFS 3.1, clean, label "synthetic"), the root directory (an index
// root with the entries given to set_root), $UpCase (ASCII folding). Every
// other record is free. `place` hands out further clusters.
#pragma once

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/attribute.h"
#include "base/bytes.h"
#include "format/filename.h"
#include "format/index_entry.h"
#include "format/record.h"
#include "format/runlist.h"
#include "format/standard_information.h"

namespace ntfs_test {

// The value of a Result that a test expects to succeed.
template <class R>
auto ok(R&& r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

struct Geometry {
  uint32_t cluster_size = 4096;
  uint32_t record_size = 1024;
  uint64_t clusters = 1024;
  uint64_t records = 64;  // $MFT data size in records
  uint64_t mirror_lcn = 4;
  uint64_t serial = 0x5EED5EED12345678ull;
  uint16_t volume_flags = 0;
  uint8_t major = 3, minor = 1;
  bool upcase = true;  // without it the volume is 128 KiB smaller, but lookups fail
};

class SyntheticVolume {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit SyntheticVolume(Geometry geometry = {}) : g(geometry) {
    image.assign(g.clusters * g.cluster_size, 0);
    const uint64_t mirror_clusters = clusters_for(4 * uint64_t(g.record_size));
    next_free = g.mirror_lcn + mirror_clusters;
    mft_lcn = next_free;
    mft_clusters = clusters_for(g.records * g.record_size);
    next_free += mft_clusters;
    write_boot();

    using ntfs_core::attribute::build_non_resident;
    using ntfs_core::attribute::build_resident;
    put(0, record(0, {ok(build_non_resident(0x80, "", 0, std::vector{run(mft_lcn, mft_clusters)},
                                            {mft_clusters * g.cluster_size,
                                             g.records * g.record_size,
                                             g.records * g.record_size}))}));
    put(1, record(1, {ok(build_non_resident(0x80, "", 0,
                                            std::vector{run(g.mirror_lcn, mirror_clusters)},
                                            sizes(4 * uint64_t(g.record_size))))}));
    logfile = Bytes(8192, 0xFF);
    auto log_run = place(logfile);
    put(2, record(2, {ok(build_non_resident(0x80, "", 0, std::vector{log_run}, sizes(8192)))}));
    Bytes info(12, 0);
    info[8] = g.major, info[9] = g.minor;
    ntfs_core::bytes::store_u16(info.data() + 10, g.volume_flags);
    put(3, record(3, {*build_resident(0x60, "", utf16(u"synthetic"), 0, false),
                      *build_resident(0x70, "", info, 1, false)}));
    set_root({});
    if (!g.upcase) return;
    Bytes upcase(131072);
    for (uint32_t c = 0; c < 65536; ++c)
      ntfs_core::bytes::store_u16(upcase.data() + 2 * c,
                                  uint16_t(c >= 'a' && c <= 'z' ? c - 32 : c));
    put(10, record(10, {ok(build_non_resident(0x80, "", 0, std::vector{place(upcase)},
                                              sizes(upcase.size())))}));
  }

  const Geometry g;
  Bytes image;
  Bytes logfile;  // $LogFile's contents as placed
  uint64_t mft_lcn = 0, mft_clusters = 0, next_free = 0;

  uint64_t mft_offset(uint64_t number) const {
    return mft_lcn * g.cluster_size + number * g.record_size;
  }
  uint64_t mirror_offset(uint64_t number) const {
    return g.mirror_lcn * g.cluster_size + number * g.record_size;
  }

  static ntfs_core::runlist::Run run(uint64_t lcn, uint64_t length, uint64_t vcn = 0) {
    return {int64_t(lcn), vcn, length};
  }
  ntfs_core::attribute::Sizes sizes(uint64_t data) const {
    return {clusters_for(data) * g.cluster_size, data, data, std::nullopt};
  }
  uint64_t clusters_for(uint64_t bytes) const {
    return (bytes + g.cluster_size - 1) / g.cluster_size;
  }

  // Copies bytes into fresh clusters; their one run.
  ntfs_core::runlist::Run place(std::span<const uint8_t> bytes) {
    const uint64_t n = std::max<uint64_t>(1, clusters_for(bytes.size()));
    std::memcpy(image.data() + next_free * g.cluster_size, bytes.data(), bytes.size());
    next_free += n;
    return run(next_free - n, n);
  }

  // An in-use record holding the attributes (identifiers set by the caller).
  ntfs_core::record::FileRecord record(uint64_t number, std::vector<Bytes> attributes,
                                       bool directory = false) const {
    return ok(ntfs_core::record::FileRecord::create(g.record_size, number, 1, directory,
                                                     attributes));
  }

  // The on-disk image of a record, written to $MFT and, for records 0-3, to
  // $MFTMirr as well.
  void put(uint64_t number, const ntfs_core::record::FileRecord& r, bool mirror = true) {
    put_image(number, ok(r.to_disk()), mirror);
  }
  void put_image(uint64_t number, std::span<const uint8_t> disk, bool mirror = true) {
    std::memcpy(image.data() + mft_offset(number), disk.data(), disk.size());
    if (mirror && number < 4) std::memcpy(image.data() + mirror_offset(number), disk.data(), disk.size());
  }

  using Names = std::vector<std::pair<std::u16string, uint64_t>>;

  // The root directory (record 5) with entries (name, record) in the root
  // node; names must be given in upcase order.
  void set_root(const Names& names) { put(5, directory(5, names)); }

  // A directory record whose index root holds the entries (name, record),
  // given in upcase order; `extra` attributes come first.
  ntfs_core::record::FileRecord directory(uint64_t number, const Names& names,
                                          std::vector<Bytes> extra = {}) const {
    Bytes node;
    for (const auto& [name, child] : names) {
      auto key = ok(ntfs_core::filename::build_file_name(uint64_t(1) << 48 | number, name, 0, 0));
      auto e = ntfs_core::index::build_entry(uint64_t(1) << 48 | child, key, std::nullopt);
      node.insert(node.end(), e.begin(), e.end());
    }
    auto end = ntfs_core::index::build_entry(0, {}, std::nullopt);
    node.insert(node.end(), end.begin(), end.end());
    Bytes value(32, 0);
    ntfs_core::bytes::store_u32(value.data(), 0x30);
    ntfs_core::bytes::store_u32(value.data() + 4, 1);
    ntfs_core::bytes::store_u32(value.data() + 8, 4096);
    value[12] = 1;
    ntfs_core::bytes::store_u32(value.data() + 16, 16);
    ntfs_core::bytes::store_u32(value.data() + 20, uint32_t(16 + node.size()));
    ntfs_core::bytes::store_u32(value.data() + 24, uint32_t(16 + node.size()));
    value.insert(value.end(), node.begin(), node.end());
    extra.push_back(*ntfs_core::attribute::build_resident(0x90, "$I30", value, 0, false));
    for (size_t i = 0; i < extra.size(); ++i) ntfs_core::bytes::store_u16(extra[i].data() + 14, uint16_t(i));
    return record(number, extra, true);
  }

  static Bytes utf16(std::u16string_view s) {
    Bytes out;
    for (char16_t c : s) out.push_back(uint8_t(c)), out.push_back(uint8_t(c >> 8));
    return out;
  }

 private:
  void write_boot() {
    uint8_t* b = image.data();
    std::memcpy(b + 3, "NTFS    ", 8);
    ntfs_core::bytes::store_u16(b + 0x0B, 512);
    b[0x0D] = uint8_t(g.cluster_size / 512);
    ntfs_core::bytes::store_u64(b + 0x28, g.clusters * (g.cluster_size / 512));
    ntfs_core::bytes::store_u64(b + 0x30, mft_lcn);
    ntfs_core::bytes::store_u64(b + 0x38, g.mirror_lcn);
    b[0x40] = size_code(g.record_size);
    b[0x44] = size_code(4096);
    ntfs_core::bytes::store_u64(b + 0x48, g.serial);
    b[510] = 0x55, b[511] = 0xAA;
  }
  uint8_t size_code(uint32_t size) const {
    if (size >= g.cluster_size) return uint8_t(size / g.cluster_size);
    return uint8_t(-std::countr_zero(size));
  }
};

}  // namespace ntfs_test
