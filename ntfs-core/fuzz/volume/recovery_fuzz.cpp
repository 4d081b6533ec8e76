// Recovery of an interrupted session from a journal whose contents come from
// the input. The prepared volume (4 MiB by mkntfs, a journal file, a session
// opened and left open: dirty, $LogFile reset, the session block written)
// gets from the input the journal file's extents, its records (entries,
// targets and bytes; the payload hash and the header check value recomputed
// unless the input asks otherwise) and its session block; then the volume is
// opened and recovered, checked and read.
//
// Asserted, with a device that records every write:
// - recovery writes only inside the journal file's extents, the home ranges
//   that the input's records declare, $MFTMirr, and record 3 (the dirty flag)
//   where $MFT puts it, never outside the volume, and a bounded number of
//   times;
// - it ends with a recovered volume (clean flag, session block closed, a
//   second recovery that passes and writes nothing, and reads that agree with
//   a fresh mount) or with an error that is not a device failure and has a
//   text.
//
// Input: a flags byte (bit 0: extents from the input; bit 1: checks as laid,
// not recomputed), then, with bit 0, a run count byte and per run u16 first
// cluster and u8 length in clusters; a session byte (below); then records
// until the input ends: a header byte (entries 1 + bits 0-2; bit 7: one field
// of the header tampered with, from the next bytes) and per entry a target
// byte, two u16 parameters and the bytes (raw from the input, or the
// prepared volume's bytes there with a few input bytes xor-ed in).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/cow_device.h"
#include "../support/sanitizer_options.h"
#include "../support/prepared_image.h"
#include "base/bytes.h"
#include "journal/journal.h"
#include "volume/core/volume.h"

namespace {

using namespace ntfs_core;
using ntfs_core::volume::Volume;

constexpr uint64_t kVolumeBytes = 4 << 20;
constexpr size_t kMostRecords = 6;
constexpr uint64_t kMostWrites = 100000;

struct Prepared {
  std::vector<uint8_t> image;
  uint64_t journal_record = 0;
  uint64_t journal_record_offset = 0;  // on the device
  std::vector<journal::Extent> extents;
  uint64_t serial = 0;
  uint32_t record_size = 0, cluster_size = 0;
  uint64_t cluster_count = 0;
  uint64_t mft_offset = 0, mirror_offset = 0;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    ntfs_test::MemoryDevice device(fuzz_support::mkntfs_image(kVolumeBytes, 512));
    {
      auto opened = Volume::open(device);
      if (!opened) fuzz_support::die("prepared volume");
      Volume& v = **opened;
      if (!v.enable_writes() || !v.enable_journal(fuzz_support::kPrepareTime) || !v.mark_clean())
        fuzz_support::die("journal of the prepared volume");
    }
    auto opened = Volume::open(device);
    if (!opened) fuzz_support::die("prepared volume");
    Volume& v = **opened;
    const auto file = v.find_journal_file();
    if (!file || !v.enable_writes() || !v.attach_journal(file->record, 1))
      fuzz_support::die("journal file");
    // The session opens and stays open; the change is committed home.
    if (!v.write_record(*v.read_record(volume::kRootRecord)) || !v.commit())
      fuzz_support::die("session");
    out.journal_record = file->record;
    out.extents = file->extents;
    out.serial = v.boot().serial;
    out.record_size = v.record_size();
    out.cluster_size = v.cluster_size();
    out.cluster_count = v.cluster_count();
    out.mft_offset = v.boot().mft_lcn * v.cluster_size();
    out.mirror_offset = v.boot().mftmirr_lcn * v.cluster_size();
    const auto runs = v.clone_mft_runs();
    const auto pieces = v.map_runs(*runs, file->record * v.record_size(), v.record_size());
    if (!pieces || pieces->size() != 1 || !pieces->front().device) fuzz_support::die("journal record");
    out.journal_record_offset = *pieces->front().device;
    out.image = device.image();
    return out;
  }();
  return p;
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint64_t u64() {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x |= uint64_t(u8()) << (8 * i);
    return x;
  }
};

