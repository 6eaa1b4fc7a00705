#!/bin/sh
# Makes infozip.zip: three generated text files deflated by Info-ZIP's `zip`
# at levels 1, 6 and 9 (one entry each). The inflate tests decode each entry's
# raw DEFLATE data and check it against the CRC-32 and size zip recorded.
# Origin: Info-ZIP zip 3.0 (Debian), run on the machine that committed it.
set -e
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
python3 - <<'PY'
import random
rnd = random.Random(7)
words = ["<row r=\"", "\"><c r=\"A", "\" t=\"s\"><v>", "</v></c>", "alpha", "beta", "0.25", "</row>"]
for name, n in [("a.xml", 40000), ("b.xml", 90000), ("c.xml", 150000)]:
    parts = []
    size = 0
    while size < n:
        w = rnd.choice(words) + (str(rnd.randrange(100000)) if rnd.random() < 0.3 else "")
        parts.append(w)
        size += len(w)
    open(name, "w").write("".join(parts))
PY
rm -f "$here/infozip.zip"
zip -X -1 "$here/infozip.zip" a.xml >/dev/null
zip -X -6 "$here/infozip.zip" b.xml >/dev/null
zip -X -9 "$here/infozip.zip" c.xml >/dev/null
