// The state of one open NTFS volume. Every engine operation is a method of
// `Volume`; this header declares the whole data model.
//
// The state comes in groups, each replaced, cleared or unloaded as a whole:
// the $MFT layout (an immutable snapshot), the caches (device bytes below the
// journal overlay), the $MFT bitmap copy, the cluster allocator with $Bitmap's
// runs, and the write state with the journal.
//
// Locks inside a Volume, outermost first: namespace_mutex -> mft_bitmap or
// clusters (never both) -> the journal lock. The cache locks and the mft lock
// are leaves: held only for a lookup, insertion, patch or reference copy,
// never across device access. The handle that owns the Volume admits several
// readers or one writer, so these locks only guard the caches and lazily
// loaded state against concurrent readers.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/block_device.h"
#include "base/error.h"
#include "format/attribute.h"
#include "format/attribute_list.h"
#include "format/boot.h"
#include "format/collation.h"
#include "format/logfile.h"
#include "format/record.h"
#include "format/reparse.h"
#include "volume/space/allocator.h"
#include "volume/check/check_report.h"
#include "volume/space/clusters.h"
#include "volume/core/coherent_device.h"
#include "volume/data/data_layout.h"
#include "volume/data/data_write.h"
#include "volume/data/file_records.h"
#include "volume/read/directory.h"
#include "volume/read/file_view.h"
#include "volume/index/index_edit.h"
#include "volume/index/index_insert.h"
#include "volume/space/mft_bitmap.h"
#include "volume/space/mft_layout.h"
#include "volume/space/mft_records.h"
#include "volume/core/mount.h"
#include "volume/namespace/namespace.h"
#include "volume/core/savepoint.h"
#include "volume/core/session.h"
#include "volume/read/stream.h"
#include "volume/core/volume_cache.h"
#include "volume/core/write_state.h"

namespace ntfs_core::volume {

inline constexpr const char* kReadPastEndOfRunlist = "read past end of runlist";
inline constexpr const char* kWritePastEndOfRunlist = "write past end of runlist";
inline constexpr const char* kGapInRunlist = "gap in runlist";
inline constexpr const char* kWriteIntoSparseRange = "write into sparse range";
inline constexpr const char* kRecordHasNoFileName = "record has no file name";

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

// A stretch of a stream on the device: `length` bytes at `device`, or a
// sparse stretch (no device offset) that reads as zeros.
struct Piece {
  std::optional<uint64_t> device;
  uint64_t length = 0;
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
  // Device bytes with the journal's staged bytes laid over them.
  Status device_read(uint64_t offset, std::span<uint8_t> buffer);
  // Lays the journal's committed, then pending bytes over `buffer`, which
  // holds the device's bytes from `offset`.
  void overlay(uint64_t offset, std::span<uint8_t> buffer) const;
  Status write_staged(uint64_t offset, std::span<const uint8_t> bytes);
  Status write_direct(uint64_t offset, std::span<const uint8_t> bytes);
  Result<record::FileRecord> read_record(uint64_t number);
  Result<record::FileRecord> read_mirror_record(uint64_t number);
  // Reads chunk `chunk` of $MFT (kMftChunkSize bytes of the stream) into the
  // record cache.
  Status load_mft_chunk(const MftLayout& layout, uint64_t chunk);
  // A write reached [offset, offset + length) of the device, or will: drops
  // the open streams and inherited answers built from the $MFT records there.
  void forget_files_at(uint64_t offset, uint64_t length);
  // The current $MFT layout, and its runs alone (sharing the layout).
  SharedMftLayout mft() const;
  SharedRuns clone_mft_runs() const;
  void replace_mft(MftLayout layout);
  // Puts back a layout in force before (a rolled-back growth).
  void restore_mft(SharedMftLayout layout);
  Status write_runs(std::span<const runlist::Run> runs, uint64_t offset, std::span<const uint8_t> bytes);
  Status write_stream_runs(std::span<const runlist::Run> runs, uint64_t offset,
                           std::span<const uint8_t> bytes, bool direct);
  // Writes `length` zero bytes from `offset` of a stream straight to the
  // device, in pieces of 1 MiB: for space that no record names yet.
  Status zero_direct(std::span<const runlist::Run> runs, uint64_t offset, uint64_t length);
  // Reads [offset, offset + buffer.size()) of a stream through its runs;
  // sparse runs read as zeros.
  Status read_runs(std::span<const runlist::Run> runs, uint64_t offset, std::span<uint8_t> buffer);
  // The device pieces of [offset, offset + length) of a stream, in order;
  // neighbours that continue each other on the device are joined. Corrupt
  // "read past end of runlist", "gap in runlist", "run outside volume".
  Result<std::vector<Piece>> map_runs(std::span<const runlist::Run> runs, uint64_t offset,
                                      uint64_t length) const;