[[noreturn]] void fault(const char* what, uint64_t a = 0, uint64_t b = 0) {
  std::fprintf(stderr, "recovery fault: %s (%llu, %llu)\n", what, (unsigned long long)a,
               (unsigned long long)b);
  std::abort();
}

struct Range {
  uint64_t offset, length;
  bool holds(uint64_t o, uint64_t n) const { return o >= offset && n <= length && o - offset <= length - n; }
};

// The journal file's record with its $DATA mapped to `runs` (cluster, count).
std::vector<journal::Extent> patch_extents(fuzz_support::CowDevice& device, Reader& in) {
  const Prepared& p = prepared();
  const size_t n = 1 + in.u8() % 4;
  std::vector<runlist::Run> runs;
  std::vector<journal::Extent> extents;
  uint64_t vcn = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t lcn = in.u16() % p.cluster_count;
    const uint64_t length = 1 + in.u8() * 2;
    runs.push_back({int64_t(lcn), vcn, length});
    extents.push_back({lcn * p.cluster_size, length * p.cluster_size});
    vcn += length;
  }
  std::vector<uint8_t> bytes(p.record_size);
  if (device.read(p.journal_record_offset, bytes.data(), bytes.size()) != 0) fault("read");
  auto record = record::FileRecord::parse(std::move(bytes), p.journal_record);
  if (!record) fault("journal record");
  auto data = record->find(attribute::kTypeData, "");
  if (!data || !*data) fault("journal data");
  const uint64_t size = vcn * p.cluster_size;
  auto image = (*data)->with_runs(runs, {size, size, size});
  if (!image) return {};
  if (!record->replace_attribute((*data)->offset, (*data)->offset + (*data)->bytes.size(), *image))
    return {};
  auto disk = record->to_disk_same_sequence();
  if (!disk) return {};
  if (device.write(p.journal_record_offset, disk->data(), disk->size()) != 0) fault("write");
  return extents;
}

// Where an entry's bytes go, from a target byte and a parameter.
uint64_t target(uint8_t kind, uint16_t where) {
  const Prepared& p = prepared();
  switch (kind % 6) {
    case 0: return p.mft_offset + (where % 48) * p.record_size + (where >> 6) % p.record_size;
    case 1: return p.mft_offset + (where % 48) * p.record_size;  // a whole record
    case 2: return p.mirror_offset + where % (4 * p.record_size);
    case 3: return where % 512;                                  // the boot sector
    case 4: return p.extents.front().device_offset + where;       // the journal file
    default: return uint64_t(where) * 64 % (p.cluster_count * p.cluster_size + 4096);
  }
}

