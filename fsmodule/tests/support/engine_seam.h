// A seam in front of the engine's C interface, linked into every module test
// program. Each ntfs_ function defined here passes the call through to the
// shared library, counts it, and lets a test script an answer instead: a
// code plus the last-error text it leaves on the calling thread. Names can
// also be planted in a directory, so that ntfs_lookup finds them.
//
// Scripted answers stand in for engine behaviour that a test does not want
// (or cannot yet get) from a real volume; the module's logic around them is
// what such a test checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntfs_ffi.h"

namespace seam {

struct Answer {
  int32_t code = 0;
  std::string text;  // the last-error text of a failure
};

// Answers a call of the function (by its C name) on any handle; nothing
// passes the call through.
using Script = std::function<std::optional<Answer>(VolumeHandle*)>;

void script(std::string_view function, Script body);
// The same answer to every call.
void answer(std::string_view function, Answer a);
// Removes every script, planted name and count.
void reset();
size_t calls(std::string_view function);

// ntfs_lookup of this name in this directory succeeds with `stat`.
void plantName(uint64_t directory, std::string name, NtfsStat stat);

// The namespace and stream changes asked of the engine since the last reset,
// in order: "create D NAME", "remove D NAME", "rename D NAME -> D2 NAME2",
// "set_stream R NAME", "remove_stream R NAME".
std::vector<std::string> history();
void note(std::string call);

// The times the last ntfs_set_times call was given (absent: null).
struct Times {
  std::optional<NtfsTime> created, modified, accessed;
};
Times lastTimes();

// The error text of a NotSafeToWrite refusal with this message.
std::string notSafe(std::string_view message);

// True when the library's own body of the function does more than refuse as
// not built yet (tried once, on a throwaway copy of a clean volume).
bool built(std::string_view function);

}  // namespace seam

// Skips the test, naming the function, while the library's body of one of
// the functions is not built yet.
#define REQUIRE_BUILT(...)                                                     \
  do {                                                                         \
    for (const char* f : {__VA_ARGS__})                                        \
      if (!seam::built(f)) GTEST_SKIP() << "waiting for the engine's " << f;  \
  } while (0)
