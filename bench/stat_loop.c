// The cost of one metadata request through a mount: CALLS lstat or getxattr
// calls on the regular files under DIR, taken in turn (the walk that finds
// them is not timed). getxattr asks for a user attribute the files do not
// have, so each call reaches the file system and answers "no such attribute".
//
//   stat_loop lstat|getxattr DIR CALLS
//
// Prints "<seconds> <microseconds per call>"; a call that fails otherwise
// ends it with the error on stderr and status 1.
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>

static const char kAbsentAttribute[] = "user.varnontfs-bench-absent";

static char** paths;
static size_t count, capacity;

static int collect(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st, (void)ftw;
  if (type != FTW_F) return 0;
  if (count == capacity) {
    capacity = capacity ? capacity * 2 : 4096;
    paths = realloc(paths, capacity * sizeof *paths);
    if (!paths) return -1;
  }
  paths[count] = strdup(path);
  return paths[count++] ? 0 : -1;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "lstat") != 0 && strcmp(argv[1], "getxattr") != 0)) {
    fprintf(stderr, "usage: stat_loop lstat|getxattr DIR CALLS\n");
    return 2;
  }
  const int xattr = strcmp(argv[1], "getxattr") == 0;
  const long calls = strtol(argv[3], NULL, 10);
  if (nftw(argv[2], collect, 32, FTW_PHYS) != 0) {
    fprintf(stderr, "stat_loop: walking %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  if (count == 0 || calls <= 0) {
    fprintf(stderr, "stat_loop: no files under %s\n", argv[2]);
    return 1;
  }
  char value[256];
  struct stat st;
  const double start = now();
  for (long i = 0; i < calls; ++i) {
    const char* path = paths[(size_t)i % count];
    if (xattr) {
      if (lgetxattr(path, kAbsentAttribute, value, sizeof value) < 0 && errno != ENODATA) {
        fprintf(stderr, "stat_loop: getxattr %s: %s\n", path, strerror(errno));
        return 1;
      }
    } else if (lstat(path, &st) != 0) {
      fprintf(stderr, "stat_loop: lstat %s: %s\n", path, strerror(errno));
      return 1;
    }
  }
  const double seconds = now() - start;
  printf("%.3f %.1f\n", seconds, seconds / (double)calls * 1e6);
  return 0;
}
