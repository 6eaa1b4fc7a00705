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

# The library's packages, listed in scripts/packages.sh.
source scripts/packages.sh
ensure_packages bootstrap "${library_packages[@]}"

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
