#!/usr/bin/env bash
# Sets up a Debian/Ubuntu machine for tabulo and builds it: installs with
# apt-get only the packages that are missing (none, on a machine that has
# them all) and the pinned npm peers, configures a Release build in build/
# and builds it, then runs the example reader on the bundled sample workbook
# when both exist.
#
# Usage: scripts/bootstrap.sh                 (CI=true adds -DTABULO_WERROR=ON)
#        scripts/bootstrap.sh --packages-only (the packages and peers, no build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=true
case ${1:-} in
  '') ;;
  --packages-only) build=false ;;
  *)
    echo "bootstrap: unknown argument '$1' (expected --packages-only or nothing)" >&2
    exit 2
    ;;
esac

# What building the library and the example and running scripts/test.sh
# take, and nothing more: the compiler and build tools (pkg-config for the
# installed-consumer test); expat (the encryption descriptor) and zlib (the
# writer's Optimal and SmallestSize levels), linked into libtabulo.so, and
# OpenSSL's libcrypto, loaded by it at run time; libdeflate and ISA-L, small
# independent inflaters the DEFLATE tests and the inflate fuzz target check
# ours against; GoogleTest; and the Python readers that read our outputs back
# (tests/peers/), with npm for the others. Benchmarks and CI's own stages
# install their extra tools themselves (README, .ci/tools).
packages=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libssl-dev libexpat1-dev libdeflate-dev libisal-dev
  libgtest-dev libgmock-dev
  python3
  python3-openpyxl python3-xlrd python3-olefile python3-msoffcrypto-tool
)
# npm only where no npm runs: a Node.js build from elsewhere ships its own and
# conflicts with Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

source scripts/packages.sh
ensure_packages bootstrap "${packages[@]}"

# Pinned npm peers in a scratch folder outside the repository.
scripts/peers.sh || echo "bootstrap: the npm peers could not be installed; their checks are skipped" >&2

if ! $build; then
  exit 0
fi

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
