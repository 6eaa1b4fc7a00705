#!/usr/bin/python3
"""Writes the XLSB reading fixtures and their golden JSON.

Producer: the npm `xlsx` package (make_fixtures.js), writing XLSB with
compression on, with and without a shared-string table (bookSST): a hidden
and a very hidden sheet, dates and times, booleans, errors, CJK text and a
character outside the BMP. Its writer ignores date1904, so npm_1904.xlsb is
a scripted rewrite of npm_sst.xlsb that sets bit 0 of the BrtWbProp flags in
xl/workbook.bin. (npm_relocated*.xlsb, the same package with its parts
moved, come from ../xlsx/make_relocated_workbook.py.)

Goldens are the npm package's own reading of each file (kinds, values, date
flags, every sheet); the first sheet's strings and plain numbers are
cross-checked against LibreOffice's XLSB import (`soffice --headless
--convert-to csv`) when soffice is installed. CI reads the committed files
only; run this by hand to regenerate them, with NODE_PATH naming a
node_modules folder where `npm install xlsx` was run outside the repository:

    NODE_PATH=/path/to/node_modules /usr/bin/python3 tests/data/xlsb/make_fixtures.py
"""
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "make_fixtures.js")
ENV = dict(os.environ)
ENV.setdefault("NODE_PATH", "/work/npm-peers/node_modules")


def node(*args):
    return subprocess.run(["node", SCRIPT, *args], env=ENV, check=True,
                          stdout=subprocess.PIPE).stdout


def records(data):
    """(type, header_start, body_start, body_end) of each BIFF12 record."""
    pos = 0
    while pos < len(data):
        start = pos
        rt = data[pos]
        pos += 1
        if rt & 0x80:
            rt = (rt & 0x7F) | (data[pos] << 7)
            pos += 1
        size = 0
        for shift in (0, 7, 14, 21):
            b = data[pos]
            pos += 1
            size |= (b & 0x7F) << shift
            if b < 0x80:
                break
        yield rt, start, pos, pos + size
        pos += size


def set_date1904(workbook_bin):
    data = bytearray(workbook_bin)
    for rt, _, body, end in records(data):
        if rt == 153 and end - body >= 4:  # BrtWbProp
            data[body] |= 1
            return bytes(data)
    raise SystemExit("no BrtWbProp in xl/workbook.bin")


def rewrite(src, dst, edit):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename in edit:
                data = edit[info.filename](data)
            zout.writestr(info.filename, data)


def cross_check(path, golden):
    if shutil.which("soffice") is None:
        print("soffice not installed: no cross-check for", path)
        return
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["soffice", "--headless", "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", tmp, path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        name = os.path.splitext(os.path.basename(path))[0] + ".csv"
        with open(os.path.join(tmp, name), encoding="utf-8", newline="") as f:
            grid = list(csv.reader(f))
    rows = [r for r in grid if any(r)]
    want = golden["sheets"][0]["rows"]
    assert len(rows) == len(want), (path, len(rows), len(want))
    for got, cells in zip(rows, want):
        for col, kind, value in cells:
            text = got[col] if col < len(got) else ""
            if kind == 1:
                assert text == value, (path, col, text, value)
            elif kind == 2 and isinstance(value, (int, float)) and abs(value) < 1e15:
                try:
                    assert abs(float(text) - value) <= 1e-9 * max(1, abs(value)), (path, text, value)
                except ValueError:
                    pass  # a formatted number ("0.35" shown as "0.35" or with a format)
    print("LibreOffice agrees with", os.path.basename(path))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        node("write", tmp)
        for name in ("npm_inline.xlsb", "npm_sst.xlsb"):
            shutil.copy(os.path.join(tmp, name), os.path.join(HERE, name))
    rewrite(os.path.join(HERE, "npm_sst.xlsb"), os.path.join(HERE, "npm_1904.xlsb"),
            {"xl/workbook.bin": set_date1904})
    for name in ("npm_inline.xlsb", "npm_sst.xlsb", "npm_1904.xlsb"):
        path = os.path.join(HERE, name)
        golden = json.loads(node("read", path))
        if name == "npm_1904.xlsb":
            assert golden["date1904"], "the rewrite did not set the 1904 flag"
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
        assert ("xl/sharedStrings.bin" in names) == (name != "npm_inline.xlsb"), names
        cross_check(path, golden)
        with open(os.path.splitext(path)[0] + ".json", "w", encoding="utf-8") as f:
            json.dump(golden, f, ensure_ascii=False, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
