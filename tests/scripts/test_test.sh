#!/usr/bin/env bash
# scripts/test.sh names a peer absent exactly when the tests that need it
# skip. DuckDB is the case that needs care: its npm package has no
# JavaScript entry point, and the Arrow tests load the libduckdb.so it
# carries from a NODE_PATH folder. cmake and ctest are stand-ins here, and
# the library stand-in is a copy of a shared library this machine has.
#
# Usage: tests/scripts/test_test.sh [REPO]   (default: this checkout)
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tabulo-test-sh-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tree/scripts" "$work/tree/build"
cp "$repo/scripts/test.sh" "$work/tree/scripts/"
: >"$work/tree/build/CMakeCache.txt"
for tool in cmake ctest; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
arch=x64
[[ $(uname -m) == aarch64 ]] && arch=arm64
package=@duckdb/node-bindings-linux-$arch
loadable=$(/sbin/ldconfig -p 2>/dev/null | awk '$1 == "libz.so.1" { print $NF; exit }' || true)
if [[ -z $loadable || ! -f $loadable ]]; then
  echo "test_test: no libz.so.1 for the library stand-in; nothing checked"
  exit 0
fi

failures=0
# name, the NODE_PATH folder's content (none, loadable, broken), whether
# test.sh must report DuckDB absent.
for case in "DuckDbPresentWithoutJsEntryPoint:loadable:no" "DuckDbMissing:none:yes" \
  "DuckDbLibraryThatDoesNotLoad:broken:yes"; do
  IFS=: read -r name content absent <<<"$case"
  modules=$work/$name/node_modules
  mkdir -p "$modules/$package"
  case $content in
    loadable) cp "$loadable" "$modules/$package/libduckdb.so" ;;
    broken) echo "not a library" >"$modules/$package/libduckdb.so" ;;
  esac
  out=$(cd "$work/tree" && PATH=$work/bin:$PATH NODE_PATH=$modules TABULO_DUCKDB_LIBRARY= \
    TABULO_PEERS_DIR=$work/none bash scripts/test.sh 2>&1) || {
    echo "FAIL $name: test.sh exited $?: $out"
    failures=$((failures + 1))
    continue
  }
  said=no
  [[ $out == *"peer absent, skipped: "*duckdb* ]] && said=yes
  if [[ $said != "$absent" ]]; then
    echo "FAIL $name: test.sh reported DuckDB absent: $said, expected $absent; its output:"
    echo "$out"
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "test_test: passed"
