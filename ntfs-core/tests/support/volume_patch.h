// Small byte patches of a fixture image held in memory, made the way a fault
// on disk would look: records rewritten with their fix-ups redone (or broken),
// bits of $Bitmap and of the record bitmap flipped, index blocks edited. Each
// read goes through a fresh read-only mount of the current bytes, so patches
// build on each other.
//
//   ntfs_test::VolumePatch p(ntfs_test::read_image("geom-512-4k"));
//   auto rec = p.record(66);  rec.data[...] = ...;  p.put_record(rec);
//   p.set_cluster_bit(100, true);
//   auto v = p.mount();       // a writable copy of the patched image
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "volume/check/check_report.h"
#include "format/update_sequence.h"
#include "volume/core/volume.h"

namespace ntfs_test {

class VolumePatch {
 public:
  explicit VolumePatch(std::vector<uint8_t> image) : image_(std::move(image)) {}

  std::vector<uint8_t>& image() { return image_; }

  // A read-only mount of the current bytes.
  Mounted<MemoryDevice> view() const {
    auto m = open_memory(image_, false);
    if (!m) ADD_FAILURE() << m.error().text();
    return std::move(*m);
  }
  // A writable mount of a copy of the current bytes.
  Mounted<MemoryDevice> mount() const {
    auto m = open_memory(image_, true);
    if (!m) ADD_FAILURE() << m.error().text();
    return std::move(*m);
  }

  ntfs_core::record::FileRecord record(uint64_t number) const {
    auto m = view();
    auto r = m.volume->read_record(number);
    if (!r) ADD_FAILURE() << "record " << number << ": " << r.error().text();
    return r ? std::move(*r) : ntfs_core::record::FileRecord{};
  }

