// What new items in a directory inherit (security.cpp), kept by (directory,
// kind) so that a run of creates in one directory does not walk the
// directory's first entries and read their records every time.
//
// An answer is kept only when it came from the directory itself or from one
// of its first entries, never from the scan of the volume's records, and it
// remembers every record that was read to reach it, the directory's own
// included: a write that reaches any of them drops it, and so does every
// change to the directory's entries (an index block written or an insert
// planned, which need not write the directory's record). An answer that copies a
// descriptor also rests on the volume holding no security id of its kind
// (`found_none` when it was kept). Dropping staged writes (a rollback) must
// clear the whole set.
//
// A new item made with an answer leaves that answer true for its kind: the
// item takes the answer's id or descriptor, so wherever its entry lands among
// the first entries it lends the same, and one that lands past them changes
// none of them. The create puts the answer back after its own writes dropped
// it (`Volume::keep_inherited`), with the new item as its lender when the
// item's name sorts before the lender's (or nothing lent); the other kind's
// answer stays dropped (its lender may have moved out of the first entries).
//
// The lock is a leaf, held only for a lookup, insertion or removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "volume/namespace/namespace.h"

namespace ntfs_core::volume {

inline constexpr size_t kSecurityCacheLimit = 16;
// An answer that has read more records than this is not kept.
inline constexpr size_t kSecurityCacheRecords = 64;

class SecurityCache {
 public:
  struct Answer {
    InheritedSecurity security;
    std::vector<uint64_t> records;  // read to reach it
    // The name of the entry whose record lent the answer; none when the
    // directory or the default gave it.
    std::optional<std::u16string> lender;
  };

  // The kept answer; a descriptor copy only while `found_none` holds.
  std::optional<Answer> find(uint64_t directory, NodeKind kind, bool found_none) const;
  // Keeps `answer`; a full set is emptied first.
  void insert(uint64_t directory, NodeKind kind, Answer answer);
  // A write reached records [first, last]: drops every answer that read one.
  void forget(uint64_t first, uint64_t last);
  void clear();
  bool empty() const;

  // The answer the current create inherited, for `Volume::keep_inherited`.
  struct Carried {
    uint64_t directory = 0;
    NodeKind kind = NodeKind::File;
    Answer answer;
  };
  void carry(std::optional<Carried> carried);
  std::optional<Carried> take_carried();

 private:
  mutable std::mutex lock_;
  std::map<std::pair<uint64_t, NodeKind>, Answer> entries_;
  std::optional<Carried> carried_;
};

}  // namespace ntfs_core::volume
