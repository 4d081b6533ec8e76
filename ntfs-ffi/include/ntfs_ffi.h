/* The engine's C interface: one open NTFS volume behind an opaque handle.
 *
 * Every function returning int32_t gives 0 on success, -1 for a null handle,
 * a null required pointer or another argument fault, and otherwise a negative
 * code of the engine's error kind (NTFS_E_*). When the engine itself fails,
 * the calling thread's last-error text is replaced (ntfs_last_error); argument
 * faults and successes leave it as it was.
 *
 * Reading calls on one handle may run in parallel. Callbacks run on the
 * calling thread while the call holds the handle's lock and must not call
 * back into the same handle. Names are UTF-8, passed as pointer and length
 * without a terminating NUL; what a callback receives is valid only during
 * that callback. */
#ifndef NTFS_FFI_H
#define NTFS_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. NTFS_E_READ_ONLY covers both a read-only device and a volume
 * that is not safe to write. */
#define NTFS_OK 0
#define NTFS_E_ARGUMENT (-1)
#define NTFS_E_NOT_NTFS (-2)
#define NTFS_E_CORRUPT (-3)
#define NTFS_E_UNSUPPORTED (-4)
#define NTFS_E_NOT_FOUND (-5)
#define NTFS_E_DEVICE (-6)
#define NTFS_E_EXISTS (-7)
#define NTFS_E_NOT_EMPTY (-8)
#define NTFS_E_NO_SPACE (-9)
#define NTFS_E_INVALID_NAME (-10)
#define NTFS_E_READ_ONLY (-11)

/* Values of NtfsStat.kind. */
#define NTFS_KIND_FILE 0
#define NTFS_KIND_DIRECTORY 1
#define NTFS_KIND_LINK 2

/* The root directory's record number. */
#define NTFS_ROOT_RECORD 5

/* An item that ntfs_rename replaces and that loses its last name that way
 * stays, record and contents, in the root directory under this prefix
 * followed by its record number in decimal (".varnontfs-orphan-70"), until
 * the caller removes that name. */
#define NTFS_ORPHAN_PREFIX ".varnontfs-orphan-"