  // ---- Files and streams ----
  // The view of a file for one operation: its base record and attribute
  // list, read once. The operations below that take a FileRecord build one.
  Result<FileView> view(record::FileRecord base);
  // A view that knows only the list entries `keep` accepts: lookups of other
  // attributes in a file with a list find nothing. For a caller that needs a
  // few attributes of a file with hundreds.
  Result<FileView> view(record::FileRecord base, attribute::ListEntryFilter keep);
  // All of a file's records, for a change to any of its attributes.
  Result<FileRecords> file_records(record::FileRecord base);
  // Lays the file out (attributes moving between records as they must) and
  // writes it: new and changed extension records, the base record, then
  // freed records and clusters.
  Status write_file_records(FileRecords& file);
  // Named attributes are found by exact name first, else by name through
  // $UpCase (loaded only when a name could match that way).
  Result<std::optional<Stream>> open_stream(FileView& file, uint32_t type_code, std::string_view name);
  Result<std::optional<Stream>> open_stream(const record::FileRecord& base, uint32_t type_code,
                                            std::string_view name);
  // The name of the `type_code` attribute that `name` finds, as stored.
  Result<std::optional<std::u16string>> stream_name(FileView& file, uint32_t type_code,
                                                    std::string_view name);
  Result<Stream> non_resident_stream(const attribute::Attribute& attribute);
  Result<std::vector<attribute::ListEntry>> attribute_list(const attribute::Attribute& list,
                                                           attribute::ListEntryFilter keep = nullptr);
  Result<size_t> read_stream(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer);
  Result<size_t> read_plain(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer);
  Result<size_t> read_compressed(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer);
  Result<std::vector<uint8_t>> read_whole(const Stream& stream, uint64_t cap, const char* message);
  Result<std::optional<Stream>> open_data(FileView& file);
  Result<std::optional<Stream>> open_data(const record::FileRecord& file);
  // open_data kept for the next call on the same file (null: no contents
  // stream) until a write reaches one of the records it came from.
  Result<std::shared_ptr<const Stream>> file_data(const record::FileRecord& file);
  Result<std::vector<std::string>> list_streams(FileView& file);
  Result<std::vector<std::string>> list_streams(const record::FileRecord& file);

  // ---- Directories, lookup, stat ----
  Result<collation::Upcase> upcase();
  Result<DirectoryIndex> index_root(FileView& directory);
  Result<DirectoryIndex> index_root(const record::FileRecord& directory);
  Result<Block> read_index_block(const DirectoryIndex& index, uint64_t vcn);
  // After a write of the protected INDX image of block `vcn` at `offset` of
  // `runs`: reads see that image there now, so it is kept as shown (when it
  // lies in one piece and checks) instead of being read and checked again.
  void show_written_index_block(std::span<const runlist::Run> runs, uint64_t offset, uint64_t vcn,
                                std::vector<uint8_t> image);
  // The device offset of [offset, offset + length) of a plain (not compressed
  // or encrypted), initialized non-resident stream when it lies in one piece.
  std::optional<uint64_t> single_piece(const Stream& stream, uint64_t offset, uint64_t length) const;
  Result<std::optional<NameLookup>> lookup_name(const record::FileRecord& directory,
                                                std::u16string_view name);
  Result<std::optional<IndexedName>> find_entry(const record::FileRecord& directory,
                                                std::string_view name);
  Result<std::vector<IndexedName>> list_directory(const record::FileRecord& directory);
  Status collect_entries(const DirectoryIndex& index, std::span<const uint8_t> node, unsigned depth,
                         std::vector<IndexedName>& out);
  Result<Stat> stat(FileView& file);
  // The stat of a record a listing named (see listed_stats.h); none when no
  // answer is kept or can be, and the caller takes the plain way. Never fails.
  std::optional<Stat> listed_stat(uint64_t number);
  void note_listed(std::span<const IndexedName> entries);
  Result<Stat> stat(record::FileRecord file);
  Result<std::optional<reparse::ReparsePoint>> reparse_point(FileView& file);
  Result<std::optional<reparse::ReparsePoint>> reparse_point(const record::FileRecord& file);
  Result<std::string> link_target(const record::FileRecord& file);
  // The first $FILE_NAME, whatever its namespace: in attribute-list order
  // when the file has a list, else in record order.
  Result<filename::FileName> first_file_name(FileView& file);
  Result<filename::FileName> first_file_name(const record::FileRecord& file);

