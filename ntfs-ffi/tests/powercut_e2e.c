/* Power cuts through the C interface, as the file-system module drives it.
 *
 * Each workload (one to three changing calls, then ntfs_commit, ntfs_sync or
 * ntfs_mark_clean, on a volume with the journal attached; and one long seeded
 * workload with commits in between) runs once uncut, recording the volume's
 * state after every call. Then it runs again with power lost at each device
 * write and flush in turn: the write in flight lost whole, or torn at a
 * 512-byte boundary; with a flush callback and without one (as the module
 * passes none). Each image the cut leaves must come back at the next mount
 * (ntfs_enable_writes refuses while it is dirty, ntfs_recover, then
 * ntfs_enable_writes) to the state after one of the calls made since the last
 * acknowledged commit; the engine's own check must find it clean; a sample is
 * read through ntfs-3g and must match. Power is also cut during ntfs_recover
 * itself, which must then recover again.
 *
 * Workloads that move attributes out to extension records and back: a
 * stream set on and removed from a file whose 70 streams keep its attribute
 * list outside its record, a file and a directory whose records are full
 * renamed to names of 255 and 150 units (the directory then takes an entry),
 * one of 150 names of a file removed and one renamed, a stream set on that
 * file, and a file whose contents span two records appended to and cut.
 *
 * Bytes written through the direct path (pieces over 64 KiB) are not
 * journaled: where such a write since the acknowledged commit lay, the file
 * (known by its record, whatever name the recovery left it) may hold its old
 * bytes, zeros or the new bytes. ntfs-3g must read what the engine read.
 *
 * NTFS_POWERCUT=full tries every cut point in every mode; otherwise a quick
 * sample of them. Prints how many cut points were tried and how many passed;
 * exits non-zero on any failure. To narrow a run down: NTFS_POWERCUT_WORKLOAD,
 * NTFS_POWERCUT_CUT and NTFS_POWERCUT_SHARD (below). */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_test_support.h"
#include "ntfs_ffi.h"
#include "powercut_check.h"

#define SECTOR 512
#define MAX_DEPTH 8
#define DIRECT_THRESHOLD 65536
/* Workloads set times in the 1990s; times the engine sets are later. */
#define EXPLICIT_TIMES_BEFORE 946684800
#define SET_TIME 800000000

static unsigned long tried, passed;
static int full_sweep;
/* NTFS_POWERCUT_WORKLOAD: run only the workloads whose name starts so;
 * NTFS_POWERCUT_CUT: try only that cut point (in every mode);
 * NTFS_POWERCUT_SHARD=i/n: only the cut points that are i modulo n, so that
 * n processes share a full sweep. */
static const char* only_workload;
static long long only_cut = -1;
static unsigned long long shard, shards = 1;

static uint64_t fnv(const unsigned char* p, size_t n) { return fnv_update(FNV_OFFSET, p, n); }

/* xorshift64*, for tearing and the seeded workload. */
static uint64_t next_random(uint64_t* state) {
  uint64_t x = *state;
  x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
  *state = x;
  return x * 0x2545f4914f6cdd1dull;
}

/* ---- A device that loses power ---- */

typedef struct {
  unsigned char* image;
  size_t size;
  long long budget; /* writes and flushes still carried out; < 0: no cut */
  int tear;         /* the write that meets the cut leaves a 512-byte-aligned prefix */
  int dead;
  unsigned long long events; /* writes and flushes attempted */
  uint64_t rng;
} Device;

static int32_t device_read(void* context, uint64_t offset, void* buffer, size_t length) {
  Device* d = context;
  if (offset > d->size || length > d->size - offset) return 5;
  memcpy(buffer, d->image + offset, length);
  return 0;
}

/* Counts an event; true when power is lost at it or was lost before. */
static int power_lost(Device* d) {
  ++d->events;
  if (d->dead) return 1;
  if (d->budget == 0) {
    d->dead = 1;
    return 1;
  }
  if (d->budget > 0) --d->budget;
  return 0;
}

static int32_t device_write(void* context, uint64_t offset, const void* buffer, size_t length) {
  Device* d = context;
  const int was_dead = d->dead;
  if (offset > d->size || length > d->size - offset) return 5;
  if (power_lost(d)) {
    /* The write in flight when power goes may leave whole sectors behind. */
    if (!was_dead && d->tear && length > SECTOR) {
      const size_t sectors = (length - 1) / SECTOR;
      memcpy(d->image + offset, buffer, (size_t)(1 + next_random(&d->rng) % sectors) * SECTOR);
    }
    return 5;
  }
  memcpy(d->image + offset, buffer, length);
  return 0;
}

static int32_t device_flush(void* context) { return power_lost(context) ? 5 : 0; }

/* ---- Volume state: the items below the workload's roots ---- */

typedef struct {
  char* path;
  uint64_t record; /* the file's identity across renames */
  uint8_t kind;
  uint64_t size;
  uint16_t links;
  int64_t set_time; /* the modification time when a workload set it (before 2000), else 0 */
  unsigned char* data; /* file contents, size bytes */
  char* streams;       /* "name=size:fnv;" per named stream, in listing order */
} Item;

typedef struct {
  Item* items;
  size_t count;
} State;

static void free_state(State* s) {
  size_t i;
  for (i = 0; i < s->count; ++i) {
    free(s->items[i].path);
    free(s->items[i].data);
    free(s->items[i].streams);
  }
  free(s->items);
  s->items = NULL;
  s->count = 0;
}

typedef struct {
  char** names;
  NtfsStat* stats;
  size_t count;
} Listing;

