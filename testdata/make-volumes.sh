#!/usr/bin/env bash
# Makes the NTFS test volumes under testdata/images/ (see README.md).
#
#   sudo bash testdata/make-volumes.sh [VOLUME ...]
#
# Needs root, /dev/fuse, mkntfs and ntfs-3g (ntfs-3g, ntfsprogs), ntfscat,
# ntfsinfo, zstd, python3, gcc, wimlib (libwim-dev), and for the
# extension-records volume sleuthkit and libfsntfs-utils. Each volume is made as
# an image file with mkntfs, given a fixed serial number, filled through an
# ntfs-3g mount, unmounted, listed in a manifest through a read-only mount,
# and compressed with zstd -19. With no arguments every volume is made again;
# otherwise only the named ones ("states" remakes only the write-safety state
# patches, against the committed state-base image).
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1

here=$(cd "$(dirname "$0")" && pwd)
out=$here/images
work=$(mktemp -d /tmp/varnontfs-volumes.XXXXXX)
mnt=$work/mnt
mkdir -p "$out" "$mnt"
# shellcheck source=ntfs-mount.sh
source "$here/ntfs-mount.sh"
trap ntfs_cleanup EXIT

gcc -O2 -Wall -Wextra -o "$work/wofcompress" "$here/wofcompress.c" -lwim

# The serial number is fixed per volume: the first 8 bytes of SHA-256(name).
serial_of() { printf '%s' "$1" | sha256sum | cut -c1-16; }

# make_volume NAME SIZE SECTOR CLUSTER [patch operations...]
make_volume() {
  local name=$1 size=$2 sector=$3 cluster=$4
  shift 4
  local img=$work/$name.img side=$work/$name.json
  echo "== $name ($size, sector $sector, cluster $cluster)"
  rm -f "$img" "$side"
  truncate -s "$size" "$img"
  mkntfs -F -q -Q -T -s "$sector" -c "$cluster" -L "$name" "$img" >/dev/null 2>&1
  python3 "$here/patch-volume.py" "$img" "serial=$(serial_of "$name")"

  local fill_options="streams_interface=windows,big_writes"
  # named streams set as user extended attributes (setfattr) need the xattr interface
  [[ $name == extension-records ]] && fill_options="streams_interface=xattr,big_writes"
  mount_ntfs "$img" "$fill_options"
  python3 "$here/fill-volume.py" fill "$name" "$mnt" "$side" "$work/wofcompress"
  unmount_ntfs
  if [[ $name == populated ]]; then
    mount_ntfs "$img" "streams_interface=windows,special_files=wsl"
    python3 "$here/fill-volume.py" fill-wsl "$name" "$mnt" "$side"
    unmount_ntfs
  fi

  mount_ntfs "$img" "ro,streams_interface=xattr,posix_nlink"
  python3 "$here/fill-volume.py" manifest "$img" "$mnt" "$side" "$name" >"$work/$name.tsv"
  unmount_ntfs

  python3 "$here/patch-volume.py" "$img" wipe-free
  python3 "$here/fill-volume.py" verify "$img" "$work/$name.tsv" "$side" "$work/wofcompress"
  if [[ $name == extension-records ]]; then
    python3 "$here/record-layout.py" expect "$img" "$work/$name.tsv" "${extension_rules[@]}"
    python3 "$here/check-peers.py" "$img" "$work/$name.tsv" "${extension_paths[@]}"
  fi

  cp "$work/$name.tsv" "$out/$name.tsv"
  zstd -19 -q -f "$img" -o "$out/$name.img.zst"
  if [[ $name == populated ]]; then
    # $MFT as ntfs-3g reads it, for the record parser's comparison test.
    ntfscat "$img" '$MFT' | zstd -19 -q -f -o "$out/$name-mft.bin.zst"
  fi
  ls -l "$out/$name.img.zst" | awk '{print "   " $5 " bytes compressed"}'
}