// What reads show of a volume: its flags, the root's names and, for the
// first of them, their attributes and first bytes.
std::string view_of(Volume& v) {
  std::string out;
  auto add = [&](uint64_t x) { out += std::to_string(x) + " "; };
  if (auto info = v.volume_information()) add(info->flags);
  auto root = v.read_record(volume::kRootRecord);
  if (!root || !root->is_in_use()) return out + "no root";
  auto entries = v.list_directory(*root);
  if (!entries) return out + entries.error().text();
  size_t n = 0;
  for (const auto& e : *entries) {
    add(e.record);
    out += ntfs_core::bytes::utf16_to_utf8(e.file_name.name) + " ";
    if (++n > 16) continue;
    auto item = v.read_record(e.record);
    if (!item) {
      out += item.error().text();
      continue;
    }
    if (auto st = v.stat(*item)) {
      for (uint64_t x : {st->size, st->parent, uint64_t(st->attributes), uint64_t(st->link_count),
                         uint64_t(st->is_directory)})
        add(x);
    }
    if (auto s = v.open_data(*item); s && *s) {
      std::vector<uint8_t> buffer(256);
      if (auto got = v.read_stream(**s, 0, buffer)) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t i = 0; i < *got; ++i) h = (h ^ buffer[i]) * 0x100000001b3ull;
        add(h);
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Prepared& p = prepared();
  static fuzz_support::CowDevice device(p.image);
  device.reset();
  Reader in{data, size};
  const uint8_t flags = in.u8();
  const bool checks_as_laid = flags & 2;

  std::vector<journal::Extent> extents = p.extents;
  if (flags & 1) extents = patch_extents(device, in);
  if (extents.empty()) return 0;
  const uint64_t capacity = journal::record_capacity(extents);

  // The session block: open, closed, open for another serial, or raw.
  const uint8_t session = in.u8();
  std::array<uint8_t, journal::kBlockSize> block{};
  switch (session % 4) {
    case 0: block = journal::session_block(p.serial, true); break;
    case 1: break;
    case 2: block = journal::session_block(p.serial ^ 1, true); break;
    case 3: for (size_t i = 0; i < 24; ++i) block[i] = in.u8(); break;
  }

  // The records, back to back from journal offset 0.
  std::vector<Range> declared;
  std::vector<uint8_t> file;
  uint64_t generation = 7;
  for (uint64_t seq = 0; seq < kMostRecords && in.more(); ++seq) {
    const uint8_t header = in.u8();
    const size_t count = 1 + (header & 7);
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<journal::RecordEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t kind = in.u8();
      const uint64_t offset = target(kind, in.u16());
      const uint16_t shape = in.u16();
      uint64_t length = (kind % 6 == 1) ? p.record_size : 1 + shape % 1024;
      std::vector<uint8_t> bytes(length, 0);
      if (kind & 0x80) {
        for (auto& b : bytes) b = in.u8();
      } else {
        // The prepared bytes there, a few of them changed.
        if (offset < p.image.size())
          std::memcpy(bytes.data(), p.image.data() + offset, std::min<uint64_t>(length, p.image.size() - offset));
        for (size_t k = 0, changes = (shape >> 10) % 8; k < changes; ++k) {
          const uint16_t at = in.u16();
          bytes[at % length] ^= in.u8();
        }
      }
      payloads.push_back(std::move(bytes));
      entries.push_back({offset, payloads.back()});
      declared.push_back({offset, length});
    }
    if (header & 0x40) generation = in.u8();
    auto record = journal::build_record(p.serial, generation, seq, entries);
    if (header & 0x80) {
      // One header field (generation, sequence, count, payload length or
      // hash) or a payload byte set from the input; the check value follows
      // unless the checks stay as laid.
      const uint8_t field = in.u8() % 6;
      if (field < 5) {
        bytes::store_u64(record.data() + 16 + 8 * field, in.u64());
      } else {
        record[journal::kHeaderSize + in.u16() % (record.size() - journal::kHeaderSize)] ^= in.u8() | 1;
      }
      if (!checks_as_laid) {
        const journal::RecordHeader h{bytes::load_u64(record.data() + 16), bytes::load_u64(record.data() + 24),
                                      bytes::load_u64(record.data() + 32), bytes::load_u64(record.data() + 40),
                                      bytes::load_u64(record.data() + 48)};
        bytes::store_u64(record.data() + 56, journal::header_check(p.serial, h));
      }
    }
    if (file.size() + record.size() > capacity) break;
    file.insert(file.end(), record.begin(), record.end());
  }
  if (file.empty()) file.resize(journal::kBlockSize, 0);
  // Laid as a crash would leave them: these writes are the input's, not the
  // recovery's.
  if (!journal::write_at(device, extents, 0, file)) return 0;
  if (!journal::write_at(device, extents, capacity, block)) return 0;

  auto opened = Volume::open(device);
  if (!opened) return 0;
  Volume& v = **opened;

  // The journal file as recovery will find it (normally the extents laid).
  const auto found = v.find_journal_file();

  std::vector<Range> writes;
  device.observer = [&](uint64_t offset, const uint8_t*, size_t length) {
    if (writes.size() >= kMostWrites) fault("recovery does not end", writes.size());
    writes.push_back({offset, length});
  };
  const auto recovered = v.recover();
  device.observer = nullptr;
  // The journal file as the replay left it: the session's end closes it too.
  const auto after = v.find_journal_file();
  // NTFS_FUZZ_TRACE=1 tells what recovery made of each input run.
  static const bool trace = std::getenv("NTFS_FUZZ_TRACE") != nullptr;
  if (trace)
    std::fprintf(stderr, "recovery: %s, %zu writes\n",
                 recovered ? "recovered" : recovered.error().text().c_str(), writes.size());

  // Every write lies inside the volume and inside what the journal or the
  // session's end may touch.
  std::vector<Range> allowed = declared;
  for (const auto& e : extents) allowed.push_back({e.device_offset, e.length});
  if (found)
    for (const auto& e : found->extents) allowed.push_back({e.device_offset, e.length});
  if (after)
    for (const auto& e : after->extents) allowed.push_back({e.device_offset, e.length});
  allowed.push_back({p.mirror_offset, std::max<uint64_t>(4 * p.record_size, p.cluster_size)});
  if (auto runs = v.clone_mft_runs(); runs) {
    if (auto pieces = v.map_runs(*runs, 3 * p.record_size, p.record_size))
      for (const auto& piece : *pieces)
        if (piece.device) allowed.push_back({*piece.device, piece.length});
  }
  for (const auto& w : writes) {
    if (w.offset > device.size() || w.length > device.size() - w.offset) fault("write outside the device", w.offset, w.length);
    bool inside = false;
    for (const auto& a : allowed) inside = inside || a.holds(w.offset, w.length);
    if (!inside) {
      // A write that spans several allowed ranges: check it byte range by
      // byte range (entries may be adjacent).
      uint64_t at = w.offset;
      const uint64_t end = w.offset + w.length;
      while (at < end) {
        uint64_t next = at;
        for (const auto& a : allowed)
          if (a.offset <= at && at - a.offset < a.length) next = std::max(next, std::min(end, a.offset + a.length));
        if (next == at) fault("write outside the declared targets", w.offset, w.length);
        at = next;
      }
    }
  }

  if (recovered) {
    const auto info = v.volume_information();
    if (!info || (info->flags & volume::kVolumeDirty)) fault("recovered but still dirty");
    if (!found) fault("recovered without a journal file");
    const auto open = journal::session_open(device, found->extents, p.serial);
    if (!open || *open) fault("recovered with the session block open");
    if (after) {
      const auto now = journal::session_open(device, after->extents, p.serial);
      if (now && *now) fault("recovered with the replayed journal file's session block open");
    }
    const size_t before = device.writes;
    if (auto again = v.recover(); !again) {
      std::fprintf(stderr, "%s\n", again.error().text().c_str());
      fault("a second recovery refused");
    }
    if (device.writes != before) fault("a second recovery wrote", device.writes - before);
    // Nothing read before the replay lingers: the recovered volume reads as
    // a fresh mount of the same bytes.
    auto fresh = Volume::open(device);
    if (!fresh) {
      std::fprintf(stderr, "%s\n", fresh.error().text().c_str());
      fault("the recovered volume does not open again");
    }
    const std::string seen = view_of(v), again = view_of(**fresh);
    if (seen != again) {
      std::fprintf(stderr, "recovered:\n%s\nfresh:\n%s\n", seen.c_str(), again.c_str());
      fault("the recovered volume reads other than a fresh mount");
    }
  } else {
    const auto kind = recovered.error().kind();
    if (kind == ErrorKind::Device || kind == ErrorKind::ReadOnly) fault("device error from a working device");
    if (recovered.error().text().empty()) fault("an error without a text");
  }

  // The check and a few reads, whatever recovery gave.
  (void)v.check();
  if (auto root = v.read_record(volume::kRootRecord); root && root->is_in_use()) {
    if (auto entries = v.list_directory(*root)) {
      size_t n = 0;
      for (const auto& e : *entries) {
        if (++n > 16) break;
        auto item = v.read_record(e.record);
        if (!item || !item->is_in_use()) continue;
        (void)v.stat(*item);
        if (auto s = v.open_data(*item); s && *s) {
          std::vector<uint8_t> buffer(4096);
          (void)v.read_stream(**s, 0, buffer);
        }
      }
    }
  }
  return 0;
}
