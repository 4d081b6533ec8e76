/* The header compiles as strict C11 (built with -std=c11 -pedantic-errors),
 * and every function it declares links against the shared library. */
#include "ntfs_ffi.h"

#include <stdio.h>

/* A common pointer type lets functions with different signatures share one array. C allows
   converting between function pointer types, and these are only compared with NULL, never called
   through AnyFn. */
typedef void (*AnyFn)(void);

int main(void) {
  /* Each entry takes a function's address, so the linker has to resolve every name listed; a
     missing export stops the build before the loop below can run. */
  const AnyFn functions[] = {
      (AnyFn)ntfs_volume_open,   (AnyFn)ntfs_volume_close, (AnyFn)ntfs_volume_info,
      (AnyFn)ntfs_free_bytes,    (AnyFn)ntfs_root_record,  (AnyFn)ntfs_last_error,
      (AnyFn)ntfs_stat,          (AnyFn)ntfs_lookup,       (AnyFn)ntfs_read,
      (AnyFn)ntfs_read_dir,      (AnyFn)ntfs_read_link,    (AnyFn)ntfs_read_stream,
      (AnyFn)ntfs_list_streams,  (AnyFn)ntfs_create,       (AnyFn)ntfs_remove,
      (AnyFn)ntfs_remove_stream, (AnyFn)ntfs_rename,       (AnyFn)ntfs_write,
      (AnyFn)ntfs_set_size,      (AnyFn)ntfs_set_stream,   (AnyFn)ntfs_set_times,
      (AnyFn)ntfs_enable_writes, (AnyFn)ntfs_enable_journal, (AnyFn)ntfs_commit,
      (AnyFn)ntfs_sync,          (AnyFn)ntfs_mark_clean,   (AnyFn)ntfs_recover,
      (AnyFn)ntfs_repair,
  };
  size_t i;
  for (i = 0; i < sizeof functions / sizeof functions[0]; i++) {
    if (functions[i] == NULL) {
      fprintf(stderr, "function %u missing\n", (unsigned)i);
      return 1;
    }
  }
  /* The table holds nine rows of three plus one, 28 in all, so adding or dropping an entry means
     changing this number too. ntfs_root_record takes no handle and can be called with no volume
     open. */
  if (sizeof functions / sizeof functions[0] != 28 || ntfs_root_record() != NTFS_ROOT_RECORD) {
    fprintf(stderr, "unexpected interface\n");
    return 1;
  }
  /* The changing functions refuse a null handle before anything else. */
  if (ntfs_commit(NULL) != NTFS_E_ARGUMENT || ntfs_enable_writes(NULL) != NTFS_E_ARGUMENT ||
      ntfs_write(NULL, 0, 0, "", 0) != NTFS_E_ARGUMENT ||
      ntfs_set_times(NULL, 0, NULL, NULL, NULL) != NTFS_E_ARGUMENT) {
    fprintf(stderr, "null handle accepted\n");
    return 1;
  }
  return 0;
}
