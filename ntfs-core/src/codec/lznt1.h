// LZNT1: the compression of NTFS-compressed files, decoded one compression
// unit at a time.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace ntfs_core::lznt1 {

inline constexpr const char* kLznt1Stream = "LZNT1 stream";

// Chunk k of the stream expands to output offsets 4096k .. 4096k + 4095.
inline constexpr size_t kChunkSize = 4096;

// Decodes one compression unit into `out` and returns the output offset that
// the stream reached. The caller zero-fills `out` first: bytes that the stream
// does not produce (gaps after short chunks, the tail after an early end) stay
// zero. Never reads or writes outside the two buffers.
Result<size_t> decompress(bytes::ByteSpan in, bytes::MutableByteSpan out);

}  // namespace ntfs_core::lznt1