static void collect_entry(void* context, const char* name, size_t length, const NtfsStat* stat) {
  Listing* l = context;
  l->names = xrealloc(l->names, (l->count + 1) * sizeof *l->names);
  l->stats = xrealloc(l->stats, (l->count + 1) * sizeof *l->stats);
  l->names[l->count] = xmalloc(length + 1);
  memcpy(l->names[l->count], name, length);
  l->names[l->count][length] = '\0';
  l->stats[l->count] = *stat;
  ++l->count;
}

typedef struct {
  VolumeHandle* h;
  uint64_t record;
  char* text;
  size_t length;
  int failed;
} Streams;

static void collect_stream(void* context, const char* name, size_t length, uint64_t size) {
  Streams* s = context;
  unsigned char* data = xmalloc((size_t)size);
  size_t got = 0;
  char line[2048]; /* a name of 255 units takes up to 765 bytes */
  int n;
  if (ntfs_read_stream(s->h, s->record, name, length, 0, data, (size_t)size, &got) != 0 || got != size)
    s->failed = 1;
  n = snprintf(line, sizeof line, "%.*s=%" PRIu64 ":%016" PRIx64 ";", (int)length, name, size,
               fnv(data, got));
  free(data);
  s->text = xrealloc(s->text, s->length + (size_t)n + 1);
  memcpy(s->text + s->length, line, (size_t)n + 1);
  s->length += (size_t)n;
}

static int add_item(State* s, VolumeHandle* h, const char* path, const NtfsStat* stat) {
  Item* it;
  Streams streams;
  s->items = xrealloc(s->items, (s->count + 1) * sizeof *s->items);
  it = &s->items[s->count++];
  memset(it, 0, sizeof *it);
  it->path = xstrdup(path);
  it->record = stat->record;
  it->kind = stat->kind;
  it->size = stat->kind == NTFS_KIND_FILE ? stat->size : 0;
  it->links = stat->link_count;
  it->set_time = stat->modified_sec < EXPLICIT_TIMES_BEFORE ? stat->modified_sec : 0;
  if (stat->kind == NTFS_KIND_FILE) {
    size_t got = 0;
    it->data = xmalloc((size_t)stat->size);
    if (ntfs_read(h, stat->record, 0, it->data, (size_t)stat->size, &got) != 0 || got != stat->size)
      return -1;
  }
  memset(&streams, 0, sizeof streams);
  streams.h = h;
  streams.record = stat->record;
  streams.text = xstrdup("");
  if (ntfs_list_streams(h, stat->record, &streams, collect_stream) != 0 || streams.failed) {
    free(streams.text);
    return -1;
  }
  it->streams = streams.text;
  return 0;
}

static int walk(State* s, VolumeHandle* h, const char* path, uint64_t directory, int depth) {
  Listing l;
  size_t i;
  int rc = 0;
  if (depth > MAX_DEPTH) return -1;
  memset(&l, 0, sizeof l);
  if (ntfs_read_dir(h, directory, &l, collect_entry) != 0) rc = -1;
  for (i = 0; i < l.count; ++i) {
    char child[1024];
    snprintf(child, sizeof child, "%s/%s", path, l.names[i]);
    if (rc == 0 && add_item(s, h, child, &l.stats[i]) != 0) rc = -1;
    if (rc == 0 && l.stats[i].kind == NTFS_KIND_DIRECTORY)
      rc = walk(s, h, child, l.stats[i].record, depth + 1);
    free(l.names[i]);
  }
  free(l.names);
  free(l.stats);
  return rc;
}

/* Looks up a path of '/'-separated names from the root. */
static int resolve(VolumeHandle* h, const char* path, NtfsStat* out) {
  uint64_t directory = ntfs_root_record();
  const char* p = path;
  NtfsStat stat;
  memset(&stat, 0, sizeof stat);
  stat.record = directory;
  stat.kind = NTFS_KIND_DIRECTORY;
  while (*p != '\0') {
    const char* end = strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    int32_t rc = ntfs_lookup(h, directory, p, n, &stat);
    if (rc != 0) return rc;
    directory = stat.record;
    p += n;
    if (*p == '/') ++p;
  }
  *out = stat;
  return 0;
}

/* The state below the roots; -1 when any read fails. */
static int capture(VolumeHandle* h, const char* const* roots, State* out) {
  size_t i;
  memset(out, 0, sizeof *out);
  for (i = 0; roots[i] != NULL; ++i) {
    NtfsStat root;
    if (resolve(h, roots[i], &root) != 0) continue; /* absent: nothing below it */
    if (add_item(out, h, roots[i], &root) != 0) return -1;
    if (root.kind == NTFS_KIND_DIRECTORY && walk(out, h, roots[i], root.record, 0) != 0) return -1;
  }
  return 0;
}

/* ---- Workloads ---- */

typedef enum {
  OP_CREATE,
  OP_MKDIR,
  OP_WRITE,
  OP_SET_SIZE,
  OP_RENAME,
  OP_REMOVE,
  OP_SET_STREAM,
  OP_REMOVE_STREAM,
  OP_SET_TIMES,
  OP_COMMIT,
  OP_SYNC,
  OP_MARK_CLEAN,
} OpKind;

typedef struct {
  OpKind op;
  const char* path;   /* the item, or the source of a rename */
  const char* target; /* rename target; stream name */
  uint64_t offset;    /* write offset; new size; times */
  uint64_t length;
  unsigned char fill;
} Step;

/* The bytes a write puts at position i. */
static unsigned char pattern(unsigned char fill, uint64_t i) {
  return (unsigned char)(fill ^ (i * 131 >> 5));
}

/* Splits "a/b/c" into the directory "a/b" and the name "c". */
static int resolve_parent(VolumeHandle* h, const char* path, uint64_t* directory, const char** name) {
  const char* slash = strrchr(path, '/');
  NtfsStat parent;
  char head[512];
  if (slash == NULL) {
    *directory = ntfs_root_record();
    *name = path;
    return 0;
  }
  snprintf(head, sizeof head, "%.*s", (int)(slash - path), path);
  if (resolve(h, head, &parent) != 0) return NTFS_E_NOT_FOUND;
  *directory = parent.record;
  *name = slash + 1;
  return 0;
}