  // ---- Directory index changes (index_insert.h, index_edit.h) ----
  // Each runs inside a savepoint. The directory record is the caller's copy:
  // root changes are made in it (only on success) and reach the device when
  // it is written; block changes are staged at once.
  Result<IndexPlan> insert_name(record::FileRecord& directory, std::u16string_view name,
                                std::span<const uint8_t> entry);
  Status apply_insert_plan(const record::FileRecord& directory, const IndexPlan& plan);
  // insert_name in two steps, for a caller that must learn that the name is
  // taken (Exists) before it writes anything: the descent, then the plan
  // along it. The directory's index must not change between them; its
  // record may (times, security).
  Result<std::pair<DirectoryIndex, IndexPath>> insertion_path(const record::FileRecord& directory,
                                                              std::u16string_view name);
  Result<IndexPlan> insert_along(record::FileRecord& directory, const DirectoryIndex& index,
                                 IndexPath path, std::span<const uint8_t> entry);
  // insert_name and apply_insert_plan of an entry already built.
  Status reinsert_entry(record::FileRecord& directory, std::span<const uint8_t> entry);
  // The descent of a name; Exists at an equal key unless `stop_at_equal`.
  // Unless `filled`, the steps hold their nodes instead of their entries
  // (an insertion along it copies only what it changes).
  Result<IndexPath> index_path(const DirectoryIndex& index, std::u16string_view name,
                               bool stop_at_equal, bool filled = true);
  Result<IndexAllocationState> index_allocation_state(const record::FileRecord& directory,
                                                      const DirectoryIndex& index);
  // Inserts `entry` at the path's position, splitting upward as needed, on
  // the record in memory: the plan for apply_insert_plan.
  Result<IndexPlan> plan_index_change(record::FileRecord& directory, const DirectoryIndex& index,
                                      IndexPath path, std::span<const uint8_t> entry);
  Result<std::pair<std::vector<BlockImage>, std::vector<BlockImage>>> split_node(
      record::FileRecord& directory, std::vector<IndexPathStep>& path, size_t position,
      std::span<const uint8_t> entry, std::span<const uint8_t> root_header,
      IndexAllocationState& state, DataLayout& records);
  Result<uint64_t> grow_index(IndexAllocationState& state);
  // Moves a resident index bitmap to clusters of its own, for a record that
  // can no longer hold it.
  Status move_index_bitmap_out(IndexAllocationState& state);
  Status add_index_allocation(record::FileRecord& directory, std::span<const uint8_t> root_header,
                              const IndexPathStep& root, const IndexAllocationState& state);
  // Puts the root node and the allocation attributes into the directory's
  // records (wherever they lie; new ones go to the base record); with
  // `relocate`, attributes move out to extension records when a record
  // cannot hold them. The base image is changed; the extension records to
  // write and free are returned.
  Result<DataLayout> store_index(record::FileRecord& directory, std::span<const uint8_t> root_header,
                                 const IndexPathStep& root, const IndexAllocationState& state,
                                 bool relocate);
  // Moves the root's entries into a new block (the root keeps an end entry
  // pointing to it) and writes the directory record, for a record short of
  // room; false, with nothing changed, when the root holds no entry or more
  // than a block takes, the tree is at its deepest or the record cannot take
  // the allocation.
  Result<bool> push_index_root_down(record::FileRecord& directory);
  // The root's entries into a new block of the allocation: the block; the
  // root is left with an end entry pointing to it.
  Result<std::vector<BlockImage>> push_root_into_block(IndexPathStep& root, IndexAllocationState& state);
  // Removes `name` (exact units) from the index.
  Status remove_name(record::FileRecord& directory, std::u16string_view name);
  // Replaces the entry a lookup found by `replacement` through the splits
  // of an insertion, for a replacement its node cannot hold.
  Status replace_splitting(record::FileRecord& directory, std::u16string_view name,
                           const NameLookup& found, std::span<const uint8_t> replacement);
  Status remove_entry(record::FileRecord& directory, bool in_block, uint64_t vcn, uint64_t offset,
                      uint64_t length, std::u16string_view guide);
  Status drop_empty_block(record::FileRecord& directory, uint64_t vcn, unsigned depth,
                          std::u16string_view guide);
  // The node whose entry points to block `target`; with a guide name only the
  // path that name's search takes is walked first.
  Result<std::optional<BlockParent>> find_block_parent(const DirectoryIndex& index, bool in_block,
                                                       uint64_t vcn, std::span<const uint8_t> node,
                                                       uint64_t target, unsigned depth,
                                                       std::u16string_view guide = {});
  Result<uint64_t> edge_leaf(const DirectoryIndex& index, uint64_t start, bool first);
  Result<std::optional<uint64_t>> block_has_room(const DirectoryIndex& index, uint64_t vcn,
                                                 uint64_t length, bool at_start);
  Status set_index_block_bit(record::FileRecord& directory, uint64_t vcn);
  // Applies one edit to the root (in the record) or a block (staged); for
  // Remove, whether the node's first entry is now its end entry.
  Result<bool> edit_index_node(record::FileRecord& directory, bool in_block, uint64_t vcn,
                               const IndexEdit& edit);
  // The extension record that holds the directory's `type` "$I30"
  // attribute; none when it lies in the directory's own record (or nowhere).
  Result<std::optional<record::FileRecord>> index_extension(const record::FileRecord& directory,
                                                            uint32_t type);
  // Protects a fixed-up block (update sequence advanced) and stages it.
  Status write_index_block(const DirectoryIndex& index, uint64_t vcn, std::vector<uint8_t> block);
  // Copies the record's times, sizes and attributes into every index entry
  // that names it, in each parent directory; writes what it changes.
  Status update_parent_entries(const record::FileRecord& record);
  // The same for a change's record, deferred while a journal is attached:
  // the record is marked, and its keys are refreshed before the next commit
  // (parent_entries.cpp). A listing answers marked records from them.
  Status note_parent_entries(const record::FileRecord& record);
  Status refresh_stale_entries();
  // Journal room held back for the refresh of the marks; whether it is large
  // enough to refresh them between operations.
  uint64_t stale_entries_reserve() const;
  bool stale_entries_due() const;
  void freshen_listed(IndexedName& entry);

