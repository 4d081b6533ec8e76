/*
 * Maps attribute names to stream names and back with one left-to-right replacement, run in
 * opposite directions.
 */
#include "xattr_names.h"

namespace fsmodule {

namespace {

// `from` must not be empty: it would match without moving `at`, and the loop would never end.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, from.size(), from) == 0) {
      out += to;
      at += from.size();
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

}  // namespace

std::string streamNameOfXattr(std::string_view xattrName) { return replaceAll(xattrName, ":", kStreamColon); }

std::string xattrNameOfStream(std::string_view streamName) { return replaceAll(streamName, kStreamColon, ":"); }

}  // namespace fsmodule
