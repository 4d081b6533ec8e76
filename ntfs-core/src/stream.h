// An opened attribute value: resident bytes, a non-resident run list, or a
// system-compressed (WOF) stream wrapping the "WofCompressedData" stream.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "runlist.h"

namespace ntfs_core::volume {

using RunList = std::vector<runlist::Run>;

struct Stream {
  struct Resident {
    std::vector<uint8_t> value;
  };
  struct NonResident {
    RunList runs;  // VCN 0 onward, all extents joined
    uint64_t lowest_vcn = 0;
    uint64_t highest_vcn = 0;
    uint64_t allocated_size = 0;
    uint64_t data_size = 0;
    uint64_t initialized_size = 0;
    uint8_t compression_unit = 0;  // log2 of clusters per unit; 0 = not compressed
  };
  struct SystemCompressed {
    std::shared_ptr<const Stream> inner;  // chunk table and compressed chunks
    uint64_t logical_size = 0;
    uint8_t algorithm = 0;  // 0 XPRESS 4K, 1 LZX 32K, 2 XPRESS 8K, 3 XPRESS 16K
  };

  std::variant<Resident, NonResident, SystemCompressed> form;
  uint16_t flags = 0;  // attribute flags; 0 for a system-compressed stream

  static constexpr uint16_t kFlagCompressed = 0x0001;
  static constexpr uint16_t kFlagEncrypted = 0x4000;
  static constexpr uint16_t kFlagSparse = 0x8000;

  const Resident* resident() const { return std::get_if<Resident>(&form); }
  const NonResident* non_resident() const { return std::get_if<NonResident>(&form); }
  const SystemCompressed* system_compressed() const { return std::get_if<SystemCompressed>(&form); }

  // Value length, data size or logical size.
  uint64_t size() const;
  // 0 when resident; the inner stream's (at any depth) when system-compressed.
  uint64_t allocated_size() const;
};

}  // namespace ntfs_core::volume