#ifdef __cplusplus
} /* extern "C" */
namespace ntfs_ffi {
struct VolumeHandle;
}
typedef ntfs_ffi::VolumeHandle VolumeHandle;
extern "C" {
#else
typedef struct VolumeHandle VolumeHandle;
#endif

/* One item. Times are Unix seconds (negative before 1970) and nanoseconds. */
typedef struct NtfsStat {
  uint64_t record;         /* MFT record number */
  uint64_t parent;         /* parent directory's record number */
  uint64_t size;           /* data size; for a link, its target's byte length */
  uint64_t allocated_size; /* 0 for resident data */
  int64_t created_sec;
  int64_t modified_sec;
  int64_t changed_sec; /* MFT change time */
  int64_t accessed_sec;
  uint32_t created_nsec;
  uint32_t modified_nsec;
  uint32_t changed_nsec;
  uint32_t accessed_nsec;
  uint32_t flags;      /* NTFS file attribute bits */
  uint16_t link_count; /* hard links */
  uint8_t kind;        /* NTFS_KIND_* */
} NtfsStat;

/* The volume as a whole. */
typedef struct NtfsVolumeInfo {
  uint64_t total_bytes; /* whole clusters times the cluster size */
  uint64_t free_bytes;
  uint64_t serial;
  uint32_t cluster_size;
  uint8_t major_version;
  uint8_t minor_version;
  uint8_t dirty;   /* 1 when the volume's dirty flag is set */
  char name[128];  /* label, UTF-8, cut to whole characters, NUL-terminated */
} NtfsVolumeInfo;

/* A time given to the engine. */
typedef struct NtfsTime {
  int64_t sec;
  uint32_t nsec;
} NtfsTime;

/* The layouts are part of the interface. */
#ifdef __cplusplus
#define NTFS_FFI_ASSERT(cond, what) static_assert(cond, what)
#define NTFS_FFI_ALIGNOF(type) alignof(type)
#else
#define NTFS_FFI_ASSERT(cond, what) _Static_assert(cond, what)
#define NTFS_FFI_ALIGNOF(type) _Alignof(type)
#endif
NTFS_FFI_ASSERT(sizeof(NtfsStat) == 88, "NtfsStat size");
NTFS_FFI_ASSERT(NTFS_FFI_ALIGNOF(NtfsStat) == 8, "NtfsStat alignment");
NTFS_FFI_ASSERT(offsetof(NtfsStat, record) == 0, "NtfsStat.record");
NTFS_FFI_ASSERT(offsetof(NtfsStat, parent) == 8, "NtfsStat.parent");
NTFS_FFI_ASSERT(offsetof(NtfsStat, size) == 16, "NtfsStat.size");
NTFS_FFI_ASSERT(offsetof(NtfsStat, allocated_size) == 24, "NtfsStat.allocated_size");
NTFS_FFI_ASSERT(offsetof(NtfsStat, created_sec) == 32, "NtfsStat.created_sec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, modified_sec) == 40, "NtfsStat.modified_sec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, changed_sec) == 48, "NtfsStat.changed_sec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, accessed_sec) == 56, "NtfsStat.accessed_sec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, created_nsec) == 64, "NtfsStat.created_nsec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, modified_nsec) == 68, "NtfsStat.modified_nsec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, changed_nsec) == 72, "NtfsStat.changed_nsec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, accessed_nsec) == 76, "NtfsStat.accessed_nsec");
NTFS_FFI_ASSERT(offsetof(NtfsStat, flags) == 80, "NtfsStat.flags");
NTFS_FFI_ASSERT(offsetof(NtfsStat, link_count) == 84, "NtfsStat.link_count");
NTFS_FFI_ASSERT(offsetof(NtfsStat, kind) == 86, "NtfsStat.kind");
NTFS_FFI_ASSERT(sizeof(NtfsVolumeInfo) == 160, "NtfsVolumeInfo size");
NTFS_FFI_ASSERT(NTFS_FFI_ALIGNOF(NtfsVolumeInfo) == 8, "NtfsVolumeInfo alignment");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, total_bytes) == 0, "NtfsVolumeInfo.total_bytes");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, free_bytes) == 8, "NtfsVolumeInfo.free_bytes");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, serial) == 16, "NtfsVolumeInfo.serial");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, cluster_size) == 24, "NtfsVolumeInfo.cluster_size");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, major_version) == 28, "NtfsVolumeInfo.major_version");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, minor_version) == 29, "NtfsVolumeInfo.minor_version");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, dirty) == 30, "NtfsVolumeInfo.dirty");
NTFS_FFI_ASSERT(offsetof(NtfsVolumeInfo, name) == 31, "NtfsVolumeInfo.name");
NTFS_FFI_ASSERT(sizeof(NtfsTime) == 16, "NtfsTime size");
NTFS_FFI_ASSERT(NTFS_FFI_ALIGNOF(NtfsTime) == 8, "NtfsTime alignment");
NTFS_FFI_ASSERT(offsetof(NtfsTime, sec) == 0, "NtfsTime.sec");
NTFS_FFI_ASSERT(offsetof(NtfsTime, nsec) == 8, "NtfsTime.nsec");
#undef NTFS_FFI_ASSERT
#undef NTFS_FFI_ALIGNOF

/* Device callbacks; context is the pointer given to ntfs_volume_open.
 *
 * Threads: reading calls on one handle run in parallel, so read may be called
 * from several threads at once, each with its own buffer. Write and flush are
 * called only by changing calls, which hold the handle alone: never at the
 * same time as another callback of that handle.
 *
 * Offsets and lengths: any byte offset of the device and any length (0
 * included), neither aligned to sectors; a device with a block size reads
 * around the range and, for a write, reads, patches and writes back the
 * blocks it touches.
 *
 * Result: 0 means all length bytes were transferred: read filled the whole
 * buffer, write wrote all of it. There is no partial success: a callback
 * whose device transfers fewer bytes must go on for the rest or return an
 * errno value (EIO, 5, when the device gives none); a 0 after a short
 * transfer is taken as whole, so the engine would use bytes never read or
 * count as written bytes that are not. A read error n fails the call with
 * NTFS_E_DEVICE; a write or flush error fails it with NTFS_E_READ_ONLY when n
 * is EROFS (30) and NTFS_E_DEVICE otherwise, and after a failed write the
 * volume is never marked clean again in that mount. */
typedef int32_t (*NtfsReadFn)(void* context, uint64_t offset, void* buffer, size_t length);
typedef int32_t (*NtfsWriteFn)(void* context, uint64_t offset, const void* buffer,
                               size_t length);
typedef int32_t (*NtfsFlushFn)(void* context);

