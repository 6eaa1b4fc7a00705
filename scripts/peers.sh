#!/usr/bin/env bash
# Installs the npm peers that read tabulo's outputs back (tests/peers/) into
# a scratch folder outside the repository: pinned versions, nothing global.
# Idempotent and quick when the pinned versions are present already. Without
# npm it says so and exits 0: scripts/test.sh then skips those peers.
#
# Usage: scripts/peers.sh         (folder: $TABULO_PEERS_DIR, default
#                                  ~/.cache/tabulo-peers; NODE_PATH is
#                                  <folder>/node_modules)
set -euo pipefail

dir=${TABULO_PEERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tabulo-peers}
pins=(xlsx@0.18.5 officecrypto-tool@0.0.19 @duckdb/node-bindings@1.5.6-r.1 @duckdb/node-bindings-linux-x64@1.5.6-r.1)

if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  echo "peers: npm or node not found; the npm peers are skipped"
  exit 0
fi

missing=()
for pin in "${pins[@]}"; do
  name=${pin%@*}
  want=${pin##*@}
  have=$(node -e "try{console.log(require('$dir/node_modules/$name/package.json').version)}catch(e){}" 2>/dev/null || true)
  [[ $have == "$want" ]] || missing+=("$pin")
done

if ((${#missing[@]} == 0)); then
  echo "peers: ${pins[*]} present in $dir"
  exit 0
fi
mkdir -p "$dir"
echo "peers: installing ${missing[*]} into $dir"
# --no-save keeps the folder free of a package.json; the pins are the record.
npm install --prefix "$dir" --no-save --no-audit --no-fund --loglevel=error "${pins[@]}"
