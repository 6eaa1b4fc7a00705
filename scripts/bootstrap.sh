#!/usr/bin/env bash
# Sets up a Debian/Ubuntu machine for tabulo and builds it: installs with
# apt-get only the packages that are missing (none, on a machine that has
# them all), configures a Release build in build/ and builds it, then runs the
# example reader on the bundled sample workbook when both exist.
#
# Usage: scripts/bootstrap.sh            (CI=true adds -DTABULO_WERROR=ON)
set -euo pipefail
cd "$(dirname "$0")/.."

# Compiler and build tools; expat (the encryption descriptor) and zlib (the
# writer's Optimal and SmallestSize levels) are linked into libtabulo.so and
# OpenSSL's libcrypto is loaded by it at run time; libdeflate and ISA-L are
# controls for tests and benchmarks only; clang and
# its runtime libraries build the fuzzers; the aarch64 cross compiler and
# qemu-user run CI's Arm stage. The Python readers and npm are the peers
# that read our outputs back (tests/peers/); tests skip a peer that is absent.
packages=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libssl-dev libexpat1-dev libdeflate-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-14 libclang-rt-14-dev llvm
  python3
  python3-openpyxl python3-xlrd python3-olefile python3-msoffcrypto-tool
  g++-aarch64-linux-gnu qemu-user
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
# npm only where no npm runs: a Node.js build from elsewhere ships its own and
# conflicts with Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}"
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "bootstrap: apt-get not found; install these packages by hand: ${missing[*]}" >&2
    exit 1
  fi
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q </dev/null
  "${as_root[@]}" apt-get install -y -q "${missing[@]}" </dev/null
else
  echo "bootstrap: all ${#packages[@]} packages present"
fi

# CI's Arm stage links the arm64 expat and zlib and loads the arm64 libcrypto under
# qemu: Debian multiarch packages, installed once.
arm64_packages=(libexpat1-dev:arm64 libssl3:arm64 zlib1g-dev:arm64)
arm64_missing=()
for p in "${arm64_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    arm64_missing+=("$p")
  fi
done
if ((${#arm64_missing[@]} > 0)); then
  echo "bootstrap: installing ${arm64_missing[*]}"
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${as_root[@]}" dpkg --add-architecture arm64
  fi
  "${as_root[@]}" apt-get update -q </dev/null
  "${as_root[@]}" apt-get install -y -q "${arm64_missing[@]}" </dev/null
fi

# Pinned npm peers in a scratch folder outside the repository.
scripts/peers.sh || echo "bootstrap: the npm peers could not be installed; their checks are skipped" >&2

configure=(-DCMAKE_BUILD_TYPE=Release)
if [[ ${CI:-} == true ]]; then
  configure+=(-DTABULO_WERROR=ON)
fi
# An existing build/ keeps the generator it was made with.
if [[ ! -f build/CMakeCache.txt ]]; then
  configure+=(-G Ninja)
fi
cmake -S . -B build "${configure[@]}"
cmake --build build -j "$(nproc)"

sample=tests/data/sample/sample.xlsx
if [[ -x build/examples/tabulo-cat && -f $sample ]]; then
  echo "bootstrap: build/examples/tabulo-cat $sample"
  build/examples/tabulo-cat "$sample"
fi
echo "bootstrap: done; run scripts/test.sh to run the tests"
