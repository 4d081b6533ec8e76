// An invariant check of a directory's "$I30" B-tree, written apart from the
// code that changes indexes: it reads the root from the record, the blocks
// through the allocation stream and the bitmap through its stream, and
// checks
//   - keys in strictly increasing collation order under the volume's $UpCase,
//   - every leaf at the same depth, at most 16 levels,
//   - each node's children flag agrees with its entries (all or none carry a
//     child), and no leaf block is empty,
//   - each block is referenced once, lies inside the allocation, starts on a
//     block boundary and carries its own VCN,
//   - the index bitmap marks exactly the blocks in use.
//
//   auto shape = ntfs_test::check_index(volume, directory_record);
//   if (!shape) FAIL() << shape.error();   // the broken rule, with where
//   shape->names[i], shape->depth          // names in index order, levels
//
// Usable from fuzz targets too: no GoogleTest in here.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/bytes.h"
#include "format/collation.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "format/index_root.h"
#include "format/record.h"
#include "volume/core/volume.h"

namespace ntfs_test {

using IndexNames = std::vector<std::u16string>;

// What the check saw: the names in index order and the tree's depth (1 when
// the root holds everything).
struct IndexShape {
  IndexNames names;
  unsigned depth = 0;
  size_t blocks = 0;
};

namespace index_check {

struct Walk {
  ntfs_core::volume::Volume& v;
  ntfs_core::collation::Upcase upcase;
  const ntfs_core::volume::Stream* allocation;
  uint32_t block_size;
  uint64_t unit;
  IndexNames names;
  std::set<uint64_t> blocks;  // block numbers referenced
  int leaf_depth = -1;
  std::string error;

  bool fail(std::string what) {
    if (error.empty()) error = std::move(what);
    return false;
  }

  bool node(std::span<const uint8_t> node, unsigned depth, const std::string& where) {
    if (depth > 16) return fail(where + ": more than 16 levels");
    auto it = ntfs_core::index::entries(node);
    if (!it) return fail(where + ": " + it.error().text());
    if (node.size() <= ntfs_core::index::kNodeFlagsOffset) return fail(where + ": short node");
    const bool flagged = node[ntfs_core::index::kNodeFlagsOffset] & 1;
    size_t with_child = 0, count = 0, keys = 0;
    while (auto next = it->next()) {
      if (!*next) return fail(where + ": " + next->error().text());
      const auto& e = **next;
      ++count;
      if (e.child) {
        ++with_child;
        if (!block(*e.child, depth + 1)) return false;
      }
      if (e.last) break;
      ++keys;
      if (e.key.size() < 66 || e.key.size() < 66 + 2 * size_t(e.key[64]))
        return fail(where + ": short key");
      std::u16string name(e.key[64], u'\0');
      for (size_t i = 0; i < name.size(); ++i)
        name[i] = char16_t(ntfs_core::bytes::load_u16(&e.key[66 + 2 * i]));
      if (!names.empty() && ntfs_core::collation::collate(upcase, names.back(), name) >= 0)
        return fail(where + ": keys out of order at " + ntfs_core::bytes::utf16_to_utf8(name));
      names.push_back(std::move(name));
    }
    if (with_child != 0 && with_child != count) return fail(where + ": children on some entries only");
    if (flagged != (with_child != 0)) return fail(where + ": children flag disagrees");
    if (with_child == 0) {
      if (leaf_depth < 0) leaf_depth = int(depth);
      if (leaf_depth != int(depth)) return fail(where + ": leaves at different depths");
      if (keys == 0 && depth > 1) return fail(where + ": empty leaf block");
    }
    return true;
  }

  bool block(uint64_t vcn, unsigned depth) {
    const std::string where = "block " + std::to_string(vcn);
    if (!allocation) return fail(where + ": no allocation");
    const uint64_t offset = vcn * unit;
    if (offset % block_size != 0) return fail(where + ": not on a block boundary");
    if (offset + block_size > allocation->size()) return fail(where + ": outside the allocation");
    if (!blocks.insert(offset / block_size).second) return fail(where + ": referenced twice");
    std::vector<uint8_t> bytes(block_size);
    auto n = v.read_stream(*allocation, offset, bytes);
    if (!n || *n != bytes.size()) return fail(where + ": unreadable");
    auto parsed = ntfs_core::index::parse_block(bytes, vcn);
    if (!parsed) return fail(where + ": " + parsed.error().text());
    return node(*parsed, depth, where);
  }
};

}  // namespace index_check

inline tl::expected<IndexShape, std::string> check_index(ntfs_core::volume::Volume& v,
                                                         const ntfs_core::record::FileRecord& dir) {
  using tl::unexpected;
  namespace attribute = ntfs_core::attribute;
  auto upcase = v.upcase();
  if (!upcase) return unexpected("upcase: " + upcase.error().text());
  auto root = dir.find(attribute::kTypeIndexRoot, "$I30");
  if (!root || !*root || (*root)->is_non_resident) return unexpected(std::string("no index root"));
  auto value = (*root)->resident_value();
  if (!value) return unexpected("root value: " + value.error().text());
  auto parsed = ntfs_core::index::IndexRoot::parse(*value);
  if (!parsed) return unexpected("root: " + parsed.error().text());
  const uint32_t node_length = ntfs_core::bytes::load_u32(parsed->node.data() + 4);
  if (node_length + 16 != value->size()) return unexpected(std::string("root value length"));

  auto allocation = v.open_stream(dir, attribute::kTypeIndexAllocation, "$I30");
  auto bitmap_stream = v.open_stream(dir, attribute::kTypeBitmap, "$I30");
  if (!allocation || !bitmap_stream) return unexpected(std::string("index streams unreadable"));
  const uint32_t bs = parsed->block_size;
  index_check::Walk walk{v, *upcase, *allocation ? &**allocation : nullptr, bs,
                         bs < v.cluster_size() ? 512u : v.cluster_size(), {}, {}, -1, {}};
  if (!walk.node(parsed->node, 1, "root")) return unexpected(walk.error);

  std::vector<uint8_t> bits;
  if (*bitmap_stream) {
    auto read = v.read_whole(**bitmap_stream, 1 << 24, "bitmap");
    if (!read) return unexpected("bitmap: " + read.error().text());
    bits = std::move(*read);
  } else if (*allocation) {
    return unexpected(std::string("allocation without bitmap"));
  }
  for (uint64_t n = 0; n < uint64_t(bits.size()) * 8; ++n) {
    const bool set = (bits[n / 8] >> (n % 8)) & 1;
    if (set != walk.blocks.contains(n))
      return unexpected("bitmap bit " + std::to_string(n) + (set ? " set for an unused block"
                                                                 : " clear for a block in use"));
  }
  if (!walk.blocks.empty() && *walk.blocks.rbegin() >= uint64_t(bits.size()) * 8)
    return unexpected(std::string("block beyond the bitmap"));
  return IndexShape{std::move(walk.names), unsigned(walk.leaf_depth), walk.blocks.size()};
}

}  // namespace ntfs_test