  // ---- Cluster allocation ----
  // Runs `op(Allocator&, const RunList& bitmap_runs)` with the allocator lock
  // held, loading the allocator first when absent.
  template <class Op>
  auto with_allocator(Op&& op) -> decltype(op(std::declval<allocator::Allocator&>(),
                                                std::declval<const RunList&>()));
  Status load_allocator();  // called with clusters.lock held
  Status flush_bitmap(std::span<const std::pair<uint64_t, uint64_t>> extents);  // lock held
  Result<uint64_t> free_clusters();
  std::pair<uint64_t, uint64_t> mft_zone() const;
  // Claims `count` clusters for new contents, outside the MFT zone where the
  // volume has room, with the allocator lock held; the caller's savepoint
  // takes the claim back on failure.
  Result<std::vector<allocator::Extent>> claim_clusters(uint64_t count);

  // ---- Savepoints (savepoint.h) ----
  // Opens a savepoint; the outermost one commits first when the journal is
  // more than half full (the commit's error is returned).
  Result<Savepoint> savepoint();
  // After a failed operation left part of itself on the device: memory read
  // again from the device (writes disabled when that fails) and the volume
  // marked for repair for the rest of the mount.
  void reread_after_partial_change();
  // After an operation that committed in its middle succeeded: the rest
  // committed and home, and the session block opened again.
  void finish_spilled_change();

