#!/usr/bin/python3
"""Compound-file fixtures for tests/core/cfb.

Producers (none is needed by CI, which reads the committed files):
  * libreoffice_small.xls, libreoffice_multi.xls: LibreOffice headless
    (`soffice --headless --convert-to xls`) from workbooks written by openpyxl
    (apt-get install -y libreoffice-calc-nogui python3-openpyxl).
  * encrypted_agile.xlsx, encrypted_standard.xlsx: the npm package
    officecrypto-tool encrypting an openpyxl workbook, run from a scratch
    directory outside the repository (pass it with --npm-dir; it must hold
    node_modules/officecrypto-tool).
Goldens (<fixture>.golden.json): python3-olefile's view of each file: every
stream's directory id, name, size and sha256.
Mutations (mut_*.cfb): byte edits of the files above made here, listed in
mutations.json with the exact failure the reader must raise.

Run: /usr/bin/python3 tests/data/cfb/make_fixtures.py --npm-dir /tmp/npm
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import tempfile

import olefile
import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))
FREESECT, ENDOFCHAIN, FATSECT, DIFSECT = -1, -2, -3, -4


def make_workbook(path, rows, cols):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for r in range(rows):
        ws.append([f"r{r}c{c}" if c % 2 else r * 100 + c for c in range(cols)])
    wb.create_sheet("Second").append(["hello", 1.5, True])
    wb.save(path)


def soffice_xls(src, out_dir):
    subprocess.run(["soffice", "--headless", "--convert-to", "xls", "--outdir", out_dir, src],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
    return os.path.join(out_dir, os.path.splitext(os.path.basename(src))[0] + ".xls")


def encrypt(npm_dir, src, dst, kind):
    script = (
        "const oc = require('officecrypto-tool'); const fs = require('fs');"
        "const opts = {password: 'tabulo'}; if (process.argv[3] === 'standard') opts.type = 'standard';"
        "fs.writeFileSync(process.argv[2], oc.encrypt(fs.readFileSync(process.argv[1]), opts));"
    )
    subprocess.run(["node", "-e", script, src, dst, kind], check=True, cwd=npm_dir, timeout=120)


def golden(path):
    ole = olefile.OleFileIO(path)
    streams = []
    for parts in ole.listdir(streams=True, storages=False):
        sid = ole._find(parts)
        entry = ole.direntries[sid]
        data = ole.openstream(parts).read()
        assert len(data) == entry.size
        streams.append({"sid": sid, "name": entry.name, "size": entry.size,
                        "sha256": hashlib.sha256(data).hexdigest()})
    ole.close()
    streams.sort(key=lambda s: s["sid"])
    with open(path + ".golden.json", "w") as f:
        json.dump({"streams": streams}, f, indent=1)
        f.write("\n")


class Cfb:
    """Just enough of the layout to aim the mutations."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.ss = 1 << struct.unpack_from("<H", data, 30)[0]
        nfat = struct.unpack_from("<i", data, 44)[0]
        fat_sectors = [s for s in struct.unpack_from("<109i", data, 76) if s >= 0][:nfat]
        assert len(fat_sectors) == nfat, "fixtures are small: no DIFAT sectors"
        self.fat_sectors = fat_sectors
        self.fat = []
        for s in fat_sectors:
            self.fat += struct.unpack_from(f"<{self.ss // 4}i", data, self.off(s))

    def off(self, sector):
        return (sector + 1) * self.ss

    def chain(self, start):
        out = []
        while start >= 0:
            out.append(start)
            start = self.fat[start]
        return out

    def set_fat(self, index, value):
        per = self.ss // 4
        pos = self.off(self.fat_sectors[index // per]) + 4 * (index % per)
        struct.pack_into("<i", self.data, pos, value)

    def entry(self, name):
        ole = olefile.OleFileIO(bytes(self.data))
        sid = ole._find([name])
        e = ole.direntries[sid]
        ole.close()
        return e

    def mini_fat_position(self, index):
        first = struct.unpack_from("<i", self.data, 60)[0]
        per = self.ss // 4
        sector = self.chain(first)[index // per]
        return self.off(sector) + 4 * (index % per)


def mutations(xls_path, enc_path):
    base = open(xls_path, "rb").read()
    out = []

    def add(name, data, op, stream, error):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        out.append({"file": name, "op": op, "stream": stream, "error": error})

    c = Cfb(base)
    wb = c.chain(c.entry("Workbook").isectStart)
    assert len(wb) >= 3

    m = Cfb(base)
    m.set_fat(wb[1], wb[0])  # the second sector leads back to the first
    add("mut_fat_loop.cfb", m.data, "both", "Workbook", "OLE FAT chain contains a cycle.")

    m = Cfb(base)
    m.set_fat(wb[1], FREESECT)
    add("mut_free_in_chain.cfb", m.data, "both", "Workbook", "Invalid OLE FAT sector reference.")

    for shift in (8, 13, 41):
        d = bytearray(base)
        struct.pack_into("<H", d, 30, shift)
        add(f"mut_shift_{shift}.cfb", d, "open", "", "Unsupported OLE sector size.")

    # The FAT's sector moved out of the header into a DIFAT sector appended at
    # the end: still a valid file, read through the DIFAT walk.
    d = bytearray(base)
    assert len(d) % c.ss == 0
    difat_sector = len(d) // c.ss - 1
    nfat = struct.unpack_from("<i", d, 44)[0]
    fats = list(struct.unpack_from(f"<{nfat}i", d, 76))
    struct.pack_into(f"<{nfat}i", d, 76, *([FREESECT] * nfat))
    difat = [FREESECT] * (c.ss // 4)
    difat[:nfat] = fats
    difat[-1] = ENDOFCHAIN
    struct.pack_into("<ii", d, 68, difat_sector, 1)
    d += struct.pack(f"<{c.ss // 4}i", *difat)
    # Mark the new sector in the FAT when the FAT has room for it.
    per = c.ss // 4
    if difat_sector < per * nfat:
        struct.pack_into("<i", d, c.off(fats[difat_sector // per]) + 4 * (difat_sector % per),
                         DIFSECT)
    # olefile refuses DIFAT sectors in files of 109 FAT sectors or fewer, so
    # this one is checked against the golden of the file it was made from.
    add("difat_sector.cfb", d, "valid", os.path.basename(xls_path) + ".golden.json", "")

    cut = bytearray(d)
    struct.pack_into("<i", cut, 72, 0)  # the DIFAT chain declared empty
    add("mut_difat_cut.cfb", cut, "open", "", "The OLE DIFAT is incomplete.")
    short = d[: len(d) - c.ss // 2]  # the DIFAT sector itself cut in half
    add("mut_difat_truncated.cfb", short, "open", "",
        "The OLE compound file references a sector outside the container.")

    # Mini FAT loop in a stream of the mini stream.
    enc = open(enc_path, "rb").read()
    m = Cfb(enc)
    e = m.entry("EncryptionInfo")
    assert e.size < 4096
    minifat = []
    for sector in m.chain(struct.unpack_from("<i", enc, 60)[0]):
        minifat += struct.unpack_from(f"<{m.ss // 4}i", enc, m.off(sector))
    mchain = []
    s = e.isectStart
    while s >= 0:
        mchain.append(s)
        s = minifat[s]
    assert len(mchain) >= 3
    struct.pack_into("<i", m.data, m.mini_fat_position(mchain[1]), mchain[0])
    add("mut_minifat_loop.cfb", m.data, "both", "EncryptionInfo", "Invalid OLE mini FAT chain.")

    # A directory chain that points at itself fails Open.
    m = Cfb(base)
    first_dir = struct.unpack_from("<i", base, 48)[0]
    dchain = m.chain(first_dir)
    m.set_fat(dchain[-1], dchain[0])
    add("mut_dir_loop.cfb", m.data, "open", "", "OLE FAT chain contains a cycle.")

    with open(os.path.join(HERE, "mutations.json"), "w") as f:
        json.dump({"mutations": out}, f, indent=1)
        f.write("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--npm-dir", required=True)
    args = ap.parse_args()
    for f in os.listdir(HERE):
        if f.endswith((".xls", ".xlsx", ".cfb", ".json")):
            os.remove(os.path.join(HERE, f))
    with tempfile.TemporaryDirectory() as tmp:
        make_workbook(os.path.join(tmp, "libreoffice_small.xlsx"), 3, 3)
        make_workbook(os.path.join(tmp, "libreoffice_multi.xlsx"), 400, 8)
        for name in ("libreoffice_small", "libreoffice_multi"):
            xls = soffice_xls(os.path.join(tmp, name + ".xlsx"), tmp)
            shutil.copy(xls, os.path.join(HERE, name + ".xls"))
        plain = os.path.join(tmp, "plain.xlsx")
        make_workbook(plain, 200, 6)
        for kind in ("agile", "standard"):
            encrypt(args.npm_dir, plain, os.path.join(HERE, f"encrypted_{kind}.xlsx"), kind)
    for f in ("libreoffice_small.xls", "libreoffice_multi.xls", "encrypted_agile.xlsx",
              "encrypted_standard.xlsx"):
        golden(os.path.join(HERE, f))
    mutations(os.path.join(HERE, "libreoffice_multi.xls"),
              os.path.join(HERE, "encrypted_agile.xlsx"))


if __name__ == "__main__":
    main()
