// XPRESS with Huffman coding: the codec of Windows system compression with
// 4, 8 and 16 KiB chunks, decoded one chunk at a time.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace ntfs_core::xpress {

inline constexpr const char* kXpressData = "XPRESS data";

// Decodes one chunk into `out`, whose length is the chunk's uncompressed
// length; on success every byte of `out` has been written. Matches are never
// cut short and input left over is ignored. Never reads or writes outside the
// two buffers.
Status decompress(bytes::ByteSpan in, bytes::MutableByteSpan out);

}  // namespace ntfs_core::xpress
