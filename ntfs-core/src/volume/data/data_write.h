// Texts and constants of data writes and resizes (data_write.cpp, resize.cpp).
#pragma once

#include <cstdint>

namespace ntfs_core::volume {

inline constexpr const char* kWriteToReparsePoint = "write to file with reparse point";
inline constexpr const char* kFileSize = "file size";
inline constexpr const char* kWriteToEncryptedFile = "write to encrypted file";
inline constexpr const char* kRewriteSpreadOverRecords =
    "write to compressed or sparse file spread over records";
inline constexpr const char* kRewriteTooLarge = "compressed or sparse file too large to rewrite";
inline constexpr const char* kNoRoomToRewrite =
    "no room in the record to rewrite compressed or sparse file";
inline constexpr const char* kRewriteShortData = "compressed or sparse data shorter than its size";
inline constexpr const char* kRunlistShorterThanSize = "runlist shorter than its size";
inline constexpr const char* kWriteToCompressedOrEncrypted =
    "write to compressed or encrypted attribute";
inline constexpr const char* kWriteToResident = "write to resident attribute";
inline constexpr const char* kWritePastEnd = "write past end";
inline constexpr const char* kWritePastInitialized = "write past initialized size";

// Zero fills and the copy of a rewrite go in pieces of this size.
inline constexpr uint64_t kDataPiece = uint64_t(1) << 20;
// The most bytes copied when a compressed or sparse file is rewritten plain.
inline constexpr uint64_t kRewriteCap = uint64_t(1) << 32;
// Ends and sizes above this are refused.
inline constexpr uint64_t kLargestFileSize = (uint64_t(1) << 63) - 1;

// $STANDARD_INFORMATION file attributes that a data change clears (the
// archive bit it sets is kAttributeArchive).
inline constexpr uint32_t kFileAttributeSparse = 0x200;
inline constexpr uint32_t kFileAttributeCompressed = 0x800;

}  // namespace ntfs_core::volume
