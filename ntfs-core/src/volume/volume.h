// The state of one open NTFS volume. Every engine operation is a method of
// `Volume`; this header declares the whole data model.
//
// Locks inside a Volume, outermost first: namespace_mutex -> mft_bitmap or
// allocator (never both) -> journal. The caches (mft_chunks, index_blocks)
// and the mft_runs lock are leaves: held only for a lookup, insertion, patch
// or reference copy, never across device access. The handle that owns the
// Volume admits several readers or one writer, so these locks only guard the
// caches and lazily loaded state against concurrent readers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/attribute.h"
#include "format/attribute_list.h"
#include "base/block_device.h"
#include "format/boot.h"
#include "format/collation.h"
#include "volume/directory.h"
#include "base/error.h"
#include "format/logfile.h"
#include "format/record.h"
#include "format/reparse.h"
#include "volume/stream.h"

namespace ntfs_core::journal {
class Journal;
}
namespace ntfs_core::allocator {
class Allocator;
}

namespace ntfs_core::volume {

inline constexpr const char* kReadPastEndOfRunlist = "read past end of runlist";
inline constexpr const char* kWritePastEndOfRunlist = "write past end of runlist";
inline constexpr const char* kGapInRunlist = "gap in runlist";
inline constexpr const char* kWriteIntoSparseRange = "write into sparse range";
inline constexpr const char* kMftShorterThanItsSize = "MFT shorter than its size";
inline constexpr const char* kRecordHasNoFileName = "record has no file name";

inline constexpr uint64_t kMftChunkSize = 65536;
inline constexpr size_t kMftChunkLimit = 256;
inline constexpr size_t kIndexBlockLimit = 2048;
// Data pieces longer than this go straight to the device.
inline constexpr size_t kDirectWriteThreshold = 65536;

using Block = std::shared_ptr<const std::vector<uint8_t>>;
using SharedRuns = std::shared_ptr<const RunList>;
using UpcaseTable = std::array<uint16_t, 65536>;

struct VolumeInformation {
  std::string label;
  uint16_t flags = 0;
  uint8_t major_version = 0;
  uint8_t minor_version = 0;
};

inline constexpr uint16_t kVolumeDirty = 0x0001;
inline constexpr uint16_t kVolumeMaintenanceMask = 0x4036;

// The (directory record, VCN) key of the index-block cache.
struct IndexBlockKey {
  uint64_t record;
  uint64_t vcn;
  friend bool operator==(const IndexBlockKey&, const IndexBlockKey&) = default;
};
struct IndexBlockKeyHash {
  size_t operator()(const IndexBlockKey& k) const {
    return std::hash<uint64_t>()(k.record * 0x9E3779B97F4A7C15ull ^ k.vcn);
  }
};

class Volume {
 public:
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // ---- Mount and volume state ----
  // Reads the boot sector and $MFT's own record, locates all of $MFT; writes
  // nothing. The device must outlive the Volume.
  static Result<std::unique_ptr<Volume>> open(BlockDevice& device);
  Status load_mft_extents(const record::FileRecord& mft_record);
  Status reload_mft();
  Status check_runs(std::span<const runlist::Run> runs) const;
  Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> read_first_records();
  Status restore_mirror();
  Result<VolumeInformation> volume_information();
  Result<logfile::LogState> logfile_state();
  Status check_writable(bool ours);
  Status enable_writes();

  // ---- Device I/O ----
  Status device_read(uint64_t offset, std::span<uint8_t> buffer);
  Status write_staged(uint64_t offset, std::span<const uint8_t> bytes);
  Status write_direct(uint64_t offset, std::span<const uint8_t> bytes);
  Result<record::FileRecord> read_record(uint64_t number);
  Result<record::FileRecord> read_mirror_record(uint64_t number);
  SharedRuns clone_mft_runs() const;
  // The first $FILE_NAME in attribute order, followed through the attribute
  // list into extension records.
  Result<filename::FileName> first_file_name(const record::FileRecord& record);
  Status write_runs(std::span<const runlist::Run> runs, uint64_t offset, std::span<const uint8_t> bytes);
  Status write_stream_runs(std::span<const runlist::Run> runs, uint64_t offset,
                           std::span<const uint8_t> bytes, bool direct);
  // Reads [offset, offset + buffer.size()) of a stream through its runs;
  // sparse runs read as zeros.
  Status read_runs(std::span<const runlist::Run> runs, uint64_t offset, std::span<uint8_t> buffer);

  // ---- Streams ----
  Result<std::optional<Stream>> open_stream(const record::FileRecord& base, uint32_t type_code,
                                            std::string_view name);
  Result<Stream> non_resident_stream(const attribute::Attribute& attribute);
  Result<std::vector<attribute::ListEntry>> attribute_list(const attribute::Attribute& list);
  Result<size_t> read_stream(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer);
  Result<size_t> read_plain(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer);
  Result<size_t> read_compressed(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer);
  Result<std::vector<uint8_t>> read_whole(const Stream& stream, uint64_t cap, const char* message);
  Result<std::optional<Stream>> open_data(const record::FileRecord& file);
  Result<std::vector<std::string>> list_streams(const record::FileRecord& file);

