// Opening attribute values as streams and reading them: resident, plain and
// sparse runs, LZNT1 compression units and system-compressed (WOF) chunks.
#include <algorithm>
#include <cstring>

#include "format/attribute_list.h"
#include "base/bytes.h"
#include "format/collation.h"
#include "codec/lznt1.h"
#include "codec/lzx.h"
#include "volume/core/mount.h"
#include "format/system_compression.h"
#include "volume/read/file_view.h"
#include "volume/core/volume.h"
#include "codec/xpress.h"

namespace ntfs_core::volume {

using bytes::checked_add;
using bytes::checked_mul;

// For a system-compressed stream this is the size after decompression, not that of the inner
// stream holding the chunks.
uint64_t Stream::size() const {
  if (const auto* r = resident()) return r->value.size();
  if (const auto* n = non_resident()) return n->data_size;
  return system_compressed()->logical_size;
}

// Follows system-compressed streams down to the one that really occupies clusters. A resident
// value owns no clusters and gives 0, and a compressed size, where present, takes precedence over
// the allocated size.
uint64_t Stream::allocated_size() const {
  const Stream* s = this;
  while (const auto* sc = s->system_compressed()) {
    if (!sc->inner) return 0;
    s = sc->inner.get();
  }
  if (const auto* n = s->non_resident()) return n->compressed_size.value_or(n->allocated_size);
  return 0;
}

// The VCN just past the last run, which is where the next extent has to begin: runs at VCN 0 of
// length 16 and VCN 16 of length 8 give 24. An empty list gives 0.
Result<uint64_t> end_vcn(std::span<const runlist::Run> runs) {
  if (runs.empty()) return uint64_t(0);
  auto end = checked_add(runs.back().vcn, runs.back().length);
  if (!end) return corrupt(kRunOutsideVolume);
  return *end;
}

namespace {

constexpr uint64_t kUnitClusters = uint64_t(1) << kCompressionUnitLog2;

// The byte just past a run; saturates so that a search over runs never wraps
// (the walk rejects such a run before using it).
uint64_t run_end_byte(const runlist::Run& run, uint64_t cluster_size) {
  // Both the cluster sum and the byte product can overflow on damaged runs, and either case ends
  // as UINT64_MAX, the value map_runs tests for.
  auto end = checked_add(run.vcn, run.length);
  auto bytes = end ? checked_mul(*end, cluster_size) : std::nullopt;
  return bytes ? *bytes : UINT64_MAX;
}

// Device byte offset of cluster `lcn` + `delta` bytes.
Result<uint64_t> device_offset(int64_t lcn, uint64_t cluster_size, uint64_t delta) {
  // A negative LCN would become a huge unsigned number in the cast below, so it is refused first.
  if (lcn < 0) return corrupt(kRunOutsideVolume);
  auto base = checked_mul(uint64_t(lcn), cluster_size);
  auto at = base ? checked_add(*base, delta) : std::nullopt;
  if (!at) return corrupt(kRunOutsideVolume);
  return *at;
}

// Index of the first run ending after `vcn`, for the
// contiguous, VCN-ordered lists that decode and open_stream produce.
size_t first_run_after_vcn(const RunList& runs, uint64_t vcn) {
  // Binary search, so the runs must be in VCN order. For runs covering VCN 0-15 and 16-23, VCN 16
  // gives index 1. A run whose end overflows counts as ending later, which leaves its rejection to
  // the caller.
  auto it = std::partition_point(runs.begin(), runs.end(), [vcn](const runlist::Run& r) {
    auto end = checked_add(r.vcn, r.length);
    return end && *end <= vcn;
  });
  return size_t(it - runs.begin());
}

// Copies the value, so the stream does not depend on the record buffer the span points into.
Stream resident_stream(std::span<const uint8_t> value, uint16_t flags) {
  Stream s;
  s.form = Stream::Resident{std::vector<uint8_t>(value.begin(), value.end())};
  s.flags = flags;
  return s;
}

Stream non_resident_from(attribute::NonResident&& nr, uint16_t flags) {
  Stream s;
  Stream::NonResident out;
  out.runs = std::move(nr.runs);
  out.lowest_vcn = nr.lowest_vcn;
  out.highest_vcn = nr.highest_vcn;
  out.allocated_size = nr.allocated_size;
  out.data_size = nr.data_size;
  out.initialized_size = nr.initialized_size;
  out.compression_unit = nr.compression_unit;
  out.compressed_size = nr.compressed_size;
  s.form = std::move(out);
  s.flags = flags;
  return s;
}

}  // namespace

// Turns a byte range into device pieces, with no device offset for a sparse piece. With 4096-byte
// clusters, two clusters at LCN 100 followed by one sparse cluster, offset 4096 and length 8192
// give 4096 bytes at device offset 413696, then a 4096-byte hole. The pieces add up to exactly
// `length`, or the call fails.
Result<std::vector<Piece>> Volume::map_runs(std::span<const runlist::Run> runs, uint64_t offset,
                                            uint64_t length) const {
  const uint64_t cs = cluster_size();
  std::vector<Piece> pieces;
  auto it = std::partition_point(runs.begin(), runs.end(), [&](const runlist::Run& r) {
    return run_end_byte(r, cs) <= offset;
  });
  size_t i = size_t(it - runs.begin());
  uint64_t p = offset;
  uint64_t done = 0;
  while (done < length) {
    while (i < runs.size() && run_end_byte(runs[i], cs) <= p) ++i;
    if (i == runs.size()) return corrupt(kReadPastEndOfRunlist);
    const auto& run = runs[i];
    const uint64_t end = run_end_byte(run, cs);
    // The saturated end marks an overflowing run. Rejecting it here is what makes the plain
    // multiplication below sound.
    if (end == UINT64_MAX) return corrupt(kRunOutsideVolume);
    const uint64_t start = run.vcn * cs;  // below `end`, so it cannot wrap
    // The search only guarantees that the run ends after `p`; one that also starts after `p`
    // leaves bytes that no run describes.
    if (p < start) return corrupt(kGapInRunlist);
    const uint64_t piece = std::min(length - done, end - p);
    std::optional<uint64_t> at;
    if (run.lcn) at = NTFS_TRY(device_offset(*run.lcn, cs, p - start));
    Piece* last = pieces.empty() ? nullptr : &pieces.back();
    // Runs that are adjacent on the device become one piece, and so do neighbouring holes, so
    // read_runs issues fewer device reads for a fragmented list.
    if (last && at && last->device && *last->device + last->length == *at)
      last->length += piece;
    else if (last && !at && !last->device)
      last->length += piece;
    else
      pieces.push_back(Piece{at, piece});
    p += piece;
    done += piece;
    // Either this run is used up or the request is complete, so moving on never skips bytes.
    ++i;
  }
  return pieces;
}

// Fills the whole buffer or fails; holes read as zeros without touching the device. The range is
// mapped completely before the first read, so a bad run list fails before the buffer is changed.
Status Volume::read_runs(std::span<const runlist::Run> runs, uint64_t offset,
                         std::span<uint8_t> buffer) {
  const auto pieces = NTFS_TRY(map_runs(runs, offset, buffer.size()));
  size_t done = 0;
  for (const auto& piece : pieces) {
    auto part = buffer.subspan(done, size_t(piece.length));
    if (piece.device)
      NTFS_TRY_STATUS(device_read(*piece.device, part));
    else
      std::fill(part.begin(), part.end(), uint8_t(0));
    done += part.size();
  }
  return {};
}

Result<Stream> Volume::non_resident_stream(const attribute::Attribute& attribute) {
  if (!attribute.is_non_resident)
    return resident_stream(NTFS_TRY(attribute.resident_value()), attribute.flags);
  auto nr = NTFS_TRY(attribute.non_resident());
  // A nonzero lowest VCN means this attribute is a later extent, and its runs alone would place
  // the data at the wrong offsets.
  if (nr.lowest_vcn != 0) return corrupt(kAttributeHasNoFirstExtent);
  NTFS_TRY_STATUS(check_runs(nr.runs));
  return non_resident_from(std::move(nr), attribute.flags);
}

Result<FileView> Volume::view(record::FileRecord base) { return view(std::move(base), nullptr); }

// Without an attribute list `entries` stays empty, which open_stream takes as the sign that the
// base record holds everything. The callback captures a bare `this`, so the volume must outlive
// any view that still calls it.
Result<FileView> Volume::view(record::FileRecord base, attribute::ListEntryFilter keep) {
  std::optional<std::vector<attribute::ListEntry>> entries;
  if (auto list = NTFS_TRY(base.find(attribute::kTypeAttributeList, "")))
    entries = NTFS_TRY(attribute_list(*list, keep));
  return FileView(std::move(base), std::move(entries),
                  [this](uint64_t number) { return read_record(number); });
}

// Resolves a requested name to the spelling stored on disk. An exact match wins over one that
// differs only in case, and an empty optional means that no name matches.
Result<std::optional<std::u16string>> Volume::stream_name(FileView& file, uint32_t type_code,
                                                          std::string_view name) {
  auto wanted = bytes::utf8_to_utf16(name);
  if (!wanted) return std::optional<std::u16string>();  // no on-disk name can match
  auto exact = NTFS_TRY(file.names(type_code, [&](std::u16string_view n) { return n == *wanted; }, true));
  // The empty name is returned even when no such attribute was found, since it has no case
  // variants; the caller's own lookup then reports the absence.
  if (!exact.empty() || wanted->empty()) return std::optional(std::move(*wanted));
  // Names are equal through $UpCase; the table is loaded only when a name of
  // the same length could match that way.
  auto near = NTFS_TRY(file.names(type_code, [&](std::u16string_view n) {
    return n.size() == wanted->size();
  }));
  if (near.empty()) return std::optional<std::u16string>();
  const auto upcase = NTFS_TRY(this->upcase());
  for (auto& candidate : near)
    if (collation::collate(upcase, candidate, *wanted) == 0) return std::optional(std::move(candidate));
  return std::optional<std::u16string>();
}

// Finds an attribute by type and name and returns it as one stream. Without an attribute list, a
// single attribute in the record is the whole stream; with one, the extents named by the list are
// resolved in VCN order and their runs joined. An empty optional means there is no such stream,
// while damage is returned as an error.
Result<std::optional<Stream>> Volume::open_stream(FileView& file, uint32_t type_code,
                                                  std::string_view name) {
  if (!file.list()) {
    // An attribute of exactly that name is what stream_name would settle on:
    // found in one walk of the record, without collecting names.
    auto wanted = bytes::utf8_to_utf16(name);
    if (!wanted) return std::optional<Stream>();
    auto exact = NTFS_TRY(file.find_all(type_code, *wanted, true));
    if (!exact.empty()) return std::optional(NTFS_TRY(non_resident_stream(exact.front())));
    // An unnamed attribute cannot match by case, so the slower name search is skipped.
    if (wanted->empty()) return std::optional<Stream>();
  }
  const auto found_name = NTFS_TRY(stream_name(file, type_code, name));
  if (!found_name) return std::optional<Stream>();
  const std::u16string& wanted = *found_name;
  if (!file.list()) {
    // Reached only for a nonempty name that had no exact match, so `wanted` is now the stored
    // spelling of a case variant.
    auto found = NTFS_TRY(file.find_all(type_code, wanted, true));
    if (found.empty()) return std::optional<Stream>();
    return std::optional(NTFS_TRY(non_resident_stream(found.front())));
  }

  std::vector<const attribute::ListEntry*> kept;
  for (const auto& e : *file.list())
    if (e.type_code == type_code && e.name == wanted) kept.push_back(&e);
  if (kept.empty()) return std::optional<Stream>();
  // The join below accepts extents only in ascending order, whatever order the list has them in.
  // The pointers refer to entries inside file.list().
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->start_vcn < b->start_vcn; });

  std::optional<Stream> joined;
  for (const auto* entry : kept) {
    const auto found = NTFS_TRY(file.resolve(*entry));
    if (!found.is_non_resident) {
      // A resident value is the whole stream; after extents it contradicts them.
      if (joined) return corrupt(kExtentsNotContiguous);
      return std::optional(resident_stream(NTFS_TRY(found.resident_value()), found.flags));
    }
    auto nr = NTFS_TRY(found.non_resident());
    NTFS_TRY_STATUS(check_runs(nr.runs));
    if (!joined) {
      if (nr.lowest_vcn != 0) return corrupt(kAttributeHasNoFirstExtent);
      joined = non_resident_from(std::move(nr), found.flags);
      continue;
    }
    auto& stream = std::get<Stream::NonResident>(joined->form);
    // Each extent must begin exactly where the joined runs end: after runs ending at VCN 24, a
    // start of 20 would overlap and 30 would leave a gap, and both are refused.
    if (nr.lowest_vcn != NTFS_TRY(end_vcn(stream.runs))) return corrupt(kExtentsNotContiguous);
    // Only the runs and the highest VCN grow. The data, initialized and allocated sizes remain
    // those of the first extent, which is where NTFS records them for the whole attribute.
    stream.runs.insert(stream.runs.end(), nr.runs.begin(), nr.runs.end());
    stream.highest_vcn = nr.highest_vcn;
  }
  return joined;
}

