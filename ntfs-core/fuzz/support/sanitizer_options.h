// Included by exactly one file of a fuzz target: AddressSanitizer keeps 2
// frames of each allocation's stack instead of 30. The targets that run
// operation sequences allocate heavily, and unwinding every allocation cost
// them about a sixth of their time. A crash input is rerun with
// ASAN_OPTIONS=malloc_context_size=30 for full allocation stacks.
#pragma once

extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }
