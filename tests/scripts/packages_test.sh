#!/usr/bin/env bash
# What the set-up and CI scripts ask apt-get for on a bare Debian machine.
# The machine is simulated: PATH holds only the tools every Debian system
# has (coreutils, grep, sed, findutils, mawk) and stand-ins for dpkg-query,
# dpkg, apt-get, sudo, cmake, ctest and the compilers that record their
# arguments in one log, .ci/run's own output interleaved; scripts/test.sh is
# a stand-in too. A package the stand-in apt-get "installs" is reported
# installed afterwards, so a second request shows as none. Nothing is
# installed or built for real.
#
# Usage: tests/scripts/packages_test.sh [REPO]   (default: this checkout)
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
# A CI run of a subset of stages runs this test too: its choices are not ours.
unset TABULO_CI_STAGES CI_JOBS FUZZ_SECONDS

work=$(mktemp -d "${TMPDIR:-/tmp}/tabulo-packages-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
tools=()
for tool in bash sh env cat cp mkdir mktemp rm ls ln chmod mv dirname basename uname id date \
  nproc sort uniq head tail tr cut wc grep sed awk find xargs timeout stat base64 sleep true false cksum; do
  tools+=("$(command -v "$tool")") || {
    echo "packages_test: no $tool on this machine" >&2
    exit 1
  }
done
ln -s "${tools[@]}" "$bin/"
export PACKAGES_LOG=$work/log PACKAGES_STATE=$work/installed
: >"$PACKAGES_STATE"

stub() {
  printf '#!/bin/bash\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stub dpkg-query 'echo "dpkg-query $*" >>"$PACKAGES_LOG"
declare -A have
while read -r p; do have[$p]=1; done <"$PACKAGES_STATE"
names=0 rc=0
for a; do [[ $a == -* ]] || names=$((names + 1)); done
# No names: the whole list of what is installed.
((names > 0)) || exec cat "$PACKAGES_STATE"
for a; do
  [[ $a == -* ]] && continue
  if [[ -n ${have[$a]:-} ]]; then
    [[ $a == *:* ]] || a=$a:amd64
    echo "$a install ok installed"
  else
    echo "dpkg-query: no packages found matching $a" >&2; rc=1
  fi
done
exit $rc'
stub dpkg 'case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) sed -n "s/^arch://p" "$PACKAGES_STATE" ;;
  --add-architecture) echo "dpkg --add-architecture $2" >>"$PACKAGES_LOG"; echo "arch:$2" >>"$PACKAGES_STATE" ;;
esac'
stub apt-get 'echo "apt-get $*" >>"$PACKAGES_LOG"
if [[ $1 == install ]]; then for a; do [[ $a == -* || $a == install ]] || echo "$a" >>"$PACKAGES_STATE"; done; fi'
stub sudo 'echo "sudo $1" >>"$PACKAGES_LOG"; exec "$@"'
stub cmake 'echo "cmake $*" >>"$PACKAGES_LOG"
while (($# > 1)); do
  [[ $1 == -B ]] && mkdir -p "$2" && : >"$2/CMakeCache.txt"
  shift
done'
stub ctest 'echo "ctest $*" >>"$PACKAGES_LOG"'
for compiler in cc c++ gcc g++ clang clang++ aarch64-linux-gnu-gcc aarch64-linux-gnu-g++; do
  stub "$compiler" '[[ $1 == --version ]] || echo "compiler ${0##*/} $*" >>"$PACKAGES_LOG"'
done

# A copy of the scripts in a tree of its own, so that no stage can find a
# build of this checkout and run it.
tree=$work/tree
mkdir -p "$tree/tests" "$tree/fuzz"
cp -R "$repo/scripts" "$repo/.ci" "$tree/"
# The suite itself installs nothing.
stub test.sh 'echo "test.sh $*" >>"$PACKAGES_LOG"'
mv "$bin/test.sh" "$tree/scripts/test.sh"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
reset() {
  : >"$PACKAGES_LOG"
  : >"$PACKAGES_STATE"
}
# The packages apt-get was asked to install, each with a space either side.
installed() { echo " $(sed -n 's/^apt-get install -y -q //p' "$PACKAGES_LOG" | tr '\n' ' ') "; }
# Line number of the first log line matching an extended regex, 0 if none.
line_of() { grep -nE -m1 -- "$1" "$PACKAGES_LOG" | cut -d: -f1 || true; }

ci_tools=(clang clang-14 libclang-rt-14-dev llvm lld g++-aarch64-linux-gnu qemu-user
  libexpat1-dev:arm64 libssl3:arm64 zlib1g-dev:arm64)
library_tools=(g++ cmake ninja-build zlib1g-dev libssl-dev libexpat1-dev libgtest-dev
  libgmock-dev python3-openpyxl npm)

run() { PATH=$bin HOME=$work/home CI=true "$@" >>"$PACKAGES_LOG" 2>&1; }

# Bootstrap asks for what the library and its tests need and for no CI tool.
reset
run bash "$tree/scripts/bootstrap.sh" --packages-only || fail "bootstrap --packages-only exited $?"
asked=$(installed)
for p in "${library_tools[@]}"; do
  [[ $asked == *" $p "* ]] || fail "bootstrap did not ask for $p"
done
for p in "${ci_tools[@]}" libbenchmark-dev; do
  [[ $asked == *" $p "* ]] && fail "bootstrap asked for $p, a CI or benchmark tool"
done
grep -q 'add-architecture' "$PACKAGES_LOG" && fail "bootstrap added a foreign architecture"
# Run again, everything present: nothing asked.
: >"$PACKAGES_LOG"
run bash "$tree/scripts/bootstrap.sh" --packages-only || fail "second bootstrap exited $?"
grep -q '^apt-get' "$PACKAGES_LOG" && fail "bootstrap called apt-get with every package present"

# The whole of .ci/run: one dpkg-query and one apt-get install for every
# stage's tools, before the first stage starts and so before anything is
# configured or compiled, which a later install could change under it.
reset
run bash "$tree/.ci/run" || fail ".ci/run exited $?"
grep -q '^=== \.ci/run passed' "$PACKAGES_LOG" || fail ".ci/run did not pass"
asked=$(installed)
for p in "${library_tools[@]}" "${ci_tools[@]}"; do
  [[ $asked == *" $p "* ]] || fail ".ci/run did not ask for $p"
done
n=$(grep -c '^apt-get install' "$PACKAGES_LOG" || true)
((n == 1)) || fail ".ci/run called apt-get install $n times, expected 1"
first_stage=$(line_of '^=== stage [a-z0-9]+: start')
first_build=$(line_of '^(cmake -S|cmake --build|ctest|compiler) ')
last_install=$(grep -nE '^(apt-get|dpkg --add-architecture) ' "$PACKAGES_LOG" | tail -n 1 | cut -d: -f1)
if [[ -z $first_stage || -z $first_build || -z $last_install ]] || ((last_install > first_stage || last_install > first_build)); then
  fail "the last apt-get or dpkg request (line ${last_install:-none}) comes after the first stage (line ${first_stage:-none}) or the first configure or compiler run (line ${first_build:-none})"
fi
queries=$(head -n "${first_stage:-0}" "$PACKAGES_LOG" | grep -c '^dpkg-query ' || true)
((queries == 1)) || fail ".ci/run ran dpkg-query $queries times for the tools, expected 1"
check_before() { # what, the regex of its line, the regex of the line it must precede
  local at before
  at=$(line_of "$2")
  before=$(line_of "$3")
  if [[ -z $at || -z $before ]] || ((at > before)); then
    fail "$1: '$2' at line ${at:-none}, expected before '$3' at line ${before:-none}"
  fi
}
check_before "arm64 before the package lists" '^dpkg --add-architecture arm64' '^apt-get update'

# A tree that another stage reuses is cleaned, after its configure and
# before its build, when the installed packages changed since it was built,
# and only then; a tree with no record of them counts as changed.
fuzz_run() { # sets cleaned to the log line of build-asan's clean, empty if none
  : >"$PACKAGES_LOG"
  TABULO_CI_STAGES=fuzz run bash "$tree/.ci/run" || fail "TABULO_CI_STAGES=fuzz: .ci/run exited $?"
  cleaned=$(line_of '^cmake --build build-asan --target clean')
}
fuzz_run
[[ -z $cleaned ]] || fail "the fuzz stage cleaned build-asan with the packages unchanged"
echo "libc6-dev:amd64" >>"$PACKAGES_STATE"
fuzz_run
if [[ -z $cleaned ]]; then
  fail "the fuzz stage kept build-asan after a package changed"
else
  check_before "build-asan's configure before its clean" '^cmake -S \. -B build-asan' '^cmake --build build-asan --target clean'
  check_before "build-asan's clean before its build" '^cmake --build build-asan --target clean' '^cmake --build build-asan -j'
fi
fuzz_run
[[ -z $cleaned ]] || fail "the fuzz stage cleaned build-asan again, the packages unchanged since"
rm -f "$tree/build-asan/ci-system-packages"
fuzz_run
[[ -n $cleaned ]] || fail "the fuzz stage kept a build-asan that has no record of the packages"

# A subset of stages gets what it needs and nothing of the others'.
for case in "fuzz:clang:qemu-user" "aarch64:qemu-user:clang" "test:libgtest-dev:clang"; do
  IFS=: read -r stages want unwanted <<<"$case"
  reset
  TABULO_CI_STAGES=$stages run bash "$tree/.ci/run" || fail "TABULO_CI_STAGES=$stages: .ci/run exited $?"
  asked=$(installed)
  [[ $asked == *" $want "* ]] || fail "TABULO_CI_STAGES=$stages did not ask for $want"
  [[ $asked == *" libgtest-dev "* ]] || fail "TABULO_CI_STAGES=$stages did not ask for bootstrap's packages"
  [[ $asked == *" $unwanted "* ]] && fail "TABULO_CI_STAGES=$stages asked for $unwanted"
  n=$(grep -c '^apt-get install' "$PACKAGES_LOG" || true)
  ((n == 1)) || fail "TABULO_CI_STAGES=$stages called apt-get install $n times, expected 1"
done

if ((failures > 0)); then
  echo "--- the last log:"
  cat "$PACKAGES_LOG"
  exit 1
fi
echo "packages_test: passed"