selected=("$@")
build() { # NAME SIZE SECTOR CLUSTER [patches...]
  if ((${#selected[@]} == 0)) || want_named "$1"; then make_volume "$@"; fi
}
want_named() {
  local v
  for v in "${selected[@]}"; do [[ $v == "$1" ]] && return 0; done
  return 1
}

# Geometries: a few files each, and a directory with index blocks.
build geom-512-512 16M 512 512
build geom-512-4k 16M 512 4096
build geom-4k-4k 16M 4096 4096 # 4 KiB sectors give 4 KiB MFT records
build geom-64k 32M 512 65536

# The populated volume: every kind of file the reader handles.
build populated 32M 512 4096

# $MFT grown into single-cluster holes until it needs an attribute list.
build mft-attrlist 16M 512 4096

# Free space in single clusters, for files whose runs need extension records.
build checkerboard 32M 512 512

# Attributes in extension records: a grown directory, hundreds of named
# streams, hundreds of names, extended attributes, a fragmented file. The
# rules are where ntfs-3g put the attributes (README.md); the paths are the
# records that the other readers examine closely.
long_name=xattr/$(printf 'x%.0s' $(seq 246)).txt
extension_paths=(grown/big streams/many.txt streams/dir links/one/original "$long_name" frag/fragmented.bin)
extension_rules=(
  'grown/big $ATTRIBUTE_LIST non-resident 1'
  'grown/big $INDEX_ROOT ext 1'
  'grown/big $INDEX_ALLOCATION base 1'
  'grown/big $INDEX_ALLOCATION ext 1'
  'grown/big $BITMAP ext 1'
  'streams/many.txt $ATTRIBUTE_LIST non-resident 1'
  'streams/many.txt $FILE_NAME ext 1'
  'streams/many.txt $DATA:named ext 290'
  'streams/many.txt $DATA:named records 250'
  'streams/dir $FILE_NAME ext 1'
  'streams/dir $INDEX_ROOT ext 1'
  'streams/dir $DATA:named ext 30'
  'links/one/original $ATTRIBUTE_LIST non-resident 1'
  'links/one/original $FILE_NAME ext 290'
  'links/one/original $FILE_NAME records 40'
  "$long_name \$FILE_NAME ext 1"
  "$long_name \$DATA:named ext 4"
  "$long_name \$EA ext 1"
  "$long_name \$EA_INFORMATION base 1"
  'frag/fragmented.bin $ATTRIBUTE_LIST non-resident 1'
  'frag/fragmented.bin $FILE_NAME ext 1'
  'frag/fragmented.bin $DATA:unnamed base 1'
  'frag/fragmented.bin $DATA:unnamed records 4'
)
build extension-records 32M 512 4096

# Sparse files larger than the volume, and one file with 300 names.
build sparse 16M 512 4096

# System-compressed files, one directory per WOF algorithm.
build wof 16M 512 4096

# Write-safety states: patches to state-base, listed in states.tsv with the
# check's expected answers and in state-patches.tsv as bytes to write.
states=(
  "clean:"
  "v30:version=3.0"
  "v32:version=3.2"
  "dirty:flags=0001"
  "maint-0002:flags=0002"
  "maint-0004:flags=0004"
  "maint-0010:flags=0010"
  "maint-0020:flags=0020"
  "maint-4000:flags=4000"
  "not-maint-0008:flags=0008"
  "mft-uninit:mft-uninit"
  "log-clean:log=clean"
  "log-noclient:log=noclient"
  "log-inuse:log=inuse"
  "log-zero:log=zero"
  "log-chkd:log=chkd"
  "log-newer-inuse:log=newer-inuse"
  "log-newer-clean:log=newer-clean"
  "hiber-upper:hiber=HIBR"
  "hiber-lower:hiber=hibr"
  "hiber-mixed:hiber=Hibr"
  "hiber-near:hiber=hibx"
  "combo-v30-dirty-maint-uninit-loginuse-hiber:version=3.0,flags=0021,mft-uninit,log=inuse,hiber=HIBR"
  "combo-dirty-maint-uninit-loginuse-hiber:flags=0021,mft-uninit,log=inuse,hiber=HIBR"
  "combo-maint-uninit-loginuse-hiber:flags=4000,mft-uninit,log=inuse,hiber=HIBR"
  "combo-uninit-loginuse-hiber:mft-uninit,log=inuse,hiber=HIBR"
  "combo-loginuse-hiber:log=inuse,hiber=hibr"
  "combo-logzero-hiber:log=zero,hiber=hibr"
  "combo-dirty-logclean:flags=0001,log=clean"
  "combo-dirty-logclean-hiber:flags=0001,log=clean,hiber=hibr"
  "combo-dirty-loginuse:flags=0001,log=inuse"
  "combo-dirty-hiber:flags=0001,hiber=hibr"
)

make_states() {
  local base=$work/state-base.img s=$work/state.img entry name ops
  {
    echo "# Write-safety states of state-base.img, format 1: apply the lines of state-patches.tsv"
    echo "# whose state matches to the unpacked state-base.img. The refusals are the texts the"
    echo "# check returns first with ours=false and ours=true ('-': the check passes)."
    printf '# state\trefusal_ours_false\trefusal_ours_true\toperations\n'
  } >"$out/states.tsv"
  {
    echo "# Byte patches to state-base.img, format 1: write the hex bytes at the device offset."
    printf '# state\toffset\thex\n'
  } >"$out/state-patches.tsv"
  for entry in "${states[@]}"; do
    name=${entry%%:*}
    ops=${entry#*:}
    cp --sparse=always "$base" "$s"
    if [[ -n $ops ]]; then
      # shellcheck disable=SC2086
      python3 "$here/patch-volume.py" "$s" ${ops//,/ }
    fi
    printf '%s\t%s\t%s\n' "$name" "$(python3 "$here/patch-volume.py" expect "$s")" "${ops:--}" >>"$out/states.tsv"
    python3 "$here/patch-volume.py" diff "$base" "$s" "$name" >>"$out/state-patches.tsv"
  done
  rm -f "$s"
  echo "== states: $(grep -vc '^#' "$out/states.tsv") states, $(grep -vc '^#' "$out/state-patches.tsv") patch lines"
}

if ((${#selected[@]} == 0)) || want_named state-base; then
  make_volume state-base 8M 512 4096
  make_states
elif want_named states; then
  # only the patches, against the committed base image
  zstd -q -d -f "$out/state-base.img.zst" -o "$work/state-base.img"
  make_states
fi

du -cb "$out"/*.img.zst | tail -n 1 | awk '{print "compressed total: " $1 " bytes"}'
