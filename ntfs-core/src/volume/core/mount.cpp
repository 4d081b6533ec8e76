// Opening a volume, locating all of $MFT, the volume's state ($Volume,
// $LogFile, hibernation), the write-safety check and $MFTMirr.
#include "volume/core/mount.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "volume/read/file_view.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using bytes::checked_add;
using bytes::checked_mul;
using record::FileRecord;

namespace {

using attribute::kTypeData;
using attribute::kTypeVolumeInformation;
using attribute::kTypeVolumeName;
constexpr uint64_t kMftRecord = 0;
constexpr uint64_t kMirrorRecord = 1;
constexpr size_t kVolumeInformationSize = 12;
constexpr size_t kLogFileHead = 2 * logfile::kRestartPageSize;
constexpr const char* kHiberfil = "hiberfil.sys";

// Byte offset of cluster `lcn` plus `delta`; none when it does not fit.
std::optional<uint64_t> cluster_offset(uint64_t lcn, uint64_t cluster_size, uint64_t delta = 0) {
  auto base = checked_mul(lcn, cluster_size);
  return base ? checked_add(*base, delta) : std::nullopt;
}

// Reads one record-sized buffer straight from the device.
Result<std::vector<uint8_t>> read_raw(BlockDevice& device, std::optional<uint64_t> offset,
                                      size_t size) {
  if (!offset) return corrupt(kRunOutsideVolume);
  std::vector<uint8_t> buffer(size);
  if (int32_t rc = device.read(*offset, buffer.data(), size); rc != 0)
    return fail(Error::device(rc));
  return buffer;
}

// Record 0 as stored at $MFT's LCN; a Corrupt parse falls back to the
// $MFTMirr copy, whose result is final.
Result<FileRecord> read_mft_record(BlockDevice& device, const boot::BootSector& boot) {
  auto primary = NTFS_TRY(read_raw(device, cluster_offset(boot.mft_lcn, boot.cluster_size),
                                   boot.record_size));
  auto parsed = FileRecord::parse(std::move(primary), kMftRecord);
  if (parsed || parsed.error().kind() != ErrorKind::Corrupt) return parsed;
  auto mirror = NTFS_TRY(read_raw(device, cluster_offset(boot.mftmirr_lcn, boot.cluster_size),
                                  boot.record_size));
  return FileRecord::parse(std::move(mirror), kMftRecord);
}

// The first extent of $MFT's unnamed $DATA.
Result<attribute::NonResident> mft_first_extent(const FileRecord& mft) {
  auto data = NTFS_TRY(mft.find(kTypeData, ""));
  if (!data) return corrupt(kMftHasNoData);
  auto extent = NTFS_TRY(data->non_resident());
  if (extent.lowest_vcn != 0) return corrupt(kMftDataNotAtVcn0);
  return extent;
}

// A sum or product that overflows certainly covers any size.
Status check_mft_covered(const RunList& runs, uint64_t mft_size, uint64_t cluster_size) {
  std::optional<uint64_t> clusters = 0;
  for (const auto& run : runs)
    if (clusters) clusters = checked_add(*clusters, run.length);
  auto bytes = clusters ? checked_mul(*clusters, cluster_size) : std::nullopt;
  if (bytes && *bytes < mft_size) return corrupt(kMftSizeExceedsRuns);
  return {};
}

// The resident value of an attribute of $Volume.
Result<std::span<const uint8_t>> volume_value(const attribute::Attribute& a) {
  if (a.is_non_resident) return corrupt(attribute::kExpectedResident);
  return a.resident_value();
}

}  // namespace

