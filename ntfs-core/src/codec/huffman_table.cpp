#include "codec/huffman_table.h"

#include <algorithm>

namespace ntfs_core::huffman {

void DecodeTable::build(std::span<const uint8_t> lengths) {
  count_.fill(0);
  for (uint8_t len : lengths) ++count_[len];
  count_[0] = 0;

  max_length_ = 0;
  kraft_sum_ = 0;
  uint16_t next_index = 0;
  uint32_t code = 0;
  for (unsigned k = 1; k <= kMaxCodeLength; ++k) {
    first_[k] = code;
    index_[k] = next_index;
    next_index = uint16_t(next_index + count_[k]);
    code = (code + count_[k]) << 1;
    kraft_sum_ += uint32_t(count_[k]) << (kMaxCodeLength - k);
    if (count_[k] != 0) max_length_ = k;
  }
  std::array<uint16_t, kMaxCodeLength + 1> slot = index_;
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) sorted_[slot[lengths[s]]++] = uint16_t(s);
  }

  const unsigned table_max = std::min(max_length_, kTableBits);
  if (kraft_sum_ <= (1u << kMaxCodeLength)) {
    // Not over-subscribed: the codes of up to kTableBits bits, in canonical
    // order, cover the table from its start without gaps or overlaps.
    size_t at = 0;
    for (unsigned k = 1; k <= table_max; ++k) {
      const size_t span = size_t(1) << (kTableBits - k);
      for (uint32_t j = 0; j < count_[k]; ++j) {
        const uint16_t entry = uint16_t((uint32_t(sorted_[index_[k] + j]) << kSymbolShift) | k);
        std::fill_n(table_.begin() + at, span, entry);
        at += span;
      }
    }
    std::fill(table_.begin() + at, table_.end(), uint16_t(0));
    return;
  }
  table_.fill(0);
  for (unsigned k = 1; k <= table_max; ++k) {
    const unsigned span_bits = kTableBits - k;
    for (uint32_t j = 0; j < count_[k]; ++j) {
      const uint32_t c = first_[k] + j;
      if (c >= (1u << k)) break;  // over-subscribed: no k-bit prefix can be c
      const size_t start = size_t(c) << span_bits;
      // A filled start means a shorter code is a prefix of c and wins over it
      // (only possible when over-subscribed); then it wins over all of c.
      if (table_[start] != 0) continue;
      const uint16_t entry = uint16_t((uint32_t(sorted_[index_[k] + j]) << kSymbolShift) | k);
      std::fill_n(table_.begin() + start, size_t(1) << span_bits, entry);
    }
  }
}

uint32_t DecodeTable::decode_long(uint32_t next16) const {
  for (unsigned k = kTableBits + 1; k <= max_length_; ++k) {
    const uint32_t offset = (next16 >> (16 - k)) - first_[k];
    if (offset < count_[k]) return (uint32_t(sorted_[index_[k] + offset]) << kSymbolShift) | k;
  }
  return 0;
}

}  // namespace ntfs_core::huffman