/* Listing callbacks; context is the pointer given to the listing call. */
typedef void (*NtfsDirEntryFn)(void* context, const char* name, size_t length,
                               const NtfsStat* stat);
typedef void (*NtfsStreamFn)(void* context, const char* name, size_t length, uint64_t size);

/* Opens the volume read-only (nothing is written). read is required; a null
 * write function keeps the volume read-only for good, a null flush function
 * makes flushes no-ops. The context and callbacks must stay valid until
 * ntfs_volume_close returns. On success *out receives the handle. */
int32_t ntfs_volume_open(void* context, NtfsReadFn read, NtfsWriteFn write, NtfsFlushFn flush,
                         VolumeHandle** out);

/* Drops the handle without committing or flushing anything. Null: no-op. No
 * other call on h may be running or follow. */
void ntfs_volume_close(VolumeHandle* h);

int32_t ntfs_volume_info(VolumeHandle* h, NtfsVolumeInfo* out);
int32_t ntfs_free_bytes(VolumeHandle* h, uint64_t* out);

/* NTFS_ROOT_RECORD; needs no handle. */
uint64_t ntfs_root_record(void);

/* Copies the calling thread's last-error text, cut to capacity - 1 bytes (by
 * bytes, possibly inside a UTF-8 sequence) and NUL-terminated; "" when the
 * thread never failed. Null buffer or capacity 0: no-op. */
void ntfs_last_error(char* buffer, size_t capacity);

/* Items are addressed by record number. A record that is free or an
 * extension record is NTFS_E_NOT_FOUND. */
int32_t ntfs_stat(VolumeHandle* h, uint64_t record, NtfsStat* out);

/* Looks a name up in a directory (case-insensitively; an exact match wins).
 * A name that is not UTF-8: NTFS_E_NOT_FOUND without last-error text. */
int32_t ntfs_lookup(VolumeHandle* h, uint64_t directory, const char* name, size_t length,
                    NtfsStat* out);

/* Reads file data at offset; *got = bytes placed (0 at or past the end, and
 * for a file without data). buffer is required even for length 0. */
int32_t ntfs_read(VolumeHandle* h, uint64_t record, uint64_t offset, void* buffer, size_t length,
                  size_t* got);

/* One callback per entry in index order; records below 24 (system files, the
 * root's own entry) are left out. Entries are described from the index
 * alone, except links, whose own record gives kind, parent and target size. */
int32_t ntfs_read_dir(VolumeHandle* h, uint64_t directory, void* context,
                      NtfsDirEntryFn callback);

/* The POSIX target of a symbolic link or junction, without NUL; a target
 * longer than capacity: -1 without last-error text. */
int32_t ntfs_read_link(VolumeHandle* h, uint64_t record, char* buffer, size_t capacity,
                       size_t* length);

/* Reads a named data stream (also of a directory). An empty name: -1; a name
 * that is not UTF-8: NTFS_E_NOT_FOUND, both without last-error text. */
int32_t ntfs_read_stream(VolumeHandle* h, uint64_t record, const char* name, size_t name_length,
                         uint64_t offset, void* buffer, size_t length, size_t* got);

/* One callback per named data stream, with its size. */
int32_t ntfs_list_streams(VolumeHandle* h, uint64_t record, void* context,
                          NtfsStreamFn callback);

/* Changing functions. Each runs alone on the handle (reading calls wait).
 * The eight that change items, and ntfs_enable_journal, refuse with
 * NTFS_E_READ_ONLY until ntfs_enable_writes has succeeded. A call that fails
 * leaves nothing of itself staged. Names are UTF-8, pointer and length; the
 * argument faults named below are found before anything runs and set no
 * last-error text.
 *
 * Changes are staged in the volume's journal and made durable by
 * ntfs_commit, ntfs_sync, ntfs_mark_clean, or at the end of a changing call
 * once they have waited a second (monotonic clock). A call that runs out of
 * space while changes are uncommitted commits them and runs once more; a
 * second failure is its result. */

/* Creates a file (kind 0) or directory (kind 1) named name in directory and
 * fills *out with it. out null: -1; name null or not UTF-8:
 * NTFS_E_INVALID_NAME; another kind: NTFS_E_UNSUPPORTED. An item made but
 * not readable back still succeeds: *out then holds what is known of it
 * (record, parent, kind, one link, size 0, the creation time). */
int32_t ntfs_create(VolumeHandle* h, uint64_t directory, const char* name, size_t length,
                    uint8_t kind, NtfsStat* out);

