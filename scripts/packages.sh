# Sourced by scripts/bootstrap.sh and .ci/tools: the library's package list,
# and an installer for Debian packages with apt-get, only those missing, so
# that a machine holding them all costs one dpkg-query and nothing else.
#
#   ensure_packages LABEL NAME...
#
# LABEL prefixes what it prints. A NAME may carry an architecture
# (zlib1g-dev:arm64); a foreign one is added to dpkg before apt-get runs.
# Returns non-zero when a package is missing and apt-get is not there.

# What building the library and the example and running scripts/test.sh
# take, and nothing more: the compiler and build tools (pkg-config for the
# installed-consumer test); expat (the encryption descriptor) and zlib (the
# writer's Optimal and SmallestSize levels), linked into libtabulo.so, and
# OpenSSL's libcrypto, loaded by it at run time; libdeflate and ISA-L, small
# independent inflaters the DEFLATE tests and the inflate fuzz target check
# ours against; GoogleTest; and the Python readers that read our outputs back
# (tests/peers/), with npm for the others. Benchmarks and CI's own stages
# install their extra tools themselves (README, .ci/tools).
library_packages=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libssl-dev libexpat1-dev libdeflate-dev libisal-dev
  libgtest-dev libgmock-dev
  python3
  python3-openpyxl python3-xlrd python3-olefile python3-msoffcrypto-tool
)
# npm only where no npm runs: a Node.js build from elsewhere ships its own and
# conflicts with Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then
  library_packages+=(npm)
fi

# Prints the NAMEs that are not installed, in one dpkg-query for them all.
# An unqualified name is installed as the native architecture's package or
# an architecture-independent one.
missing_packages() {
  local native
  native=$(dpkg --print-architecture 2>/dev/null || echo unknown)
  { dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "$@" 2>/dev/null || true; } |
    awk -v native="$native" -v wanted="$*" '
      $2 == "install" && $3 == "ok" && $4 == "installed" {
        have[$1] = 1
        split($1, part, ":")
        if (part[2] == native || part[2] == "all") have[part[1]] = 1
      }
      END {
        n = split(wanted, names, " ")
        for (i = 1; i <= n; i++) if (!(names[i] in have)) print names[i]
      }'
}

ensure_packages() {
  local label=$1
  shift
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if ((${#missing[@]} == 0)); then
    echo "$label: all $# packages present"
    return 0
  fi
  echo "$label: installing ${missing[*]}"
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "$label: apt-get not found; install these packages by hand: ${missing[*]}" >&2
    return 1
  fi
  local as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
  fi
  local arch native
  native=$(dpkg --print-architecture)
  for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
    if [[ $arch != "$native" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${as_root[@]}" dpkg --add-architecture "$arch"
    fi
  done
  # Through env: sudo resets the environment it is given.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" </dev/null
}
