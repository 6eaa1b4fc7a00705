#!/usr/bin/python3
"""Writes the seeds of the stored-package fuzz target (fuzz/corpus/xlsx_stored/)
and the quoted-value seeds of the XML byte helpers (fuzz/corpus/xml_bytes/).

Each seed is an XLSX package from the package seeds or the fixtures
(written by openpyxl, xlsxwriter, the npm xlsx package or scripted rewrites
of theirs), re-stored with Python's zipfile: every entry uncompressed, so
that a mutation inside a part reaches the XML readers instead of the
inflater. Parts the reader never opens (document properties, themes, custom
XML) are left out to keep each seed small; every other part is kept byte
for byte, in the order of the source package, except that a long worksheet
keeps only its first rows. The workbook, styles and table parts of the
quoted workbook written here also seed the XML byte helpers' target. CI reads the committed files
only; run this by hand to regenerate them:

    /usr/bin/python3 fuzz/make_xlsx_stored_seeds.py
"""
import datetime
import io
import os
import re
import zipfile

import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus", "xlsx_stored")
XML_OUT = os.path.join(HERE, "corpus", "xml_bytes")
# (seed name, part of the quoted workbook)
XML_SEEDS = [
    ("quoted_workbook.xml", "xl/workbook.xml"),
    ("quoted_styles.xml", "xl/styles.xml"),
    ("quoted_table.xml", "xl/tables/table1.xml"),
]

# (seed name, source package relative to the repository root, or None for
# the one written here)
SOURCES = [
    ("openpyxl_1904", "fuzz/corpus/xlsx_package/openpyxl_1904.xlsx"),
    ("openpyxl_dxf_numfmt", "fuzz/corpus/xlsx_package/openpyxl_dxf_numfmt.xlsx"),
    ("openpyxl_iso_times", "fuzz/corpus/xlsx_package/openpyxl_iso_times.xlsx"),
    ("root_workbook", "fuzz/corpus/xlsx_package/root_workbook.xlsx"),
    ("sample", "fuzz/corpus/xlsx_package/sample.xlsx"),
    ("stray_workbook", "fuzz/corpus/xlsx_package/stray_workbook.xlsx"),
    ("openpyxl_tables", "tests/data/tables/openpyxl_tables.xlsx"),
    ("xlsxwriter_tables", "tests/data/tables/xlsxwriter_tables.xlsx"),
    ("openpyxl_backslash_some", "tests/data/xlsx/openpyxl_backslash_some.xlsx"),
    ("rewrite_prefixed", "tests/data/xlsx/rewrite_prefixed.xlsx"),
    ("rewrite_rid_strict", "tests/data/xlsx/rewrite_rid_strict.xlsx"),
    ("rewrite_xf_phonetic", "tests/data/xlsx/rewrite_xf_phonetic.xlsx"),
    ("xlsxwriter_quoted", None),  # made here, by make_quoted()
]

# The largest seed kept: libFuzzer's mutations are cheapest on small inputs.
MAX_SEED_BYTES = 16 * 1024


def make_quoted():
    """A workbook whose free-text values hold '>' and quotes: a sheet name,
    number formats, a table's column names, and a rich shared string. The
    workbook, styles and table parts are then rewritten with each '>' of an
    attribute value written raw, as XML allows and xlsxwriter never does."""
    buf = io.BytesIO()
    wb = xlsxwriter.Workbook(buf, {"in_memory": True})
    ws = wb.add_worksheet("a>b 'q' c")
    bold = wb.add_format({"bold": True})
    ws.write_rich_string(0, 0, "plain ", bold, "bold>", " & tail")
    ws.write_string(0, 1, "x>y")
    ws.write_string(0, 2, 'say "hi"')
    limit = wb.add_format({"num_format": '[>=100]0.00;"<"0'})
    day = wb.add_format({"num_format": 'yyyy-mm-dd" >"'})
    for r in range(1, 4):
        ws.write_number(r, 0, 50 * r, limit)
        ws.write_datetime(r, 1, datetime.datetime(2024, 1, r), day)
        ws.write_string(r, 2, f"row {r}")
    ws.add_table(0, 0, 3, 2, {"name": "Quoted", "columns": [
        {"header": "a>b"}, {"header": 'Q "1"'}, {"header": "it's"}]})
    wb.add_worksheet("plain")
    wb.close()
    out = io.BytesIO()
    with zipfile.ZipFile(buf) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            data = src.read(info)
            if info.filename in ("xl/workbook.xml", "xl/styles.xml") or "/tables/" in info.filename:
                data = data.replace(b"&gt;", b">")
            dst.writestr(info, data)
    return out.getvalue()


def unread(name):
    low = name.replace("\\", "/").lower()
    folders = ("docprops/", "customxml/", "theme/", "media/")
    return any(low.startswith(f) or "/" + f in low for f in folders)


ROW = re.compile(rb"<(?:[A-Za-z_][\w.-]*:)?row[ >].*?</(?:[A-Za-z_][\w.-]*:)?row>", re.S)
KEPT_ROWS = 8


def shorten(name, data):
    """A worksheet of more than KEPT_ROWS rows keeps its first ones and
    everything around its rows."""
    if "worksheets/" not in name.replace("\\", "/"):
        return data
    rows = list(ROW.finditer(data))
    if len(rows) <= KEPT_ROWS:
        return data
    return data[:rows[KEPT_ROWS - 1].end()] + data[rows[-1].end():]


def restore(source, target):
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w", zipfile.ZIP_STORED) as dst:
        for info in src.infolist():
            if unread(info.filename):
                continue
            out = zipfile.ZipInfo(info.filename, date_time=(1980, 1, 1, 0, 0, 0))
            out.compress_type = zipfile.ZIP_STORED
            dst.writestr(out, shorten(info.filename, src.read(info)))


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, rel in SOURCES:
        target = os.path.join(OUT, name + ".xlsx")
        source = io.BytesIO(make_quoted()) if rel is None else os.path.join(ROOT, rel)
        restore(source, target)
        size = os.path.getsize(target)
        if size > MAX_SEED_BYTES:
            raise SystemExit(f"{target} is {size} bytes, more than {MAX_SEED_BYTES}")
        with zipfile.ZipFile(target) as z:
            if z.testzip() is not None:
                raise SystemExit(f"{target} does not read back")
        print(f"{target}: {size} bytes")
    with zipfile.ZipFile(io.BytesIO(make_quoted())) as z:
        for name, part in XML_SEEDS:
            target = os.path.join(XML_OUT, name)
            with open(target, "wb") as f:
                f.write(z.read(part))
            print(f"{target}: {os.path.getsize(target)} bytes")


if __name__ == "__main__":
    main()