// Works on a copy of the record, and the view lasts only for this call; callers that open several
// streams of one file can share a FileView through the other overload.
Result<std::optional<Stream>> Volume::open_stream(const record::FileRecord& base, uint32_t type_code,
                                                  std::string_view name) {
  auto file = NTFS_TRY(view(base));
  return open_stream(file, type_code, name);
}

Result<std::vector<attribute::ListEntry>> Volume::attribute_list(const attribute::Attribute& list,
                                                                 attribute::ListEntryFilter keep) {
  // The size is taken straight from the header bytes, with a bounds check for each form, so that
  // the limit applies before any run is decoded or memory allocated.
  const auto& b = list.bytes;
  uint64_t size;
  if (list.is_non_resident) {
    if (b.size() < attribute::kDataSizeOffset + 8) return corrupt(bytes::kFieldOutOfBounds);
    size = bytes::load_u64(b.data() + attribute::kDataSizeOffset);
  } else {
    if (b.size() < attribute::kValueLengthOffset + 4) return corrupt(bytes::kFieldOutOfBounds);
    size = bytes::load_u32(b.data() + attribute::kValueLengthOffset);
  }
  // Bounds the allocation of `value` below, whose size comes from the disk.
  if (size > kAttributeListLimit) return corrupt(kAttributeListTooLarge);
  if (list.flags & attribute::kFlagEncrypted) return unsupported(kEncryptedAttribute);

  if (!list.is_non_resident) return attribute::parse_attribute_list(NTFS_TRY(list.resident_value()), keep);

  auto nr = NTFS_TRY(list.non_resident());
  // The list is what locates extents in other records, so a list that is itself split cannot be
  // followed from here.
  if (nr.lowest_vcn != 0) return unsupported(kAttributeSplitAcrossRecords);
  NTFS_TRY_STATUS(check_runs(nr.runs));
  const Stream stream = non_resident_from(std::move(nr), list.flags);
  std::vector<uint8_t> value(size);
  const size_t got = attribute::is_compressed(list.flags) ? NTFS_TRY(read_compressed(stream, 0, value))
                                                          : NTFS_TRY(read_plain(stream, 0, value));
  // The readers return fewer bytes when the stream ends early, and parsing the zero-filled rest
  // would take padding for entries.
  if (got < size) return corrupt(kAttributeListTruncated);
  return attribute::parse_attribute_list(value, keep);
}

