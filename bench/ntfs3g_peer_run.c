// namespace_bench's libntfs-3g peer in a process of its own, for write_bench:
// libntfs-3g exports names the C interface exports too (ntfs_create,
// ntfs_rename, ...), so the two cannot share one program.
//
//   ntfs3g_peer_run IMAGE N      prints one line per phase: "micros bytes failed"
#include <stdio.h>
#include <stdlib.h>

#include "ntfs3g_namespace_peer.h"

int main(int argc, char** argv) {
  struct PeerCost cost[kPeerPhases];
  int rc, i;
  if (argc != 3) {
    fprintf(stderr, "usage: %s IMAGE N\n", argv[0]);
    return 2;
  }
  rc = ntfs3g_namespace_run(argv[1], (unsigned)strtoul(argv[2], NULL, 10), cost);
  for (i = 0; i < kPeerPhases; ++i)
    printf("%f %f %u\n", cost[i].micros, cost[i].bytes, cost[i].failed);
  return rc == 0 ? 0 : 1;
}
