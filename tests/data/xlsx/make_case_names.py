#!/usr/bin/python3
"""Writes the packages whose entry names differ from their part names only
in letter case, as real workbooks of other projects' test suites store
them, and their golden JSON:

  * xlsxwriter_case_shared_capital.xlsx: the shared strings stored as
    xl/SharedStrings.xml.
  * xlsxwriter_case_shared_lower.xlsx: the shared strings as
    xl/sharedstrings.xml and the content types as [content_types].xml.
  * xlsxwriter_case_shared_backslash.xlsx: the shared strings as
    xl\\sharedstrings.xml (a backslash and another case at once).
  * xlsxwriter_case_sheet.xlsx: the first worksheet as
    xl/worksheets/Sheet1.xml and the workbook part as xl/Workbook.xml.
  * xlsxwriter_case_upper.xlsx: every entry's name in capitals
    (XL/WORKBOOK.XML, _RELS/.RELS, [CONTENT_TYPES].XML,
    XL/WORKSHEETS/_RELS/SHEET1.XML.RELS, XL/TABLES/TABLE1.XML, ...).
  * ../xlsb/npm_case_shared.xlsb: the npm package's XLSB workbook with
    shared strings (npm_sst.xlsb of ../xlsb/make_fixtures.js) with its
    shared strings stored as xl/SharedStrings.bin.

It also writes seeds of the ZIP index fuzz target (fuzz/corpus/zip_index/,
each a first byte of 0, which picks the default options, then a package):
the capitals package and the XLSB one above, and a package by zipfile whose
names are twins of each other in case and separators.

Producers: xlsxwriter (Debian python3-xlsxwriter; it writes its strings
shared, unlike openpyxl) and the npm `xlsx` package. Each package is
written by its producer, then re-packed with zipfile under the new names;
no part's bytes change, relationships and content types included.

The golden JSON of an XLSX package is openpyxl's reading of the package as
xlsxwriter wrote it (make_relocated_workbook.golden: two sheets, one
hidden, strings, numbers, dates, booleans, a table), checked against the
npm package's reading of the renamed package, which finds parts whatever
the case of their names (openpyxl does not). That of the XLSB package is
the npm package's reading of the package as it wrote it, checked against
its reading of the renamed one. CI reads the committed files only; run
this by hand to regenerate them:

    NODE_PATH=~/.cache/tabulo-peers/node_modules \\
        /usr/bin/python3 tests/data/xlsx/make_case_names.py
"""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import zipfile

import xlsxwriter

import make_relocated_workbook as relocated

HERE = os.path.dirname(os.path.abspath(__file__))
XLSB_DIR = relocated.XLSB_DIR
SEED_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "..", "fuzz", "corpus", "zip_index"))

# Twins of one another: the exact names, backslash twins and case twins, in
# an order where each kind stands before and after the others.
TWIN_NAMES = ("xl/SharedStrings.xml", "xl\\sharedStrings.xml", "xl/sharedStrings.xml", "XL\\SHAREDSTRINGS.XML",
              "[content_types].xml", "xl\\worksheets\\Sheet1.xml", "XL/worksheets/sheet1.xml",
              "xl/Tables/table1.xml", "_RELS/.rels")


