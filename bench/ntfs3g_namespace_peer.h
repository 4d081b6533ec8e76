// libntfs-3g running namespace_bench's phases (create, write 100 bytes,
// rename, stat, remove) over `n` files in one new directory of the volume
// image at `image`, for the comparison beside the engine.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { kPeerPhases = 5 };

struct PeerCost {
  double micros;    // per operation
  double bytes;     // written to the image per operation
  unsigned failed;  // operations that failed
};

// 0 when every operation succeeded, 1 when some failed, -1 when the volume
// could not be mounted or unmounted.
int ntfs3g_namespace_run(const char* image, unsigned n, struct PeerCost out[kPeerPhases]);

#ifdef __cplusplus
}
#endif
