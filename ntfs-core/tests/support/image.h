// Test access to the NTFS images unpacked into NTFS_TESTDATA_DIR: loading an
// image file into memory and reading its MFT records and attribute values
// through $MFT's own runlist, without mounting the volume.
//
//   auto image = ntfs_test::load_image("populated");     // none when not built
//   auto mft = ntfs_test::MftReader::open(*image);       // image outlives mft
//   auto rec = mft->record(64);
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/attribute.h"
#include "format/attribute_list.h"
#include "format/boot.h"
#include "base/bytes.h"
#include "base/error.h"
#include "fixture.h"
#include "format/record.h"
#include "format/runlist.h"

namespace ntfs_test {

inline std::string image_path(std::string_view name) {
  return fixture_path(std::string(name) + ".img");
}

// The whole image file, or none when it is not there.
inline std::optional<std::vector<uint8_t>> load_image(std::string_view name) {
  if (!has_fixture(name)) return std::nullopt;
  return read_image(name);
}

// Reads MFT records of an image held in memory (borrowed; it must outlive the
// reader). $MFT's runs come from record 0, following its attribute list when
// $MFT's data is spread over extension records.
class MftReader {
 public:
  using Runs = std::vector<ntfs_core::runlist::Run>;

  static ntfs_core::Result<MftReader> open(std::span<const uint8_t> image) {
    using namespace ntfs_core;
    MftReader r;
    r.image_ = image;
    auto boot = boot::BootSector::parse(image.first(std::min(image.size(), boot::kBootSectorSize)));
    if (!boot) return corrupt(boot.error().message ? boot.error().message : "boot sector");
    r.boot_ = *boot;
    auto mft_offset = bytes::checked_mul(r.boot_.mft_lcn, r.boot_.cluster_size);
    if (!mft_offset) return corrupt(bytes::kFieldOutOfBounds);
    auto raw0 = NTFS_TRY(r.read_device(*mft_offset, r.boot_.record_size));
    auto rec0 = NTFS_TRY(record::FileRecord::parse(std::move(raw0), 0));
    auto data = NTFS_TRY(rec0.find(kTypeData, ""));
    if (!data) return corrupt("$MFT has no data");
    auto nr = NTFS_TRY(data->non_resident());
    r.runs_ = nr.runs;
    r.record_count_ = nr.data_size / r.boot_.record_size;
    NTFS_TRY_STATUS(r.follow_attribute_list(rec0));
    return r;
  }

  const ntfs_core::boot::BootSector& boot() const { return boot_; }
  const Runs& mft_runs() const { return runs_; }
  uint64_t record_count() const { return record_count_; }

  // Record `number` as stored (fix-ups not applied).
  ntfs_core::Result<std::vector<uint8_t>> raw_record(uint64_t number) const {
    auto offset = ntfs_core::bytes::checked_mul(number, boot_.record_size);
    if (!offset) return ntfs_core::corrupt(ntfs_core::bytes::kFieldOutOfBounds);
    return read_runs(runs_, *offset, boot_.record_size);
  }

  ntfs_core::Result<ntfs_core::record::FileRecord> record(uint64_t number) const {
    auto raw = NTFS_TRY(raw_record(number));
    return ntfs_core::record::FileRecord::parse(std::move(raw), number);
  }

  // `length` bytes at `offset` of a stream with these runs; sparse parts read
  // as zeros, a range past the runs fails.
  ntfs_core::Result<std::vector<uint8_t>> read_runs(const Runs& runs, uint64_t offset,
                                                     uint64_t length) const {
    using namespace ntfs_core;
    if (!bytes::checked_add(offset, length) || length > image_.size())
      return corrupt(bytes::kFieldOutOfBounds);
    std::vector<uint8_t> out(length, 0);
    uint64_t done = 0;
    const uint64_t cs = boot_.cluster_size;
    for (const auto& run : runs) {
      if (done == length) break;
      auto start = bytes::checked_mul(run.vcn, cs);
      auto size = bytes::checked_mul(run.length, cs);
      if (!start || !size || !bytes::checked_add(*start, *size)) return corrupt(bytes::kFieldOutOfBounds);
      uint64_t pos = offset + done;
      if (pos < *start) return corrupt("gap in runlist");
      if (pos >= *start + *size) continue;
      uint64_t piece = std::min(length - done, *start + *size - pos);
      if (run.lcn) {
        auto device = bytes::checked_mul(uint64_t(*run.lcn), cs);
        if (!device) return corrupt(bytes::kFieldOutOfBounds);
        auto bytes_read = NTFS_TRY(read_device(*device + (pos - *start), piece));
        std::memcpy(out.data() + done, bytes_read.data(), piece);
      }
      done += piece;
    }
    if (done != length) return corrupt("read past end of runlist");
    return out;
  }

  // The value of an attribute: resident bytes, or the data-size bytes of its runs.
  ntfs_core::Result<std::vector<uint8_t>> value(const ntfs_core::attribute::Attribute& a) const {
    if (!a.is_non_resident) {
      auto v = NTFS_TRY(a.resident_value());
      return std::vector<uint8_t>(v.begin(), v.end());
    }
    auto nr = NTFS_TRY(a.non_resident());
    return read_runs(nr.runs, 0, nr.data_size);
  }

 private:
  static constexpr uint32_t kTypeData = 0x80;

  ntfs_core::Result<std::vector<uint8_t>> read_device(uint64_t offset, uint64_t length) const {
    if (!ntfs_core::bytes::fits(image_.size(), offset, length))
      return ntfs_core::corrupt(ntfs_core::bytes::kFieldOutOfBounds);
    auto from = image_.begin() + ptrdiff_t(offset);
    return std::vector<uint8_t>(from, from + ptrdiff_t(length));
  }

  // Appends the runs of $MFT's $DATA pieces held in extension records, in VCN
  // order; each is read through the runs known so far.
  ntfs_core::Status follow_attribute_list(const ntfs_core::record::FileRecord& rec0) {
    using namespace ntfs_core;
    auto list_attr = NTFS_TRY(rec0.find(attribute::kTypeAttributeList, ""));
    if (!list_attr) return {};
    auto entries = NTFS_TRY(attribute::parse_attribute_list(NTFS_TRY(value(*list_attr))));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& x, const auto& y) { return x.start_vcn < y.start_vcn; });
    for (const auto& e : entries) {
      if (e.type_code != kTypeData || !e.name.empty() || e.record() == 0) continue;
      auto ext = NTFS_TRY(record(e.record()));
      std::optional<attribute::Attribute> piece;
      auto it = ext.attributes();
      while (auto a = it.next()) {
        auto view = NTFS_TRY(std::move(*a));
        if (view.type_code == kTypeData && view.id == e.id) piece = view;
      }
      if (!piece) return corrupt("missing $MFT data piece");
      auto nr = NTFS_TRY(piece->non_resident());
      if (nr.lowest_vcn != runlist::total_clusters(runs_)) return corrupt("gap in runlist");
      runs_.insert(runs_.end(), nr.runs.begin(), nr.runs.end());
    }
    return {};
  }

  std::span<const uint8_t> image_;
  ntfs_core::boot::BootSector boot_;
  Runs runs_;
  uint64_t record_count_ = 0;
};

}  // namespace ntfs_test
