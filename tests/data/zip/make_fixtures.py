#!/usr/bin/python3
"""ZIP fixtures for tests/core/zip.

Producers (CI needs none of them: it reads the committed files):
  * openpyxl.xlsx: python3-openpyxl.
  * pyzip_stored.zip (stored only, names differing in case, a UTF-8 name, an
    empty entry, a 65,535-byte comment), pyzip_deflated.zip, pyzip_empty.zip
    (22 bytes), pyzip_bomb.zip (8 MiB of zeros, ratio about 1000),
    pyzip_duplicate.zip (one name written twice): Python's zipfile.
  * infozip_descriptors.zip (`zip -fd`: data descriptors), infozip_stream.zip
    (`zip - -` from a pipe: streamed, ZIP64 end records), infozip_zip64.zip
    (`zip -fz`: forced ZIP64 extra fields), infozip_encrypted.zip (`zip -P`):
    Info-ZIP 3.0.
  * 7z_deflate64.zip: p7zip (`7z a -tzip -mm=Deflate64`).
Goldens (<file>.golden.json): Python's zipfile view: each entry's raw name
(hex), method, sizes, CRC-32 and the sha256 of its bytes (null where zipfile
cannot read it).
Mutations (mut_*.zip): byte edits made here, listed in mutations.json with
the failure the reader must raise.

Run: /usr/bin/python3 tests/data/zip/make_fixtures.py
"""

import hashlib
import json
import os
import struct
import subprocess
import tempfile
import warnings
import zipfile

import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))


def text_bytes(n, seed):
    out = bytearray()
    i = seed
    while len(out) < n:
        out += f"<row r=\"{i}\"><c r=\"A{i}\" t=\"s\"><v>{i * 7 % 1000}</v></c></row>\n".encode()
        i += 1
    return bytes(out[:n])


def make_sources(tmp):
    a = os.path.join(tmp, "sheet1.xml")
    with open(a, "wb") as f:
        f.write(text_bytes(300000, 1))  # about 30 KiB deflated
    b = os.path.join(tmp, "b.txt")
    with open(b, "wb") as f:
        f.write(b"hello\n")
    return a, b


def infozip(tmp, out, args, files):
    subprocess.run(["zip", "-q", *args, out, *[os.path.basename(f) for f in files]], cwd=tmp,
                   check=True)


