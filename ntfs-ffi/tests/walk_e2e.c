/* End-to-end walk through the C interface: opens every test volume of the
 * build's testdata directory with read callbacks over the image file, walks
 * the whole tree with ntfs_read_dir and checks every item against the
 * volume's manifest (testdata/README.md): names, kinds, record numbers, sizes,
 * link counts, attributes, times, link targets, named streams and contents
 * (FNV-1a 64). Exits non-zero on any difference. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "c_test_support.h"
#include "ntfs_ffi.h"

/* A manifest counts as one only if its whole first line equals this text, so a change of format
   needs a change here too. */
#define MANIFEST_MAGIC "# VarnoNTFS test volume manifest, format 1"
#define READ_CHUNK 65521 /* prime: requests straddle clusters and units */

/* The fill sets creation, modification and access times of every item to
 * 2020-01-01 00:00 UTC; the MFT change time is the moment of the last change. */
#define FILL_TIME 1577836800

/* Sixteen lower-case digits with leading zeros and the terminator: 0xab becomes
   "00000000000000ab". The width is fixed because the result is compared as text with the
   manifest's hash column. */
static void fnv_text(uint64_t h, char out[17]) { snprintf(out, 17, "%016" PRIx64, h); }

/* ---- Device callbacks over an image file ---- */