  // ---- Record writes and write sessions ----
  // Protects a copy of the record (update sequence advanced) and stages it,
  // and its $MFTMirr copy for records 0 to 3; opens the session first.
  Status write_record(const record::FileRecord& record);
  Status begin_modification();
  Status begin_session();
  Status set_dirty(bool on);
  Status write_volume_record(std::span<const uint8_t> image, bool on, uint64_t mft_offset,
                             uint64_t mirror_offset);
  Status end_session();
  Status commit();
  Status sync();
  bool has_uncommitted();
  Status mark_clean();
  Status recover();

  // ---- The journal file ----
  Status refuse_journal_file(uint64_t record) const;
  // Never fails: errors only make it look further.
  std::optional<JournalFile> find_journal_file();
  std::optional<std::vector<journal::Extent>> journal_file_at(uint64_t record);
  Result<std::vector<journal::Extent>> journal_layout_of(uint64_t record);
  Result<std::vector<journal::Extent>> journal_layout(const record::FileRecord& record);
  // Corrupt when the runs share a cluster with the boot sector, $MFT, its
  // mirror or each other.
  Status refuse_shared_clusters(const RunList& runs) const;
  // Attaches the journal file held by `record` (layout checked), starting at
  // `generation`; from then on staged writes collect in its pending set.
  // Nothing is written. Attaching again is a no-op.
  Status attach_journal(uint64_t record, uint64_t generation);

  // ---- MFT records ----
  Result<Stream> mft_bitmap_stream();
  // A free record at 24 or above; NoSpace when none is below the limit.
  Result<FreeRecord> find_free_record();
  // The first `bytes` bytes of the record bitmap (fewer when it is shorter),
  // staged changes included.
  Result<std::vector<uint8_t>> record_bits(uint64_t bytes);
  // Reads the record bitmap's copy unless present; mft_bitmap.lock held.
  Status load_record_bits();
  Status set_record_bit(uint64_t record, bool in_use);
  // find_free_record, growing $MFT once when none is free. The bit is not set.
  Result<FreeRecord> allocate_record();
  Status grow_mft();

  // ---- File data (data_write.cpp, resize.cpp, data_layout.cpp) ----
  // The bodies of ntfs_write and ntfs_set_size, each all or nothing.
  Status write_file(uint64_t record, uint64_t offset, std::span<const uint8_t> data, uint64_t now);
  Status set_size(uint64_t record, uint64_t size, uint64_t now);
  // The record, once it is found fit for a data change.
  Result<record::FileRecord> open_for_change(uint64_t record);
  // Writes inside the initialized part of a plain non-resident stream.
  Status write_non_resident(const Stream& stream, uint64_t offset, std::span<const uint8_t> data);
  // A compressed or sparse $DATA rewritten plain, keeping at most `limit` bytes.
  Status unpack_for_write(record::FileRecord& record, uint64_t limit);
  // A write or size change of a sparse file that keeps it sparse: clusters
  // claimed only for the holes written, the record and its parents' entries
  // written; runs that no longer fit in the base record (after its resident
  // named streams moved out) spread over extension records. False for a
  // file that is not sparse or is also compressed or encrypted.
  Result<bool> write_sparse(record::FileRecord& record, uint64_t offset,
                            std::span<const uint8_t> data, uint64_t now);
  Result<bool> resize_sparse(record::FileRecord& record, uint64_t size, uint64_t now);
  // A plain $DATA of a single record made sparse with its contents and size
  // unchanged (a resident value moved to clusters); the record image only,
  // the moved value written. False when the file cannot be made sparse.
  Result<bool> make_sparse(record::FileRecord& record);
  // After a plain growth of the record's file to `size` failed with NoSpace:
  // when that was for want of clusters, the record read again and made
  // sparse, so that it can grow by a hole.
  Result<bool> grow_as_sparse(record::FileRecord& record, uint64_t size);
  // Data pieces longer than this go straight to the device: 64 KiB, or a
  // quarter of a smaller journal's capacity, so that no single piece fills
  // a journal on its own.
  uint64_t direct_threshold() const;
  // Resizes the unnamed $DATA in the record image; what is left to write is
  // in the layout, for apply_layout.
  Result<DataLayout> resize_data(record::FileRecord& record, uint64_t size);
  // Cuts or grows the run list to `clusters`, noting freed and claimed
  // clusters in the layout. Called with the allocator lock held.
  Result<RunList> resize_runs(RunList runs, uint64_t clusters, allocator::Allocator& allocator,
                              DataLayout& layout);
  Result<DataExtents> data_extents(const record::FileRecord& base);
  // Lays `runs` out over the base record and extension records: the base
  // image is replaced and the layout filled.
  Status layout_extents(record::FileRecord& base, const RunList& runs,
                        const attribute::Sizes& sizes, DataLayout& layout);
  // Writes the layout's new records, the base record, frees dropped records
  // and releases freed clusters.
  Status apply_layout(const record::FileRecord& base, const DataLayout& layout);
  // Releases the extents (deferred while a journal is attached) and flushes
  // their $Bitmap bytes; nothing for an empty list.
  Status release_and_flush(std::span<const allocator::Extent> extents);