/* Removes the name (a file's last name removes the file; a directory must be
 * empty: NTFS_E_NOT_EMPTY). name null or not UTF-8: NTFS_E_NOT_FOUND. */
int32_t ntfs_remove(VolumeHandle* h, uint64_t directory, const char* name, size_t length);

/* Removes a named data stream. name null or not UTF-8: NTFS_E_NOT_FOUND. */
int32_t ntfs_remove_stream(VolumeHandle* h, uint64_t record, const char* name, size_t length);

/* Moves a name, within a directory or to another. Source name null or not
 * UTF-8: NTFS_E_NOT_FOUND (checked first); target name null or not UTF-8:
 * NTFS_E_INVALID_NAME.
 *
 * A target name that exists is replaced in the same change, all or nothing,
 * when it names another item of the source's kind: a file (a symbolic link
 * included) over a file, a directory over an empty directory. The replaced
 * item loses that name (its entries in the target directory, a DOS partner
 * name too); when it has other names it keeps them and its record, and when
 * that was its last name it moves, in the same change, to the name
 * NTFS_ORPHAN_PREFIX followed by its record number in the root directory, so
 * that whoever still uses it keeps its record and contents; removing that
 * name (ntfs_remove on NTFS_ROOT_RECORD) frees it. Refused, changing nothing:
 * a target of the other kind, another name of the source item itself, a
 * system file or the journal's file: NTFS_E_EXISTS; a directory with
 * entries: NTFS_E_NOT_EMPTY. A target name equal to the source name but for
 * letter case, in the same directory, renames the item itself. */
int32_t ntfs_rename(VolumeHandle* h, uint64_t source_directory, const char* source_name,
                    size_t source_length, uint64_t target_directory, const char* target_name,
                    size_t target_length);

/* Writes file data at offset, growing the file as needed. bytes null: -1,
 * even for length 0. */
int32_t ntfs_write(VolumeHandle* h, uint64_t record, uint64_t offset, const void* bytes,
                   size_t length);

/* Sets a file's data size; growth reads as zeros. */
int32_t ntfs_set_size(VolumeHandle* h, uint64_t record, uint64_t size);

/* Creates or replaces a named data stream (also of a directory). name null
 * or not UTF-8: NTFS_E_INVALID_NAME; data null with length above 0: -1 (null
 * with length 0 is empty data). */
int32_t ntfs_set_stream(VolumeHandle* h, uint64_t record, const char* name, size_t name_length,
                        const void* data, size_t length);

/* Sets the times given; a null time is kept. The MFT change time always
 * becomes now. */
int32_t ntfs_set_times(VolumeHandle* h, uint64_t record, const NtfsTime* created,
                       const NtfsTime* modified, const NtfsTime* accessed);

/* Runs the write-safety check and, when it passes, allows changes; writes
 * nothing. A dirty volume is refused (NTFS_E_READ_ONLY) whoever left it
 * dirty: ntfs_recover first. A handle opened without a write function:
 * NTFS_E_READ_ONLY without last-error text. */
int32_t ntfs_enable_writes(VolumeHandle* h);

/* Finds or creates the journal file and attaches the journal. */
int32_t ntfs_enable_journal(VolumeHandle* h);

/* Writes staged changes as one journal record and home; 0 without a journal. */
int32_t ntfs_commit(VolumeHandle* h);

/* Writes staged changes as a journal record only, then returns once every
 * write made before it is durable (the flush function has returned; without
 * a journal it only flushes). After a failed device write in the session:
 * NTFS_E_DEVICE, since nothing written since can be promised. */
int32_t ntfs_sync(VolumeHandle* h);

/* Commits and ends the write session: the volume is marked clean. After a
 * failed device write in the session: NTFS_E_DEVICE, and it stays dirty. */
int32_t ntfs_mark_clean(VolumeHandle* h);

/* Brings back a volume left dirty by an interrupted session of this engine
 * (replays the journal, clears the dirty flag); on a clean volume, the write
 * check. Other dirty volumes: NTFS_E_READ_ONLY, the text saying why ("needs
 * repair" when a repair can help). No write function: NTFS_E_READ_ONLY
 * without last-error text. */
int32_t ntfs_recover(VolumeHandle* h);

/* Checks the volume and fixes what it can; 0 when it ends clean. No write
 * function: NTFS_E_READ_ONLY without last-error text. */
int32_t ntfs_repair(VolumeHandle* h);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NTFS_FFI_H */
