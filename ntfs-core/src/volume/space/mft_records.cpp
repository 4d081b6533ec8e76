// MFT record allocation: the record-bitmap copy, the search for a free
// record, single record bits on disk, and the growth of $MFT.
#include "volume/space/mft_records.h"

#include <algorithm>

#include "base/bytes.h"
#include "format/attribute_list.h"
#include "volume/core/mount.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using allocator::Allocator;
using allocator::Extent;
using attribute::kTypeBitmap;
using attribute::kTypeData;
using bytes::checked_add;
using record::FileRecord;

namespace {

constexpr uint64_t kMftRecord = 0;
// Bits run from the lowest up: record 10 is bit 2 of byte 1. There is no range check, so n must be
// below eight times the size of the span.
bool bit_set(std::span<const uint8_t> bits, uint64_t n) { return (bits[n >> 3] >> (n & 7)) & 1; }

// The cluster just past a run list's last run when that run is mapped.
std::optional<uint64_t> after_last_run(std::span<const runlist::Run> runs) {
  // No value means there is no cluster to continue from: the list is empty, or its last run is
  // sparse or has a negative LCN.
  if (runs.empty() || !runs.back().lcn || *runs.back().lcn < 0) return std::nullopt;
  return checked_add(uint64_t(*runs.back().lcn), runs.back().length);
}

Status check_writes_enabled(const Volume& v) {
  if (!v.writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  return {};
}

}  // namespace

// Refusing a resident bitmap here lets the callers dereference non_resident() without a check of
// their own.
Result<Stream> Volume::mft_bitmap_stream() {
  auto record0 = NTFS_TRY(read_record(kMftRecord));
  auto stream = NTFS_TRY(open_stream(record0, kTypeBitmap, ""));
  if (!stream) return corrupt(kMftHasNoBitmap);
  if (!stream->non_resident()) return unsupported(kResidentMftBitmap);
  return std::move(*stream);
}

// Called with mft_bitmap.lock held.
Status Volume::load_record_bits() {
  if (mft_bitmap.bits) return {};
  auto stream = NTFS_TRY(mft_bitmap_stream());
  auto bytes = NTFS_TRY(read_whole(stream, kMftBitmapCap, kMftBitmapSize));
  // The runs are stored with the bytes so that set_record_bit can write a bit back without opening
  // record 0 again.
  mft_bitmap.load(std::move(bytes), std::make_shared<const RunList>(stream.non_resident()->runs));
  return {};
}

// Returns a copy, usable after the lock is released. It is shorter than asked when the bitmap
// itself is shorter.
Result<std::vector<uint8_t>> Volume::record_bits(uint64_t bytes) {
  std::lock_guard lock(mft_bitmap.lock);
  NTFS_TRY_STATUS(load_record_bits());
  const auto& bits = *mft_bitmap.bits;
  return std::vector<uint8_t>(bits.begin(), bits.begin() + ptrdiff_t(std::min<uint64_t>(bytes, bits.size())));
}

// Marks nothing: until the bit is set or the number is put in the reserved list, a second call
// finds the same record.
Result<FreeRecord> Volume::find_free_record() {
  std::lock_guard lock(mft_bitmap.lock);
  NTFS_TRY_STATUS(load_record_bits());
  const std::span<const uint8_t> bits = *mft_bitmap.bits;
  // The bitmap is sized in steps of 64 bits and can run past the last record, so its surplus clear
  // bits must not be offered.
  const uint64_t limit = std::min<uint64_t>(uint64_t(bits.size()) * 8, record_count());
  // Full bytes met before any other byte extend the run the next search skips.
  bool leading = true;
  for (uint64_t n = std::max(kFirstUserRecord, mft_bitmap.full_bytes * 8); n < limit; ++n) {
    // Skips eight used records at once; the loop's own increment adds the eighth. A last byte that
    // covers fewer than eight records is tested bit by bit.
    if ((n & 7) == 0 && limit - n >= 8 && bits[n >> 3] == 0xFF) {
      if (leading) mft_bitmap.full_bytes = (n >> 3) + 1;
      n += 7;
      continue;
    }
    // A full byte found after this point must not raise full_bytes, or later searches would skip
    // the free or reserved record before it.
    leading = false;
    if (bit_set(bits, n)) continue;
    if (std::find(mft_bitmap.reserved.begin(), mft_bitmap.reserved.end(), n) != mft_bitmap.reserved.end())
      continue;
    auto record = read_record(n);
    if (!record) {
      // A record that reads but does not parse was never written. A record
      // that cannot be read is an error: handing it out could overwrite a
      // file whose bit is wrong.
      if (record.error().kind() == ErrorKind::Corrupt) return FreeRecord{n, 1};
      return fail(record.error());
    }
    // A clear bit over a record marked in use means that the bitmap is wrong, so the search stops
    // rather than give away a live file's record.
    if (record->is_in_use()) return corrupt(kMftBitmapDisagrees);
    const uint16_t sequence = record->sequence();
    return FreeRecord{n, sequence == 0 ? uint16_t(1) : sequence};
  }
  return fail(Error::no_space());
}

// Rewrites the one byte that holds the bit: record 10 gives byte 1 and mask 0x04, and its other
// seven bits keep their values.
Status Volume::set_record_bit(uint64_t number, bool in_use) {
  NTFS_TRY_STATUS(check_writes_enabled(*this));
  NTFS_TRY_STATUS(begin_modification());
  std::lock_guard lock(mft_bitmap.lock);
  const uint64_t b = number / 8;
  uint8_t byte = 0;
  // The copy's runs spare reading and parsing record 0 for every bit.
  std::shared_ptr<const RunList> runs;
  if (mft_bitmap.bits && mft_bitmap.runs && b < mft_bitmap.bits->size()) {
    byte = (*mft_bitmap.bits)[size_t(b)];
    runs = mft_bitmap.runs;
  } else {
    auto stream = NTFS_TRY(mft_bitmap_stream());
    if (mft_bitmap.bits && b < mft_bitmap.bits->size())
      byte = (*mft_bitmap.bits)[size_t(b)];
    else if (NTFS_TRY(read_stream(stream, b, std::span(&byte, 1))) != 1)
      return corrupt(kMftBitmapShorter);
    runs = std::make_shared<const RunList>(stream.non_resident()->runs);
  }
  const uint8_t mask = uint8_t(1u << (number & 7));
  byte = in_use ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
  // The disk write goes first, so a failure leaves the copy unchanged. With no copy loaded, the
  // store below does nothing.
  NTFS_TRY_STATUS(write_runs(*runs, b, std::span(&byte, 1)));
  mft_bitmap.store(b, byte);
  return {};
}

// Only a lack of space leads to growth, and just once. The first search has released the bitmap
// lock by then, which matters because grow_mft takes it too.
Result<FreeRecord> Volume::allocate_record() {
  auto found = find_free_record();
  if (found || found.error().kind() != ErrorKind::NoSpace) return found;
  NTFS_TRY_STATUS(grow_mft());
  return find_free_record();
}

// All or nothing: every claim, staged write and the new layout are rolled
// back on failure. The new $MFT clusters are zeroed straight on the device:
// nothing references them until record 0 is committed.
Status Volume::grow_mft() {
  NTFS_TRY_STATUS(check_writes_enabled(*this));
  auto record0 = NTFS_TRY(read_record(kMftRecord));
  if (NTFS_TRY(record0.find(attribute::kTypeAttributeList, "")))
    return unsupported(kMftGrowthWithAttributeList);
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());

