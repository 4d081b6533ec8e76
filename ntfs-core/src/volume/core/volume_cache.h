// Every cache of a volume behind one object: $MFT chunks and INDX blocks as
// the device holds them (below the journal overlay, see block_cache.h), and
// above it INDX blocks as reads see them (shown_blocks.h), the contents
// streams of recently read files (open_streams.h), what new items in a
// directory inherit (security_cache.h), opened directory indexes, found by
// their record's index attributes (index_roots.h), and the stats of listed files
// (listed_stats.h).
//
// `wrote` and `forget` are the only ways a device write reaches the block
// caches; the volume's device (coherent_device.h) calls them for every write,
// the journal's included. Staged writes need nothing there; the volume's
// write paths drop the open streams over the records they touch, and dropping
// staged writes must call `staged_dropped`. `clear` empties everything, for a
// reload of $MFT.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "volume/core/block_cache.h"
#include "volume/core/shown_blocks.h"
#include "volume/namespace/security_cache.h"
#include "volume/read/index_roots.h"
#include "volume/read/listed_stats.h"
#include "volume/read/open_streams.h"

namespace ntfs_core::volume {

// $MFT is cached in pieces of this many bytes of the stream.
inline constexpr uint64_t kMftChunkSize = 65536;
inline constexpr size_t kMftChunkLimit = 256;
inline constexpr size_t kIndexBlockLimit = 2048;

struct VolumeCache {
  // $MFT chunks: each mapped piece of a chunk, keyed by its device offset.
  BlockCache records{kMftChunkLimit};
  // INDX blocks that lie in one piece on the device, keyed by its offset: a
  // block is found by where it is, so a directory record that is freed and
  // reused can never be served its predecessor's blocks.
  BlockCache index_blocks{kIndexBlockLimit};
  // The same blocks with the journal laid over them and fix-ups undone.
  ShownBlocks shown_index_blocks{kIndexBlockLimit};
  // The $MFT chunk of the last record-cache miss: tells a scan from random
  // access.
  std::atomic<uint64_t> last_missed_chunk{UINT64_MAX - 1};
  OpenStreams streams;
  SecurityCache security;
  IndexRoots index_roots;
  ListedStats listed_stats;

  void wrote(uint64_t offset, std::span<const uint8_t> bytes) {
    records.wrote(offset, bytes);
    index_blocks.wrote(offset, bytes);
    shown_index_blocks.forget(offset, bytes.size());
  }
  void forget(uint64_t offset, uint64_t length) {
    records.forget(offset, length);
    index_blocks.forget(offset, length);
    shown_index_blocks.forget(offset, length);
  }
  // A staged or direct write changes what reads see there.
  void staged(uint64_t offset, uint64_t length) { shown_index_blocks.forget(offset, length); }
  // Staged bytes were dropped: what was opened through them goes too.
  void staged_dropped() {
    shown_index_blocks.clear();
    streams.clear();
    security.clear();
    listed_stats.clear();
  }
  void clear() {
    records.clear();
    index_blocks.clear();
    shown_index_blocks.clear();
    streams.clear();
    security.clear();
    index_roots.clear();
    listed_stats.clear();
    last_missed_chunk = UINT64_MAX - 1;
  }
};

}  // namespace ntfs_core::volume
