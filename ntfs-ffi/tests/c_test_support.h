/* What the C test programs share: failure reporting with the item being
 * checked, allocation that never returns null, the last-error text, FNV-1a 64
 * and the CI switch. Each program includes it once. */
#ifndef C_TEST_SUPPORT_H
#define C_TEST_SUPPORT_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ntfs_ffi.h"

#define FNV_OFFSET 0xcbf29ce484222325ull

static int failures;
/* What is being checked; named in each failure. */
static const char* current = "";

static inline void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "FAIL %s: ", current);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  ++failures;
}

static inline void* xmalloc(size_t size) {
  void* p = malloc(size != 0 ? size : 1);
  if (p == NULL) {
    fprintf(stderr, "out of memory\n");
    exit(2);
  }
  return p;
}

static inline void* xrealloc(void* p, size_t size) {
  p = realloc(p, size != 0 ? size : 1);
  if (p == NULL) {
    fprintf(stderr, "out of memory\n");
    exit(2);
  }
  return p;
}

/* The first `length` bytes of `s`, NUL-terminated. */
static inline char* xstrndup(const char* s, size_t length) {
  char* p = xmalloc(length + 1);
  memcpy(p, s, length);
  p[length] = '\0';
  return p;
}

static inline char* xstrdup(const char* s) { return xstrndup(s, strlen(s)); }

static inline const char* last_error(void) {
  static char text[256];
  ntfs_last_error(text, sizeof text);
  return text;
}

static inline uint64_t fnv_update(uint64_t h, const unsigned char* p, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

/* CI=true: missing fixtures fail instead of skipping. */
static inline int under_ci(void) {
  const char* ci = getenv("CI");
  return ci != NULL && strcmp(ci, "true") == 0;
}

#endif
