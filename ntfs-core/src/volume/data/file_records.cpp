// A file's records and attribute list, changed attribute by attribute and
// laid out again so that every record fits.
#include "volume/data/file_records.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/bytes.h"
#include "format/attribute_list.h"
#include "format/collation.h"
#include "format/filename.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::kTypeAttributeList;
using attribute::kTypeData;
using attribute::kTypeFileName;
using record::FileRecord;

namespace {

constexpr size_t round_up8(size_t n) { return (n + 7) & ~size_t(7); }
// A record's attribute area ends with the end marker and its padding.
constexpr size_t kEndMarker = 8;
// The header of a non-resident list and room for a few runs of its clusters.
constexpr size_t kNonResidentListAttribute = attribute::kNonResidentHeaderSize + 16;
// Attribute classes in the order they leave a full base record; the pinned
// ones never do.
constexpr int kPinned = -1;
constexpr int kLastClass = 3;
// Records of a file that a load makes room for at once; more are added.
constexpr size_t kRecordsKept = 8;
// A first piece whose record leaves it less room than this is cut to fill an
// extension record instead, and moves there.
constexpr size_t kSmallestFirstPiece = 32;

// An attribute's place in list order. The name is the attribute's own
// UTF-16LE bytes (no copy): a key lives no longer than the bytes it is of.
struct Key {
  uint32_t type = 0;
  std::span<const uint8_t> name;
  uint64_t vcn = 0;
};

Key key_of(std::span<const uint8_t> a) {
  Key k;
  k.type = bytes::load_u32(a.data());
  k.name = attribute::name_bytes_of(a);
  if (a[8] == 1 && a.size() >= attribute::kLowestVcnOffset + 8)
    k.vcn = bytes::load_u64(a.data() + attribute::kLowestVcnOffset);
  return k;
}

// Whether the attribute's name is exactly `name`.
bool named(std::span<const uint8_t> a, std::u16string_view name) {
  return collation::units_equal(key_of(a).name, name);
}

std::strong_ordering compare(collation::Upcase upcase, const Key& a, const Key& b) {
  if (a.type != b.type) return a.type <=> b.type;
  if (const auto by_name = collation::collate_bytes(upcase, a.name, b.name); by_name != 0) return by_name;
  return a.vcn <=> b.vcn;
}

bool before(collation::Upcase upcase, const Key& a, const Key& b) { return compare(upcase, a, b) < 0; }

uint16_t id_of(std::span<const uint8_t> a) { return bytes::load_u16(a.data() + 14); }
void set_id(std::span<uint8_t> a, uint16_t id) { bytes::store_u16(a.data() + 14, id); }

int class_of(std::span<const uint8_t> a) {
  const Key k = key_of(a);
  const bool non_resident = a[8] == 1;
  switch (k.type) {
    case attribute::kTypeStandardInformation:
    case kTypeAttributeList:
      return kPinned;
    case kTypeFileName:
      return 1;
    case attribute::kTypeIndexAllocation:
    case attribute::kTypeBitmap:
      return 2;
    case attribute::kTypeIndexRoot:
      return 3;
    case kTypeData:
      if (!k.name.empty()) return 0;
      // The first extent of the contents stays with the sizes in the base.
      return non_resident && k.vcn == 0 ? kPinned : 3;
    default:
      return 0;
  }
}

// A later piece of a non-resident attribute (lowest VCN above 0) shares its
// record only with pieces of the same attribute, and such a record takes
// nothing else: readers that gather an attribute's pieces record by record,
// in the order the list first names each record, then meet them in VCN order.
bool stages_in_journal(Volume& v) {
  std::shared_lock lock(v.writing.journal_lock);
  return v.writing.journal && !v.writing.direct_writes;
}

bool is_later_piece(std::span<const uint8_t> a) { return a[8] == 1 && key_of(a).vcn != 0; }

bool same_attribute(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const Key ka = key_of(a), kb = key_of(b);
  return ka.type == kb.type && std::ranges::equal(ka.name, kb.name);
}

// The attributes of `r` that `keep` takes, checked as the record's iterator
// checks them, each an item viewing its bytes in `source`: a buffer of the
// same bytes as `r`'s that outlives the items (no attribute is built or
// copied on the way).
template <class Item, class Keep>
Status items_of(const FileRecord& r, std::span<const uint8_t> source, std::vector<Item>& items, Keep&& keep) {
  auto it = r.attributes();
  attribute::AttributeIter::Place place;
  const char* fault = nullptr;
  while (it.next_place(place, fault)) {
    if (!keep(place)) continue;
    const auto at = size_t(place.bytes.data() - r.data.data());
    items.emplace_back(source.subspan(at, place.bytes.size()), 0);
  }
  if (fault) return corrupt(fault);
  return {};
}

}  // namespace