bool is_hibernated(std::span<const uint8_t> first4) {
  static constexpr char kMagic[4] = {'h', 'i', 'b', 'r'};
  if (first4.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if ((first4[i] | 0x20) != kMagic[i]) return false;
  return true;
}

Result<std::unique_ptr<Volume>> Volume::open(BlockDevice& device) {
  std::vector<uint8_t> sector(boot::kBootSectorSize);
  if (int32_t rc = device.read(0, sector.data(), sector.size()); rc != 0)
    return fail(Error::device(rc));
  auto boot = boot::BootSector::parse(sector);
  if (!boot) {
    const auto& e = boot.error();
    if (e.kind == boot::BootError::Kind::NotNtfs) return fail(Error::not_ntfs());
    return corrupt(e.kind == boot::BootError::Kind::Invalid ? e.message : kBootSectorTooShort);
  }

  auto mft = NTFS_TRY(read_mft_record(device, *boot));
  if (!mft.is_in_use()) return corrupt(kMftRecordNotInUse);
  auto extent = NTFS_TRY(mft_first_extent(mft));

  std::unique_ptr<Volume> volume(new Volume(device, *boot));
  volume->mft_initialized = extent.initialized_size == extent.data_size;
  NTFS_TRY_STATUS(volume->check_runs(extent.runs));
  volume->replace_mft(MftLayout{std::move(extent.runs), extent.data_size});
  NTFS_TRY_STATUS(volume->load_mft_extents(mft));
  const auto layout = volume->mft();
  NTFS_TRY_STATUS(check_mft_covered(layout->runs, layout->size, volume->cluster_size()));
  return volume;
}

Status Volume::check_runs(std::span<const runlist::Run> runs) const {
  const uint64_t clusters = cluster_count();
  for (const auto& run : runs) {
    if (!checked_add(run.vcn, run.length)) return corrupt(kRunOutsideVolume);
    // A sparse run takes no place on the volume, so only its VCNs are bounded.
    if (run.lcn) {
      auto end = *run.lcn >= 0 ? checked_add(uint64_t(*run.lcn), run.length) : std::nullopt;
      if (!end || *end > clusters) return corrupt(kRunOutsideVolume);
    }
  }
  return {};
}

Status Volume::load_mft_extents(const FileRecord& mft) {
  auto list = NTFS_TRY(mft.find(attribute::kTypeAttributeList, ""));
  if (!list) return {};
  auto entries = NTFS_TRY(attribute_list(*list));
  std::vector<attribute::ListEntry> extents;
  for (const auto& e : entries)
    if (e.type_code == attribute::kTypeData && e.name.empty() && e.start_vcn > 0) extents.push_back(e);
  std::stable_sort(extents.begin(), extents.end(),
                   [](const auto& a, const auto& b) { return a.start_vcn < b.start_vcn; });

  const uint64_t size = mft_size();
  RunList runs = *clone_mft_runs();
  // Extension records are read through the extents found so far, and checked
  // as every attribute-list walk checks them.
  FileView file(mft, std::move(entries), [&](uint64_t number) -> Result<FileRecord> {
    auto position = checked_mul(number, record_size());
    if (!position) return corrupt(kReadPastEndOfRunlist);
    std::vector<uint8_t> buffer(record_size());
    NTFS_TRY_STATUS(read_runs(runs, *position, buffer));
    return FileRecord::parse(std::move(buffer), number);
  });
  for (const auto& entry : extents) {
    if (entry.start_vcn != NTFS_TRY(end_vcn(runs))) return corrupt(kMftExtentsNotContiguous);
    auto extent = NTFS_TRY(NTFS_TRY(file.resolve(entry)).non_resident());
    NTFS_TRY_STATUS(check_runs(extent.runs));
    // Runs that do not begin where the entry says would leave the list
    // inconsistent with its own VCNs.
    if (!extent.runs.empty() && extent.runs.front().vcn != entry.start_vcn)
      return corrupt(kMftExtentsNotContiguous);
    runs.insert(runs.end(), extent.runs.begin(), extent.runs.end());
  }

  replace_mft(MftLayout{std::move(runs), size});
  return {};
}

Status Volume::reload_mft() {
  // Everything is reloaded from where the boot sector read at mount puts it.
  // A boot sector that now reads otherwise (a crafted journal replayed over
  // it; the engine journals no boot sector writes) leaves a volume that this
  // mount cannot vouch for and the next mount would read differently.
  std::vector<uint8_t> sector(boot::kBootSectorSize);
  if (int32_t rc = device_.read(0, sector.data(), sector.size()); rc != 0)
    return fail(Error::device(rc));
  const auto now = boot::BootSector::parse(sector);
  if (!now || *now != boot_) return corrupt(kBootSectorChanged);
  auto primary = NTFS_TRY(
      read_raw(device_, cluster_offset(boot_.mft_lcn, cluster_size()), record_size()));
  auto parsed = FileRecord::parse(std::move(primary), kMftRecord);
  if (!parsed && parsed.error().kind() == ErrorKind::Corrupt)
    parsed = read_mirror_record(kMftRecord);
  auto record0 = NTFS_TRY(std::move(parsed));
  // The rules of a mount: what a mount would refuse is not reloaded either.
  if (!record0.is_in_use()) return corrupt(kMftRecordNotInUse);
  auto extent = NTFS_TRY(mft_first_extent(record0));
  NTFS_TRY_STATUS(check_runs(extent.runs));

  unload_metadata();
  const SharedMftLayout old = mft();
  replace_mft(MftLayout{std::move(extent.runs), extent.data_size});
  Status loaded = load_mft_extents(record0);
  if (loaded) {
    const auto layout = mft();
    loaded = check_mft_covered(layout->runs, layout->size, cluster_size());
  }
  // Keep the $MFT that was readable before rather than a half-loaded one.
  if (!loaded) replace_mft(*old);
  return loaded;
}

Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> Volume::read_first_records() {
  const uint64_t size = kMirroredRecords * record_size();
  std::vector<uint8_t> mft(size), mirror(size);
  NTFS_TRY_STATUS(read_runs(*clone_mft_runs(), 0, mft));
  auto offset = cluster_offset(boot_.mftmirr_lcn, cluster_size());
  if (!offset) return corrupt(kRunOutsideVolume);
  NTFS_TRY_STATUS(device_read(*offset, mirror));
  return std::pair(std::move(mft), std::move(mirror));
}

// Only records that parse replace their mirror copies: a damaged $MFT record
// never overwrites a good mirror copy. The write stays inside $MFTMirr's own
// runs, at the place where the boot sector puts the mirror.
Status Volume::restore_mirror() {
  auto [mft, mirror] = NTFS_TRY(read_first_records());
  if (mft == mirror) return {};

  const size_t size = record_size();
  std::vector<uint8_t> restored = mirror;
  std::optional<size_t> first, last;
  for (size_t i = 0; i < kMirroredRecords; ++i) {
    auto copy = std::span(mft).subspan(i * size, size);
    if (std::equal(copy.begin(), copy.end(), mirror.begin() + ptrdiff_t(i * size))) continue;
    if (!FileRecord::parse(std::vector<uint8_t>(copy.begin(), copy.end()), i)) continue;
    std::copy(copy.begin(), copy.end(), restored.begin() + ptrdiff_t(i * size));
    if (!first) first = i;
    last = i;
  }
  if (!first) return {};

  const uint64_t start = *first * size;
  const uint64_t length = (*last + 1) * size - start;
  auto mirror_record = NTFS_TRY(read_record(kMirrorRecord));
  auto data = NTFS_TRY(mirror_record.find(kTypeData, ""));
  if (!data) return corrupt(kMirrorOutsideItsRuns);
  auto extent = NTFS_TRY(data->non_resident());
  NTFS_TRY_STATUS(check_runs(extent.runs));
  // The stream range must map, unbroken, onto the bytes that were compared.
  auto expected = cluster_offset(boot_.mftmirr_lcn, cluster_size(), start);
  if (!expected) return corrupt(kRunOutsideVolume);
  uint64_t covered = 0;
  for (const auto& run : extent.runs) {
    if (covered == length) break;
    auto run_start = checked_mul(run.vcn, cluster_size());
    auto run_end = checked_add(run.vcn, run.length);
    auto run_end_byte = run_end ? checked_mul(*run_end, cluster_size()) : std::nullopt;
    if (!run_start || !run_end_byte) return corrupt(kRunOutsideVolume);
    const uint64_t p = start + covered;
    if (*run_end_byte <= p) continue;
    if (!run.lcn || *run_start > p) return corrupt(kMirrorOutsideItsRuns);
    auto device = cluster_offset(uint64_t(*run.lcn), cluster_size(), p - *run_start);
    if (!device || *device != *expected + covered) return corrupt(kMirrorOutsideItsRuns);
    covered += std::min(length - covered, *run_end_byte - p);
  }
  if (covered != length) return corrupt(kMirrorOutsideItsRuns);

  return write_direct(*expected, std::span(restored).subspan(start, length));
}

Result<VolumeInformation> Volume::volume_information() {
  auto record = NTFS_TRY(read_record(kVolumeRecord));
  VolumeInformation info;
  if (auto name = NTFS_TRY(record.find(kTypeVolumeName, ""))) {
    info.label = bytes::utf16le_lossy(NTFS_TRY(volume_value(*name)));
  }
  auto information = NTFS_TRY(record.find(kTypeVolumeInformation, ""));
  if (!information) return corrupt(kVolumeHasNoInformation);
  auto value = NTFS_TRY(volume_value(*information));
  if (value.size() < kVolumeInformationSize) return corrupt(bytes::kFieldOutOfBounds);
  info.major_version = value[8];
  info.minor_version = value[9];
  info.flags = bytes::load_u16(value.data() + 10);
  return info;
}

Result<logfile::LogState> Volume::logfile_state() {
  auto record = NTFS_TRY(read_record(kLogFileRecord));
  auto stream = NTFS_TRY(open_stream(record, kTypeData, ""));
  if (!stream) return corrupt(kLogFileHasNoData);
  std::vector<uint8_t> head(kLogFileHead);
  size_t got = NTFS_TRY(read_stream(*stream, 0, head));
  if (got < head.size()) return corrupt(kLogFileTooShort);
  auto page0 = std::span(head).first(logfile::kRestartPageSize);
  auto page1 = std::span(head).subspan(logfile::kRestartPageSize);
  auto state = logfile::state(page0, page1);
  if (!state) return fail(Error::not_safe_to_write(kLogFileUnreadable));
  return *state;
}

Status Volume::check_writable(bool ours) {
  auto info = NTFS_TRY(volume_information());
  if (info.major_version != 3 || info.minor_version != 1)
    return fail(Error::not_safe_to_write(kUnsupportedVersion));
  const bool dirty = (info.flags & kVolumeDirty) != 0;
  if (dirty && !ours) return fail(Error::not_safe_to_write(kMarkedDirty));
  if (info.flags & kVolumeMaintenanceMask)
    return fail(Error::not_safe_to_write(kPendingMaintenance));
  if (!mft_initialized) return fail(Error::not_safe_to_write(kMftNotInitialized));

  switch (NTFS_TRY(logfile_state())) {
    case logfile::LogState::InUse: return fail(Error::not_safe_to_write(kLogFileInUse));
    case logfile::LogState::Clean:
      if (dirty) return fail(Error::not_safe_to_write(kDirtyByOtherSystem));
      break;
    case logfile::LogState::Empty: break;
  }

  auto root = NTFS_TRY(read_record(kRootRecord));
  auto hiberfil = NTFS_TRY(find_entry(root, kHiberfil));
  if (!hiberfil) return {};
  auto file = NTFS_TRY(read_record(hiberfil->record));
  auto data = NTFS_TRY(open_stream(file, kTypeData, ""));
  if (!data) return {};
  uint8_t head[4] = {};
  size_t got = NTFS_TRY(read_stream(*data, 0, head));
  if (got == sizeof head && is_hibernated(head)) return fail(Error::not_safe_to_write(kHibernated));
  return {};
}

Status Volume::enable_writes() {
  NTFS_TRY_STATUS(check_writable(false));
  writing.writes_enabled = true;
  return {};
}

}  // namespace ntfs_core::volume
