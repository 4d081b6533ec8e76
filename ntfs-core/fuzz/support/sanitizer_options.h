// Included by exactly one file of a fuzz target. AddressSanitizer records no
// stack for an allocation or a release, and keeps the memory its allocator
// has freed instead of handing it back to the system every few seconds. The
// targets that run operation sequences allocate heavily: unwinding and
// storing every allocation's stack cost them about a sixth of their time
// (two frames still about a twelfth), and faulting handed-back pages in
// again about a fifteenth. A fault is still caught and reported where it
// happens; rerun the input with ASAN_OPTIONS=malloc_context_size=30 for the
// stacks that allocated and freed the memory.
//
// Freed memory waits in a quarantine of 2 MiB instead of 256 MiB before it is
// handed out again. An input frees about 1.2 MiB, so a use after free within
// an operation, or within the one before, is still caught. With 256 MiB every
// allocation reused memory freed some two hundred inputs before, long gone
// from the caches: the allocator's first touch of it took a sixth of a run.
#pragma once

extern "C" const char* __asan_default_options() {
  return "malloc_context_size=0:allocator_release_to_os_interval_ms=-1:quarantine_size_mb=2";
}