  // ---- Directories, lookup, stat ----
  Result<collation::Upcase> upcase();
  Result<DirectoryIndex> index_root(const record::FileRecord& directory);
  Result<Block> read_index_block(const DirectoryIndex& index, uint64_t vcn);
  void cache_index_block(uint64_t directory, uint64_t vcn, std::span<const uint8_t> protected_block);
  Result<std::optional<NameLookup>> lookup_name(const record::FileRecord& directory,
                                                std::u16string_view name);
  Result<std::optional<FoundEntry>> find_entry(const record::FileRecord& directory,
                                               std::string_view name);
  Result<std::vector<IndexedName>> list_directory(const record::FileRecord& directory);
  Status collect_entries(const DirectoryIndex& index, std::span<const uint8_t> node, unsigned depth,
                         std::vector<IndexedName>& out);
  Result<Stat> stat(const record::FileRecord& file);
  Result<std::optional<reparse::ReparsePoint>> reparse_point(const record::FileRecord& file);
  Result<std::string> link_target(const record::FileRecord& file);

  // ---- Cluster allocation ----
  // Runs `op(Allocator&, const RunList& bitmap_runs)` with the allocator lock
  // held, loading the allocator first when absent.
  template <class Op>
  auto with_allocator(Op&& op) -> decltype(op(std::declval<allocator::Allocator&>(),
                                                std::declval<const RunList&>()));
  Status load_allocator();  // called with allocator_lock held
  Status flush_bitmap(std::span<const std::pair<uint64_t, uint64_t>> extents);  // lock held
  Result<uint64_t> free_clusters();
  std::pair<uint64_t, uint64_t> mft_zone() const;

  // ---- Geometry ----
  const boot::BootSector& boot() const { return boot_; }
  uint32_t cluster_size() const { return boot_.cluster_size; }
  uint32_t record_size() const { return boot_.record_size; }
  uint64_t cluster_count() const { return boot_.total_sectors / boot_.sectors_per_cluster; }
  uint64_t mft_size() const { return mft_size_; }
  uint64_t record_count() const { return mft_size_ / boot_.record_size; }
  BlockDevice& device() { return device_; }

  // Fields, in declared order. Other engine files use them directly; the
  // locks say who may touch what.
  BlockDevice& device_;
  boot::BootSector boot_;
  uint64_t mft_size_ = 0;
  mutable std::shared_mutex mft_runs_lock;
  SharedRuns mft_runs;
  std::mutex upcase_lock;  // guards the once-filled cell below
  std::shared_ptr<const UpcaseTable> upcase_table;
  std::mutex mft_chunks_lock;
  std::unordered_map<uint64_t, Block> mft_chunks;
  // The chunk of the last cache miss: tells a scan from random access.
  std::atomic<uint64_t> last_missed_chunk{UINT64_MAX - 1};
  std::mutex index_blocks_lock;
  std::unordered_map<IndexBlockKey, Block, IndexBlockKeyHash> index_blocks;
  std::mutex mft_bitmap_lock;
  std::optional<std::vector<uint8_t>> mft_bitmap;
  std::mutex allocator_lock;
  // Shared so that destroying a Volume does not need the complete type.
  std::shared_ptr<allocator::Allocator> allocator;
  RunList bitmap_runs;  // $Bitmap's runs, loaded with the allocator
  std::mutex namespace_mutex;
  mutable std::shared_mutex journal_lock;
  std::unique_ptr<journal::Journal> journal;
  bool writes_enabled = false;
  std::atomic<bool> logfile_reset{false};
  std::atomic<bool> session_open{false};
  bool device_failed = false;
  bool direct_writes = false;
  bool mft_initialized = false;

 private:
  Volume(BlockDevice& device, const boot::BootSector& boot);
  friend struct VolumeAccess;  // tests build volumes field by field
};

// Sequence number of a record image: u16 at offset 16.
Result<uint16_t> record_sequence(std::span<const uint8_t> image);
// A copy of image[a, b); Corrupt "record patch out of range" when b < a or b
// exceeds the image.
Result<std::vector<uint8_t>> copy_range(std::span<const uint8_t> image, size_t a, size_t b);
// The first $FILE_NAME in attribute order, whatever its namespace.
Result<filename::FileName> first_file_name(const record::FileRecord& record);
// Inclusive byte ranges of $Bitmap that cover the extents (length 0 skipped).
std::vector<std::pair<uint64_t, uint64_t>> bitmap_byte_ranges(
    std::span<const std::pair<uint64_t, uint64_t>> extents);
// The runs followed by the extents, merging an extent into a mapped last run
// that it continues.
RunList to_runs(std::span<const runlist::Run> runs,
                std::span<const std::pair<uint64_t, uint64_t>> extents);
// The VCN just past the last run (0 for an empty list); Corrupt "run outside
// volume" when it does not fit 64 bits.
Result<uint64_t> end_vcn(std::span<const runlist::Run> runs);
// True for "hibr" in any mix of case.
bool is_hibernated(std::span<const uint8_t> first4);

template <class Op>
auto Volume::with_allocator(Op&& op)
    -> decltype(op(std::declval<allocator::Allocator&>(), std::declval<const RunList&>())) {
  std::lock_guard lock(allocator_lock);
  if (!allocator) NTFS_TRY_STATUS(load_allocator());
  return op(*allocator, bitmap_runs);
}

}  // namespace ntfs_core::volume