  const uint64_t cs = cluster_size();
  const uint64_t rs = record_size();
  // Rounds up to whole clusters: 4096-byte clusters give 64, and a 2 MiB cluster gives 1.
  const uint64_t count = (std::max<uint64_t>(kMftGrowthBytes, cs) + cs - 1) / cs;
  const uint64_t grown = count * cs;
  const auto zone = mft_zone();

  auto data = NTFS_TRY(record0.find(kTypeData, ""));
  if (!data) return corrupt(kMftHasNoData);
  const auto old = NTFS_TRY(data->non_resident());
  const auto claimed = NTFS_TRY(with_allocator([&](Allocator& a, const RunList&) {
    // Asking for the cluster after the last run lets to_runs extend that run instead of adding
    // one, which keeps the run list in record 0 short.
    return a.allocate(count, after_last_run(old.runs), 0, 0);
  }));
  const RunList runs = to_runs(old.runs, claimed);
  const auto size = checked_add(old.data_size, grown);
  const auto allocated = checked_add(old.allocated_size, grown);
  if (!size || !allocated) return corrupt(kRunOutsideVolume);
  if (*size % rs != 0) return unsupported(kMftGrowthNotAligned);
  {
    auto image = NTFS_TRY(data->with_runs(runs, {*allocated, *size, *size}));
    NTFS_TRY_STATUS(record0.replace_attribute(data->offset, data->offset + data->bytes.size(), image));
  }

