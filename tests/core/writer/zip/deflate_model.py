#!/usr/bin/env python3
"""A slow, literal model of the fast fixed-Huffman DEFLATE encoder, written
from its description alone (no shared code with the C++ encoder).

It makes the committed inputs (gen) and the golden file the C++ tests
compare against (golden): exact bytes of the small edge cases, and for the
larger inputs the output length after each 65,535-byte piece, the final
length and the CRC-32 of the whole output.

    python3 deflate_model.py gen     # writes tests/data/writer/deflate_*.bin
    python3 deflate_model.py golden  # writes tests/data/writer/deflate_golden.txt
"""
import os
import random
import sys
import zlib

WINDOW = 0x108000
BLOCK = 65535
HIST = 32768
DATA = os.path.join(os.path.dirname(__file__), "..", "..", "..", "data", "writer")

LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
            67, 83, 99, 115, 131, 163, 195, 227, 258]
LEN_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4,
             5, 5, 5, 5, 0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513,
             769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10,
              11, 11, 12, 12, 13, 13]


def fixed(sym):
    if sym < 144:
        return 0x30 + sym, 8
    if sym < 256:
        return 0x190 + sym - 144, 9
    if sym < 280:
        return sym - 256, 7
    return 0xC0 + sym - 280, 8


def rev(code, n):
    return int(format(code, "0%db" % n)[::-1], 2) if n else 0


def length_bits(length):
    # The last (highest) symbol whose range holds the length: 258 -> 285.
    for i in range(28, -1, -1):
        if LEN_BASE[i] <= length < LEN_BASE[i] + (1 << LEN_EXTRA[i]):
            code, n = fixed(257 + i)
            return rev(code, n) | ((length - LEN_BASE[i]) << n), n + LEN_EXTRA[i]
    raise ValueError(length)


def dist_bits(dist):
    for d in range(30):
        if DIST_BASE[d] <= dist < DIST_BASE[d] + (1 << DIST_EXTRA[d]):
            return rev(d, 5) | ((dist - DIST_BASE[d]) << 5), 5 + DIST_EXTRA[d]
    raise ValueError(dist)


class Model:
    def __init__(self):
        self.win = bytearray(WINDOW)
        self.hash = [0] * 65536
        self.bits = 0      # pending bits, LSB first
        self.nbits = 0
        self.start = 0
        self.fill = 0
        self.base = 0
        self.out = bytearray()

    def write(self, data):
        i = 0
        while i < len(data):
            if self.fill == WINDOW:
                cut = max(self.start - HIST, 0)
                self.win[0:self.fill - cut] = self.win[cut:self.fill]
                self.base = (self.base + cut) % (1 << 32)
                self.start -= cut
                self.fill -= cut
            n = min(WINDOW - self.fill, len(data) - i)
            self.win[self.fill:self.fill + n] = data[i:i + n]
            self.fill += n
            i += n
            while self.fill - self.start >= BLOCK:
                self.block(self.start + BLOCK, False)

    def finish(self):
        self.block(self.fill, True)
        nbytes = (self.nbits + 7) // 8
        self.out += (self.bits & ((1 << (8 * nbytes)) - 1)).to_bytes(nbytes, "little") if nbytes else b""
        self.bits = 0
        self.nbits = 0

    # Bit pushes and the two store rules: whole bytes after each symbol of
    # the main loop, 4 bytes at a time elsewhere.
    def push(self, value, n):
        self.bits |= value << self.nbits
        self.nbits += n

    def store_bytes(self, blk):
        k = self.nbits // 8
        blk += (self.bits & ((1 << (8 * k)) - 1)).to_bytes(k, "little") if k else b""
        self.bits >>= 8 * k
        self.nbits -= 8 * k

    def store4_if_full(self, blk):
        if self.nbits >= 32:
            blk += (self.bits & 0xFFFFFFFF).to_bytes(4, "little")
            self.bits >>= 32
            self.nbits -= 32

    def block(self, end, final):
        g = self.nbits
        carried = self.bits
        blk = bytearray()
        self.push(3 if final else 2, 3)
        self.store4_if_full(blk)
        pos = self.start
        w = self.win
        while pos <= end - 4:
            v = w[pos] | w[pos + 1] << 8 | w[pos + 2] << 16 | w[pos + 3] << 24
            h = ((v * 0x9E3779B1) % (1 << 32)) >> 16
            cand = self.hash[h]
            absp = (self.base + pos) % (1 << 32)
            self.hash[h] = absp
            dist = (absp - cand) % (1 << 32)
            if dist <= pos and 1 <= dist <= 32768 and w[pos - dist:pos - dist + 4] == w[pos:pos + 4]:
                limit = min(end - pos, 258)
                length = 4
                while length < limit and w[pos + length] == w[pos - dist + length]:
                    length += 1
                lv, ln = length_bits(length)
                dv, dn = dist_bits(dist)
                self.push(lv | (dv << ln), ln + dn)
                pos += length
            else:
                code, n = fixed(w[pos])
                self.push(rev(code, n), n)
                pos += 1
            self.store_bytes(blk)
        while pos < end:
            code, n = fixed(w[pos])
            self.push(rev(code, n), n)
            self.store4_if_full(blk)
            pos += 1
        self.push(0, 7)
        self.store4_if_full(blk)
        n = end - self.start
        fixed_bits = 8 * len(blk) + self.nbits - g
        stored_bits = 8 * n + ((8 - ((g + 3) % 8)) % 8) + 35
        if stored_bits < fixed_bits:
            head = carried | ((1 if final else 0) << g)
            hbytes = (g + 10) // 8
            blk = bytearray(head.to_bytes(8, "little")[:hbytes])
            blk += n.to_bytes(2, "little") + ((~n) & 0xFFFF).to_bytes(2, "little")
            blk += w[self.start:end]
            self.bits = 0
            self.nbits = 0
        self.out += blk
        self.start = end