  // ---- Consistency check and repair ----
  // Reads the whole volume's metadata (nothing is written) and reports what
  // is wrong, with the lists of what the repair fixes (check.cpp).
  Result<std::pair<check::CheckReport, check::RepairPlan>> check();
  // Recovers an interrupted session from the journal, refuses a volume whose
  // check finds problems, and fixes repairable findings until the check is
  // clean; ends with the fixes committed, $MFTMirr restored and the session
  // closed. The last (clean) report (repair.cpp).
  Result<check::CheckReport> repair();

  // ---- The namespace (create.cpp, remove.cpp, rename.cpp, times.cpp,
  // security.cpp, journal_file.cpp, named_stream.cpp) ----
  // Each changing operation is all or nothing (one savepoint); create, remove
  // and rename hold the namespace lock throughout.
  Result<uint64_t> create(uint64_t parent, std::string_view name, NodeKind kind, uint64_t now);
  Status remove(uint64_t parent, std::string_view name, uint64_t now);
  // An existing target name that names another item of the moved item's
  // kind (a file, or an empty directory) is replaced in the same change; the
  // replaced item keeps its record under its orphan name in the root when
  // that was its last name (namespace.h). Another kind, or another name of
  // the moved item itself: Exists; a directory with entries: NotEmpty.
  Status rename(uint64_t source_parent, std::string_view source_name, uint64_t target_parent,
                std::string_view target_name, uint64_t now);
  // Created, modified and accessed when given; the MFT-changed time := now.
  Status set_times(uint64_t record, std::optional<uint64_t> created,
                   std::optional<uint64_t> modified, std::optional<uint64_t> accessed,
                   uint64_t now);
  // Finds or makes the journal file and attaches it; a second call does
  // nothing.
  Status enable_journal(uint64_t now);
  Status size_journal_file(uint64_t record, uint64_t size, uint64_t now);
  Status hide_journal_file(uint64_t record);
  // inherit_security_id, else a copy of a neighbour's or the parent's
  // $SECURITY_DESCRIPTOR on volumes that keep no security ids.
  Result<InheritedSecurity> inherit_security(const record::FileRecord& parent, NodeKind kind);
  Result<uint32_t> inherit_security_id(const record::FileRecord& parent, NodeKind kind);
  // After a create in `directory` that inherited its security: keeps that
  // answer for the next new item of the kind (security_cache.h); `record`
  // and `name` are the new item's.
  void keep_inherited(uint64_t directory, NodeKind kind, uint64_t record, std::u16string_view name);
  Result<std::optional<uint32_t>> directory_security_id(NodeKind kind, uint64_t record);
  // The first id a record in use below kSecurityScanEnd lends to the kind.
  Result<std::optional<uint32_t>> scan_security_id(NodeKind kind);
  // The record an entry names, fit to lose that name: not a system record
  // (Unsupported `system_refusal`), not the attached journal's file, in use,
  // a base record of the entry's sequence number.
  Result<record::FileRecord> read_named_record(const NameLookup& found, const char* system_refusal);
  Result<MatchedNames> matching_names(const FileRecords& file, uint64_t directory,
                                      const NameLookup& found);
  Result<bool> is_directory_empty(const record::FileRecord& directory);
  // Entries of the subtree under block `vcn`, of any namespace.
  Result<uint64_t> subtree_has_entries(const DirectoryIndex& index, uint64_t vcn, unsigned depth,
                                       std::unordered_set<uint64_t>& visited);
  // Frees the record, its extension records and every cluster they name.
  Status free_file_storage(const record::FileRecord& record);
  // Appends the (first cluster, count) of every mapped run of the record's
  // non-resident attributes; Corrupt "run outside volume".
  Status record_extents(const record::FileRecord& record, std::vector<allocator::Extent>& out);
  // InvalidName when `moved` is `target_parent` or one of its ancestors, or
  // when the walk up from `target_parent` does not reach the root in time.
  Status check_not_ancestor(uint64_t moved, uint64_t target_parent);
  Status set_stream(uint64_t record, std::string_view name, std::span<const uint8_t> value,
                    uint64_t now);
  Status remove_stream(uint64_t record, std::string_view name, uint64_t now);
  // The record of a named-stream change: in use, a base record, not a system
  // record other than the root.
  Result<record::FileRecord> check_stream_target(uint64_t record);
  // Moves the resident named $DATA whose move frees the most bytes to
  // clusters of its own (value written, $Bitmap flushed; the record image
  // changed, not written); false when no resident stream would free any.
  // With `contents_too` the unnamed $DATA may be the one moved (for a change
  // that leaves the contents as they are). Runs inside the caller's
  // savepoint, which takes back the claim.
  Result<bool> move_stream_out(record::FileRecord& record, bool contents_too = false);
  // The same for a file's records in memory: a named stream of the base
  // record, replaced there; nothing but the value and $Bitmap is written.
  Result<bool> move_stream_out(FileRecords& file);
  // Claims clusters for the resident value of `a`, hands `place` the
  // attribute that names them, then flushes $Bitmap and writes the value.
  Status stream_to_clusters(const attribute::Attribute& a,
                            const std::function<Status(std::span<const uint8_t>)>& place);
  // Takes the named stream (every piece of it) out of the file; the extents
  // it held, or none when there is no such stream.
  Result<std::optional<std::vector<allocator::Extent>>> remove_named_stream(
      FileRecords& file, std::u16string_view name);

