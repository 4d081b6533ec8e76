// Directory index trees of an exact shape, built over a fixture directory
// for tests of insertion and removal, and the shape read back as text.
//
//   std::vector<ntfs_test::TreeNode> t = {{{u"m"}, {1, 2}},   // root: key m, children 1 and 2
//                                         {{u"a"}, {}},       // block VCN 0 (leaf)
//                                         {{u"p", u"q"}, {}}};
//   ASSERT_TRUE(ntfs_test::build_tree(v, dir, t, file));     // staged, dir changed in memory
//   ntfs_test::tree_shape(v, dir) == "({a} m {p q})"
//
// Node 0 is the root; node i > 0 is the block of number i - 1. The old
// allocation's clusters are left claimed (a root alone keeps the allocation,
// its blocks all free). Names are UTF-16; the shape text
// shows them as UTF-8, each subtree in parentheses (inner nodes) or braces
// (leaves).
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "index_names.h"
#include "volume/core/volume.h"

namespace ntfs_test {

struct TreeNode {
  std::vector<std::u16string> keys;
  std::vector<size_t> children;  // keys.size() + 1 of them, or none for a leaf
};

inline ntfs_core::Status build_tree(ntfs_core::volume::Volume& v, ntfs_core::record::FileRecord& dir,
                                    const std::vector<TreeNode>& nodes, uint64_t file) {
  using namespace ntfs_core;
  using namespace ntfs_core::volume;
  const auto index = NTFS_TRY(v.index_root(dir));
  const uint32_t bs = index.block_size, cs = v.cluster_size();
  const uint64_t unit = index_block_unit(bs, cs);
  const uint64_t blocks = nodes.size() - 1;

  IndexAllocationState state;
  state.block_size = bs;
  if (blocks > 0) {
    const uint64_t clusters = (blocks * bs + cs - 1) / cs;
    auto claimed = NTFS_TRY(v.with_allocator([&](allocator::Allocator& a, const RunList&) {
      return a.allocate(clusters, std::nullopt, 0, 0);
    }));
    state.allocation_runs = to_runs({}, claimed);
    state.allocation_size = clusters * cs / bs * bs;
    state.bitmap.assign((blocks + 63) / 64 * 8, 0);
    for (uint64_t n = 0; n < blocks; ++n) state.bitmap[n / 8] |= uint8_t(1u << (n % 8));
  } else if (index.allocation && index.allocation->non_resident()) {
    // No blocks: the allocation stays, every block free.
    state.allocation_runs = index.allocation->non_resident()->runs;
    state.allocation_size = index.allocation->size();
    auto bitmap = NTFS_TRY(dir.find(attribute::kTypeBitmap, "$I30"));
    if (bitmap && !bitmap->is_non_resident)
      state.bitmap.assign(NTFS_TRY(bitmap->resident_value()).size(), 0);
  }
  auto entries_of = [&](const TreeNode& node) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < node.keys.size(); ++i) {
      auto e = index_entry_for(dir, node.keys[i], file);
      if (!node.children.empty()) e = *index::with_child(e, (node.children[i] - 1) * bs / unit);
      out.push_back(std::move(e));
    }
    out.push_back(end_entry(node.children.empty()
                                ? std::nullopt
                                : std::optional<uint64_t>((node.children.back() - 1) * bs / unit)));
    return out;
  };
  auto root_attribute = NTFS_TRY(find_index_root(dir));
  const auto value = NTFS_TRY(root_attribute.resident_value());
  const std::vector<uint8_t> header(value.begin(), value.begin() + 16);
  IndexPathStep root{false, 0, entries_of(nodes[0]), 0, uint8_t(nodes[0].children.empty() ? 0 : 1), {}, 0, 0, 0, 0, 0};
  NTFS_TRY_STATUS(v.add_index_allocation(dir, header, root, state));
  for (uint64_t n = 0; n < blocks; ++n) {
    const auto& node = nodes[n + 1];
    auto image = NTFS_TRY(build_split_block(bs, n * bs / unit, entries_of(node),
                                            uint8_t(node.children.empty() ? 0 : 1)));
    NTFS_TRY_STATUS(v.write_runs(state.allocation_runs, n * bs, image.bytes));
  }
  return {};
}

// The tree as text: "({a} m {p q})".
inline std::string tree_shape(ntfs_core::volume::Volume& v, const ntfs_core::record::FileRecord& dir) {
  using namespace ntfs_core;
  auto index = v.index_root(dir);
  if (!index) return "error: " + index.error().text();
  std::function<std::string(std::span<const uint8_t>, unsigned)> walk =
      [&](std::span<const uint8_t> node, unsigned depth) -> std::string {
    if (depth > 16) return "too deep";
    auto it = index::entries(node);
    if (!it) return "error: " + it.error().text();
    std::vector<std::string> parts;
    bool inner = false;
    while (auto next = it->next()) {
      if (!*next) return "error: " + next->error().text();
      const auto& e = **next;
      if (e.child) {
        inner = true;
        auto block = v.read_index_block(*index, *e.child);
        if (!block) return "error: " + block.error().text();
        parts.push_back(walk(std::span<const uint8_t>(**block).subspan(24), depth + 1));
      }
      if (e.last) break;
      auto name = volume::index_key_name(e.key);
      parts.push_back(name ? bytes::utf16le_lossy(*name) : "?");
    }
    std::string out(1, inner ? '(' : '{');
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
    return out + (inner ? ')' : '}');
  };
  return walk(index->node, 1);
}

}  // namespace ntfs_test
