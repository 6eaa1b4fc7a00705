#!/usr/bin/python3
"""Writes the worksheet-table fixtures and their golden JSON.

Producers: openpyxl and xlsxwriter (Debian python3-openpyxl,
python3-xlsxwriter), each with tables that have a header row, a totals row
and column names that need escaping; plus scripted rewrites of the
xlsxwriter package for the broken forms (a table relationship to a missing
part, a table part with a bad ref).

The golden JSON comes from reading each table part back with zipfile and
xml.etree (displayName, ref, row counts, column names, style), independent of
the library (column names with their _xHHHH_ escapes decoded, as
SpreadsheetML text). CI reads the committed files only; run this by hand to
regenerate them:

    /usr/bin/python3 tests/data/tables/make_fixtures.py
"""
import json
import os
import posixpath
import re
import zipfile
import xml.etree.ElementTree as ET

import openpyxl
from openpyxl.worksheet.table import Table, TableColumn, TableStyleInfo
import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))
NS = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
REL = "{http://schemas.openxmlformats.org/package/2006/relationships}"


def make_openpyxl(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sales"
    ws.append(["Region", "Q1 & Q2", "Total"])
    ws.append(["North", 10, 20])
    ws.append(["South", 5, 7])
    table = Table(displayName="SalesTable", ref="A1:C3")
    table.tableStyleInfo = TableStyleInfo(name="TableStyleMedium9", showRowStripes=True)
    ws.add_table(table)
    other = wb.create_sheet("Other")
    other["B2"] = "x"
    other["C2"] = "y"
    other["B3"] = 1
    other["C3"] = 2
    t2 = Table(displayName="Small", ref="B2:C3")
    other.add_table(t2)
    wb.save(path)


def make_xlsxwriter(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Data")
    ws.add_table("B2:D5", {
        "name": "Totals",
        "total_row": True,
        "columns": [{"header": "Item"}, {"header": "Price_x0041_"}, {"header": "Qty <n>", "total_function": "sum"}],
        "data": [["a", 1, 2], ["b", 3, 4]],
        "style": "Table Style Light 11",
    })
    ws.add_table("F2:F4", {"name": "Second", "header_row": False, "data": [[1], [2], [3]]})
    wb.close()


def rewrite(src, dst, fn, extra=None):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = fn(info.filename, zin.read(info.filename))
            if data is not None:
                zout.writestr(info.filename, data)
        for name, data in (extra or {}).items():
            zout.writestr(name, data)


def decode_x(text):
    """Column names carry the _xHHHH_ escapes of SpreadsheetML text."""
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


def golden(path):
    out = {"tables": []}
    with zipfile.ZipFile(path) as z:
        wb = ET.fromstring(z.read("xl/workbook.xml"))
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels}
        sheets = []
        for s in wb.iter(NS + "sheet"):
            rid = s.get("{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id")
            target = targets[rid].lstrip("/")
            if not target.startswith("xl/"):
                target = "xl/" + target
            sheets.append((s.get("name"), target))
        found = []
        for index, (name, part) in enumerate(sheets):
            rels_name = posixpath.join(posixpath.dirname(part), "_rels", posixpath.basename(part) + ".rels")
            if rels_name not in z.namelist():
                continue
            for r in ET.fromstring(z.read(rels_name)):
                if not r.get("Type").endswith("/table"):
                    continue
                target = r.get("Target")
                if target.startswith("/"):
                    tpart = target[1:]
                else:
                    tpart = posixpath.normpath(posixpath.join(posixpath.dirname(part), target))
                t = ET.fromstring(z.read(tpart))
                style = t.find(NS + "tableStyleInfo")
                found.append({
                    "sheet": index,
                    "sheet_name": name,
                    "id": int(t.get("id")),
                    "name": t.get("displayName"),
                    "ref": t.get("ref"),
                    "header_rows": int(t.get("headerRowCount", "1")),
                    "totals_rows": int(t.get("totalsRowCount", "0")),
                    "columns": [decode_x(c.get("name")) for c in t.iter(NS + "tableColumn")],
                    "style": style.get("name") if style is not None and style.get("name") else None,
                })
        found.sort(key=lambda t: (t["sheet"], t["id"]))
        out["tables"] = found
    return out


def main():
    made = {}
    made["openpyxl_tables.xlsx"] = make_openpyxl
    made["xlsxwriter_tables.xlsx"] = make_xlsxwriter
    for name, fn in made.items():
        path = os.path.join(HERE, name)
        fn(path)
        with open(path[:-5] + ".json", "w") as f:
            json.dump(golden(path), f, indent=1, ensure_ascii=False)
            f.write("\n")
    src = os.path.join(HERE, "xlsxwriter_tables.xlsx")

    def drop_table1(name, data):
        return None if name == "xl/tables/table1.xml" else data
    rewrite(src, os.path.join(HERE, "mut_missing_table.xlsx"), drop_table1)

    def bad_ref(name, data):
        if name == "xl/tables/table1.xml":
            return re.sub(rb'ref="[^"]*"', b'ref="b2:d5"', data, count=1)
        return data
    rewrite(src, os.path.join(HERE, "mut_bad_ref.xlsx"), bad_ref)

    def wide_ref(name, data):
        # One column name fewer than the range has columns.
        if name == "xl/tables/table1.xml":
            return re.sub(rb'ref="[^"]*"', b'ref="B2:E5"', data, count=1)
        return data
    rewrite(src, os.path.join(HERE, "mut_column_count.xlsx"), wide_ref)


if __name__ == "__main__":
    main()