static int32_t run_step(VolumeHandle* h, const Step* s) {
  uint64_t directory = 0, target_directory = 0;
  const char* name = NULL;
  const char* target_name = NULL;
  NtfsStat stat;
  int32_t rc;
  switch (s->op) {
    case OP_COMMIT: return ntfs_commit(h);
    case OP_SYNC: return ntfs_sync(h);
    case OP_MARK_CLEAN: return ntfs_mark_clean(h);
    case OP_CREATE:
    case OP_MKDIR:
      if ((rc = resolve_parent(h, s->path, &directory, &name)) != 0) return rc;
      return ntfs_create(h, directory, name, strlen(name), s->op == OP_MKDIR, &stat);
    case OP_REMOVE:
      if ((rc = resolve_parent(h, s->path, &directory, &name)) != 0) return rc;
      return ntfs_remove(h, directory, name, strlen(name));
    case OP_RENAME:
      if ((rc = resolve_parent(h, s->path, &directory, &name)) != 0) return rc;
      if ((rc = resolve_parent(h, s->target, &target_directory, &target_name)) != 0) return rc;
      return ntfs_rename(h, directory, name, strlen(name), target_directory, target_name,
                         strlen(target_name));
    default: break;
  }
  if ((rc = resolve(h, s->path, &stat)) != 0) return rc;
  switch (s->op) {
    case OP_WRITE: {
      unsigned char* bytes = xmalloc((size_t)s->length);
      uint64_t i;
      for (i = 0; i < s->length; ++i) bytes[i] = pattern(s->fill, s->offset + i);
      rc = ntfs_write(h, stat.record, s->offset, bytes, (size_t)s->length);
      free(bytes);
      return rc;
    }
    case OP_SET_SIZE: return ntfs_set_size(h, stat.record, s->offset);
    case OP_SET_STREAM: {
      unsigned char* bytes = xmalloc((size_t)s->length);
      uint64_t i;
      for (i = 0; i < s->length; ++i) bytes[i] = pattern(s->fill, i);
      rc = ntfs_set_stream(h, stat.record, s->target, strlen(s->target), bytes, (size_t)s->length);
      free(bytes);
      return rc;
    }
    case OP_REMOVE_STREAM: return ntfs_remove_stream(h, stat.record, s->target, strlen(s->target));
    case OP_SET_TIMES: {
      NtfsTime t;
      t.sec = (int64_t)s->offset;
      t.nsec = 0;
      return ntfs_set_times(h, stat.record, NULL, &t, NULL);
    }
    default: return NTFS_E_ARGUMENT;
  }
}

static int is_commit(OpKind op) { return op == OP_COMMIT || op == OP_SYNC || op == OP_MARK_CLEAN; }

typedef struct {
  const char* name;
  const char* volume;       /* the prepared volume it starts from */
  const char* const* roots; /* where its changes lie */
  Step* steps;
  size_t count;
} Workload;

#define STEPS(...) ((Step[]){__VA_ARGS__})
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* What the workloads change; `roots` is that of the workloads running. */
static const char* const kRoots[] = {"pc", "hardlinks/two", NULL};
static const char* const* roots = kRoots;

/* Made before any cut, then marked clean: the state every workload starts in. */
static const Step kPrepare[] = {
    {OP_MKDIR, "pc", NULL, 0, 0, 0},
    {OP_MKDIR, "pc/a", NULL, 0, 0, 0},
    {OP_MKDIR, "pc/b", NULL, 0, 0, 0},
    {OP_MKDIR, "pc/a/sub", NULL, 0, 0, 0},
    {OP_CREATE, "pc/a/f1", NULL, 0, 0, 0},
    {OP_WRITE, "pc/a/f1", NULL, 0, 3000, 0x31},
    {OP_CREATE, "pc/a/f2", NULL, 0, 0, 0},
    {OP_WRITE, "pc/a/f2", NULL, 0, 200 << 10, 0x32},
    {OP_CREATE, "pc/b/g", NULL, 0, 0, 0},
    {OP_SET_STREAM, "pc/b/g", "s1", 0, 100, 0x33},
    {OP_MARK_CLEAN, NULL, NULL, 0, 0, 0},
};

/* The changes of the short workloads, each run with every finishing call. */
typedef struct {
  const char* name;
  Step steps[3];
  size_t count;
} Change;

