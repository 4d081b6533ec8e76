// Name collation through a volume's $UpCase table: both names are walked unit
// by unit, each unit mapped through the table, and the first differing mapped
// value decides; a name that ends first sorts first. Names that differ only in
// case are therefore equal. The same order sorts directory indexes, named
// streams and the attributes of a record.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ntfs_core::collation {

// One entry per UTF-16 unit, so every unit maps and collation cannot fail.
inline constexpr size_t kUpcaseUnits = 65536;
using Upcase = std::span<const uint16_t, kUpcaseUnits>;

std::strong_ordering collate(Upcase upcase, std::u16string_view a, std::u16string_view b);
// `b` is a name held as UTF-16LE bytes (an index key's name); a trailing odd
// byte is ignored.
std::strong_ordering collate_bytes(Upcase upcase, std::u16string_view a,
                                   std::span<const uint8_t> b);
// Both names held as UTF-16LE bytes.
std::strong_ordering collate_bytes(Upcase upcase, std::span<const uint8_t> a,
                                   std::span<const uint8_t> b);
// UTF-8 names are encoded to UTF-16 first; a malformed sequence counts as one
// U+FFFD per byte it spoils.
std::strong_ordering collate_str(Upcase upcase, std::string_view a, std::u16string_view b);
std::strong_ordering collate_strs(Upcase upcase, std::string_view a, std::string_view b);

// Exact equality of a UTF-16LE name and units: no upcase mapping.
bool units_equal(std::span<const uint8_t> a, std::u16string_view b);

// UTF-8 to UTF-16 for collation: never fails (see collate_str).
std::u16string collation_units(std::string_view s);

// The order of attributes inside a record: type code, then name by
// collation, then lowest VCN. Stable.
template <class T>
concept AttributeDescriptor = requires(const T& t) {
  { t.type_code } -> std::convertible_to<uint32_t>;
  { t.lowest_vcn } -> std::convertible_to<uint64_t>;
  { std::u16string_view(t.name) };
};

template <AttributeDescriptor T>
void sort_by_attribute_order(std::span<T> items, Upcase upcase) {
  std::stable_sort(items.begin(), items.end(), [upcase](const T& a, const T& b) {
    if (a.type_code != b.type_code) return a.type_code < b.type_code;
    auto by_name = collate(upcase, a.name, b.name);
    if (by_name != 0) return by_name < 0;
    return a.lowest_vcn < b.lowest_vcn;
  });
}

// A name gathered with two 64-bit values (e.g. record and parent).
struct NameTriple {
  uint64_t first = 0;
  uint64_t second = 0;
  std::u16string name;
};

// By name collation only; equal names keep their order.
template <class T>
  requires requires(const T& t) { std::u16string_view(t.name); }
void sort_by_name_order(std::span<T> items, Upcase upcase) {
  std::stable_sort(items.begin(), items.end(), [upcase](const T& a, const T& b) {
    return collate(upcase, a.name, b.name) < 0;
  });
}

}  // namespace ntfs_core::collation