Result<FileRecords> FileRecords::load(Volume& v, FileRecord base) {
  FileRecords f(v);
  Rec b;
  b.number = base.number;
  b.sequence = base.sequence();
  b.next_id = bytes::load_u16(base.data.data() + record::kNextAttributeIdOffset);
  std::optional<attribute::AttributeIter::Place> list_place;
  b.items.reserve(16);
  // The base's image stays whole (callers change its header); its
  // attributes are viewed in a copy.
  const auto& base_source = f.sources_.emplace_back(base.data);
  NTFS_TRY_STATUS(items_of(base, base_source, b.items, [&](const attribute::AttributeIter::Place& place) {
    if (bytes::load_u32(place.bytes.data()) != kTypeAttributeList) return true;
    if (!list_place) list_place = place;
    return false;
  }));
  std::optional<attribute::Attribute> list;
  if (list_place) list = NTFS_TRY(attribute::parse_header(list_place->bytes, list_place->offset));
  for (size_t i = 0; i < b.items.size(); ++i) b.items[i].order = i;
  b.image = std::move(base);
  f.recs_.push_back(std::move(b));
  if (!list) return f;

  const auto entries = NTFS_TRY(v.attribute_list(*list));
  f.recs_.reserve(kRecordsKept);
  f.sources_.reserve(kRecordsKept);
  f.list_attribute_ = list->bytes;
  if (list->is_non_resident)
    for (const auto& run : NTFS_TRY(list->non_resident()).runs)
      if (run.lcn && run.length) f.list_clusters_.emplace_back(uint64_t(*run.lcn), run.length);
  for (auto& item : f.recs_[0].items) item.order = f.next_order_++;
  size_t length = 0;
  for (const auto& e : entries) length += round_up8(attribute::kEntryHeaderSize + 2 * e.name.size());
  f.list_value_.reserve(length);
  // Where the search for the next entry's attribute starts in each record:
  // after the last one found there, since the list mostly names a record's
  // attributes in their order (searching from the start made a long list's
  // load quadratic).
  std::vector<size_t> cursor(1, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    attribute::append_list_entry(f.list_value_, e.type_code, e.name, e.start_vcn, e.reference, e.id);
    Rec* holder = f.rec_of(e.record());
    if (!holder) {
      auto read = v.read_record(e.record());
      if (!read && read.error().kind() == ErrorKind::NotFound) return corrupt(kListForeignRecord);
      auto extension = NTFS_TRY(std::move(read));
      const uint64_t owner = extension.base_reference();
      if (!extension.is_in_use() || owner == 0 ||
          (owner & record::kRecordNumberMask) != f.recs_[0].number)
        return corrupt(kListForeignRecord);
      Rec r;
      r.number = extension.number;
      r.sequence = extension.sequence();
      r.next_id = bytes::load_u16(extension.data.data() + record::kNextAttributeIdOffset);
      r.items.reserve(16);
      NTFS_TRY_STATUS(items_of(extension, extension.data, r.items,
                               [](const attribute::AttributeIter::Place&) { return true; }));
      // Attributes that no entry names keep their place after the named ones.
      for (auto& item : r.items) item.order = f.next_order_++;
      // The bytes move to the sources (their buffer, and so the items'
      // views of it, stays): most extension records are not laid out again.
      r.source = f.sources_.emplace_back(std::move(extension.data));
      r.image = std::move(extension);
      f.recs_.push_back(std::move(r));
      cursor.push_back(0);
      holder = &f.recs_.back();
    }
    // Type and id first: decoding every attribute's name made a long list's
    // load quadratic in name conversions.
    const auto is_named = [&](const Item& it) {
      return bytes::load_u32(it.bytes.data()) == e.type_code && id_of(it.bytes) == e.id && named(it.bytes, e.name);
    };
    auto& items = holder->items;
    size_t& from = cursor[size_t(holder - f.recs_.data())];
    auto item = std::find_if(items.begin() + ptrdiff_t(from), items.end(), is_named);
    if (item == items.end()) {
      item = std::find_if(items.begin(), items.begin() + ptrdiff_t(from), is_named);
      if (item == items.begin() + ptrdiff_t(from)) return corrupt(kAttributeListMissingAttribute);
    }
    item->order = i;
    from = size_t(item - items.begin()) + 1;
  }
  return f;
}

