// The peer of namespace_bench: the same five phases through libntfs-3g
// (ntfs-3g-dev) called directly, on a volume image file. Each phase opens the
// directory and the file for every operation, as ntfs-3g's own mount does;
// the library writes records when they are closed.
#include "ntfs3g_namespace_peer.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// Bytes this process has handed to write calls so far (the image's writes).
static unsigned long long written_bytes(void) {
  FILE* f = fopen("/proc/self/io", "r");
  unsigned long long value = 0;
  char key[64];
  unsigned long long v;
  if (!f) return 0;
  while (fscanf(f, "%63s %llu", key, &v) == 2)
    if (strcmp(key, "wchar:") == 0) value = v;
  fclose(f);
  return value;
}

static void file_name(char* out, char prefix, unsigned i) { snprintf(out, 16, "%c%06u", prefix, i); }

// One operation on file `i`; 0 on success.
static int op(ntfs_volume* vol, MFT_REF dir_ref, int phase, unsigned i) {
  char name[16], target[16];
  ntfschar* uname = NULL;
  ntfschar* utarget = NULL;
  int rc = -1;
  file_name(name, phase >= 3 ? 'g' : 'f', i);  // renamed in phase 2
  const int len = ntfs_mbstoucs(name, &uname);
  if (len <= 0) return -1;
  ntfs_inode* dir = ntfs_inode_open(vol, dir_ref);
  if (!dir) goto out;
  if (phase == 0) {  // create
    ntfs_inode* ni = ntfs_create(dir, const_cpu_to_le32(0), uname, (u8)len, S_IFREG);
    if (ni) rc = ntfs_inode_close(ni);
    ntfs_inode_close(dir);
    goto out;
  }
  ntfs_inode* ni = ntfs_pathname_to_inode(vol, dir, name);
  if (!ni) {
    ntfs_inode_close(dir);
    goto out;
  }
  switch (phase) {
    case 1: {  // write 100 bytes
      char bytes[100];
      memset(bytes, 'a' + (int)(i % 26), sizeof bytes);
      ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
      if (na) {
        rc = ntfs_attr_pwrite(na, 0, sizeof bytes, bytes) == (s64)sizeof bytes ? 0 : -1;
        ntfs_attr_close(na);
      }
      ntfs_inode_update_times(ni, NTFS_UPDATE_MCTIME);
      ntfs_inode_close(ni);
      ntfs_inode_close(dir);
      break;
    }
    case 2: {  // rename: a new link, then the old name goes (both closed by it)
      file_name(target, 'g', i);
      const int tlen = ntfs_mbstoucs(target, &utarget);
      if (tlen > 0 && ntfs_link(ni, dir, utarget, (u8)tlen) == 0) {
        rc = ntfs_delete(vol, NULL, ni, dir, uname, (u8)len);
      } else {
        ntfs_inode_close(ni);
        ntfs_inode_close(dir);
      }
      break;
    }
    case 3:  // stat
      rc = ni->data_size == 100 ? 0 : -1;
      ntfs_inode_close(ni);
      ntfs_inode_close(dir);
      break;
    default:  // remove (closes both)
      rc = ntfs_delete(vol, NULL, ni, dir, uname, (u8)len);
      break;
  }
out:
  free(uname);
  free(utarget);
  return rc;
}

int ntfs3g_namespace_run(const char* image, unsigned n, struct PeerCost out[kPeerPhases]) {
  ntfs_volume* vol = ntfs_mount(image, 0);
  if (!vol) return -1;
  ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
  ntfschar* udir = NULL;
  const int dlen = ntfs_mbstoucs("bench", &udir);
  ntfs_inode* dir = root && dlen > 0 ? ntfs_create(root, const_cpu_to_le32(0), udir, (u8)dlen, S_IFDIR) : NULL;
  free(udir);
  if (!dir) {
    if (root) ntfs_inode_close(root);
    ntfs_umount(vol, FALSE);
    return -1;
  }
  const MFT_REF dir_ref = dir->mft_no;
  ntfs_inode_close(dir);
  ntfs_inode_close(root);
  int failed = 0;
  for (int phase = 0; phase < kPeerPhases; ++phase) {
    const unsigned long long before = written_bytes();
    const double start = now_us();
    unsigned failures = 0;
    for (unsigned i = 0; i < n; ++i)
      if (op(vol, dir_ref, phase, i) != 0) ++failures;
    out[phase].micros = (now_us() - start) / n;
    out[phase].bytes = (double)(written_bytes() - before) / n;
    out[phase].failed = failures;
    failed |= failures != 0;
  }
  if (ntfs_umount(vol, FALSE) != 0) return -1;
  return failed ? 1 : 0;
}