  // ---- Geometry ----
  const boot::BootSector& boot() const { return boot_; }
  uint32_t cluster_size() const { return boot_.cluster_size; }
  uint32_t record_size() const { return boot_.record_size; }
  uint64_t cluster_count() const { return boot_.total_sectors / boot_.sectors_per_cluster; }
  uint64_t mft_size() const { return mft()->size; }
  uint64_t record_count() const { return mft_size() / boot_.record_size; }
  // Records that $MFTMirr copies: the first four, or its whole first cluster
  // when that holds more (other drivers compare all of them at mount).
  uint64_t mirrored_records() const {
    return std::max<uint64_t>(kMirroredRecords, boot_.cluster_size / boot_.record_size);
  }
  // The device with cache coherence: every engine write goes through it.
  BlockDevice& device() { return device_; }

  // Drops everything read from disk that a rewrite of metadata behind the
  // caches' back (a journal replay) can make stale: the caches, the $MFT
  // bitmap copy and the allocator (whose deferred releases are kept).
  void unload_metadata();

  // Fields, in declared order. Other engine files use them directly; the
  // locks say who may touch what.
  VolumeCache cache;
  CoherentDevice device_;  // over the caller's device; writes update `cache`
  boot::BootSector boot_;
  std::mutex upcase_lock;  // guards the once-filled cell below
  std::shared_ptr<const UpcaseTable> upcase_table;
  MftBitmap mft_bitmap;
  Clusters clusters;
  std::mutex namespace_mutex;
  // By kind (file, directory): the scan of the records from 24 found no
  // security id of that kind, so the next new item skips it. Only a new item
  // that inherits an id makes one appear, and inheriting one clears the mark.
  // Guarded by namespace_mutex.
  std::array<bool, 2> security_scan_found_none{};
  WriteState writing;
  bool mft_initialized = false;