// Reads up to buffer.size() bytes and returns how many were filled: fewer near the end of the
// stream and 0 beyond it. System-compressed streams call back into this function for their inner
// stream, so its own flags and form are checked there too.
Result<size_t> Volume::read_stream(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer) {
  if (stream.flags & attribute::kFlagEncrypted) return unsupported(kEncryptedAttribute);
  if (const auto* r = stream.resident()) {
    if (offset > r->value.size()) return size_t(0);
    const size_t n = std::min<uint64_t>(buffer.size(), r->value.size() - offset);
    // An empty vector or span may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (n != 0) std::memcpy(buffer.data(), r->value.data() + offset, n);
    return n;
  }
  if (stream.non_resident()) {
    if (attribute::is_compressed(stream.flags)) return read_compressed(stream, offset, buffer);
    return read_plain(stream, offset, buffer);
  }

  // System-compressed: a chunk table, then the chunks, in the inner stream.
  const auto& sc = *stream.system_compressed();
  const uint64_t size = sc.logical_size;
  if (offset >= size) return size_t(0);
  const size_t m = std::min<uint64_t>(buffer.size(), size - offset);
  if (!sc.inner) return corrupt(kChunkTable);
  if (sc.algorithm > reparse::kWofXpress16K) return unsupported(reparse::kSystemCompressionAlgorithm);
  const Stream& inner = *sc.inner;
  const uint64_t inner_size = inner.size();
  const uint64_t chunk = reparse::wof_chunk_size(sc.algorithm);
  // Rounds up: 10000 bytes in 4096-byte chunks make 3 chunks. Their table has just 2 entries, 8
  // bytes in all, because the first chunk's start is implied.
  const uint64_t chunks = size / chunk + (size % chunk != 0);
  // Table entries are 8 bytes wide once the decompressed size reaches 4 GiB, and 4 bytes below
  // that.
  const uint64_t entry_size = (size >> 32) != 0 ? 8 : 4;
  const uint64_t table_size = (chunks - 1) * entry_size;  // chunks < 2^52
  if (table_size > inner_size) return corrupt(kChunkTable);

  // Only the entries that bound the chunks asked for, in one read.
  const uint64_t first = offset / chunk;
  const uint64_t last = (offset + m - 1) / chunk;
  const uint64_t entry0 = first == 0 ? 0 : first - 1;
  // Chunk k lies between entries k-1 and k. With 3 chunks of 4096 bytes, reading 100 bytes at
  // offset 5000 touches only chunk 1, so entry0 is 0 and 2 entries are loaded. The minimum drops
  // the entry that the last chunk does not have.
  const uint64_t entries = std::min(chunks - 1 - entry0, last - entry0 + 1);
  std::vector<uint8_t> table(entries * entry_size);
  if (NTFS_TRY(read_stream(inner, entry0 * entry_size, table)) < table.size())
    return corrupt(kChunkTable);
  auto entry = [&](uint64_t index) -> Result<uint64_t> {
    if (index < entry0 || index - entry0 >= entries) return corrupt(kChunkTable);
    const uint8_t* p = table.data() + (index - entry0) * entry_size;
    return entry_size == 8 ? bytes::load_u64(p) : bytes::load_u32(p);
  };

  std::vector<uint8_t> stored, decoded;
  for (uint64_t k = first; k <= last; ++k) {
    // Offsets in the table count from the table's end. Chunk 0 therefore starts at table_size, and
    // the last chunk ends where the inner stream does.
    auto start = k == 0 ? std::optional(table_size) : checked_add(table_size, NTFS_TRY(entry(k - 1)));
    auto end = k + 1 < chunks ? checked_add(table_size, NTFS_TRY(entry(k))) : std::optional(inner_size);
    if (!start || !end || *end > inner_size || *end < *start) return corrupt(kChunkOffset);
    const uint64_t chunk_begin = k * chunk;
    const uint64_t length = std::min(chunk, size - chunk_begin);
    const uint64_t stored_length = *end - *start;
    // A chunk is never stored larger than its decoded length, and equal lengths mean it is raw.
    // The check also limits how far `stored` can grow.
    if (stored_length > length) return corrupt(kChunkSize);

    // The part of this chunk that the caller asked for.
    const uint64_t lo = std::max(offset, chunk_begin);
    const uint64_t hi = std::min(offset + m, chunk_begin + length);
    auto out = buffer.subspan(lo - offset, hi - lo);
    if (stored_length == length) {  // stored raw: read just the part asked for
      if (NTFS_TRY(read_stream(inner, *start + (lo - chunk_begin), out)) < out.size())
        return corrupt(kChunkData);
      continue;
    }
    stored.resize(stored_length);
    if (NTFS_TRY(read_stream(inner, *start, stored)) < stored.size()) return corrupt(kChunkData);
    const bool whole = out.size() == length;
    std::span<uint8_t> target = out;
    // A partly requested chunk still has to be decoded in full, so it goes through scratch memory
    // and only the wanted bytes are copied out.
    if (!whole) {
      decoded.resize(length);
      target = decoded;
    }
    if (sc.algorithm == reparse::kWofLzx)
      NTFS_TRY_STATUS(lzx::decompress(stored, target));
    else
      NTFS_TRY_STATUS(xpress::decompress(stored, target));
    if (!whole) std::memcpy(out.data(), decoded.data() + (lo - chunk_begin), out.size());
  }
  return m;
}

