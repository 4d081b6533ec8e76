// Index node parsing: the first byte picks an $INDEX_ROOT value (even) or an
// index block (odd); the rest is the value or block. Every entry of a parsed
// node is walked, its key parsed as a $FILE_NAME and its bytes rebuilt; then
// an entry is inserted before and removed from each entry position, which
// must restore the node exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "format/filename.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "format/index_root.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::index;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void walk(std::span<uint8_t> node) {
  auto it = entries(node);
  if (!it) return;
  std::vector<size_t> offsets;
  while (auto next = it->next()) {
    if (!*next) break;
    const Entry& e = **next;
    check(e.offset + e.length <= node.size() && e.key_offset == e.offset + 16);
    check(e.key.size() <= e.length);
    (void)filename::FileName::parse(e.key);
    (void)filename::name_units(e.key);
    auto bytes = std::span<const uint8_t>(node).subspan(e.offset, e.length);
    auto child = child_of(bytes);
    check(child.has_value() && *child == e.child);
    auto rebuilt = with_child(bytes, e.child);
    if (rebuilt) check(child_of(*rebuilt).value() == e.child);
    offsets.push_back(e.offset);
  }
  const auto inserted = build_entry(0x42, std::vector<uint8_t>(9, 'x'), 7);
  for (size_t offset : offsets) {
    std::vector<uint8_t> before(node.begin(), node.end());
    auto r = insert_into_node(node, offset, inserted);
    if (!r || !*r) {
      check(std::equal(before.begin(), before.end(), node.begin()));
      continue;
    }
    auto removed = remove_from_node(node, offset, inserted.size());
    check(removed.has_value());
    // Past the old index length the removal zeroes; compare up to it.
    size_t end = bytes::load_u32(before.data() + kNodeIndexLengthOffset);
    check(std::equal(before.begin(), before.begin() + end, node.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> buf(data + 1, data + size);
  if (data[0] & 1) {
    uint64_t vcn = buf.size() >= 24 ? bytes::load_u64(buf.data() + kBlockVcnOffset) : 0;
    auto node = parse_block(buf, vcn);
    if (node) walk(*node);
  } else {
    auto root = IndexRoot::parse(buf);
    if (!root) return 0;
    walk(std::span<uint8_t>(buf).subspan(kRootNodeOffset));
  }
  return 0;
}