 private:
  Volume(BlockDevice& device, const boot::BootSector& boot);

  mutable std::shared_mutex mft_lock_;  // guards the reference below
  SharedMftLayout mft_;
  friend struct VolumeAccess;  // tests build volumes field by field
};

// Keeps a record handed out but not yet marked in use from being handed out
// again while it lives.
class RecordReservation {
 public:
  RecordReservation(Volume& v, uint64_t number) : v_(v), number_(number) {
    std::lock_guard lock(v_.mft_bitmap.lock);
    v_.mft_bitmap.reserved.push_back(number);
  }
  ~RecordReservation() {
    std::lock_guard lock(v_.mft_bitmap.lock);
    auto& reserved = v_.mft_bitmap.reserved;
    reserved.erase(std::find(reserved.rbegin(), reserved.rend(), number_).base() - 1);
  }
  RecordReservation(const RecordReservation&) = delete;
  RecordReservation& operator=(const RecordReservation&) = delete;

 private:
  Volume& v_;
  uint64_t number_;
};

// Sequence number of a record image: u16 at offset 16.
Result<uint16_t> record_sequence(std::span<const uint8_t> image);
// A copy of image[a, b); Corrupt "record patch out of range" when b < a or b
// exceeds the image.
Result<std::vector<uint8_t>> copy_range(std::span<const uint8_t> image, size_t a, size_t b);
// Inclusive byte ranges of $Bitmap that cover the extents (length 0 skipped).
std::vector<std::pair<uint64_t, uint64_t>> bitmap_byte_ranges(
    std::span<const std::pair<uint64_t, uint64_t>> extents);
// The runs followed by the extents, merging an extent into a mapped last run
// that it continues.
RunList to_runs(std::span<const runlist::Run> runs,
                std::span<const std::pair<uint64_t, uint64_t>> extents);
// The device offset of [offset, offset + length) of a stream when one mapped
// run holds all of it; none otherwise (map_runs then maps it piece by piece).
std::optional<uint64_t> in_one_run(std::span<const runlist::Run> runs, uint64_t offset,
                                   uint64_t length, uint64_t cluster_size);
// The VCN just past the last run (0 for an empty list); Corrupt "run outside
// volume" when it does not fit 64 bits.
Result<uint64_t> end_vcn(std::span<const runlist::Run> runs);
// Sets the modified, MFT-changed and accessed times and the archive bit in
// the record's $STANDARD_INFORMATION (the image only).
Status touch_after_write(record::FileRecord& record, uint64_t now);
// The unnamed $DATA when it may be resized (no attribute flag).
Result<attribute::Attribute> check_resizable(const record::FileRecord& record);
// Puts `image` in place of attribute `a` when it fits the record's free
// bytes; false, with the record unchanged, when it does not.
Result<bool> replace_if_fits(record::FileRecord& record, const attribute::Attribute& a,
                             std::span<const uint8_t> image);
// The unnamed $DATA when it is sparse (not compressed or encrypted) and the
// record has no attribute list: the file's writes keep it sparse.
Result<std::optional<attribute::Attribute>> sparse_data(const record::FileRecord& record);
// True for "hibr" in any mix of case.
bool is_hibernated(std::span<const uint8_t> first4);

template <class Op>
auto Volume::with_allocator(Op&& op)
    -> decltype(op(std::declval<allocator::Allocator&>(), std::declval<const RunList&>())) {
  std::lock_guard lock(clusters.lock);
  if (!clusters.allocator) NTFS_TRY_STATUS(load_allocator());
  return op(*clusters.allocator, clusters.bitmap_runs);
}

}  // namespace ntfs_core::volume
