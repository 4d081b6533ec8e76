#!/usr/bin/env bash
# Installs what is missing (Debian, as root), configures, builds and runs every
# test: the GoogleTest suites under ASan+UBSan, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ clang libclang-rt-14-dev libgtest-dev libexpected-dev nlohmann-json3-dev libicu-dev zstd)
# The UI stand-in: its HTTP server, formatting, screenshots, and the browser
# its tests drive, with Korean fonts.
packages+=(pkg-config libcpp-httplib-dev libfmt-dev libpng-dev chromium fonts-nanum)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

jobs=${NTFS_JOBS:-$(nproc)}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
# Rebuilds reuse earlier compiles when ccache is installed (optional).
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNTFS_SANITIZE=ON -DNTFS_WERROR=$werror "${launcher[@]}"
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DNTFS_FUZZ=ON -DNTFS_WERROR=$werror "${launcher[@]}"
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