// Bytes past the initialized size read as zeros whatever the clusters hold. With a data size of
// 10000, an initialized size of 6000 and an 8000-byte buffer at offset 5000, 1000 bytes come from
// the runs, 4000 are zeroed and 5000 is returned.
Result<size_t> Volume::read_plain(const Stream& stream, uint64_t offset, std::span<uint8_t> buffer) {
  const auto* nr = stream.non_resident();
  if (!nr) return corrupt(attribute::kExpectedNonResident);
  if (offset >= nr->data_size) return size_t(0);
  const size_t n = std::min<uint64_t>(buffer.size(), nr->data_size - offset);
  const size_t initialized =
      nr->initialized_size > offset ? std::min<uint64_t>(n, nr->initialized_size - offset) : 0;
  NTFS_TRY_STATUS(read_runs(nr->runs, offset, buffer.first(initialized)));
  std::fill(buffer.begin() + initialized, buffer.begin() + n, uint8_t(0));
  return n;
}

// Works one compression unit at a time. The number of mapped clusters in a unit decides its form:
// all of them means raw data, none means zeros, and anything between means LZNT1 data.
Result<size_t> Volume::read_compressed(const Stream& stream, uint64_t offset,
                                       std::span<uint8_t> buffer) {
  const auto* nr = stream.non_resident();
  if (!nr) return corrupt(attribute::kExpectedNonResident);
  if (nr->compression_unit != kCompressionUnitLog2) return unsupported(kCompressionUnitSize);
  if (offset >= nr->data_size) return size_t(0);
  const size_t n = std::min<uint64_t>(buffer.size(), nr->data_size - offset);
  const uint64_t cs = cluster_size();
  const uint64_t unit = kUnitClusters * cs;
  const auto& runs = nr->runs;

  // One mapped stretch of a unit: device offset and length in bytes.
  struct Piece {
    uint64_t device;
    uint64_t length;
  };
  std::vector<Piece> pieces;
  std::vector<uint8_t> raw, decoded;

  uint64_t p = offset;
  size_t done = 0;
  while (done < n) {
    const uint64_t index = p / unit;
    // For a unit of 65536 bytes, offset 70000 lies in unit 1 at 4464 bytes into it.
    const uint64_t within = p % unit;
    const size_t take = size_t(std::min<uint64_t>(unit - within, n - done));
    auto out = buffer.subspan(done, take);
    // Both counters advance before the work so that each `continue` below leaves them right; from
    // here on, p - take is where this stretch starts.
    p += take;
    done += take;
    if (p - take >= nr->initialized_size) {  // nothing of it is initialized
      std::memset(out.data(), 0, take);
      continue;
    }

    // The unit's clusters: mapped ones first, then only sparse ones.
    const uint64_t first_vcn = index * kUnitClusters;
    // This local hides the function end_vcn for the rest of the loop body.
    const uint64_t end_vcn = first_vcn + kUnitClusters;
    pieces.clear();
    uint64_t mapped = 0;
    uint64_t expected = first_vcn;  // the first run may start before the unit
    bool sparse_seen = false;
    for (size_t i = first_run_after_vcn(runs, first_vcn); i < runs.size(); ++i) {
      const auto& run = runs[i];
      if (run.vcn >= end_vcn) break;
      auto run_end = checked_add(run.vcn, run.length);
      if (!run_end) return corrupt(kRunOutsideVolume);
      // The first run may begin before the unit but not after its start; each later one must begin
      // exactly where the previous one ended.
      if (expected == first_vcn ? run.vcn > first_vcn : run.vcn != expected)
        return corrupt(kGapInRunlist);
      const uint64_t lo = std::max(run.vcn, first_vcn);
      const uint64_t hi = std::min(*run_end, end_vcn);
      if (!run.lcn) {
        sparse_seen = true;
      } else {
        // The compressed bytes are gathered into one block from the start of the unit, so a mapped
        // run after a hole has no valid place in it.
        if (sparse_seen) return corrupt(kCompressionUnitLayout);
        const uint64_t at = NTFS_TRY(device_offset(*run.lcn, cs, (lo - run.vcn) * cs));
        const uint64_t length = (hi - lo) * cs;
        if (!pieces.empty() && pieces.back().device + pieces.back().length == at)
          pieces.back().length += length;
        else
          pieces.push_back({at, length});
        mapped += hi - lo;
      }
      expected = hi;
      if (hi == end_vcn) break;
    }

    if (mapped == kUnitClusters) {  // stored uncompressed
      // Raw data needs no decoding, so only the requested bytes are read rather than the whole
      // unit.
      NTFS_TRY_STATUS(read_runs(runs, p - take, out));
      continue;
    }
    if (mapped == 0) {  // a sparse unit
      std::memset(out.data(), 0, take);
      continue;
    }
    raw.resize(unit);
    size_t filled = 0;
    // The compressed data may be scattered over the device; joining the pieces in VCN order gives
    // the decoder one continuous input of `filled` bytes.
    for (const auto& piece : pieces) {
      NTFS_TRY_STATUS(device_read(piece.device, std::span(raw).subspan(filled, piece.length)));
      filled += piece.length;
    }
    // A whole unit decodes straight into the caller's buffer.
    const bool whole = take == unit;
    std::span<uint8_t> target = out;
    if (!whole) {
      decoded.resize(unit);
      target = decoded;
    }
    // Scratch memory still holds the previous unit, so it is cleared first and whatever the
    // decoder leaves unwritten reads as zero.
    std::memset(target.data(), 0, target.size());
    NTFS_TRY(lznt1::decompress(std::span(raw).first(filled), target));
    if (!whole) std::memcpy(out.data(), decoded.data() + within, take);
  }

  // A unit that straddles the initialized size was decoded in full, so its tail is zeroed here.
  // With 70000 bytes initialized, offset 65536 and n of 10000, `from` is 4464 and the last 5536
  // bytes are cleared.
  if (nr->initialized_size < offset + n) {
    const uint64_t from = std::max(nr->initialized_size, offset) - offset;
    std::memset(buffer.data() + from, 0, n - from);
  }
  return n;
}