def build_all(tmp):
    a, b = make_sources(tmp)
    made = {}

    wb = openpyxl.Workbook()
    ws = wb.active
    for r in range(50):
        ws.append([r, f"text {r}", r * 0.5])
    wb.save(os.path.join(HERE, "openpyxl.xlsx"))

    with zipfile.ZipFile(os.path.join(HERE, "pyzip_stored.zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", b"lower case name\n")
        z.writestr("A.txt", b"UPPER CASE NAME\n")
        z.writestr("empty.bin", b"")
        z.writestr("xl/tables/table1.xml", b"<table/>")
        z.writestr("d\u00fcr/\u00fcml\u00e4ut.xml", "<x>\u00fc</x>".encode())
        z.comment = bytes((i * 31) % 251 for i in range(65535))

    with zipfile.ZipFile(os.path.join(HERE, "pyzip_deflated.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.write(a, "xl/worksheets/sheet1.xml")
        z.writestr("xl/worksheets/sheet2.xml", text_bytes(262143, 5))
        z.writestr("xl/worksheets/sheet3.xml", text_bytes(262144, 9))
        z.writestr("small.txt", b"small " * 40)
        z.writestr("empty.txt", b"")

    # The base of the mutations: small, so its many edited copies stay small.
    with zipfile.ZipFile(os.path.join(HERE, "pyzip_small.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("small.txt", b"small " * 40)
        z.writestr("random.bin", os.urandom(3000))
        z.writestr("tiny.bin", os.urandom(190))
        z.writestr("empty.txt", b"")

    with zipfile.ZipFile(os.path.join(HERE, "pyzip_empty.zip"), "w") as z:
        pass

    with zipfile.ZipFile(os.path.join(HERE, "pyzip_bomb.zip"), "w", zipfile.ZIP_DEFLATED,
                         compresslevel=9) as z:
        z.writestr("xl/worksheets/sheet1.xml", bytes(8 << 20))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(os.path.join(HERE, "pyzip_duplicate.zip"), "w") as z:
            z.writestr("xl/workbook.xml", b"first")
            z.writestr("xl/styles.xml", b"styles")
            z.writestr("xl/workbook.xml", b"second")

    small_a = os.path.join(tmp, "a.txt")
    with open(small_a, "wb") as f:
        f.write(text_bytes(20000, 3))
    infozip(tmp, os.path.join(HERE, "infozip_descriptors.zip"), ["-fd"], [small_a, b])
    infozip(tmp, os.path.join(HERE, "infozip_zip64.zip"), ["-fz"], [small_a, b])
    infozip(tmp, os.path.join(HERE, "infozip_encrypted.zip"), ["-P", "secret"], [small_a])
    with open(small_a, "rb") as src, open(os.path.join(HERE, "infozip_stream.zip"), "wb") as dst:
        subprocess.run(["zip", "-q", "-", "-"], stdin=src, stdout=dst, check=True)
    subprocess.run(["7z", "a", "-tzip", "-mm=Deflate64", os.path.join(HERE, "7z_deflate64.zip"),
                    small_a], check=True, stdout=subprocess.DEVNULL)
    return made


def raw_name(info):
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def golden(name):
    path = os.path.join(HERE, name)
    entries = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            try:
                data = z.read(info)
                sha = hashlib.sha256(data).hexdigest()
            except (NotImplementedError, RuntimeError):
                sha = None
            entries.append({"name_hex": raw_name(info).hex(), "method": info.compress_type,
                            "flags": info.flag_bits, "size": info.file_size,
                            "compressed_size": info.compress_size, "crc": info.CRC, "sha256": sha})
    with open(path + ".golden.json", "w") as f:
        json.dump({"entries": entries}, f, indent=1)
        f.write("\n")


class Zip:
    """Offsets of the records, to aim the mutations."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.eocd = data.rfind(b"PK\x05\x06")
        self.cd_size, self.cd_offset = struct.unpack_from("<II", data, self.eocd + 12)
        if self.cd_offset == 0xFFFFFFFF or self.cd_size == 0xFFFFFFFF:
            rec = struct.unpack_from("<q", data, self.eocd - 20 + 8)[0]
            self.cd_size, self.cd_offset = struct.unpack_from("<qq", data, rec + 40)
        self.central = []
        p = self.cd_offset
        while p < self.cd_offset + self.cd_size:
            n, e, c = struct.unpack_from("<HHH", data, p + 28)
            local = struct.unpack_from("<I", data, p + 42)[0]
            self.central.append({"at": p, "name": bytes(data[p + 46:p + 46 + n]), "n": n, "e": e,
                                 "local": local})
            p += 46 + n + e + c

    def entry(self, name):
        return next(c for c in self.central if c["name"] == name)


def mutations():
    out = []

    def add(name, data, op, entry, kind, error, **extra):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
        rec = {"file": name, "op": op, "entry": entry, "kind": kind, "error": error}
        rec.update(extra)
        out.append(rec)

    def load(name):
        return Zip(open(os.path.join(HERE, name), "rb").read())

    inv = "invalid"
    # End record.
    z = load("pyzip_small.zip")
    add("mut_no_end_record.zip", z.data[:-10], "open", "", inv,
        "End of central directory record not found.")
    z = load("pyzip_stored.zip")
    d = z.data[:-1]  # the 65,535-byte comment now runs past the end
    add("mut_comment_past_end.zip", d, "open", "", inv, "End of central directory record not found.")
    # ZIP64 end records (the streamed package has them).
    z = load("infozip_stream.zip")
    loc = z.data.rfind(b"PK\x06\x07")
    d = bytearray(z.data)
    struct.pack_into("<H", d, z.eocd + 10, 0xFFFF)
    struct.pack_into("<q", d, loc + 8, -1)
    add("mut_zip64_locator_negative.zip", d, "open", "", inv,
        "The ZIP64 end of central directory record is out of range.")
    d = bytearray(z.data)
    struct.pack_into("<H", d, z.eocd + 10, 0xFFFF)
    struct.pack_into("<q", d, loc + 8, len(d) - 55)
    add("mut_zip64_record_out_of_range.zip", d, "open", "", inv,
        "The ZIP64 end of central directory record is out of range.")
    d = bytearray(z.data)
    struct.pack_into("<H", d, z.eocd + 10, 0xFFFF)
    rec = struct.unpack_from("<q", d, loc + 8)[0]
    d[rec] ^= 0xFF
    add("mut_zip64_bad_signature.zip", d, "open", "", inv,
        "The ZIP64 end of central directory signature is invalid.")
    # Saturated 0xFFFF total without a locator: the 16-bit value is used.
    z = load("pyzip_stored.zip")
    d = bytearray(z.data)
    struct.pack_into("<H", d, z.eocd + 10, 0xFFFF)
    add("total_ffff_without_locator.zip", d, "valid", "", "", "",
        golden="pyzip_stored.zip.golden.json")
    # Central directory.
    z = load("pyzip_small.zip")
    d = bytearray(z.data)
    struct.pack_into("<I", d, z.eocd + 16, len(d))
    add("mut_cd_out_of_range.zip", d, "open", "", inv, "The ZIP central directory is out of range.")
    d = bytearray(z.data)
    struct.pack_into("<I", d, z.eocd + 12, z.cd_size - 10)
    add("mut_cd_truncated.zip", d, "open", "", inv, "The ZIP central directory is truncated.")
    d = bytearray(z.data)
    struct.pack_into("<I", d, z.eocd + 12, z.cd_size + 20)
    struct.pack_into("<I", d, z.eocd + 16, z.cd_offset - 20)
    add("mut_cd_bad_signature.zip", d, "open", "", inv,
        "Invalid ZIP central directory record signature.")
    c = z.entry(b"small.txt")
    d = bytearray(z.data)
    struct.pack_into("<I", d, c["at"] + 20, 0xFFFFFFFF)
    add("mut_zip64_field_missing.zip", d, "open", "", inv,
        "Expected a ZIP64 extra field but none was present.")
    # ZIP64 extra fields (Info-ZIP -fz saturates the uncompressed size).
    z = load("infozip_zip64.zip")
    c = z.central[0]
    ex = c["at"] + 46 + c["n"]
    q = ex
    while struct.unpack_from("<H", z.data, q)[0] != 1:
        q += 4 + struct.unpack_from("<H", z.data, q + 2)[0]
    d = bytearray(z.data)
    struct.pack_into("<H", d, q + 2, 4)  # block too short for its 8-byte value
    add("mut_zip64_value_cut.zip", d, "open", "", inv, "The ZIP64 extra field is truncated.")
    d = bytearray(z.data)
    struct.pack_into("<H", d, q + 2, 200)  # block runs past the extra field
    add("mut_zip64_block_cut.zip", d, "open", "", inv, "The ZIP64 extra field is truncated.")
    d = bytearray(z.data)
    d[q + 4 + 7] |= 0x80
    add("mut_zip64_negative.zip", d, "open", "", inv,
        "The ZIP64 extra field holds a negative size or offset.")
    # Local headers.
    z = load("pyzip_small.zip")
    c = z.entry(b"small.txt")
    d = bytearray(z.data)
    struct.pack_into("<I", d, c["at"] + 42, len(d) - 29)
    add("mut_local_out_of_range.zip", d, "read", "small.txt", inv,
        "The ZIP local file header is out of range.")
    d = bytearray(z.data)
    d[c["local"]] ^= 0xFF
    add("mut_local_bad_signature.zip", d, "read", "small.txt", inv,
        "Invalid ZIP local file header signature.")
    d = bytearray(z.data)
    d[c["local"] + 30] ^= 0x20
    add("mut_local_name_differs.zip", d, "read", "small.txt", inv,
        "The ZIP local file header name does not match the central directory.")
    d = bytearray(z.data)
    struct.pack_into("<H", d, c["local"] + 26, c["n"] + 1)
    add("mut_local_name_length_differs.zip", d, "read", "small.txt", inv,
        "The ZIP local file header name does not match the central directory.")
    last = max(z.central, key=lambda e: e["local"])
    d = bytearray(z.data)
    struct.pack_into("<H", d, last["local"] + 26, 0xFFFF)
    add("mut_local_name_past_end.zip", d, "read", last["name"].decode(), inv,
        "The ZIP local file header name runs past the end of the file.")
    d = bytearray(z.data)
    struct.pack_into("<I", d, c["at"] + 20, len(d))
    add("mut_data_past_end.zip", d, "read", "small.txt", inv,
        "The ZIP entry data runs past the end of the file.")
    # Sizes and checksums of a deflated entry.
    d = bytearray(z.data)
    usize = struct.unpack_from("<I", d, c["at"] + 24)[0]
    struct.pack_into("<I", d, c["at"] + 24, usize + 1)
    add("mut_less_data.zip", d, "read", "small.txt", inv,
        "The ZIP entry produced less data than its declared uncompressed size.")
    d = bytearray(z.data)
    struct.pack_into("<I", d, c["at"] + 24, usize - 1)
    add("mut_more_data.zip", d, "read", "small.txt", inv,
        "The ZIP entry produced more data than its declared uncompressed size.")
    d = bytearray(z.data)
    d[c["at"] + 16] ^= 0x01
    add("mut_crc.zip", d, "read", "small.txt", inv, "The ZIP entry's data does not match its CRC-32.")
    # A 200-byte entry declaring 500 MB.
    big = z.entry(b"tiny.bin")
    d = bytearray(z.data)
    struct.pack_into("<I", d, big["at"] + 24, 500_000_000)
    add("mut_declared_500mb.zip", d, "read", "tiny.bin", inv,
        "The ZIP entry produced less data than its declared uncompressed size.")
    # Stored entries.
    z = load("pyzip_stored.zip")
    c = z.entry(b"a.txt")
    d = bytearray(z.data)
    struct.pack_into("<I", d, c["at"] + 24, 17)
    add("mut_stored_sizes_differ.zip", d, "read", "a.txt", inv,
        "The stored ZIP entry's compressed and uncompressed sizes differ.")
    d = bytearray(z.data)
    d[c["at"] + 16] ^= 0x80
    add("mut_stored_crc.zip", d, "read", "a.txt", inv,
        "The ZIP entry's data does not match its CRC-32.")
    # What the reader refuses.
    add("refused_encrypted.zip", load("infozip_encrypted.zip").data, "open", "", "unsupported",
        "Encrypted ZIP entries are not supported.")
    add("refused_duplicate.zip", load("pyzip_duplicate.zip").data, "open", "", inv,
        "The ZIP central directory contains a duplicate entry name.")
    z = load("7z_deflate64.zip")
    add("refused_deflate64.zip", z.data, "read", z.central[0]["name"].decode(), "unsupported",
        "Unsupported ZIP compression method: 9.")

    with open(os.path.join(HERE, "mutations.json"), "w") as f:
        json.dump({"mutations": out}, f, indent=1)
        f.write("\n")


def main():
    for f in os.listdir(HERE):
        if f.endswith((".zip", ".xlsx", ".json")):
            os.remove(os.path.join(HERE, f))
    with tempfile.TemporaryDirectory() as tmp:
        build_all(tmp)
    for f in sorted(os.listdir(HERE)):
        if f.endswith((".zip", ".xlsx")) and f not in ("pyzip_duplicate.zip",):
            golden(f)
    mutations()
    # The refused copies duplicate their sources; keep only the copies.
    for f in ("infozip_encrypted.zip", "pyzip_duplicate.zip", "7z_deflate64.zip"):
        os.remove(os.path.join(HERE, f))
        if os.path.exists(os.path.join(HERE, f + ".golden.json")):
            os.remove(os.path.join(HERE, f + ".golden.json"))


if __name__ == "__main__":
    main()
