# Sourced by the scripts that fill NTFS images through ntfs-3g. The caller
# sets `work` (a scratch directory) and `mnt` (the mount point) first.
#
# ntfs-3g runs in the foreground of a background job, so that unmounting can
# wait for it to finish writing the image.
ntfs_pid=

ntfs_cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || true; fi
  if [[ -n $ntfs_pid ]]; then wait "$ntfs_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

mount_ntfs() { # image options
  ntfs-3g -o "no_detach,$2" "$1" "$mnt" >>"$work/ntfs-3g.log" 2>&1 &
  ntfs_pid=$!
  for _ in $(seq 100); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$ntfs_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "ntfs-3g failed to mount $1" >&2
  tail -n 20 "$work/ntfs-3g.log" >&2
  exit 1
}

unmount_ntfs() {
  umount "$mnt"
  wait "$ntfs_pid"
  ntfs_pid=
}