// Checks the size against `cap` before allocating. A short read fails with the same message, so a
// successful result always has the stream's full size.
Result<std::vector<uint8_t>> Volume::read_whole(const Stream& stream, uint64_t cap,
                                                const char* message) {
  const uint64_t size = stream.size();
  if (size > cap) return corrupt(message);
  std::vector<uint8_t> out(size);
  if (NTFS_TRY(read_stream(stream, 0, out)) < size) return corrupt(message);
  return out;
}

// Opens the unnamed data stream as a reader should see it. Without a reparse point that is the
// stream itself; with a WOF one, the contents come from the stream named kWofStreamName and the
// unnamed stream supplies only the size.
Result<std::optional<Stream>> Volume::open_data(FileView& file) {
  auto data = NTFS_TRY(open_stream(file, attribute::kTypeData, ""));
  if (!data) return data;
  auto reparse = NTFS_TRY(open_stream(file, attribute::kTypeReparsePoint, ""));
  if (!reparse) return data;
  const auto value = NTFS_TRY(read_whole(*reparse, kReparsePointCap, kReparsePointSize));
  const auto algorithm = NTFS_TRY(reparse::wof_algorithm(value));
  // Any other reparse point, wherever it is stored, gives the data another meaning.
  if (!algorithm) return unsupported(kFileWithReparsePoint);

  auto wof = NTFS_TRY(open_stream(file, attribute::kTypeData, kWofStreamName));
  if (!wof) return corrupt(kWofWithoutDataStream);
  // The chunks are located by byte offsets in this stream and carry their own compression, so NTFS
  // compression or encryption on top is refused.
  if (wof->flags & (attribute::kFlagCompressionMask | attribute::kFlagEncrypted))
    return unsupported(kWofOverCompressed);
  Stream s;
  s.form = Stream::SystemCompressed{std::make_shared<const Stream>(std::move(*wof)), data->size(),
                                    uint8_t(*algorithm)};
  return std::optional(std::move(s));
}

