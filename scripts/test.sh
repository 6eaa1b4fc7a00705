#!/usr/bin/env bash
# Builds build/ if needed (configuring a Release build when there is none)
# and runs the whole test suite with CTest. Extra arguments go to ctest, e.g.
# scripts/test.sh -R Csv. The exit status is ctest's.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -f build/CMakeCache.txt ]]; then
  configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
  if [[ ${CI:-} == true ]]; then
    configure+=(-DTABULO_WERROR=ON)
  fi
  cmake -S . -B build "${configure[@]}"
fi
cmake --build build -j "$(nproc)"

rc=0
ctest --test-dir build -j "$(nproc)" --output-on-failure "$@" || rc=$?
if ((rc == 0)); then
  echo "test.sh: all tests passed"
else
  echo "test.sh: ctest failed (exit $rc)" >&2
fi
exit "$rc"
