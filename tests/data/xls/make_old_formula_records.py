#!/usr/bin/python3
"""A BIFF8 workbook whose formula cells are stored under the record numbers
FORMULA had in BIFF4 (0x0406) and BIFF3 (0x0206), as some old writers left
them inside BIFF8 sheets.

The workbook is LibreOffice's (`soffice --headless --convert-to xls`) from an
XLSX written by python3-xlsxwriter, recalculated on load so that every
formula carries its cached result: numbers, strings (each followed by its
STRING record, some with a SHRFMLA between), booleans, errors and dates.
Then only the 2-byte numbers of the sheet's FORMULA records are patched:
row 1 to 0x0406, row 2 to 0x0206, row 3 kept at 0x0006, the shared-formula
rows from 4 on alternating 0x0406 and 0x0206. Nothing else in the file
changes. The golden is python3-xlrd 1.2.0's reading (xlrd reads FORMULA
under all three numbers), in the golden format of make_fixtures.py.

make_fixtures.py removes every .xls and .json of this folder first: run this
script after it. CI needs none of the producers; it reads the committed
files. Also copied as a seed of the fuzz targets that read XLS rows.

Run: /usr/bin/python3 tests/data/xls/make_old_formula_records.py
"""

import datetime
import os
import shutil
import struct
import subprocess
import tempfile

import olefile
import xlsxwriter

from make_fixtures import HERE, write_golden, xlrd_golden

NAME = "libreoffice_old_formula_records.xls"
FUZZ = os.path.join(HERE, "..", "..", "..", "fuzz", "corpus")
# Where the file seeds the fuzz targets that read XLS rows.
FUZZ_SEEDS = [os.path.join(FUZZ, "xls_workbook", NAME), os.path.join(FUZZ, "open_memory", "xls_" + NAME)]

# A LibreOffice profile that recalculates OOXML formulas on load: without it
# LibreOffice keeps xlsxwriter's cached values but drops the string ones.
RECALC_PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry"
 xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""


def source_workbook(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Formulas")
    day = wb.add_format({"num_format": "yyyy-mm-dd"})
    ws.write_row(0, 0, [3, "abc", True])
    ws.write_datetime(0, 3, datetime.datetime(2020, 1, 2), day)
    # Row 1 (0x0406): the three cached values of the case that old writers
    # leave (3, 2 and a date), then a string, a boolean and an error.
    ws.write_formula(1, 0, "=A1", None, 3)
    ws.write_formula(1, 1, "=A1-1", None, 2)
    ws.write_formula(1, 2, "=D1", day, 43832)
    ws.write_formula(1, 3, '=B1&"x"', None, "abcx")
    ws.write_formula(1, 4, "=A1>1", None, True)
    ws.write_formula(1, 5, "=1/0", None, "#DIV/0!")
    # Row 2 (0x0206).
    ws.write_formula(2, 0, "=A1*1.5", None, 4.5)
    ws.write_formula(2, 1, '="y"&B1', None, "yabc")
    ws.write_formula(2, 2, "=A1<1", None, False)
    ws.write_formula(2, 3, "=NA()", None, "#N/A")
    ws.write_formula(2, 4, "=D1+31", day, 43863)
    ws.write_formula(2, 5, '=""', None, "")
    # Row 3 (0x0006, unchanged).
    ws.write_formula(3, 0, "=A1+4", None, 7)
    ws.write_formula(3, 1, '=B1&"z"', None, "abcz")
    # Rows 4..11: one formula copied down, which LibreOffice stores as a
    # shared formula: its SHRFMLA stands between the first cell's FORMULA
    # and STRING.
    for r in range(4, 12):
        ws.write_formula(r, 0, '="row "&ROW()', None, "row %d" % (r + 1))
        ws.write_formula(r, 1, "=ROW()*2", None, (r + 1) * 2)
    wb.close()


def soffice_xls(src, out_dir):
    profile = os.path.join(out_dir, "profile")
    os.makedirs(os.path.join(profile, "user"))
    with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
        f.write(RECALC_PROFILE)
    subprocess.run(["soffice", "-env:UserInstallation=file://" + profile, "--headless",
                    "--convert-to", "xls", "--outdir", out_dir, src],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    return os.path.join(out_dir, os.path.splitext(os.path.basename(src))[0] + ".xls")


def formula_number(row):
    if row == 1:
        return 0x0406
    if row == 2:
        return 0x0206
    if row == 3:
        return 0x0006
    return 0x0406 if row % 2 == 0 else 0x0206


def patch(path):
    """Renumbers the FORMULA records of the first sheet in place in the file."""
    ole = olefile.OleFileIO(path)
    stream = bytearray(ole.openstream("Workbook").read())
    ole.close()
    pos, depth, sheet, patched = 0, 0, 0, {}
    while pos + 4 <= len(stream):
        rtype, size = struct.unpack_from("<HH", stream, pos)
        if rtype == 0x0809:
            depth += 1
            sheet += depth == 1
        elif rtype == 0x000A:
            depth -= 1
        elif rtype == 0x0006 and sheet == 2 and depth == 1:
            row = struct.unpack_from("<H", stream, pos + 4)[0]
            number = formula_number(row)
            struct.pack_into("<H", stream, pos, number)
            patched[number] = patched.get(number, 0) + 1
        pos += 4 + size
    assert patched.get(0x0406) and patched.get(0x0206) and patched.get(0x0006), patched
    # The stream is rewritten at its own sectors: olefile keeps its size.
    ole = olefile.OleFileIO(path, write_mode=True)
    ole.write_stream("Workbook", bytes(stream))
    ole.close()
    return patched


def main():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "libreoffice_old_formula_records.xlsx")
        source_workbook(src)
        out = soffice_xls(src, tmp)
        dest = os.path.join(HERE, NAME)
        shutil.copy(out, dest)
    print("patched", {hex(k): v for k, v in patch(dest).items()})
    golden = xlrd_golden(dest)
    write_golden(dest, golden)
    for seed in FUZZ_SEEDS:
        shutil.copy(dest, seed)
    for row in golden["sheets"][0]["rows"]:
        print(row)


if __name__ == "__main__":
    main()