Result<std::optional<Stream>> Volume::open_data(const record::FileRecord& file) {
  auto view = NTFS_TRY(this->view(file));
  return open_data(view);
}

// Answers from the cache when it can. A file without a data stream is cached as a null pointer,
// while errors return before the insert and are tried again on the next call.
Result<std::shared_ptr<const Stream>> Volume::file_data(const record::FileRecord& file) {
  const uint16_t sequence = file.sequence();
  if (auto kept = cache.streams.find(file.number, sequence)) return *kept;
  auto view = NTFS_TRY(this->view(file));
  auto data = NTFS_TRY(open_data(view));
  std::shared_ptr<const Stream> shared;
  if (data) shared = std::make_shared<const Stream>(std::move(*data));
  // The records are collected after open_data has worked through the view; a later write to any of
  // them drops this entry.
  cache.streams.insert(file.number, sequence, shared, view.records());
  return shared;
}

Result<std::vector<std::string>> Volume::list_streams(FileView& file) {
  std::vector<std::string> names;
  auto units = NTFS_TRY(file.names(attribute::kTypeData, [](std::u16string_view n) { return !n.empty(); }));
  for (const auto& name : units) {
    auto utf8 = bytes::utf16_to_utf8(name);
    // The WOF backing stream is left out of the listing even when the file has no reparse point,
    // and a name found more than once is listed once.
    if (utf8 == kWofStreamName || std::find(names.begin(), names.end(), utf8) != names.end()) continue;
    names.push_back(std::move(utf8));
  }
  return names;
}

Result<std::vector<std::string>> Volume::list_streams(const record::FileRecord& file) {
  auto view = NTFS_TRY(this->view(file));
  return list_streams(view);
}

}  // namespace ntfs_core::volume
