// libFuzzer flags that the operation-sequence targets take unless the
// command line says otherwise (its flags come after these, and the last one
// given wins).
//
// -entropic=0: each input of these targets runs a long stretch of the engine
// and hits thousands of coverage features; the entropic schedule's
// bookkeeping of rare features then took a third of a run's CPU time. From
// the committed seeds, equal numbers of runs without it reached as many
// edges (several seeds each), in a quarter less CPU time.
#pragma once

#include <vector>

namespace fuzz_support {

// For LLVMFuzzerInitialize: libFuzzer parses *argv after it returns.
inline void add_default_flags(int* argc, char*** argv) {
  static char entropic[] = "-entropic=0";
  static std::vector<char*> args;
  if (*argc < 1) return;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, entropic);
  args.push_back(nullptr);
  *argc = int(args.size() - 1);
  *argv = args.data();
}

}  // namespace fuzz_support
