// $FILE_NAME and $STANDARD_INFORMATION parsing over arbitrary bytes; a parsed
// name rebuilds to a value that parses back to the same name and parent.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/filename.h"
#include "format/standard_information.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ntfs_core;
  std::span<const uint8_t> value(data, size);
  (void)standard_information::StandardInformation::parse(value);
  auto units = filename::name_units(value);
  auto f = filename::FileName::parse(value);
  if (!f) return 0;
  if (!units || units->to_units() != f->name) __builtin_trap();
  (void)filename::is_valid_name(f->name);
  auto built = filename::build_file_name(f->parent_reference(), f->name, f->attributes, f->created);
  if (!built) __builtin_trap();
  auto again = filename::FileName::parse(*built);
  if (!again || again->name != f->name || again->parent_reference() != f->parent_reference())
    __builtin_trap();
  return 0;
}
