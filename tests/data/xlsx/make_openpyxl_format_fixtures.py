#!/usr/bin/python3
"""Writes two openpyxl fixtures about date detection, with golden JSON.

openpyxl_dxf_numfmt.xlsx: m/d/yyyy cells (built-in format 14) beside a
conditional format whose differential format calls id 14 "0.00%". The dxf
describes only what the rule applies; the cells stay dates.

openpyxl_iso_times.xlsx: a workbook saved with iso_dates=True, where times of
day are written as t="d" cells holding hh:mm:ss[.fff] without a date. They
read as the fraction of a day.

The golden cells come from openpyxl's own reading of each file (its values
turned into serials), and are checked against the raw-XML extraction of
make_fixtures.py. CI reads the committed files only; run by hand with the
Debian python3-openpyxl to regenerate them:

    /usr/bin/python3 tests/data/xlsx/make_openpyxl_format_fixtures.py
"""
import datetime
import json
import os
import sys
import types

import openpyxl
from openpyxl.formatting.rule import Rule
from openpyxl.styles.differential import DifferentialStyle
from openpyxl.styles.numbers import NumberFormat

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# make_fixtures needs xlsxwriter only for producers this script never runs.
try:
    import xlsxwriter  # noqa: F401
except ImportError:
    sys.modules["xlsxwriter"] = types.ModuleType("xlsxwriter")
import make_fixtures  # noqa: E402  (format_double and the raw-XML golden)

EPOCH = datetime.datetime(1899, 12, 30)
MS_PER_DAY = 86400000


def make_dxf_numfmt(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Dates"
    ws.append(["when", "share"])
    for day, share in ((datetime.datetime(2015, 2, 27), 0.25), (datetime.datetime(2015, 3, 5), 0.5)):
        ws.append([day, share])
        ws.cell(ws.max_row, 1).number_format = "mm-dd-yy"  # built-in id 14
    dxf = DifferentialStyle(numFmt=NumberFormat(numFmtId=14, formatCode="0.00%"))
    ws.conditional_formatting.add(
        "B2:B3", Rule(type="cellIs", operator="greaterThan", formula=["0"], dxf=dxf))
    wb.save(path)


def make_iso_times(path):
    wb = openpyxl.Workbook(iso_dates=True)
    ws = wb.active
    ws.title = "Times"
    ws.append(["time", datetime.time(23, 44, 51, 894000)])
    ws.append(["noon", datetime.time(12, 0)])
    ws.append(["midnight", datetime.time(0, 0)])
    ws.append(["date-time", datetime.datetime(2024, 3, 1, 12, 0)])
    wb.save(path)


def serial_of(value):
    if isinstance(value, datetime.time):
        ms = ((value.hour * 60 + value.minute) * 60 + value.second) * 1000 + value.microsecond // 1000
        return ms / MS_PER_DAY
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    delta = value - EPOCH
    ms = (delta.days * 86400 + delta.seconds) * 1000 + delta.microseconds // 1000
    oa = ms / MS_PER_DAY
    return oa - 1 if oa < 61 else oa


def openpyxl_golden(path):
    wb = openpyxl.load_workbook(path)
    assert not wb.epoch == openpyxl.utils.datetime.CALENDAR_MAC_1904
    sheets = []
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows():
            cells = []
            for cell in row:
                v = cell.value
                if v is None:
                    continue
                col = cell.column - 1
                if isinstance(v, str):
                    cells.append([col, 1, v])
                elif isinstance(v, (datetime.date, datetime.time)):
                    cells.append([col, 3, make_fixtures.format_double(serial_of(v))])
                elif isinstance(v, (int, float)) and not isinstance(v, bool):
                    cells.append([col, 2, make_fixtures.format_double(float(v))])
                else:
                    raise ValueError("unexpected value %r" % (v,))
            rows.append(cells)
        sheets.append({"name": ws.title, "visibility": ws.sheet_state, "rows": rows})
    return {"date1904": False, "sheets": sheets}


def main():
    for name, make in (("openpyxl_dxf_numfmt.xlsx", make_dxf_numfmt),
                       ("openpyxl_iso_times.xlsx", make_iso_times)):
        path = os.path.join(HERE, name)
        make(path)
        gold = openpyxl_golden(path)
        raw = make_fixtures.golden(path)
        if raw != gold:
            raise SystemExit("%s: openpyxl and the raw extraction disagree:\n%s\n%s" % (name, gold, raw))
        with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
            json.dump(gold, f, ensure_ascii=False, indent=0)
        print("wrote", name, os.path.getsize(path), "bytes")


if __name__ == "__main__":
    main()