static const Change kChanges[] = {
    {"create", {{OP_CREATE, "pc/a/new", NULL, 0, 0, 0}}, 1},
    {"create and write small",
     {{OP_CREATE, "pc/b/n1", NULL, 0, 0, 0}, {OP_WRITE, "pc/b/n1", NULL, 0, 100, 0x41}},
     2},
    {"write small", {{OP_WRITE, "pc/a/f1", NULL, 1000, 5000, 0x42}}, 1},
    {"write large over data", {{OP_WRITE, "pc/a/f2", NULL, 65536, 150 << 10, 0x43}}, 1},
    {"create and write large",
     {{OP_CREATE, "pc/b/big", NULL, 0, 0, 0}, {OP_WRITE, "pc/b/big", NULL, 0, 300 << 10, 0x44}},
     2},
    {"grow", {{OP_SET_SIZE, "pc/a/f1", NULL, 100000, 0, 0}}, 1},
    {"shrink", {{OP_SET_SIZE, "pc/a/f2", NULL, 1000, 0, 0}}, 1},
    {"rename within", {{OP_RENAME, "pc/a/f1", "pc/a/f1-renamed", 0, 0, 0}}, 1},
    {"rename across", {{OP_RENAME, "pc/a/f1", "pc/b/f1", 0, 0, 0}}, 1},
    {"rename directory across", {{OP_RENAME, "pc/a/sub", "pc/b/sub2", 0, 0, 0}}, 1},
    {"rename over a file", {{OP_RENAME, "pc/a/f1", "pc/a/f2", 0, 0, 0}}, 1},
    {"remove file", {{OP_REMOVE, "pc/a/f2", NULL, 0, 0, 0}}, 1},
    {"remove hard-linked name", {{OP_REMOVE, "hardlinks/two/one", NULL, 0, 0, 0}}, 1},
    {"remove directory", {{OP_REMOVE, "pc/a/sub", NULL, 0, 0, 0}}, 1},
    {"set stream", {{OP_SET_STREAM, "pc/a/f1", "s", 0, 2000, 0x45}}, 1},
    {"remove stream", {{OP_REMOVE_STREAM, "pc/b/g", "s1", 0, 0, 0}}, 1},
    {"set times", {{OP_SET_TIMES, "pc/a/f1", NULL, SET_TIME, 0, 0}}, 1},
    {"directory, file and data",
     {{OP_MKDIR, "pc/c", NULL, 0, 0, 0},
      {OP_CREATE, "pc/c/x", NULL, 0, 0, 0},
      {OP_WRITE, "pc/c/x", NULL, 0, 10000, 0x46}},
     3},
    /* The rename may be rolled back while the direct bytes stay: the file is
     * known by its record, not by the name the write used. */
    {"rename, then write large",
     {{OP_RENAME, "pc/a/f2", "pc/a/r2", 0, 0, 0}, {OP_WRITE, "pc/a/r2", NULL, 1471, 90000, 0x47}},
     2},
};

/* ---- Workloads that move attributes out to extension records and back ----
 *
 * On the prepared volume with more made before any cut: pc/crowd with 70
 * named streams (its attribute list cannot stay in its record), pc/full and
 * pc/fulldir whose records six streams fill; and on what the populated volume
 * holds: a file of 150 names with a non-resident attribute list, and a
 * fragmented file whose contents span two records. */
static const char* const kRoomRoots[] = {"pc", "hardlinks", "frag", NULL};
#define CROWD_STREAMS 70
static char stream_names[CROWD_STREAMS + 12][8];
/* Names of 255 and 150 UTF-16 units: Korean syllables and U+1F600 as a
 * surrogate pair; filled in by make_long_names. */
static char long_file[800], long_dir[800], long_inside[900];

/* `units` UTF-16 units of Korean and U+1F600 after an ASCII prefix, UTF-8. */
static void long_name(char* out, const char* prefix, size_t units) {
  size_t n = strlen(prefix), i;
  memcpy(out, prefix, n);
  for (i = 0; units > strlen(prefix) + i;) {
    if (i % 5 == 4 && units - strlen(prefix) - i >= 2) {
      memcpy(out + n, "\xF0\x9F\x98\x80", 4), n += 4, i += 2;
    } else {
      const unsigned c = 0xAC00 + (unsigned)(i * 97 % 11172);
      out[n++] = (char)(0xE0 | c >> 12), out[n++] = (char)(0x80 | (c >> 6 & 0x3F)), out[n++] = (char)(0x80 | (c & 0x3F));
      ++i;
    }
  }
  out[n] = '\0';
}

static void make_long_names(void) {
  memcpy(long_file, "pc/", 3);
  long_name(long_file + 3, "file-", 255);
  memcpy(long_dir, "pc/", 3);
  long_name(long_dir + 3, "dir-", 150);
  snprintf(long_inside, sizeof long_inside, "%s/inside", long_dir);
}

/* Made on the prepared volume before any cut, then marked clean. */
static Step* room_prepare(size_t* count) {
  Step* steps = xmalloc((CROWD_STREAMS + 16) * sizeof *steps);
  size_t n = 0, i;
  memset(steps, 0, (CROWD_STREAMS + 16) * sizeof *steps);
  for (i = 0; i < CROWD_STREAMS + 12; ++i) snprintf(stream_names[i], sizeof stream_names[i], "s%zu", i);
  steps[n++] = (Step){OP_CREATE, "pc/crowd", NULL, 0, 0, 0};
  for (i = 0; i < CROWD_STREAMS; ++i) steps[n++] = (Step){OP_SET_STREAM, "pc/crowd", stream_names[i], 0, 40 + i, (unsigned char)i};
  steps[n++] = (Step){OP_CREATE, "pc/full", NULL, 0, 0, 0};
  steps[n++] = (Step){OP_MKDIR, "pc/fulldir", NULL, 0, 0, 0};
  for (i = 0; i < 6; ++i) {
    steps[n++] = (Step){OP_SET_STREAM, "pc/full", stream_names[i], 0, 80, 0x60};
    steps[n++] = (Step){OP_SET_STREAM, "pc/fulldir", stream_names[i], 0, 80, 0x61};
  }
  steps[n++] = (Step){OP_MARK_CLEAN, NULL, NULL, 0, 0, 0};
  *count = n;
  return steps;
}

