// All the records of one file for one change: the base record, the extension
// records its attribute list names, and the list itself, held as attributes
// per record. Any attribute can be found, replaced, inserted or removed
// wherever it lies; `settle` then places the attributes so that every record
// fits, and works out what has to be written:
//
//   auto file = NTFS_TRY(FileRecords::load(v, base));
//   ... file.replace / insert / remove ...
//   DataLayout changes;
//   NTFS_TRY_STATUS(file.settle(changes, true));   // records taken, list built
//   NTFS_TRY_STATUS(v.apply_layout(file.base(), changes));
//
// The rules other systems keep: $STANDARD_INFORMATION and the attribute list
// stay in the base record; the list is sorted by type, name (through $UpCase)
// and lowest VCN, and names every attribute of every extension record with
// that record's reference and the attribute's id; ids are unique per record.
// An extension record that empties is freed; a file whose attributes all fit
// in its base record again loses its list and every extension record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/attribute.h"
#include "format/collation.h"
#include "format/record.h"
#include "volume/data/data_layout.h"

namespace ntfs_core::volume {

class Volume;

// An attribute's place: the record that holds it and its id there.
struct AttributeAt {
  uint64_t record = 0;
  uint16_t id = 0;
  bool operator==(const AttributeAt&) const = default;
};

struct FoundAttribute {
  AttributeAt at;
  attribute::Attribute attribute;  // a copy; `offset` is inside its own record
};

class FileRecords {
 public:
  // Reads the extension records that the base record's list names; Corrupt
  // "attribute list points to a foreign record" or "... to a missing
  // attribute" as the read side says it.
  static Result<FileRecords> load(Volume& v, record::FileRecord base);

  // The base record image: its attributes as loaded or as the last `settle`
  // laid them out (a `settle` rebuilds them from this object's attributes);
  // its header fields may be changed at any time.
  const record::FileRecord& base() const { return recs_.front().image; }
  record::FileRecord& base() { return recs_.front().image; }
  uint64_t number() const { return recs_.front().number; }

  // Every attribute but the list, in list order (record order without a list).
  Result<std::vector<FoundAttribute>> all() const;
  // Attributes of `type` named exactly `name`, in the same order.
  Result<std::vector<FoundAttribute>> find_all(uint32_t type, std::u16string_view name) const;
  Result<std::optional<FoundAttribute>> find(uint32_t type, std::u16string_view name) const;
  // The attribute of `type` in the base record that `score` rates highest
  // from its bytes, the first of equals; none when all rate 0. Only that one
  // is parsed and copied.
  Result<std::optional<FoundAttribute>> best_in_base(
      uint32_t type, const std::function<Result<size_t>(std::span<const uint8_t>)>& score) const;
  // Attributes of `type` named `name` through $UpCase (never the unnamed
  // ones): every piece of the first such attribute in list order.
  Result<std::vector<FoundAttribute>> find_all_folded(uint32_t type, std::u16string_view name,
                                                      collation::Upcase upcase) const;

  // `bytes` in place of the attribute at `at`, keeping its id and record.
  Status replace(AttributeAt at, std::span<const uint8_t> bytes);
  Status remove(AttributeAt at);
  // A new attribute: into the base record, or, with `anywhere`, into
  // whichever record `settle` finds room in. Its id is set then.
  Status insert(std::span<const uint8_t> bytes, bool anywhere = false);

  // The runs of the non-resident attribute `type` `name`, in pieces: the
  // first, with `sizes`, in place of the current first piece (else new in the
  // base record) with at most `first_room` bytes of mapping pairs; every
  // further piece cut to fill an extension record and placed where `settle`
  // finds room. Pieces that come out the same stay where they are; the
  // other old pieces go.
  // With `first_in_base` a first piece found in an extension record is
  // made anew in the base record.
  Status set_runs(uint32_t type, std::u16string_view name, std::span<const runlist::Run> runs,
                  const attribute::Sizes& sizes, size_t first_room, bool first_in_base = false);

  // Bytes the base record has left as things stand (list included).
  size_t base_room() const;

  // Lays the attributes out over the records. Without `relocate` nothing
  // moves between records: Unsupported "record full" when a record would
  // overflow (empty extension records are still dropped). With it, base
  // attributes move out to extension records (new ones taken from the MFT)
  // until every record fits, the list turning non-resident when it must.
  // A non-resident list gets clusters of its own, written here; with a
  // journal, a list that still fits its old clusters is rewritten in them
  // (so a removal claims no space). The records to write and free and any
  // old list clusters given up go into `out`. On failure this
  // object is left part way and must not be used again (load the records
  // anew); records and clusters taken stay with the caller's savepoint.
  Status settle(DataLayout& out, bool relocate);

 private:
  // An attribute's bytes: a view of the records as loaded (`sources_`)
  // until it changes, then a copy of its own. A file with a hundred streams
  // copied every attribute at each load, once per stream change.
  struct Item {
    std::span<const uint8_t> bytes;
    std::vector<uint8_t> own;  // empty while `bytes` is a view
    uint64_t order = 0;        // place in the list as loaded; new ones after

    Item(std::span<const uint8_t> view, uint64_t order_) : bytes(view), order(order_) {}
    Item(std::vector<uint8_t> copy, uint64_t order_) : own(std::move(copy)), order(order_) { bytes = own; }
    // A move keeps `own`'s buffer and so the view of it; a copy would not.
    Item(Item&&) = default;
    Item& operator=(Item&&) = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // The bytes, now the item's own, to change in place.
    std::span<uint8_t> owned() {
      if (own.empty()) {
        own.assign(bytes.begin(), bytes.end());
        bytes = own;
      }
      return own;
    }
  };
  struct Rec {
    // As read; empty for a record made here. An extension record's bytes
    // wait in `sources_` until it is laid out again (see image_of).
    record::FileRecord image;
    uint64_t number = 0;
    uint16_t sequence = 0;
    std::vector<Item> items;
    uint16_t next_id = 0;
    std::span<const uint8_t> source;  // an extension's bytes as loaded, in `sources_`
    bool fresh = false;
    bool dirty = false;
    bool dropped = false;
  };

  explicit FileRecords(Volume& v) : v_(&v) {}
  // `r`'s image with its bytes.
  record::FileRecord& image_of(Rec& r);
  Rec* rec_of(uint64_t number);
  const Rec* rec_of(uint64_t number) const;
  size_t first_attribute(const Rec& r) const;
  size_t used(const Rec& r) const;
  // Whether `item` may join the attributes `r` holds (see is_later_piece).
  bool may_share(const Rec& r, std::span<const uint8_t> item) const;
  Status insert_sorted(Rec& r, Item item);
  Result<std::vector<uint8_t>> list_value() const;
  Status materialize(Rec& r, const std::vector<uint8_t>* list_attribute);
  // The attributes whose bytes `wanted` accepts, parsed, in list order.
  template <class Pred>
  Result<std::vector<FoundAttribute>> collect(Pred&& wanted) const;

  Volume* v_;
  std::vector<Rec> recs_;  // [0] the base
  // The records' bytes as loaded, never changed: the views of unchanged
  // items point into them (the images in `recs_` are laid out anew).
  std::vector<std::vector<uint8_t>> sources_;
  // The list as loaded: its attribute bytes, value and clusters.
  std::optional<std::vector<uint8_t>> list_attribute_;
  std::vector<uint8_t> list_value_;
  std::vector<allocator::Extent> list_clusters_;
  std::vector<Item> homeless_;
  uint64_t next_order_ = uint64_t(1) << 32;
};

}  // namespace ntfs_core::volume