def compress(data, piece=BLOCK):
    m = Model()
    lengths = []
    for i in range(0, len(data), piece):
        m.write(data[i:i + piece])
        lengths.append(len(m.out))
    m.finish()
    return bytes(m.out), lengths


def xorshift_bytes(seed, n):
    # Shared with the C++ test: xorshift32, low byte of each state.
    x = seed
    out = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def edge_cases():
    high = bytes(range(144, 174)) + bytes(range(0, 10))  # 30 nine-bit literals: a tie
    return [
        ("empty", b""),
        ("literal_then_258", b"a" * 259),
        ("run_1000", b"z" * 1000),
        ("tie_stays_fixed", high),
        ("one_bit_less_is_stored", bytes(range(144, 175)) + bytes(range(0, 9))),
        ("repeat_of_first_bytes", b"abcdXabcd"),
        ("exact_block", b"x" * BLOCK),
    ]


def gen():
    os.makedirs(DATA, exist_ok=True)
    rnd = random.Random(16)
    rows = []
    rows.append('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
    r = 0
    while sum(map(len, rows)) < 140000:
        r += 1
        cells = ['<c><v>%d</v></c>' % r,
                 '<c t="inlineStr"><is><t>name %d</t></is></c>' % rnd.randrange(500),
                 '<c><v>%.4f</v></c>' % rnd.uniform(-1e4, 1e4),
                 '<c t="b"><v>%d</v></c>' % rnd.randrange(2),
                 '<c s="1"><v>%d.5</v></c>' % (45000 + rnd.randrange(900))]
        rows.append('<row>' + ''.join(cells) + '</row>')
    rows.append('</sheetData></worksheet>')
    with open(os.path.join(DATA, "deflate_sheet.bin"), "wb") as f:
        f.write(''.join(rows).encode())
    runs = bytearray()
    while len(runs) < 140000:
        runs += bytes([rnd.randrange(256)]) * rnd.choice([1, 2, 3, 5, 40, 300, 2000])
    with open(os.path.join(DATA, "deflate_runs.bin"), "wb") as f:
        f.write(bytes(runs[:140000]))
    with open(os.path.join(DATA, "deflate_random.bin"), "wb") as f:
        f.write(bytes(rnd.randrange(256) for _ in range(70000)))


def golden():
    lines = ["# Made by deflate_model.py from the encoder's description; do not edit."]
    for name, data in edge_cases():
        out, lengths = compress(data)
        assert zlib.decompress(out, -15) == data, name
        lines.append("bytes %s %s" % (name, out.hex() or "-"))
    inputs = [("sheet", open(os.path.join(DATA, "deflate_sheet.bin"), "rb").read()),
              ("runs", open(os.path.join(DATA, "deflate_runs.bin"), "rb").read()),
              ("random", open(os.path.join(DATA, "deflate_random.bin"), "rb").read()),
              # A 30,000-byte period over 1.2 MB: matches reach back across the slide.
              ("slide", (xorshift_bytes(2463534242, 30000) * 40)[:1200000])]
    for name, data in inputs:
        out, lengths = compress(data)
        assert zlib.decompress(out, -15) == data, name
        lines.append("blocks %s %d %s %d %08x" % (name, len(data), ",".join(map(str, lengths)),
                                                   len(out), zlib.crc32(out)))
        z1 = zlib.compressobj(1, zlib.DEFLATED, -15)
        zlen = len(z1.compress(data) + z1.flush())
        print("%s: %d -> %d bytes, zlib level 1 %d (ratio %.3f)" % (name, len(data), len(out), zlen,
                                                                   len(out) / zlen))
    with open(os.path.join(DATA, "deflate_golden.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    {"gen": gen, "golden": golden}[sys.argv[1]]()
