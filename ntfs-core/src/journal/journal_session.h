// The session block: 4096 bytes at journal offset capacity. Open, it holds
// "VRNOSESS", the session identifier and a check value, then zeros; closed,
// it is all zero.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "journal/journal_file.h"
#include "journal/journal_record.h"

namespace ntfs_core::journal {

inline constexpr std::array<uint8_t, 8> kSessionMagic = {'V', 'R', 'N', 'O', 'S', 'E', 'S', 'S'};

using SessionBlock = std::array<uint8_t, kBlockSize>;

// fold((identifier ^ session seed) x prime).
uint64_t session_check(uint64_t identifier);
SessionBlock session_block(uint64_t identifier, bool open);
// Open only when the magic, the identifier and the check value all match.
bool is_open_session(std::span<const uint8_t> block, uint64_t identifier);

IoStatus write_session(BlockDevice& device, Extents extents, uint64_t identifier, bool open);
IoResult<bool> session_open(BlockDevice& device, Extents extents, uint64_t identifier);

}  // namespace ntfs_core::journal