static const Change kRoomChanges[] = {
    {"stream onto a non-resident list", {{OP_SET_STREAM, "pc/crowd", stream_names[CROWD_STREAMS], 0, 100, 0x51}}, 1},
    {"stream off a non-resident list", {{OP_REMOVE_STREAM, "pc/crowd", stream_names[3], 0, 0, 0}}, 1},
    {"long name on a full record", {{OP_RENAME, "pc/full", long_file, 0, 0, 0}}, 1},
    {"long name on a full directory, then an entry",
     {{OP_RENAME, "pc/fulldir", long_dir, 0, 0, 0}, {OP_CREATE, long_inside, NULL, 0, 0, 0}},
     2},
    {"remove one of 150 names", {{OP_REMOVE, "hardlinks/a/another-name-for-the-same-file-001", NULL, 0, 0, 0}}, 1},
    {"rename one of 150 names",
     {{OP_RENAME, "hardlinks/a/another-name-for-the-same-file-003", "hardlinks/b/renamed-link", 0, 0, 0}},
     1},
    {"stream on a file of 150 names", {{OP_SET_STREAM, "hardlinks/a/original", "x", 0, 2000, 0x52}}, 1},
    {"append to a fragmented file", {{OP_WRITE, "frag/fragmented.bin", NULL, 1600000, 3000, 0x53}}, 1},
    {"truncate a fragmented file", {{OP_SET_SIZE, "frag/fragmented.bin", NULL, 700000, 0, 0}}, 1},
};

/* Changes the quick sample cuts at every point, not only a sample of them. */
static const char* const kEveryCut[] = {"rename, then write large"};

static const OpKind kFinishers[] = {OP_COMMIT, OP_SYNC, OP_MARK_CLEAN};
static const char* const kFinisherNames[] = {"commit", "sync", "mark_clean"};

/* ---- Running a workload ---- */

typedef struct {
  unsigned char* image; /* the prepared volume */
  size_t size;
} Volume;

static int open_device(Device* d, VolumeHandle** h, int with_flush) {
  int32_t rc = ntfs_volume_open(d, device_read, device_write, with_flush ? device_flush : NULL, h);
  if (rc != 0) fail("open: %d %s", rc, last_error());
  return rc;
}

/* What a run did: states[i] is the state after i steps (states[0] before
 * any); `steps` returned before power was lost; `acknowledged` steps had run
 * when the last commit returned. */
typedef struct {
  State* states;
  size_t steps;
  size_t acknowledged;
  int interrupted;
} Run;

static void free_run(Run* r, size_t count) {
  size_t i;
  if (r->states != NULL)
    for (i = 0; i <= count; ++i) free_state(&r->states[i]);
  free(r->states);
  memset(r, 0, sizeof *r);
}

/* Runs the steps on the device: the handle enables writes and the journal,
 * then each step; with `record`, the state after each. Stops at the first
 * call that fails; a failure while power is on is a fault. */
static int run(Device* d, const Step* steps, size_t count, int with_flush, int record, Run* out) {
  VolumeHandle* h = NULL;
  size_t i;
  int32_t rc;
  memset(out, 0, sizeof *out);
  if (record) out->states = xmalloc((count + 1) * sizeof *out->states), memset(out->states, 0, (count + 1) * sizeof *out->states);
  if (open_device(d, &h, with_flush) != 0) return -1;
  rc = ntfs_enable_writes(h);
  if (rc == 0) rc = ntfs_enable_journal(h);
  if (rc != 0) {
    ntfs_volume_close(h);
    if (d->dead) return out->interrupted = 1, 0;
    fail("enabling writes and the journal: %d %s", rc, last_error());
    return -1;
  }
  if (record && capture(h, roots, &out->states[0]) != 0) fail("state before the steps");
  for (i = 0; i < count; ++i) {
    rc = run_step(h, &steps[i]);
    if (rc != 0) {
      ntfs_volume_close(h);
      if (d->dead) return out->interrupted = 1, 0;
      fail("step %zu: %d %s", i, rc, last_error());
      return -1;
    }
    out->steps = i + 1;
    if (is_commit(steps[i].op)) out->acknowledged = i + 1;
    if (record && capture(h, roots, &out->states[i + 1]) != 0) fail("state after step %zu", i);
  }
  ntfs_volume_close(h);
  return 0;
}

static const Item* find_path(const State* s, const char* path) {
  size_t i;
  for (i = 0; i < s->count; ++i)
    if (strcmp(s->items[i].path, path) == 0) return &s->items[i];
  return NULL;
}

static const Item* find_record(const State* s, uint64_t record) {
  size_t i;
  for (i = 0; i < s->count; ++i)
    if (s->items[i].record == record && s->items[i].kind == NTFS_KIND_FILE) return &s->items[i];
  return NULL;
}

/* The steps that may have changed the recovered volume: those after the
 * last acknowledged commit, up to the one in flight; states lo..hi. */
typedef struct {
  const Run* reference;
  const Step* steps;
  size_t lo, hi;
} Window;

/* Whether byte `at` of the file `record` may read `b` although the matched
 * state holds another: a write through the direct path in the window covered
 * it (its bytes are not journaled, so they may have reached the disk whole,
 * in part or not at all, whatever the recovery rolled back), and `b` is zero
 * or what some state in the window holds there for that file. Files are
 * known by record, not by path: a rename in the window may have been rolled
 * back while the file's direct bytes stayed. */
static int loose_byte(const Window* w, uint64_t record, uint64_t at, unsigned char b) {
  const State* states = w->reference->states;
  size_t j;
  int covered = 0;
  for (j = w->lo; j < w->hi && !covered; ++j) {
    const Step* s = &w->steps[j];
    const Item* target;
    if (s->op != OP_WRITE || s->length <= DIRECT_THRESHOLD || at < s->offset || at - s->offset >= s->length)
      continue;
    target = find_path(&states[j + 1], s->path);
    covered = target != NULL && target->record == record;
  }
  if (!covered) return 0;
  if (b == 0) return 1;
  for (j = w->lo; j <= w->hi; ++j) {
    const Item* it = find_record(&states[j], record);
    if (it != NULL && at < it->size && it->data[at] == b) return 1;
  }
  return 0;
}