def make_xlsxwriter(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Data")
    when = wb.add_format({"num_format": "yyyy-mm-dd hh:mm"})
    rows = [["name", "count", "price", "when", "ok"],
            ["alpha", 1, 2.5, datetime.datetime(2024, 3, 1, 12, 0), True],
            ["beta & co", -7, 0.125, datetime.datetime(1999, 12, 31, 6, 0), False],
            ["alpha", 3, 0.75, datetime.datetime(2000, 2, 29), True]]
    for r, row in enumerate(rows):
        for c, value in enumerate(row):
            if isinstance(value, datetime.datetime):
                ws.write_datetime(r, c, value, when)
            else:
                ws.write(r, c, value)
    ws.add_table("A1:E4", {"name": "Items", "header_row": True,
                           "columns": [{"header": h} for h in rows[0]]})
    hidden = wb.add_worksheet("Hidden")
    hidden.write("B2", "kept")
    hidden.write("C3", "alpha")
    hidden.hide()
    wb.close()


def renamed(mapping):
    def rename(name):
        return mapping.get(name, name)
    return rename


def upper(name):
    return name.upper()


XLSX = (
    ("xlsxwriter_case_shared_capital.xlsx", renamed({"xl/sharedStrings.xml": "xl/SharedStrings.xml"}),
     ["xl/SharedStrings.xml"]),
    ("xlsxwriter_case_shared_lower.xlsx",
     renamed({"xl/sharedStrings.xml": "xl/sharedstrings.xml", "[Content_Types].xml": "[content_types].xml"}),
     ["xl/sharedstrings.xml", "[content_types].xml"]),
    ("xlsxwriter_case_shared_backslash.xlsx", renamed({"xl/sharedStrings.xml": "xl\\sharedstrings.xml"}),
     ["xl\\sharedstrings.xml"]),
    ("xlsxwriter_case_sheet.xlsx",
     renamed({"xl/worksheets/sheet1.xml": "xl/worksheets/Sheet1.xml", "xl/workbook.xml": "xl/Workbook.xml"}),
     ["xl/worksheets/Sheet1.xml", "xl/Workbook.xml"]),
    ("xlsxwriter_case_upper.xlsx", upper, ["XL/WORKBOOK.XML", "_RELS/.RELS", "[CONTENT_TYPES].XML",
                                           "XL/SHAREDSTRINGS.XML", "XL/TABLES/TABLE1.XML"]),
)


def repack_names(src, dst, rename):
    """Copies src to dst, each entry's bytes unchanged under rename(name)."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(rename(info.filename), zin.read(info.filename))


def write_seed(name, package):
    with open(package, "rb") as f:
        data = f.read()
    with open(os.path.join(SEED_DIR, name), "wb") as f:
        f.write(b"\0" + data)
    print("wrote seed", name, len(data) + 1, "bytes")


def write_twin_seed(tmp):
    path = os.path.join(tmp, "twins.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i, name in enumerate(TWIN_NAMES):
            z.writestr(name, str(i))
    write_seed("pyzip_case_twins.zip", path)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        write_twin_seed(tmp)
        original = os.path.join(tmp, "original.xlsx")
        make_xlsxwriter(original)
        with zipfile.ZipFile(original) as z:
            assert "xl/sharedStrings.xml" in z.namelist()
        gold = relocated.golden(original)
        for name, rename, stored in XLSX:
            path = os.path.join(HERE, name)
            repack_names(original, path, rename)
            with zipfile.ZipFile(path) as z:
                names = z.namelist()
            for entry in stored:
                assert entry in names, (entry, names)
            relocated.same_values(path, gold)
            with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
                json.dump(gold, f, ensure_ascii=False, indent=0)
            print("wrote", name, os.path.getsize(path), "bytes")
            if rename is upper:
                write_seed("xlsxwriter_case_upper.xlsx", path)

        xlsb = os.path.join(tmp, "npm_sst.xlsb")
        relocated.make_npm_xlsb(xlsb)
        xlsb_gold = relocated.npm_xlsb_golden(xlsb)
        path = os.path.join(XLSB_DIR, "npm_case_shared.xlsb")
        repack_names(xlsb, path, renamed({"xl/sharedStrings.bin": "xl/SharedStrings.bin"}))
        with zipfile.ZipFile(path) as z:
            assert "xl/SharedStrings.bin" in z.namelist() and "xl/sharedStrings.bin" not in z.namelist()
        assert relocated.npm_xlsb_golden(path) == xlsb_gold, "the npm package reads the renamed XLSB otherwise"
        with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
            json.dump(xlsb_gold, f, ensure_ascii=False, indent=1)
            f.write("\n")
        print("wrote", os.path.relpath(path, HERE), os.path.getsize(path), "bytes")
        write_seed("npm_case_shared.xlsb", path)


if __name__ == "__main__":
    main()