FileRecord& FileRecords::image_of(Rec& r) {
  if (r.image.data.empty()) r.image.data.assign(r.source.begin(), r.source.end());
  return r.image;
}

FileRecords::Rec* FileRecords::rec_of(uint64_t number) {
  for (auto& r : recs_)
    if (r.number == number && !r.dropped) return &r;
  return nullptr;
}

const FileRecords::Rec* FileRecords::rec_of(uint64_t number) const {
  for (const auto& r : recs_)
    if (r.number == number && !r.dropped) return &r;
  return nullptr;
}

size_t FileRecords::first_attribute(const Rec& r) const {
  if (!r.fresh) return r.image.first_attribute;
  return 56 + 8 * (v_->record_size() / 2048);
}

bool FileRecords::may_share(const Rec& r, std::span<const uint8_t> item) const {
  if (!is_later_piece(item))
    return std::none_of(r.items.begin(), r.items.end(), [](const Item& other) { return is_later_piece(other.bytes); });
  // Only after the attribute's last piece so far, in a record of its pieces.
  uint64_t last = 0;
  const Rec* holder = nullptr;
  for (const auto& other : recs_) {
    if (other.dropped) continue;
    for (const auto& o : other.items) {
      if (!same_attribute(item, o.bytes) || key_of(o.bytes).vcn < last) continue;
      last = key_of(o.bytes).vcn;
      holder = &other;
    }
  }
  if (holder != &r || last >= key_of(item).vcn) return false;
  return std::all_of(r.items.begin(), r.items.end(), [&](const Item& other) {
    return is_later_piece(other.bytes) && same_attribute(item, other.bytes);
  });
}

size_t FileRecords::used(const Rec& r) const {
  size_t n = first_attribute(r) + kEndMarker;
  for (const auto& item : r.items) n += item.bytes.size();
  return n;
}