/* Equal, but for bytes written through the direct path in the window. */
static int same_state(const State* got, const State* want, const Window* w, char* why, size_t why_size) {
  size_t i;
  uint64_t k;
  if (got->count != want->count) {
    snprintf(why, why_size, "%zu items, expected %zu", got->count, want->count);
    return 0;
  }
  for (i = 0; i < got->count; ++i) {
    const Item* a = &got->items[i];
    const Item* b = &want->items[i];
    if (strcmp(a->path, b->path) != 0 || a->kind != b->kind || a->size != b->size ||
        a->links != b->links || a->set_time != b->set_time || strcmp(a->streams, b->streams) != 0) {
      snprintf(why, why_size, "%s: kind %u size %" PRIu64 " links %u streams %s, expected %s: kind %u size %" PRIu64 " links %u streams %s",
               a->path, a->kind, a->size, a->links, a->streams, b->path, b->kind, b->size, b->links, b->streams);
      return 0;
    }
    if (a->kind != NTFS_KIND_FILE || memcmp(a->data, b->data, (size_t)a->size) == 0) continue;
    for (k = 0; k < a->size; ++k)
      if (a->data[k] != b->data[k] && !loose_byte(w, a->record, k, a->data[k])) {
        snprintf(why, why_size, "%s: byte %" PRIu64 " is %u, expected %u (neither old, new nor zero where a direct write lay)",
                 a->path, k, a->data[k], b->data[k]);
        return 0;
      }
  }
  return 1;
}

/* ---- After the cut: the next mount ---- */

/* Reads the recovered volume into `got`; the index of the state in the
 * window it matched, or -1 with the differences from the acknowledged state
 * and from the last one in `why`. */
static int match(VolumeHandle* h, const Window* w, State* got, char* why, size_t why_size) {
  char first[256] = "", last[256] = "";
  size_t j;
  if (capture(h, roots, got) != 0) {
    snprintf(why, why_size, "reading the recovered volume: %s", last_error());
    return -1;
  }
  for (j = w->lo; j <= w->hi; ++j) {
    if (same_state(got, &w->reference->states[j], w, last, sizeof last)) return (int)j;
    if (j == w->lo) memcpy(first, last, sizeof first);
  }
  snprintf(why, why_size, "against step %zu: %s; against step %zu: %s", w->lo, first, w->hi, last);
  return -1;
}

/* Mounts the image as the module does after a crash: a dirty volume is
 * refused, recovered, and enabled. */
static int remount(Device* d, int with_flush, VolumeHandle** out) {
  VolumeHandle* h = NULL;
  NtfsVolumeInfo info;
  int32_t rc;
  if (open_device(d, &h, with_flush) != 0) return -1;
  if (ntfs_volume_info(h, &info) != 0) {
    fail("volume information: %s", last_error());
    ntfs_volume_close(h);
    return -1;
  }
  if (info.dirty) {
    rc = ntfs_enable_writes(h);
    if (rc != NTFS_E_READ_ONLY || strstr(last_error(), "volume is marked dirty") == NULL) {
      fail("enabling writes on the dirty volume: %d %s", rc, last_error());
      ntfs_volume_close(h);
      return -1;
    }
  }
  if ((rc = ntfs_recover(h)) != 0 || (rc = ntfs_enable_writes(h)) != 0) {
    if (!d->dead) fail("recovery: %d %s", rc, last_error());
    ntfs_volume_close(h);
    return d->dead ? 1 : -1;
  }
  *out = h;
  return 0;
}

/* The image written to a file and mounted read-only by ntfs-3g: every item
 * below the roots reads as the state says (what the engine read from the same
 * image, already matched against the workload's states: bytes a direct write
 * may or may not have left must read the same in both). 0 when it matched or
 * ntfs-3g is not there. */
static int ntfs3g_reads(const unsigned char* image, size_t size, const State* want) {
  char file[] = "/tmp/varnontfs-cut-XXXXXX";
  char dir[] = "/tmp/varnontfs-cutmnt-XXXXXX";
  char command[512];
  int fd, bad = 0;
  size_t i;
  if (access("/dev/fuse", R_OK | W_OK) != 0 || system("command -v ntfs-3g >/dev/null") != 0) return 0;
  fd = mkstemp(file);
  if (fd < 0 || write(fd, image, size) != (ssize_t)size) {
    fail("writing the image for ntfs-3g");
    if (fd >= 0) close(fd), unlink(file);
    return -1;
  }
  close(fd);
  if (mkdtemp(dir) == NULL) {
    unlink(file);
    return -1;
  }
  snprintf(command, sizeof command, "ntfs-3g -o ro %s %s 2>/dev/null", file, dir);
  if (system(command) != 0) {
    fail("ntfs-3g refuses to mount the recovered image");
    bad = 1;
  } else {
    for (i = 0; i < want->count && !bad; ++i) {
      const Item* it = &want->items[i];
      char path[1024];
      struct stat st;
      snprintf(path, sizeof path, "%s/%s", dir, it->path);
      if (lstat(path, &st) != 0) {
        fail("ntfs-3g: %s missing", it->path);
        bad = 1;
      } else if (it->kind == NTFS_KIND_FILE) {
        FILE* f = fopen(path, "rb");
        unsigned char* data = xmalloc((size_t)it->size + 1);
        size_t got = f ? fread(data, 1, (size_t)it->size + 1, f) : 0;
        if (f) fclose(f);
        if ((uint64_t)st.st_size != it->size || got != it->size || memcmp(data, it->data, got) != 0) {
          fail("ntfs-3g: %s reads differently", it->path);
          bad = 1;
        }
        free(data);
      }
    }
    snprintf(command, sizeof command, "fusermount3 -u %s 2>/dev/null || umount %s", dir, dir);
    if (system(command) != 0) fail("unmounting %s", dir);
  }
  rmdir(dir);
  unlink(file);
  return bad ? -1 : 0;
}

/* ---- The sweep ---- */

typedef struct {
  int tear;
  int with_flush;
} Mode;

