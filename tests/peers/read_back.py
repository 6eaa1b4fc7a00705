#!/usr/bin/env python3
"""Reads tabulo's outputs back with independent readers and compares them
with what was written.

    read_back.py MANIFEST.json

The manifest is a list of cases:
    {"format": "csv", "path": "...", "encoding": "utf-16" | null,
     "delimiter": 44, "quote": 34, "expected": [[cell, ...], ...]}
    {"format": "xlsx" | "xls", "path": "...",
     "expected": {"SheetName": [[cell, ...], ...], ...}}

CSV goes through Python's csv module (bytes decoded with the given
encoding; the byte-order mark, if any, dropped); the delimiter and quote are
bytes, so a non-ASCII one is matched on the raw text as its Latin-1 twin.
An empty line counts as one empty field (Python's csv gives no field).
XLSX goes through openpyxl, XLS through xlrd; cells compare as JSON values
(strings, numbers, booleans, null for empty).

Exit status: 0 all equal, 1 some differ (each named on stderr), 77 a reader
this manifest needs is not installed.
"""
import csv
import io
import json
import sys


def read_csv(case):
    with open(case["path"], "rb") as f:
        data = f.read()
    encoding = case.get("encoding")
    delimiter = case.get("delimiter", 44)
    quote = case.get("quote", 34)
    if encoding is None and (delimiter >= 0x80 or quote >= 0x80):
        # A raw byte above 0x7F is no UTF-8 character: split on bytes via
        # Latin-1, then take each field back to UTF-8.
        text = data.decode("latin-1")
        if text.startswith("\xef\xbb\xbf"):
            text = text[3:]
        rows = csv.reader(io.StringIO(text, newline=""), delimiter=chr(delimiter), quotechar=chr(quote))
        return [[c.encode("latin-1").decode("utf-8") for c in row] or [""] for row in rows]
    text = data.decode({"utf-16": "utf-16-le", "utf-16BE": "utf-16-be", "utf-32": "utf-32-le",
                        "utf-32BE": "utf-32-be", "utf-8": "utf-8-sig", None: "utf-8-sig"}[encoding])
    if text.startswith("\ufeff"):
        text = text[1:]
    rows = csv.reader(io.StringIO(text, newline=""), delimiter=chr(delimiter), quotechar=chr(quote))
    # An empty line is one empty field, as our reader sees it.
    return [list(row) or [""] for row in rows]


def cell_value(v):
    if isinstance(v, float) and v.is_integer():
        return v
    if hasattr(v, "isoformat"):
        return v.isoformat()
    return v


def read_xlsx(case):
    import openpyxl
    wb = openpyxl.load_workbook(case["path"], read_only=True, data_only=True)
    out = {}
    for ws in wb.worksheets:
        out[ws.title] = [[cell_value(c) for c in row] for row in ws.iter_rows(values_only=True)]
    return out


def read_xls(case):
    import xlrd
    book = xlrd.open_workbook(case["path"])
    out = {}
    for sheet in book.sheets():
        rows = []
        for r in range(sheet.nrows):
            row = []
            for c in sheet.row(r):
                if c.ctype == xlrd.XL_CELL_EMPTY:
                    row.append(None)
                elif c.ctype == xlrd.XL_CELL_BOOLEAN:
                    row.append(bool(c.value))
                else:
                    row.append(c.value)
            rows.append(row)
        out[sheet.name] = rows
    return out


READERS = {"csv": read_csv, "xlsx": read_xlsx, "xls": read_xls}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    failed = 0
    for case in cases:
        try:
            got = READERS[case["format"]](case)
        except ImportError as e:
            print("peer absent: %s" % e, file=sys.stderr)
            return 77
        if got != case["expected"]:
            failed += 1
            print("%s differs:\n  expected %r\n  got      %r" % (case["path"], case["expected"], got),
                  file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