  // The record number of `path` ("a/b/c" from the root).
  uint64_t find(std::string_view path) const {
    auto m = view();
    uint64_t at = ntfs_core::volume::kRootRecord;
    while (!path.empty()) {
      const auto slash = path.find('/');
      const auto part = path.substr(0, slash);
      auto found = m.volume->find_entry(*m.volume->read_record(at), part);
      if (!found || !*found) {
        ADD_FAILURE() << "no " << part;
        return 0;
      }
      at = (*found)->record;
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return at;
  }

  // Writes `bytes` at byte `offset` of record `number` as stored ($MFT's runs).
  void put_record_bytes(uint64_t number, uint64_t offset, std::span<const uint8_t> bytes) {
    auto m = view();
    const uint64_t size = m.volume->record_size();
    put_stream_bytes(*m.volume, m.volume->mft()->runs, number * size + offset, bytes);
  }

  // The record with its fix-ups redone, the update sequence number kept.
  void put_record(const ntfs_core::record::FileRecord& r) {
    auto disk = r.to_disk_same_sequence();
    ASSERT_TRUE(disk) << disk.error().text();
    put_record_bytes(r.number, 0, *disk);
  }

  // Bytes of an attribute stream of a record (`name` "" for unnamed).
  void put_attribute_bytes(uint64_t number, uint32_t type, std::string_view name, uint64_t offset,
                           std::span<const uint8_t> bytes) {
    auto m = view();
    auto stream = m.volume->open_stream(*m.volume->read_record(number), type, name);
    ASSERT_TRUE(stream && *stream) << "no stream";
    ASSERT_TRUE((*stream)->non_resident()) << "resident stream";
    put_stream_bytes(*m.volume, (*stream)->non_resident()->runs, offset, bytes);
  }

  std::vector<uint8_t> attribute_bytes(uint64_t number, uint32_t type, std::string_view name) const {
    auto m = view();
    auto stream = m.volume->open_stream(*m.volume->read_record(number), type, name);
    if (!stream || !*stream) return {};
    auto whole = m.volume->read_whole(**stream, uint64_t(1) << 30, "stream");
    return whole ? *whole : std::vector<uint8_t>{};
  }

  // One bit of a non-resident bitmap stream ($Bitmap: record 6 $DATA; the
  // record bitmap: record 0 $BITMAP).
  void set_bit(uint64_t number, uint32_t type, uint64_t bit, bool on) {
    auto bytes = attribute_bytes(number, type, "");
    ASSERT_LT(bit / 8, bytes.size());
    uint8_t byte = bytes[bit / 8];
    byte = on ? uint8_t(byte | (1u << (bit % 8))) : uint8_t(byte & ~(1u << (bit % 8)));
    put_attribute_bytes(number, type, "", bit / 8, std::span(&byte, 1));
  }
  void set_cluster_bit(uint64_t cluster, bool on) { set_bit(6, 0x80, cluster, on); }
  void set_record_bit(uint64_t record, bool on) { set_bit(0, 0xB0, record, on); }

  // Index block `vcn` of directory `dir`, fix-ups undone, and writing it back
  // with them redone.
  std::vector<uint8_t> index_block(uint64_t dir, uint64_t vcn) const {
    auto m = view();
    auto index = m.volume->index_root(*m.volume->read_record(dir));
    EXPECT_TRUE(index) << index.error().text();
    auto block = m.volume->read_index_block(*index, vcn);
    EXPECT_TRUE(block) << block.error().text();
    return block ? **block : std::vector<uint8_t>{};
  }
  void put_index_block(uint64_t dir, uint64_t vcn, std::vector<uint8_t> block) {
    ASSERT_TRUE(ntfs_core::record::protect_with(block, 0));
    auto m = view();
    auto index = m.volume->index_root(*m.volume->read_record(dir));
    ASSERT_TRUE(index && index->allocation);
    const uint64_t unit = index->block_size < m.volume->cluster_size() ? 512 : m.volume->cluster_size();
    put_stream_bytes(*m.volume, index->allocation->non_resident()->runs, vcn * unit, block);
  }

 private:
  void put_stream_bytes(ntfs_core::volume::Volume& v, std::span<const ntfs_core::runlist::Run> runs,
                        uint64_t offset, std::span<const uint8_t> bytes) {
    auto pieces = v.map_runs(runs, offset, bytes.size());
    ASSERT_TRUE(pieces) << pieces.error().text();
    size_t at = 0;
    for (const auto& piece : *pieces) {
      ASSERT_TRUE(piece.device.has_value());
      ASSERT_LE(*piece.device + piece.length, image_.size());
      std::memcpy(image_.data() + *piece.device, bytes.data() + at, piece.length);
      at += piece.length;
    }
  }

  std::vector<uint8_t> image_;
};

// A record number at `from` or above, below the record count, whose bit is
// clear.
inline uint64_t free_record(const VolumePatch& p, uint64_t from = 24) {
  auto bits = p.attribute_bytes(0, 0xB0, "");
  const uint64_t count = std::min<uint64_t>(bits.size() * 8, p.view().volume->record_count());
  for (uint64_t n = from; n < count; ++n)
    if (!((bits[n / 8] >> (n % 8)) & 1)) return n;
  ADD_FAILURE() << "no free record";
  return 0;
}

// The VCN of the first leaf block of a directory's index.
inline uint64_t first_leaf(const VolumePatch& p, uint64_t dir) {
  auto m = p.view();
  auto index = m.volume->index_root(*m.volume->read_record(dir));
  uint64_t vcn = *(*ntfs_core::index::entries(index->node)->next())->child;
  for (;;) {
    auto block = m.volume->read_index_block(*index, vcn);
    auto node = std::span<const uint8_t>(**block).subspan(ntfs_core::index::kBlockNodeOffset);
    auto head = ntfs_core::index::entries(node)->next();
    if (!(*head)->child) return vcn;
    vcn = *(*head)->child;
  }
}

// A report in a line or a few, for failure messages.
inline std::string describe(const ntfs_core::volume::check::CheckReport& r) {
  std::ostringstream out;
  for (const auto& p : r.problems) out << "problem: " << p << "\n";
  out << "unreachable " << r.unreachable_records.size() << " missing " << r.missing_names
      << " stale " << r.stale_names << " duplicates " << r.duplicate_entries << " empty leaves "
      << r.empty_leaf_blocks << " orphans " << r.orphan_extension_records << " free marked used "
      << r.free_records_marked_used << " leaked " << r.leaked_clusters;
  return out.str();
}

}  // namespace ntfs_test