static const Mode kModes[] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};

/* One cut point: the workload run with power lost at event `cut`, then the
 * next mount; with `recover_cuts`, power is also lost at each event of the
 * recovery, which must then succeed on the mount after. */
static void try_cut(const Volume* v, const Step* steps, size_t count, const Run* reference,
                    unsigned long long cut, Mode mode, int sample_ntfs3g, int recover_cuts) {
  Device d;
  Run r;
  VolumeHandle* h = NULL;
  char why[640] = "";
  int matched, before = failures;
  Window w;
  State got;
  memset(&got, 0, sizeof got);
  memset(&d, 0, sizeof d);
  d.image = xmalloc(v->size);
  memcpy(d.image, v->image, v->size);
  d.size = v->size;
  d.budget = (long long)cut;
  d.tear = mode.tear;
  d.rng = 0x9e3779b97f4a7c15ull ^ cut;
  ++tried;
  if (run(&d, steps, count, mode.with_flush, 0, &r) != 0) goto done;
  if (!r.interrupted) {
    fail("cut %llu: the run was not interrupted", cut);
    goto done;
  }
  /* The step in flight may have become durable whole. */
  w.reference = reference, w.steps = steps, w.lo = r.acknowledged;
  w.hi = r.steps + 1 <= count ? r.steps + 1 : count;
  if (recover_cuts) {
    unsigned long long k;
    for (k = 0;; ++k) {
      Device c = d;
      int rc;
      c.image = xmalloc(d.size);
      memcpy(c.image, d.image, d.size);
      c.dead = 0, c.budget = (long long)k, c.events = 0;
      rc = remount(&c, mode.with_flush, &h);
      if (rc == 0) ntfs_volume_close(h);
      if (rc < 0) {
        free(c.image);
        goto done;
      }
      if (rc == 0) {
        free(c.image);
        break; /* the recovery ran to its end within the budget */
      }
      c.dead = 0, c.budget = -1;
      if (remount(&c, mode.with_flush, &h) != 0) {
        fail("cut %llu, recovery cut at %llu: the next recovery failed", cut, k);
        free(c.image);
        goto done;
      }
      if (match(h, &w, &got, why, sizeof why) < 0) fail("cut %llu, recovery cut at %llu: %s", cut, k, why);
      free_state(&got);
      ntfs_volume_close(h);
      free(c.image);
    }
  }
  d.dead = 0, d.budget = -1;
  if (remount(&d, mode.with_flush, &h) != 0) goto done;
  matched = match(h, &w, &got, why, sizeof why);
  ntfs_volume_close(h);
  if (matched < 0) {
    fail("cut %llu (%s, %s flush): no state from step %zu to %zu: %s", cut, mode.tear ? "torn" : "whole",
         mode.with_flush ? "with" : "without", w.lo, w.hi, why);
    goto done;
  }
  {
    char text[256];
    if (powercut_check_clean(d.image, d.size, text, sizeof text) != 0)
      fail("cut %llu: the check is not clean: %s", cut, text);
  }
  if (sample_ntfs3g) ntfs3g_reads(d.image, d.size, &got);
done:
  if (failures == before) ++passed;
  free_state(&got);
  free(d.image);
}

/* An uncut run on a copy of the volume; the number of its device events
 * (writes and flushes), or -1 when it failed. */
static long long uncut_events(const Volume* v, const Step* steps, size_t count, int with_flush,
                              int record, Run* out) {
  Device d;
  long long events;
  memset(&d, 0, sizeof d);
  d.image = xmalloc(v->size);
  memcpy(d.image, v->image, v->size);
  d.size = v->size;
  d.budget = -1;
  events = run(&d, steps, count, with_flush, record, out) == 0 ? (long long)d.events : -1;
  free(d.image);
  return events;
}

/* The reference run, then every cut point of it (or a sample). Without a
 * flush function there are no flush events to cut at. */
static void sweep(const char* name, const Volume* v, const Step* steps, size_t count, unsigned stride) {
  Run reference, unflushed;
  long long events[2], cut;
  const unsigned long tried_before = tried, passed_before = passed;
  size_t m;
  if (only_workload != NULL && strncmp(name, only_workload, strlen(only_workload)) != 0) return;
  current = name;
  events[1] = uncut_events(v, steps, count, 1, 1, &reference);
  events[0] = events[1] < 0 ? -1 : uncut_events(v, steps, count, 0, 0, &unflushed);
  if (events[0] >= 0)
    for (m = 0; m < COUNT(kModes); ++m)
      for (cut = (long long)(m % stride); cut < events[kModes[m].with_flush]; cut += stride) {
        const int sample = cut % 23 == 0;
        if ((only_cut >= 0 && cut != only_cut) || (unsigned long long)cut % shards != shard) continue;
        try_cut(v, steps, count, &reference, (unsigned long long)cut, kModes[m], sample, sample);
      }
  free_run(&reference, count);
  printf("%s: %lu cut points, %lu passed\n", name, tried - tried_before, passed - passed_before);
  fflush(stdout);
}

