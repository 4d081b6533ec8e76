// Whole-file reads and writes and directory creation.
//
// writeFileAtomically writes a unique temporary file beside the destination and
// renames it over the destination, so a reader (or a crash) sees either the old
// or the new whole file. The temporary file is created with the mode any new
// file gets in that directory (0666 less the umask, default ACLs applied), not
// a private one, so other programs of the group can still read the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "foundation/error.h"

namespace foundation {

using Data = std::vector<uint8_t>;

// Creates the directory and every missing parent; an existing directory is no
// failure.
Status createDirectories(const std::filesystem::path& path);

// The whole file; a missing file fails with isFileReadNoSuchFile().
Result<Data> readFile(const std::filesystem::path& path);

Status writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Tests only: runs after the temporary file is written and synced, just before
// the rename (given the temporary file's path). An empty function removes it.
void setBeforeAtomicRenameForTesting(std::function<void(const std::filesystem::path&)> hook);

}  // namespace foundation