template <class Pred>
Result<std::vector<FoundAttribute>> FileRecords::collect(Pred&& wanted) const {
  std::vector<std::pair<uint64_t, FoundAttribute>> out;
  for (const auto& r : recs_) {
    if (r.dropped) continue;
    size_t offset = first_attribute(r);
    for (const auto& item : r.items) {
      const size_t at = offset;
      offset += item.bytes.size();
      // Only the wanted ones are parsed and copied: a file with hundreds of
      // streams is searched once per stream change.
      if (!wanted(item.bytes)) continue;
      auto a = NTFS_TRY(attribute::parse_header(item.bytes, at));
      out.emplace_back(item.order, FoundAttribute{{r.number, a.id}, std::move(a)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FoundAttribute> found;
  found.reserve(out.size());
  for (auto& [order, a] : out) found.push_back(std::move(a));
  return found;
}

Result<std::vector<FoundAttribute>> FileRecords::all() const {
  return collect([](std::span<const uint8_t>) { return true; });
}

Result<std::vector<FoundAttribute>> FileRecords::find_all(uint32_t type, std::u16string_view name) const {
  return collect([&](std::span<const uint8_t> a) { return bytes::load_u32(a.data()) == type && named(a, name); });
}

Result<std::vector<FoundAttribute>> FileRecords::find_all_folded(uint32_t type, std::u16string_view name,
                                                                  collation::Upcase upcase) const {
  // The first match in list order decides the exact name, so that names
  // differing only in case (a damaged volume) are not taken together.
  auto matches = NTFS_TRY(collect([&](std::span<const uint8_t> a) {
    const Key k = key_of(a);
    return k.type == type && !k.name.empty() && collation::collate_bytes(upcase, name, k.name) == 0;
  }));
  if (matches.empty()) return matches;
  const std::vector<uint8_t> exact(matches.front().attribute.name_bytes().begin(),
                                   matches.front().attribute.name_bytes().end());
  std::erase_if(matches, [&](const FoundAttribute& f) { return !std::ranges::equal(f.attribute.name_bytes(), exact); });
  return matches;
}

Result<std::optional<FoundAttribute>> FileRecords::find(uint32_t type, std::u16string_view name) const {
  auto found = NTFS_TRY(find_all(type, name));
  if (found.empty()) return std::optional<FoundAttribute>();
  return std::optional(std::move(found.front()));
}

Result<std::optional<FoundAttribute>> FileRecords::best_in_base(
    uint32_t type, const std::function<Result<size_t>(std::span<const uint8_t>)>& score) const {
  const Rec& r = recs_.front();
  size_t offset = first_attribute(r), best_score = 0, best_at = 0;
  const Item* best = nullptr;
  for (const auto& item : r.items) {
    const size_t at = offset;
    offset += item.bytes.size();
    if (bytes::load_u32(item.bytes.data()) != type) continue;
    const size_t rated = NTFS_TRY(score(item.bytes));
    if (rated <= best_score) continue;
    best_score = rated;
    best = &item;
    best_at = at;
  }
  if (!best) return std::optional<FoundAttribute>();
  auto a = NTFS_TRY(attribute::parse_header(best->bytes, best_at));
  const AttributeAt place{r.number, a.id};
  return std::optional(FoundAttribute{place, std::move(a)});
}

Status FileRecords::replace(AttributeAt at, std::span<const uint8_t> bytes) {
  Rec* r = rec_of(at.record);
  if (!r || bytes.size() < attribute::kResidentHeaderSize || bytes.size() % 8)
    return corrupt(record::kAttributeReplacementOutOfRange);
  for (auto& item : r->items) {
    if (id_of(item.bytes) != at.id) continue;
    item = Item(std::vector<uint8_t>(bytes.begin(), bytes.end()), item.order);
    set_id(item.owned(), at.id);
    r->dirty = true;
    return {};
  }
  return corrupt(record::kAttributeReplacementOutOfRange);
}

Status FileRecords::remove(AttributeAt at) {
  Rec* r = rec_of(at.record);
  if (!r) return corrupt(record::kAttributeReplacementOutOfRange);
  const auto it = std::find_if(r->items.begin(), r->items.end(),
                               [&](const Item& item) { return id_of(item.bytes) == at.id; });
  if (it == r->items.end()) return corrupt(record::kAttributeReplacementOutOfRange);
  r->items.erase(it);
  r->dirty = true;
  return {};
}

Status FileRecords::insert_sorted(Rec& r, Item item) {
  if (r.next_id == record::kLastAttributeId) return unsupported(record::kRecordFull);
  set_id(item.owned(), r.next_id++);
  const auto upcase = NTFS_TRY(v_->upcase());
  const Key k = key_of(item.bytes);
  const auto at = std::find_if(r.items.begin(), r.items.end(),
                               [&](const Item& other) { return before(upcase, k, key_of(other.bytes)); });
  r.items.insert(at, std::move(item));
  r.dirty = true;
  return {};
}

Status FileRecords::insert(std::span<const uint8_t> bytes, bool anywhere) {
  if (bytes.size() < attribute::kResidentHeaderSize || bytes.size() % 8)
    return corrupt(record::kAttributeReplacementOutOfRange);
  Item item(std::vector<uint8_t>(bytes.begin(), bytes.end()), next_order_++);
  if (anywhere) {
    homeless_.push_back(std::move(item));
    return {};
  }
  return insert_sorted(recs_[0], std::move(item));
}

Status FileRecords::set_runs(uint32_t type, std::u16string_view name, std::span<const runlist::Run> runs,
                             const attribute::Sizes& sizes, size_t first_room, bool first_in_base) {
  struct Old {
    FoundAttribute found;
    attribute::NonResident extent;
    bool kept = false;
  };
  std::vector<Old> old;
  for (auto& f : NTFS_TRY(find_all(type, name))) {
    if (!f.attribute.is_non_resident) {
      NTFS_TRY_STATUS(remove(f.at));
      continue;
    }
    auto extent = NTFS_TRY(f.attribute.non_resident());
    old.push_back({std::move(f), std::move(extent)});
  }
  std::stable_sort(old.begin(), old.end(),
                   [](const Old& a, const Old& b) { return a.extent.lowest_vcn < b.extent.lowest_vcn; });
  // A sparse or compressed attribute's pieces are made in its first piece's
  // shape: the same flags and compression unit, and the header that holds
  // the compressed size (0 in the later pieces).
  std::optional<attribute::Attribute> shape;
  if (!old.empty() && old.front().extent.lowest_vcn == 0 && old.front().found.attribute.flags != 0)
    shape = old.front().found.attribute;
  auto made = [&](std::span<const runlist::Run> piece, const attribute::Sizes& piece_sizes) {
    return shape ? shape->with_runs(piece, piece_sizes)
                 : attribute::build_non_resident(type, bytes::utf16_to_utf8(name), 0, piece, piece_sizes);
  };
  if (first_in_base && !old.empty() && old.front().extent.lowest_vcn == 0 &&
      old.front().found.at.record != number()) {
    NTFS_TRY_STATUS(remove(old.front().found.at));
    old.erase(old.begin());
  }
  const size_t header = shape ? size_t(NTFS_TRY(shape->non_resident()).mapping_pairs_offset)
                              : round_up8(attribute::kNonResidentHeaderSize + 2 * name.size());
  const size_t cap = recs_[0].image.data.size();
  const size_t fresh_first = 56 + 8 * (v_->record_size() / 2048);
  const size_t other_room = (cap - fresh_first - kEndMarker - header) & ~size_t(7);
  if (!old.empty() && old.front().extent.lowest_vcn == 0) {
    // The first piece may grow by what its record has left.
    const auto& a = old.front().found.attribute;
    const Rec* holder = rec_of(old.front().found.at.record);
    size_t room = holder == &recs_[0] ? base_room() : cap - std::min(cap, used(*holder));
    const size_t pairs = a.bytes.size() - std::min<size_t>(a.bytes.size(), old.front().extent.mapping_pairs_offset);
    if (pairs + room >= kSmallestFirstPiece) first_room = std::min(first_room, pairs + room);
  }
  const auto pieces = NTFS_TRY(encode_per_record(runs, std::min(first_room, other_room), other_room));

  const auto [b0, e0] = pieces.front();
  const auto first = runs.subspan(b0, e0 - b0);
  if (!old.empty() && old.front().extent.lowest_vcn == 0) {
    old.front().kept = true;
    NTFS_TRY_STATUS(replace(old.front().found.at, NTFS_TRY(old.front().found.attribute.with_runs(first, sizes))));
  } else {
    NTFS_TRY_STATUS(insert(NTFS_TRY(made(first, sizes))));
  }
  for (size_t i = 1; i < pieces.size(); ++i) {
    const auto [b, e] = pieces[i];
    const auto piece = runs.subspan(b, e - b);
    auto same = std::find_if(old.begin(), old.end(), [&](const Old& x) {
      return !x.kept && x.extent.lowest_vcn == piece.front().vcn &&
             std::equal(piece.begin(), piece.end(), x.extent.runs.begin(), x.extent.runs.end());
    });
    if (same != old.end()) {
      same->kept = true;
      continue;
    }
    NTFS_TRY_STATUS(insert(NTFS_TRY(made(piece, {0, 0, 0, 0})), true));
  }
  for (const auto& x : old)
    if (!x.kept) NTFS_TRY_STATUS(remove(x.found.at));
  return {};
}

size_t FileRecords::base_room() const {
  size_t n = used(recs_[0]);
  const bool listed = std::any_of(recs_.begin() + 1, recs_.end(), [](const Rec& r) { return !r.dropped; });
  if (listed && list_attribute_) n += list_attribute_->size();
  const size_t cap = recs_[0].image.data.size();
  return cap > n ? cap - n : 0;
}

Result<std::vector<uint8_t>> FileRecords::list_value() const {
  struct Entry {
    Key key;
    uint64_t reference;
    uint16_t id;
    uint64_t order;
  };
  std::vector<Entry> entries;
  size_t count = 0;
  for (const auto& r : recs_) count += r.dropped ? 0 : r.items.size();
  entries.reserve(count);
  for (const auto& r : recs_) {
    if (r.dropped) continue;
    for (const auto& item : r.items)
      entries.push_back({key_of(item.bytes), uint64_t(r.sequence) << 48 | r.number, id_of(item.bytes), item.order});
  }
  const auto upcase = NTFS_TRY(v_->upcase());
  // Keys, then places as loaded: a total order, since no two items share a
  // place. Taken in that place order first, the entries are the list as
  // loaded (sorted on any sound volume) followed by the few new ones, which
  // go in one by one; an unsorted list as loaded is sorted whole.
  const auto less = [&](const Entry& a, const Entry& b) {
    const auto by_key = compare(upcase, a.key, b.key);
    return by_key != 0 ? by_key < 0 : a.order < b.order;
  };
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  constexpr size_t kMostInsertions = 16;
  size_t insertions = 0;
  for (auto it = entries.begin() + std::min<size_t>(entries.size(), 1); it != entries.end(); ++it) {
    if (!less(*it, *(it - 1))) continue;
    if (++insertions > kMostInsertions) {
      std::sort(entries.begin(), entries.end(), less);
      break;
    }
    std::rotate(std::upper_bound(entries.begin(), it, *it, less), it, it + 1);
  }
  std::vector<uint8_t> value;
  size_t length = 0;
  for (const auto& e : entries) length += round_up8(attribute::kEntryHeaderSize + e.key.name.size());
  value.reserve(length);
  for (const auto& e : entries)
    attribute::append_list_entry_le(value, e.key.type, e.key.name, e.key.vcn, e.reference, e.id);
  return value;
}

Status FileRecords::materialize(Rec& r, const std::vector<uint8_t>* list_attribute) {
  // The attributes in record order, the list after those of lower type.
  auto each = [&](auto&& take) {
    bool list_placed = list_attribute == nullptr;
    for (const auto& item : r.items) {
      if (!list_placed && bytes::load_u32(item.bytes.data()) > kTypeAttributeList) {
        take(*list_attribute);
        list_placed = true;
      }
      take(item.bytes);
    }
    if (!list_placed) take(*list_attribute);
  };
  if (r.fresh) {
    std::vector<std::vector<uint8_t>> attributes;
    each([&](std::span<const uint8_t> a) { attributes.emplace_back(a.begin(), a.end()); });
    auto made = NTFS_TRY(FileRecord::create(v_->record_size(), r.number, r.sequence, false, attributes));
    made.make_extension(recs_[0].image.reference());
    r.image = std::move(made);
  } else {
    auto& image = image_of(r);
    std::vector<uint8_t> joined;
    joined.reserve(image.data.size());
    each([&](std::span<const uint8_t> a) { joined.insert(joined.end(), a.begin(), a.end()); });
    if (image.used < image.first_attribute + kEndMarker) return corrupt(record::kAttributeReplacementOutOfRange);
    NTFS_TRY_STATUS(image.replace_attribute(image.first_attribute, image.used - kEndMarker, joined));
  }
  bytes::store_u16(r.image.data.data() + record::kNextAttributeIdOffset, r.next_id);
  return {};
}

Status FileRecords::settle(DataLayout& out, bool relocate) {
  const size_t cap = recs_[0].image.data.size();
  // The extension records not dropped, as they stand at the call. One list
  // serves every call (it was made anew for every attribute placed).
  std::vector<Rec*> extension_list;
  auto extensions = [&]() -> const std::vector<Rec*>& {
    extension_list.clear();
    for (size_t i = 1; i < recs_.size(); ++i)
      if (!recs_[i].dropped) extension_list.push_back(&recs_[i]);
    return extension_list;
  };
  // Asked for in every step of the loops below; no list is built for it.
  auto any_extension = [&] {
    return std::any_of(recs_.begin() + 1, recs_.end(), [](const Rec& r) { return !r.dropped; });
  };
  bool changed = !homeless_.empty();
  for (auto& r : recs_) changed |= r.dirty;
  for (Rec* r : extensions())
    if (r->items.empty()) r->dropped = changed = true;

  // Everything back into the base record when it all fits there without a
  // list (one piece per attribute: a split attribute needs its list).
  if (relocate && (any_extension() || !homeless_.empty())) {
    size_t total = used(recs_[0]);
    std::vector<Item*> others;
    for (Rec* r : extensions())
      for (auto& item : r->items) others.push_back(&item);
    for (auto& item : homeless_) others.push_back(&item);
    for (auto* item : others) total += item->bytes.size();
    bool split = false;
    for (auto* item : others)
      split |= key_of(item->bytes).vcn != 0;
    if (total <= cap && !split) {
      std::vector<Item> moving;
      for (Rec* r : extensions()) {
        for (auto& item : r->items) moving.push_back(std::move(item));
        r->items.clear();
        r->dropped = true;
      }
      for (auto& item : homeless_) moving.push_back(std::move(item));
      homeless_.clear();
      for (auto& item : moving) NTFS_TRY_STATUS(insert_sorted(recs_[0], std::move(item)));
      changed = true;
    }
  }

  // Nothing changed: the records stay as they are.
  if (!changed) return {};

  auto pop_largest = [&](Rec& r, int wanted) -> bool {
    auto best = r.items.end();
    for (auto it = r.items.begin(); it != r.items.end(); ++it) {
      const int c = class_of(it->bytes);
      if (c == kPinned || (wanted >= 0 && c != wanted)) continue;
      if (best == r.items.end() || it->bytes.size() > best->bytes.size()) best = it;
    }
    if (best == r.items.end()) return false;
    homeless_.push_back(std::move(*best));
    r.items.erase(best);
    r.dirty = changed = true;
    return true;
  };
  for (Rec* r : extensions()) {
    while (used(*r) > cap) {
      if (!relocate) return unsupported(record::kRecordFull);
      if (!pop_largest(*r, -1)) return unsupported(record::kRecordFull);
    }
  }

  // The base: movable attributes leave, class by class, the largest first;
  // a long list leaves for clusters of its own before the index and the
  // contents would have to.
  size_t entries = 0;
  auto count_entries = [&] {
    entries = 0;
    for (const auto& r : recs_) {
      if (r.dropped) continue;
      for (const auto& item : r.items)
        entries += round_up8(attribute::kEntryHeaderSize + 2 * size_t(item.bytes[9]));
    }
    for (const auto& item : homeless_) entries += round_up8(attribute::kEntryHeaderSize + 2 * size_t(item.bytes[9]));
  };
  count_entries();
  const size_t resident_list = attribute::kResidentHeaderSize + round_up8(entries);
  // A non-resident list stays so; its attribute keeps at least its size
  // until its clusters are known.
  const bool was_resident = list_attribute_ && (*list_attribute_)[8] == 0;
  bool list_resident = !list_attribute_ || was_resident;
  size_t non_resident_list =
      std::max(kNonResidentListAttribute, list_resident ? size_t(0) : list_attribute_->size());
  // The clusters of a non-resident list, taken once: its value's size is
  // known (an entry per attribute), and so the attribute's exact size.
  // Its old clusters when the value still fits them and the journal
  // stages the write (undone with the records): a change that only
  // shrinks the list (a removal) then claims nothing, and cannot fail on
  // a full volume, where the old clusters would come free only at the
  // next commit. Without a journal, fresh clusters first, so that the
  // records on the device never name a half-written list; the old ones
  // when none are free.
  std::optional<std::vector<allocator::Extent>> list_place;
  bool list_in_place = false;
  auto place_list = [&]() -> Status {
    if (list_place) return {};
    const uint64_t cs = v_->cluster_size();
    const uint64_t wanted = (entries + cs - 1) / cs;
    uint64_t held = 0;
    for (const auto& [first, length] : list_clusters_) held += length;
    const bool fits = list_attribute_ && !was_resident && wanted <= held;
    list_in_place = fits && stages_in_journal(*v_);
    if (list_in_place) {
      list_place = list_clusters_;
    } else {
      // Claimed in memory only (the savepoint takes it back); $Bitmap is
      // written once the list is.
      auto claimed = v_->claim_clusters(wanted);
      if (claimed) {
        list_place = std::move(*claimed);
      } else if (fits && claimed.error().kind() == ErrorKind::NoSpace) {
        list_in_place = true;
        list_place = list_clusters_;
      } else {
        return fail(claimed.error());
      }
    }
    // Only its length is needed here: the attribute is built below.
    non_resident_list = NTFS_TRY(attribute::non_resident_length(0, to_runs({}, *list_place)));
    // The old attribute may be kept as it was (see below).
    if (list_in_place) non_resident_list = std::max(non_resident_list, list_attribute_->size());
    return {};
  };
  auto need_list = [&] { return any_extension() || !homeless_.empty(); };
  auto base_used = [&] {
    size_t n = used(recs_[0]);
    if (need_list()) n += list_resident ? resident_list : non_resident_list;
    return n;
  };
  // A list that would fill much of the record leaves for clusters of its
  // own before any attribute moves out for it.
  if (base_used() > cap && resident_list > cap / 2) list_resident = false;
  for (int c = 0; c <= kLastClass && base_used() > cap; ++c) {
    if (c == 2 && resident_list > non_resident_list) list_resident = false;
    while (base_used() > cap) {
      if (!relocate) return unsupported(record::kRecordFull);
      if (!pop_largest(recs_[0], c)) break;
    }
  }
  if (base_used() > cap && need_list()) list_resident = false;
  if (need_list() && !list_resident && entries <= kAttributeListLimit) {
    // Its runs may take more room than was kept for them: more leaves.
    NTFS_TRY_STATUS(place_list());
    for (int c = 0; c <= kLastClass && relocate && base_used() > cap; ++c)
      while (base_used() > cap && pop_largest(recs_[0], c)) {
      }
  }
  if (base_used() > cap || entries > kAttributeListLimit) return unsupported(record::kRecordFull);

  // Attributes without a record go where there is room, else to new
  // extension records.
  // The largest first; later pieces last, in list order.
  {
    const auto upcase = NTFS_TRY(v_->upcase());
    std::stable_sort(homeless_.begin(), homeless_.end(), [&](const Item& a, const Item& b) {
      const bool pa = is_later_piece(a.bytes), pb = is_later_piece(b.bytes);
      if (pa != pb) return pb;
      if (pa) return before(upcase, key_of(a.bytes), key_of(b.bytes));
      return a.bytes.size() > b.bytes.size();
    });
  }
  // New records are reserved here and marked in use only once the list's
  // clusters are claimed: a refusal in between leaves nothing written.
  std::vector<std::unique_ptr<RecordReservation>> reservations;
  for (auto& item : homeless_) {
    Rec* target = nullptr;
    for (Rec* r : extensions()) {
      if (used(*r) + item.bytes.size() <= cap && r->next_id != record::kLastAttributeId &&
          may_share(*r, item.bytes)) {
        target = r;
        break;
      }
    }
    if (!target) {
      Rec fresh;
      fresh.fresh = true;
      if (first_attribute(fresh) + kEndMarker + item.bytes.size() > cap)
        return unsupported(record::kRecordFull);
      const auto free = NTFS_TRY(v_->allocate_record());
      reservations.push_back(std::make_unique<RecordReservation>(*v_, free.number));
      fresh.number = free.number;
      fresh.sequence = free.sequence;
      recs_.push_back(std::move(fresh));
      target = &recs_.back();
    }
    NTFS_TRY_STATUS(insert_sorted(*target, std::move(item)));
  }
  homeless_.clear();
  if (!changed) return {};

  // The list, kept as it was when it says the same.
  std::optional<std::vector<uint8_t>> list;
  std::vector<uint8_t> value;
  std::vector<allocator::Extent> clusters;
  if (need_list()) {
    value = NTFS_TRY(list_value());
    if (list_attribute_ && value == list_value_ && was_resident == list_resident &&
        (list_resident || list_in_place)) {
      list = *list_attribute_;
      clusters = list_clusters_;
    } else {
      uint16_t id = 0;
      if (list_attribute_) {
        id = id_of(*list_attribute_);
      } else {
        if (recs_[0].next_id == record::kLastAttributeId) return unsupported(record::kRecordFull);
        id = recs_[0].next_id++;
      }
      if (list_resident) {
        list = NTFS_TRY(attribute::build_resident(kTypeAttributeList, "", value, id, false));
      } else {
        NTFS_TRY_STATUS(place_list());
        clusters = *list_place;
        const RunList runs = to_runs({}, clusters);
        const uint64_t allocated = runlist::total_clusters(runs) * v_->cluster_size();
        list = NTFS_TRY(attribute::build_non_resident(kTypeAttributeList, "", id, runs,
                                                      {allocated, value.size(), value.size()}));
        if (!list_in_place)
          NTFS_TRY_STATUS(v_->with_allocator(
              [&](allocator::Allocator&, const RunList&) { return v_->flush_bitmap(clusters); }));
        std::vector<uint8_t> padded = value;
        padded.resize(size_t(allocated), 0);
        NTFS_TRY_STATUS(v_->write_runs(runs, 0, padded));
      }
      if (!list_in_place)
        out.freed_extents.insert(out.freed_extents.end(), list_clusters_.begin(), list_clusters_.end());
    }
  } else {
    out.freed_extents.insert(out.freed_extents.end(), list_clusters_.begin(), list_clusters_.end());
  }

  for (const auto& r : recs_)
    if (r.fresh && !r.dropped) NTFS_TRY_STATUS(v_->set_record_bit(r.number, true));

  NTFS_TRY_STATUS(materialize(recs_[0], list ? &*list : nullptr));
  for (size_t i = 1; i < recs_.size(); ++i) {
    Rec& r = recs_[i];
    if (r.dropped) {
      if (!r.fresh) out.dropped_records.push_back(image_of(r));
      continue;
    }
    if (!r.dirty && !r.fresh) continue;
    NTFS_TRY_STATUS(materialize(r, nullptr));
    out.new_records.push_back(r.image);
  }

  // This object now holds the new layout.
  std::erase_if(recs_, [](const Rec& r) { return r.dropped; });
  for (auto& r : recs_) r.dirty = r.fresh = false;
  list_attribute_ = list;
  list_value_ = list ? value : std::vector<uint8_t>();
  list_clusters_ = clusters;
  return {};
}

Result<FileRecords> Volume::file_records(FileRecord base) { return FileRecords::load(*this, std::move(base)); }

Status Volume::write_file_records(FileRecords& file) {
  auto sp = NTFS_TRY(savepoint());
  DataLayout changes;
  NTFS_TRY_STATUS(file.settle(changes, true));
  NTFS_TRY_STATUS(apply_layout(file.base(), changes));
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
