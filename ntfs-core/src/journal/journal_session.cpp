/*
 * Keeps the on-disk mark that a session with a given identifier is open. `write_session` builds
 * the block in memory and puts it just behind the record area, and `session_open` reads the same
 * place back, so both need the same extents. Neither flushes.
 */
#include "journal/journal_session.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "journal/journal_record.h"

namespace ntfs_core::journal {

using bytes::load_u64;
using bytes::store_u64;

namespace {

constexpr size_t kIdentifierOffset = 8;
constexpr size_t kCheckOffset = 16;
constexpr size_t kSessionHeaderSize = 24;

}  // namespace

uint64_t session_check(uint64_t identifier) {
  return fold((identifier ^ kSessionSeed) * kFnvPrime);
}

SessionBlock session_block(uint64_t identifier, bool open) {
  // The braces zero the whole block, which is already the closed form; writing it wipes an open
  // mark.
  SessionBlock block{};
  if (open) {
    std::memcpy(block.data(), kSessionMagic.data(), kSessionMagic.size());
    store_u64(block.data() + kIdentifierOffset, identifier);
    store_u64(block.data() + kCheckOffset, session_check(identifier));
  }
  return block;
}

// Looks at the first 24 bytes only, and an open block with another identifier counts as not open.
bool is_open_session(std::span<const uint8_t> block, uint64_t identifier) {
  if (block.size() < kSessionHeaderSize) return false;
  return std::equal(kSessionMagic.begin(), kSessionMagic.end(), block.begin()) &&
         load_u64(block.data() + kIdentifierOffset) == identifier &&
         load_u64(block.data() + kCheckOffset) == session_check(identifier);
}

IoStatus write_session(BlockDevice& device, Extents extents, uint64_t identifier, bool open) {
  const SessionBlock block = session_block(identifier, open);
  return write_at(device, extents, record_capacity(extents), block);
}

IoResult<bool> session_open(BlockDevice& device, Extents extents, uint64_t identifier) {
  SessionBlock block;
  // A failed read is returned as an error, so it cannot pass for a closed session.
  if (auto r = read_at(device, extents, record_capacity(extents), block); !r) {
    return tl::unexpected(r.error());
  }
  return is_open_session(block, identifier);
}

}  // namespace ntfs_core::journal
