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

# The readers that check our outputs (tests/peers/): each one absent is
# named here, and the tests that need it skip.
peers_dir=${TABULO_PEERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tabulo-peers}
if [[ -d $peers_dir/node_modules ]]; then
  export NODE_PATH=$peers_dir/node_modules${NODE_PATH:+:$NODE_PATH}
fi
python=/usr/bin/python3
[[ -x $python ]] || python=python3
for module in csv openpyxl xlrd olefile msoffcrypto; do
  if ! "$python" -c "import $module" >/dev/null 2>&1; then
    echo "test.sh: peer absent, skipped: Python $module"
  fi
done
for package in xlsx officecrypto-tool; do
  if ! node -e "require('$package')" >/dev/null 2>&1; then
    echo "test.sh: peer absent, skipped: npm $package (scripts/peers.sh installs it)"
  fi
done
# DuckDB's package has no JavaScript entry point: the Arrow tests load the
# libduckdb.so it carries, named by TABULO_DUCKDB_LIBRARY or found under a
# NODE_PATH folder, and skip when it does not load.
duckdb_arch=x64
[[ $(uname -m) == aarch64 ]] && duckdb_arch=arm64
duckdb_package=@duckdb/node-bindings-linux-$duckdb_arch
duckdb=${TABULO_DUCKDB_LIBRARY:-}
if [[ -z $duckdb ]]; then
  IFS=: read -ra node_dirs <<<"${NODE_PATH:-}"
  for dir in "${node_dirs[@]}"; do
    if [[ -n $dir && -f $dir/$duckdb_package/libduckdb.so ]]; then
      duckdb=$dir/$duckdb_package/libduckdb.so
      break
    fi
  done
fi
if [[ -z $duckdb ]]; then
  echo "test.sh: peer absent, skipped: npm $duckdb_package (scripts/peers.sh installs it)"
elif command -v "$python" >/dev/null 2>&1 &&
  ! "$python" -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1])' "$duckdb" >/dev/null 2>&1; then
  echo "test.sh: peer absent, skipped: $duckdb does not load"
fi

rc=0
ctest --test-dir build -j "$(nproc)" --output-on-failure "$@" || rc=$?
if ((rc == 0)); then
  echo "test.sh: all tests passed"
else
  echo "test.sh: ctest failed (exit $rc)" >&2
fi
exit "$rc"