static int32_t file_read(void* context, uint64_t offset, void* buffer, size_t length) {
  int fd = *(int*)context;
  unsigned char* p = buffer;
  /* One pread may return less than asked, so the loop goes on until the whole request is filled;
     the caller gets either every byte or an error, never a short count. */
  while (length > 0) {
    ssize_t n = pread(fd, p, length, (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    /* The image ended before the request was filled. pread sets no errno for that, so a fixed
       nonzero code reports it as a failure. */
    if (n == 0) return 5;
    p += n, offset += (uint64_t)n, length -= (size_t)n;
  }
  return 0;
}

/* ---- Manifest ---- */

typedef struct {
  char* path;
  char* kind;
  uint64_t size;
  unsigned links;
  /* Hash as fnv_text writes it, or "-" for a file whose content the engine must refuse to read. */
  char* fnv;
  /* Link target to compare byte for byte, or "-" when ntfs_read_link must fail. */
  char* target;
  char* attrs;
  uint64_t mft;
  char* dosname;
  /* How often the walk reached this row; check_volume requires exactly 1 at the end. */
  int seen;
} Row;

typedef struct {
  Row* rows;
  size_t count;
  char volume[64];
  uint64_t serial, cluster_size, sector_size, total_sectors;
} Manifest;

/* Finds " key=" in a header line and parses the number after it; a missing key gives 0. The
   leading space makes the key match as a whole word: "size" would not be found inside
   "cluster_size=4096". */
static uint64_t property(const char* line, const char* key, int base) {
  char pattern[64];
  const char* at;
  snprintf(pattern, sizeof pattern, " %s=", key);
  at = strstr(line, pattern);
  return at ? strtoull(at + strlen(pattern), NULL, base) : 0;
}

/* Returns 0 when the file is missing or not a volume manifest. */
static int load_manifest(const char* path, Manifest* m) {
  FILE* f = fopen(path, "r");
  char* line = NULL;
  size_t capacity = 0, allocated = 0;
  ssize_t n;
  int first = 1;
  /* Cleared before the open is checked, because main calls free_manifest even when loading fails. */
  memset(m, 0, sizeof *m);
  if (f == NULL) return 0;
  while ((n = getline(&line, &capacity, f)) >= 0) {
    char* fields[9];
    char* p = line;
    int i;
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    if (first) {
      first = 0;
      /* Leaving the loop here keeps count at 0, so the function returns 0 as for a missing file,
         but still frees the line and closes the file. */
      if (strcmp(line, MANIFEST_MAGIC) != 0) break;
      continue;
    }
    if (strncmp(line, "# volume=", 9) == 0) {
      const char* v = line + 9;
      /* The label ends at the first space, where the next property starts, and is cut to 63 bytes
         to leave room for the terminator. */
      size_t len = strcspn(v, " ");
      if (len >= sizeof m->volume) len = sizeof m->volume - 1;
      memcpy(m->volume, v, len);
      m->volume[len] = '\0';
      m->serial = property(line, "serial", 16);
      m->cluster_size = property(line, "cluster_size", 10);
      m->sector_size = property(line, "sector_size", 10);
      m->total_sectors = property(line, "total_sectors", 10);
      continue;
    }
    if (line[0] == '#' || line[0] == '\0') continue;
    /* Cuts the line in place at its tabs. The break leaves i at the index of the last field, so
       nine fields end with i == 8. Three fields end with i == 2 and are reported as 3; with a
       ninth tab the loop runs out at i == 9, reported as 10 however many follow. */
    for (i = 0; i < 9; ++i) {
      fields[i] = p;
      p = strchr(p, '\t');
      if (p == NULL) break;
      *p++ = '\0';
    }
    if (i != 8) {
      fail("manifest line with %d fields", i + 1);
      continue;
    }
    /* Room grows 0, 256, 512 and so on. Growing may move the rows, so pointers to them are taken
       only after loading is done. */
    if (m->count == allocated) {
      allocated = allocated ? 2 * allocated : 256;
      m->rows = realloc(m->rows, allocated * sizeof *m->rows);
      if (m->rows == NULL) exit(2);
    }
    /* The fields point into the buffer that getline reuses for the next line, so the texts are
       copied. */
    m->rows[m->count].path = xstrdup(fields[0]);
    m->rows[m->count].kind = xstrdup(fields[1]);
    m->rows[m->count].size = strtoull(fields[2], NULL, 10);
    m->rows[m->count].links = (unsigned)strtoul(fields[3], NULL, 10);
    m->rows[m->count].fnv = xstrdup(fields[4]);
    m->rows[m->count].target = xstrdup(fields[5]);
    m->rows[m->count].attrs = xstrdup(fields[6]);
    m->rows[m->count].mft = strtoull(fields[7], NULL, 10);
    m->rows[m->count].dosname = xstrdup(fields[8]);
    m->rows[m->count].seen = 0;
    ++m->count;
  }
  free(line);
  fclose(f);
  return m->count > 0;
}

/* Frees the texts and the array, not the Manifest itself, which is main's local. A cleared
   manifest is fine here: no rows, and free(NULL) does nothing. */
static void free_manifest(Manifest* m) {
  size_t i;
  for (i = 0; i < m->count; ++i) {
    Row* r = &m->rows[i];
    free(r->path), free(r->kind), free(r->fnv), free(r->target), free(r->attrs), free(r->dosname);
  }
  free(m->rows);
}

/* Returns the first row with exactly this path, or NULL. If a path had two rows, the second would
   never be marked seen and check_volume would report it. */
static Row* find_row(Manifest* m, const char* path) {
  size_t i;
  for (i = 0; i < m->count; ++i)
    if (strcmp(m->rows[i].path, path) == 0) return &m->rows[i];
  return NULL;
}

/* Symbolic links and junctions are one kind to the interface. Anything else counts as a file,
   "stream" rows included, so walk rejects those before check_item gets here. */
static int kind_of(const char* kind) {
  if (strcmp(kind, "dir") == 0) return NTFS_KIND_DIRECTORY;
  if (strcmp(kind, "symlink") == 0 || strcmp(kind, "junction") == 0) return NTFS_KIND_LINK;
  return NTFS_KIND_FILE;
}

/* ---- Listings ---- */

typedef struct {
  char* name;
  NtfsStat stat;
} Entry;

typedef struct {
  Entry* items;
  size_t count, allocated;
} Entries;

/* Called by ntfs_read_dir for each item. It only copies name and stat into the list, so walk can
   make its other calls on the volume after the listing has returned. */
static void on_entry(void* context, const char* name, size_t length, const NtfsStat* stat) {
  Entries* list = context;
  if (list->count == list->allocated) {
    list->allocated = list->allocated ? 2 * list->allocated : 64;
    list->items = realloc(list->items, list->allocated * sizeof *list->items);
    if (list->items == NULL) exit(2);
  }
  list->items[list->count].name = xstrndup(name, length);
  list->items[list->count].stat = *stat;
  ++list->count;
}

static void free_entries(Entries* list) {
  size_t i;
  for (i = 0; i < list->count; ++i) free(list->items[i].name);
  free(list->items);
}

typedef struct {
  char* name;
  uint64_t size;
} StreamName;

/* Grows as needed: a file may have hundreds of named streams. */
typedef struct {
  StreamName* items;
  size_t count, allocated;
} Streams;

/* Collects one named stream for check_streams, which reads the contents only after
   ntfs_list_streams has returned. */
static void on_stream(void* context, const char* name, size_t length, uint64_t size) {
  Streams* list = context;
  if (list->count == list->allocated) {
    list->allocated = list->allocated ? 2 * list->allocated : 16;
    list->items = xrealloc(list->items, list->allocated * sizeof *list->items);
  }
  list->items[list->count].name = xstrndup(name, length);
  list->items[list->count].size = size;
  ++list->count;
}

/* ---- Checks ---- */

static unsigned char* chunk;

/* Hashes a stream read in READ_CHUNK pieces; *total receives the bytes read.
 * stream == NULL reads the file's data. Returns the call's code. */
static int32_t hash_content(VolumeHandle* h, uint64_t record, const char* stream, uint64_t* total,
                            char hash[17]) {
  /* The offset moves by what was read, and only a read of 0 bytes ends the loop, so a short read
     is not taken for the end. With full reads, 100000 bytes take three calls: 65521 bytes at 0,
     34479 at 65521, then 0 at 100000. */
  uint64_t offset = 0, h64 = FNV_OFFSET;
  for (;;) {
    size_t got = 0;
    int32_t rc = stream ? ntfs_read_stream(h, record, stream, strlen(stream), offset, chunk,
                                           READ_CHUNK, &got)
                        : ntfs_read(h, record, offset, chunk, READ_CHUNK, &got);
    /* On an error neither *total nor hash is set, so callers must look at the code before using
       them. */
    if (rc != 0) return rc;
    if (got == 0) break;
    h64 = fnv_update(h64, chunk, got);
    offset += got;
  }
  *total = offset;
  fnv_text(h64, hash);
  return 0;
}

/* Compares field by field, since padding bytes in the struct may differ between equal stats. A
   field added to NtfsStat has to be added here to be checked. */
static int same_stat(const NtfsStat* a, const NtfsStat* b) {
  return a->record == b->record && a->parent == b->parent && a->size == b->size &&
         a->allocated_size == b->allocated_size && a->created_sec == b->created_sec &&
         a->modified_sec == b->modified_sec && a->changed_sec == b->changed_sec &&
         a->accessed_sec == b->accessed_sec && a->created_nsec == b->created_nsec &&
         a->modified_nsec == b->modified_nsec && a->changed_nsec == b->changed_nsec &&
         a->accessed_nsec == b->accessed_nsec && a->flags == b->flags &&
         a->link_count == b->link_count && a->kind == b->kind;
}

static void check_times(const char* path, const NtfsStat* s) {
  const int64_t now = (int64_t)time(NULL);
  /* The change time comes last so that the second loop can stop at 3 and compare the other times
     with it. The index is also the number printed in the messages. */
  const int64_t secs[4] = {s->created_sec, s->modified_sec, s->accessed_sec, s->changed_sec};
  const uint32_t nsecs[4] = {s->created_nsec, s->modified_nsec, s->accessed_nsec, s->changed_nsec};
  int i;
  for (i = 0; i < 4; ++i) {
    /* No time may lie before the fill, and one day (86400 seconds) past the present is tolerated. */
    if (nsecs[i] > 999999999u || secs[i] < FILL_TIME || secs[i] > now + 86400)
      fail("%s: time %d out of range (%" PRId64 ".%09u)", path, i, secs[i], nsecs[i]);
  }
  /* Exactly the fill's, unless the item changed after it (as the MFT change
   * time, set on every change, shows). */
  for (i = 0; i < 3; ++i) {
    /* Compared in whole seconds. A modification time 100 seconds after the fill passes only if the
       change time is at least as late; one that is exactly the fill's is not compared. */
    if ((secs[i] != FILL_TIME || nsecs[i] != 0) && secs[i] > s->changed_sec)
      fail("%s: time %d is %" PRId64 ", after the change time %" PRId64, path, i, secs[i],
           s->changed_sec);
  }
}

/* Named streams of an item against the manifest's "path:name" rows. */
static void check_streams(VolumeHandle* h, Manifest* m, const char* path, uint64_t record) {
  Streams list;
  size_t i, expected = 0;
  const size_t prefix = strlen(path);
  int32_t rc;
  list.items = NULL;
  list.count = list.allocated = 0;
  rc = ntfs_list_streams(h, record, &list, on_stream);
  if (rc != 0) {
    fail("%s: ntfs_list_streams %d %s", path, rc, last_error());
    for (i = 0; i < list.count; ++i) free(list.items[i].name);
    free(list.items);
    return;
  }
  for (i = 0; i < m->count; ++i) {
    Row* r = &m->rows[i];
    /* The colon must follow the path directly: for path "a", "a:x" counts but "ab:x" does not.
       Once the prefix matches, the character at that index exists, if only as the terminator. */
    if (strcmp(r->kind, "stream") == 0 && strncmp(r->path, path, prefix) == 0 &&
        r->path[prefix] == ':')
      ++expected;
  }
  /* The count shows up a stream that was not listed; the loop below shows up one that the manifest
     does not have. A file with several links is checked under each path, so its streams need rows
     under each. */
  if (list.count != expected)
    fail("%s: %zu named streams, manifest has %zu", path, list.count, expected);
  for (i = 0; i < list.count; ++i) {
    char full[4096], hash[17];
    uint64_t total = 0;
    Row* r;
    snprintf(full, sizeof full, "%s:%s", path, list.items[i].name);
    r = find_row(m, full);
    if (r == NULL || strcmp(r->kind, "stream") != 0) {
      fail("%s: stream not in the manifest", full);
    } else {
      /* Marked before the content is checked, so a stream that fails to read is not also reported
         as never reached. */
      r->seen++;
      if (list.items[i].size != r->size)
        fail("%s: stream size %" PRIu64 ", manifest %" PRIu64, full, list.items[i].size, r->size);
      rc = hash_content(h, record, list.items[i].name, &total, hash);
      if (rc != 0)
        fail("%s: ntfs_read_stream %d %s", full, rc, last_error());
      else if (total != r->size || strcmp(hash, r->fnv) != 0)
        fail("%s: read %" PRIu64 " bytes hashing %s, manifest %" PRIu64 " %s", full, total, hash,
             r->size, r->fnv);
    }
    free(list.items[i].name);
  }
  free(list.items);
}

/* Checks one item by three routes: the listing entry, ntfs_stat on its record, and ntfs_lookup of
   its name in the directory. The stat is measured against the manifest and the lookup against the
   stat; then the content or link target and the named streams are read. */
static void check_item(VolumeHandle* h, Manifest* m, uint64_t directory, const char* path,
                       const Entry* e, Row* r) {
  NtfsStat st, found;
  int32_t rc;
  const int kind = kind_of(r->kind);

  if (e->stat.record != r->mft) fail("%s: record %" PRIu64 ", manifest %" PRIu64, path, e->stat.record, r->mft);
  if (e->stat.kind != kind) fail("%s: listed kind %u, manifest %s", path, e->stat.kind, r->kind);
  /* A listing entry has to give 1 even for a file with more links; the real number is checked on
     the stat below. */
  if (e->stat.link_count != 1) fail("%s: listed link count %u", path, e->stat.link_count);
  if (e->stat.flags & 0x10000000u) fail("%s: listed flags keep the index's directory bit", path);

  rc = ntfs_stat(h, e->stat.record, &st);
  if (rc != 0) {
    fail("%s: ntfs_stat %d %s", path, rc, last_error());
    return;
  }
  if (st.record != r->mft || st.kind != kind)
    fail("%s: stat record %" PRIu64 " kind %u", path, st.record, st.kind);
  if (st.size != r->size) fail("%s: size %" PRIu64 ", manifest %" PRIu64, path, st.size, r->size);
  /* Directories must report one link, whatever the manifest's column says. */
  if (st.link_count != (kind == NTFS_KIND_DIRECTORY ? 1u : r->links))
    fail("%s: link count %u, manifest %u", path, st.link_count, r->links);
  /* A record with several links is listed in several places but its stat gives one parent, so the
     parent is compared only when there is a single link. */
  if (r->links == 1 && st.parent != directory)
    fail("%s: parent %" PRIu64 ", listed in %" PRIu64, path, st.parent, directory);
  /* ntfs-3g adds the directory bit (0x10) for directories, links included. */
  if (strtoul(r->attrs, NULL, 16) != st.flags && strtoul(r->attrs, NULL, 16) != (st.flags | 0x10u))
    fail("%s: flags %08x, manifest %s", path, st.flags, r->attrs);
  /* The index's copy of sizes and times is what ntfs-3g last wrote there;
   * links are described from their own record. */
  if (kind == NTFS_KIND_LINK && !same_stat(&e->stat, &st)) fail("%s: listed link differs from its stat", path);
  if (kind == NTFS_KIND_DIRECTORY && e->stat.size != 0) fail("%s: listed directory size %" PRIu64, path, e->stat.size);
  check_times(path, &st);

  rc = ntfs_lookup(h, directory, e->name, strlen(e->name), &found);
  if (rc != 0)
    fail("%s: ntfs_lookup %d %s", path, rc, last_error());
  else if (!same_stat(&found, &st))
    fail("%s: lookup gives record %" PRIu64 ", not the listed item's", path, found.record);

  if (kind == NTFS_KIND_FILE) {
    char hash[17];
    uint64_t total = 0;
    rc = hash_content(h, st.record, NULL, &total, hash);
    /* Success is the failure here: the engine has to return an error for such content, not bytes. */
    if (strcmp(r->fnv, "-") == 0) {
      if (rc == 0) fail("%s: content the engine cannot read was read", path);
    } else if (rc != 0) {
      fail("%s: ntfs_read %d %s", path, rc, last_error());
    } else if (total != r->size || strcmp(hash, r->fnv) != 0) {
      fail("%s: read %" PRIu64 " bytes hashing %s, manifest %" PRIu64 " %s", path, total, hash,
           r->size, r->fnv);
    }
  } else if (kind == NTFS_KIND_LINK) {
    char target[4096];
    size_t length = 0;
    rc = ntfs_read_link(h, st.record, target, sizeof target, &length);
    if (strcmp(r->target, "-") == 0) {
      if (rc == 0) fail("%s: a target without POSIX form was given", path);
    } else if (rc != 0) {
      /* The target is handled by its length and not as a terminated string. Lengths are compared
         first, so memcmp stays within both texts. */
      fail("%s: ntfs_read_link %d %s", path, rc, last_error());
    } else if (length != strlen(r->target) || memcmp(target, r->target, length) != 0) {
      fail("%s: target %.*s, manifest %s", path, (int)length, target, r->target);
    }
  }
  check_streams(h, m, path, st.record);
}

/* Lists a directory completely, then checks each item and descends into the directories. Paths are
   built as the manifest writes them, relative to the root. Each level owns its list, so the entry
   in use stays valid during the recursion. */
static void walk(VolumeHandle* h, Manifest* m, uint64_t directory, const char* dir_path,
                 unsigned depth) {
  Entries list = {NULL, 0, 0};
  size_t i, j;
  int32_t rc = ntfs_read_dir(h, directory, &list, on_entry);
  if (rc != 0) {
    fail("%s: ntfs_read_dir %d %s", dir_path, rc, last_error());
    free_entries(&list);
    return;
  }
  /* The root is depth 0, so directories down to depth 32 are walked; the limit ends the recursion
     if a damaged tree leads back into itself. */
  if (depth > 32) {
    fail("%s: tree too deep", dir_path);
    free_entries(&list);
    return;
  }
  for (i = 0; i < list.count; ++i) {
    const Entry* e = &list.items[i];
    char path[4096];
    Row* r;
    /* A name must be unique within its directory; each entry is compared with those before it. */
    for (j = 0; j < i; ++j)
      if (strcmp(list.items[j].name, e->name) == 0) fail("%s: %s listed twice", dir_path, e->name);
    if (e->stat.record < 24) fail("%s: system record %" PRIu64 " listed", dir_path, e->stat.record);
    /* Items of the root have no prefix: "docs", not "./docs", and below that "docs/a.txt". */
    if (strcmp(dir_path, ".") == 0)
      snprintf(path, sizeof path, "%s", e->name);
    else
      snprintf(path, sizeof path, "%s/%s", dir_path, e->name);
    r = find_row(m, path);
    if (r == NULL || strcmp(r->kind, "stream") == 0) {
      fail("%s: listed but not in the manifest", path);
      continue;
    }
    /* Counted before the checks, so an item with a wrong size is reported for that and not as
       unreached as well. */
    r->seen++;
    check_item(h, m, directory, path, e, r);
    /* Only real directories are entered. Links have a kind of their own and are not followed, so a
       junction to a parent directory cannot make the walk loop. */
    if (e->stat.kind == NTFS_KIND_DIRECTORY) walk(h, m, e->stat.record, path, depth + 1);
  }
  free_entries(&list);
}

static void check_volume(const char* image, Manifest* m) {
  int fd = open(image, O_RDONLY);
  VolumeHandle* h = NULL;
  NtfsVolumeInfo info;
  NtfsStat root;
  uint64_t free_bytes = 0, clusters;
  size_t i;
  int32_t rc;
  Row* root_row = find_row(m, ".");

  if (fd < 0) {
    fail("cannot open %s", image);
    return;
  }
  /* The callback gets the address of this local descriptor, so the volume must be closed before
     the descriptor and before this function returns. */
  rc = ntfs_volume_open(&fd, file_read, NULL, NULL, &h);
  if (rc != 0) {
    fail("ntfs_volume_open %d %s", rc, last_error());
    close(fd);
    return;
  }

  rc = ntfs_volume_info(h, &info);
  if (rc != 0) {
    fail("ntfs_volume_info %d %s", rc, last_error());
  } else {
    /* Only whole clusters count. With 4096-byte clusters and 512-byte sectors, 20481 sectors are
       20481 / 8 = 2560 clusters, or 10485760 bytes; the odd sector is left out. */
    clusters = m->total_sectors / (m->cluster_size / m->sector_size);
    if (info.serial != m->serial) fail("serial %016" PRIx64, info.serial);
    if (info.cluster_size != m->cluster_size) fail("cluster size %u", info.cluster_size);
    if (info.total_bytes != clusters * m->cluster_size) fail("total bytes %" PRIu64, info.total_bytes);
    if (info.free_bytes == 0 || info.free_bytes >= info.total_bytes || info.free_bytes % info.cluster_size)
      fail("free bytes %" PRIu64, info.free_bytes);
    if (info.major_version != 3 || info.minor_version != 1 || info.dirty != 0)
      fail("version %u.%u dirty %u", info.major_version, info.minor_version, info.dirty);
    /* The last byte is checked first, so strcmp runs only on a label that is terminated. */
    if (info.name[sizeof info.name - 1] != '\0' || strcmp(info.name, m->volume) != 0)
      fail("label \"%.127s\"", info.name);
    rc = ntfs_free_bytes(h, &free_bytes);
    if (rc != 0 || free_bytes != info.free_bytes) fail("ntfs_free_bytes %d %" PRIu64, rc, free_bytes);
  }

  /* No listing is expected to lead to the root, so it is checked and marked seen here instead of
     in walk. */
  rc = ntfs_stat(h, ntfs_root_record(), &root);
  if (rc != 0)
    fail("root: ntfs_stat %d %s", rc, last_error());
  else if (root.kind != NTFS_KIND_DIRECTORY || root.record != 5 || root.parent != 5)
    fail("root: kind %u record %" PRIu64 " parent %" PRIu64, root.kind, root.record, root.parent);
  else if (root_row != NULL)
    root_row->seen++, check_times(".", &root);
  check_streams(h, m, ".", ntfs_root_record());

  walk(h, m, ntfs_root_record(), ".", 0);

  /* Finds what the walk missed: 0 means an item or stream was never listed, 2 or more that it came
     up repeatedly. After a directory fails to list, every row below it appears here too. */
  for (i = 0; i < m->count; ++i)
    if (m->rows[i].seen != 1)
      fail("%s: reached %d times", m->rows[i].path, m->rows[i].seen);

  ntfs_volume_close(h);
  close(fd);
}

/* Under CI (CI=true) every image the tree holds packed must be walked: a
   missing one means a broken unpack step. */
static int ci_requires_every_image(void) { return under_ci(); }

/* Counts names that end in the suffix and have something before it. Without the directory the
   result is 0, which makes main's comparison under CI pass. */
static size_t packed_images(void) {
  static const char suffix[] = ".img.zst";
  DIR* dir = opendir(NTFS_TESTDATA_SOURCE "/images");
  struct dirent* d;
  size_t count = 0;
  if (dir == NULL) return 0;
  while ((d = readdir(dir)) != NULL) {
    size_t n = strlen(d->d_name);
    if (n > sizeof suffix - 1 && strcmp(d->d_name + n - (sizeof suffix - 1), suffix) == 0) ++count;
  }
  closedir(dir);
  return count;
}

/* qsort passes pointers to the array's elements, which are themselves char pointers, hence the
   double indirection. */
static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

int main(void) {
  DIR* dir = opendir(NTFS_TESTDATA_DIR);
  struct dirent* d;
  char* names[256];
  size_t count = 0, i, volumes = 0;
  if (dir == NULL) {
    fprintf(stderr, "no test data directory %s\n", NTFS_TESTDATA_DIR);
    return 1;
  }
  while ((d = readdir(dir)) != NULL && count < sizeof names / sizeof names[0]) {
    size_t n = strlen(d->d_name);
    if (n > 4 && strcmp(d->d_name + n - 4, ".img") == 0) names[count++] = xstrdup(d->d_name);
  }
  closedir(dir);
  /* readdir gives no particular order; sorting makes the output the same from run to run. */
  qsort(names, count, sizeof names[0], by_name);
  chunk = xmalloc(READ_CHUNK);

  for (i = 0; i < count; ++i) {
    char image[4096], manifest_path[4096];
    Manifest m;
    /* The failure count runs on over all volumes, so the difference from here tells whether this
       one passed. */
    const int before = failures;
    snprintf(image, sizeof image, "%s/%s", NTFS_TESTDATA_DIR, names[i]);
    snprintf(manifest_path, sizeof manifest_path, "%s/%.*s.tsv", NTFS_TESTDATA_DIR,
             (int)(strlen(names[i]) - 4), names[i]);
    current = names[i];
    /* An image without a usable manifest is passed over and not counted. "small.img" looks for
       "small.tsv". */
    if (load_manifest(manifest_path, &m)) {
      check_volume(image, &m);
      printf("%s: %zu manifest rows, %s\n", names[i], m.count, failures == before ? "ok" : "FAILED");
      ++volumes;
    }
    free_manifest(&m);
    free(names[i]);
  }
  free(chunk);
  /* Without this, a run that checked nothing would have no failures and pass. */
  if (volumes == 0) {
    fprintf(stderr, "no test volumes in %s\n", NTFS_TESTDATA_DIR);
    return 1;
  }
  if (ci_requires_every_image() && volumes < packed_images()) {
    fprintf(stderr, "%zu of %zu test volumes missing from %s\n", packed_images() - volumes,
            packed_images(), NTFS_TESTDATA_DIR);
    return 1;
  }
  printf("%zu volumes, %d failures\n", volumes, failures);
  return failures == 0 ? 0 : 1;
}