static int load_image(const char* name, Volume* v) {
  char path[1024];
  struct stat st;
  int fd;
  snprintf(path, sizeof path, "%s/%s.img", NTFS_TESTDATA_DIR, name);
  fd = open(path, O_RDONLY);
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  v->size = (size_t)st.st_size;
  v->image = xmalloc(v->size);
  if (read(fd, v->image, v->size) != (ssize_t)v->size) {
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

/* Each change ended with each finisher (the quick sample: with one, in turn). */
static void sweep_changes(const Change* changes, size_t count, const Volume* v) {
  size_t c, f;
  for (c = 0; c < count; ++c)
    for (f = 0; f < COUNT(kFinishers); ++f) {
      Step steps[4];
      char name[128];
      unsigned stride = full_sweep ? 1 : 6;
      size_t e;
      if (!full_sweep && f != c % COUNT(kFinishers)) continue;
      for (e = 0; e < COUNT(kEveryCut); ++e)
        if (strcmp(changes[c].name, kEveryCut[e]) == 0) stride = 1;
      memcpy(steps, changes[c].steps, changes[c].count * sizeof *steps);
      memset(&steps[changes[c].count], 0, sizeof *steps);
      steps[changes[c].count].op = kFinishers[f];
      snprintf(name, sizeof name, "%s, %s", changes[c].name, kFinisherNames[f]);
      sweep(name, v, steps, changes[c].count + 1, stride);
    }
}

/* A seeded workload of `calls` changing calls over a few names, with a
 * commit, sync or clean mark every few calls. */
static Step* seeded_workload(uint64_t seed, size_t calls, size_t* count) {
  static const char* const names[] = {"pc/a/f1", "pc/a/f2", "pc/b/g", "pc/a/s1", "pc/b/s2", "pc/a/sub/s3"};
  static const char* const renamed[] = {"pc/b/r1", "pc/a/r2", "pc/a/r3", "pc/b/r4", "pc/a/sub/r5", "pc/a/r6"};
  Step* steps = xmalloc(calls * sizeof *steps);
  uint64_t rng = seed;
  int exists[6] = {1, 1, 1, 0, 0, 0}, moved[6] = {0};
  size_t i;
  for (i = 0; i < calls; ++i) {
    const size_t n = (size_t)(next_random(&rng) % 6);
    const char* path = moved[n] ? renamed[n] : names[n];
    const uint64_t r = next_random(&rng);
    Step* s = &steps[i];
    memset(s, 0, sizeof *s);
    s->path = path;
    s->fill = (unsigned char)(r >> 8);
    if (i % 7 == 6) {
      s->op = kFinishers[(r >> 16) % 3];
      s->path = NULL;
    } else if (!exists[n]) {
      s->op = OP_CREATE;
      exists[n] = 1;
    } else {
      switch (r % 7) {
        case 0: s->op = OP_WRITE, s->offset = (r >> 20) % 40000, s->length = 1 + (r >> 36) % 6000; break;
        case 1: s->op = OP_WRITE, s->offset = (r >> 20) % 4096, s->length = 70000 + (r >> 36) % 40000; break;
        case 2: s->op = OP_SET_SIZE, s->offset = (r >> 20) % 120000; break;
        case 3: s->op = OP_RENAME, s->target = moved[n] ? names[n] : renamed[n], moved[n] = !moved[n]; break;
        case 4: s->op = OP_SET_STREAM, s->target = "x", s->length = (r >> 20) % 3000; break;
        case 5: s->op = OP_SET_TIMES, s->offset = SET_TIME + (r >> 40); break;
        default: s->op = OP_REMOVE, exists[n] = 0, moved[n] = 0; break;
      }
    }
  }
  *count = calls;
  return steps;
}

int main(void) {
  const char* knob = getenv("NTFS_POWERCUT");
  Volume base, prepared;
  Device d;
  Run r;
  size_t count;
  Step* long_steps;
  Step* room_steps;
  Volume crowded;
  full_sweep = knob != NULL && strcmp(knob, "full") == 0;
  only_workload = getenv("NTFS_POWERCUT_WORKLOAD");
  if (getenv("NTFS_POWERCUT_CUT") != NULL) only_cut = strtoll(getenv("NTFS_POWERCUT_CUT"), NULL, 10);
  if (getenv("NTFS_POWERCUT_SHARD") != NULL &&
      (sscanf(getenv("NTFS_POWERCUT_SHARD"), "%llu/%llu", &shard, &shards) != 2 || shards == 0 || shard >= shards)) {
    fprintf(stderr, "NTFS_POWERCUT_SHARD: expected i/n with i < n\n");
    return 2;
  }

  if (load_image("populated", &base) != 0) {
    if (under_ci()) {
      fprintf(stderr, "FAIL: test volume populated.img missing\n");
      return 1;
    }
    printf("test volume populated.img missing: skipped\n");
    return 77;
  }
  /* The prepared volume: the workloads' directories and files, marked clean. */
  current = "prepare";
  memset(&d, 0, sizeof d);
  d.image = base.image, d.size = base.size, d.budget = -1;
  if (run(&d, kPrepare, COUNT(kPrepare), 1, 0, &r) != 0) {
    free(base.image);
    return 1;
  }
  prepared.image = d.image, prepared.size = d.size;

  sweep_changes(kChanges, COUNT(kChanges), &prepared);

  /* More made before any cut for the workloads that move attributes. */
  current = "prepare the crowded files";
  make_long_names();
  room_steps = room_prepare(&count);
  memset(&d, 0, sizeof d);
  d.image = xmalloc(prepared.size), d.size = prepared.size, d.budget = -1;
  memcpy(d.image, prepared.image, prepared.size);
  if (run(&d, room_steps, count, 1, 0, &r) == 0) {
    crowded.image = d.image, crowded.size = d.size;
    roots = kRoomRoots;
    sweep_changes(kRoomChanges, COUNT(kRoomChanges), &crowded);
    roots = kRoots;
  }
  free(d.image);
  free(room_steps);

  long_steps = seeded_workload(0x5eed, full_sweep ? 300 : 40, &count);
  sweep("seeded workload", &prepared, long_steps, count, full_sweep ? 1 : 41);
  free(long_steps);

  printf("power cuts: %lu cut points tried, %lu passed%s\n", tried, passed,
         full_sweep ? " (full sweep)" : " (quick sample; NTFS_POWERCUT=full for every cut point)");
  free(prepared.image);
  return failures == 0 ? 0 : 1;
}