  // Looked up after the $DATA edit, since a longer run list there moves the attributes behind it.
  auto bitmap = NTFS_TRY(record0.find(kTypeBitmap, ""));
  if (!bitmap) return corrupt(kMftHasNoBitmap);
  const auto bits = NTFS_TRY(bitmap->non_resident());
  // One bit per record, rounded up to 8 bytes: 1000 records need 128 bytes, 1025 need 136.
  const uint64_t needed = (*size / rs + 63) / 64 * 8;
  std::vector<Extent> bitmap_claimed;
  RunList bitmap_runs = bits.runs;
  const bool bitmap_grows = bits.data_size < needed;
  if (bitmap_grows) {
    uint64_t bitmap_allocated = bits.allocated_size;
    // Clusters already allocated may hold the longer bitmap, and then just its sizes change.
    // Otherwise the shortfall is rounded up: 8 bytes short with 4096-byte clusters claims one.
    if (needed > bitmap_allocated) {
      const uint64_t more = (needed - bitmap_allocated + cs - 1) / cs;
      bitmap_claimed = NTFS_TRY(with_allocator([&](Allocator& a, const RunList&) {
        return a.allocate(more, after_last_run(bits.runs), zone.first, zone.second);
      }));
      bitmap_runs = to_runs(bits.runs, bitmap_claimed);
      bitmap_allocated += more * cs;
    }
    auto image = NTFS_TRY(bitmap->with_runs(bitmap_runs, {bitmap_allocated, needed, needed}));
    NTFS_TRY_STATUS(
        record0.replace_attribute(bitmap->offset, bitmap->offset + bitmap->bytes.size(), image));
  }

  std::vector<Extent> all = claimed;
  all.insert(all.end(), bitmap_claimed.begin(), bitmap_claimed.end());
  // Both claims are marked in $Bitmap before record 0 is written with runs that point at them.
  NTFS_TRY_STATUS(with_allocator([&](Allocator&, const RunList&) { return flush_bitmap(all); }));
  NTFS_TRY_STATUS(zero_direct(runs, old.data_size, grown));
  if (bitmap_grows) {
    // Zero bits show the added records as free.
    const std::vector<uint8_t> zeros(size_t(needed - bits.data_size), 0);
    NTFS_TRY_STATUS(write_runs(bitmap_runs, bits.data_size, zeros));
  }
  NTFS_TRY_STATUS(write_record(record0));
  // Raises record_count(), without which read_record would refuse the new numbers.
  replace_mft(MftLayout{runs, *size});
  {
    // Taken this late because the allocator's lock, used above, must not be held together with
    // this one.
    std::lock_guard lock(mft_bitmap.lock);
    // The old copy has the old length and runs; dropping it makes the next search load the grown
    // bitmap and see the new records.
    mft_bitmap.unload();
  }
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
