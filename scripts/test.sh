#!/usr/bin/env bash
# Installs what is missing (Debian, as root), configures, builds and runs every
# test: the GoogleTest suites under ASan+UBSan, the concurrency tests under
# TSan, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ clang libclang-rt-14-dev libgtest-dev libexpected-dev nlohmann-json3-dev libicu-dev zstd)
# ntfs-3g's tools check what the engine writes (FUSE mounts where /dev/fuse exists).
packages+=(ntfs-3g fuse3)
# Other readers of what the engine writes: libfsntfs and sleuthkit.
packages+=(libfsntfs-utils sleuthkit)
# The UI stand-in: its HTTP server, formatting, screenshots, and the browser
# its tests drive, with Korean fonts; GLib's launcher reads the login item.
packages+=(pkg-config libcpp-httplib-dev libfmt-dev libpng-dev chromium fonts-nanum libglib2.0-bin)
# The FUSE host and its tests through real mounts (with ntfs-3g as the peer).
packages+=(libfuse3-dev rsync attr)
# shellcheck source=packages.sh
source scripts/packages.sh
install_missing "${packages[@]}"

jobs=${NTFS_JOBS:-$(nproc)}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
# Rebuilds reuse earlier compiles when ccache is installed (optional).
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTFS_SANITIZE=ON -DNTFS_WERROR=$werror "${launcher[@]}"
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

# The concurrency tests again under ThreadSanitizer: parallel reading calls on
# one handle and the writer-preferring lock; only those programs are built.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTFS_TSAN=ON -DNTFS_WERROR=$werror
cmake --build build/tsan -j "$jobs" --target ffi_rw_lock_test ffi_read_test
ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs" \
  -R '^ffi\.(RwLock\.|Reading\.(ParallelReadersAgree|ListingCallbacksRunUnderTheSharedLock)$)'

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DNTFS_FUZZ=ON -DNTFS_WERROR=$werror "${launcher[@]}"
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
