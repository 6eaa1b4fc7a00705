#!/usr/bin/python3
"""Writes the typed-table conversion fixtures: one table of cells, written
by openpyxl (typed_openpyxl.xlsx, and typed_openpyxl_1904.xlsx in the 1904
date system), xlwt (typed_xlwt.xls), the npm xlsx package
(typed_npm.xlsb) and Python's csv module (typed_python.csv), plus
typed.json with the value every typed column must hold for each file.

Expected values come from Python alone: dates as days since 1970-01-01,
times and timestamps as microseconds, a date serial read as an OLE
Automation date (1900 system: +1 below 60; 1904 system: +1462; whole days
toward zero, the fraction forwards). The written files are read back with
openpyxl and xlrd as a check that the producers stored what was given.
Run by hand (NODE_PATH must reach the npm xlsx package):

    NODE_PATH=/work/npm-peers/node_modules /usr/bin/python3 tests/data/typed/make_typed_fixtures.py
"""
import csv
import datetime
import json
import math
import os
import subprocess

import openpyxl
import xlrd
import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
E1970 = datetime.datetime(1970, 1, 1)
OLE0 = datetime.datetime(1899, 12, 30)

# Column name, type code, cells (None: no cell).
COLUMNS = [
    ("int", 1, [1, -5, 2 ** 53, None, "9223372036854775808", 1.5, " 42 ", 0, -(2 ** 40)]),
    ("float", 2, [1.5, -2.25, None, 1e300, "3.5", "abc", 0, -0.125, 7]),
    ("bool", 3, [True, False, None, 1, "yes", "true", 0, "TRUE", False]),
    ("date", 4, [59, 60, 61, -1.5, 0, -657434, 2958465, 2958466, "2024-02-29"]),
    ("time", 5, [0.5, 0.99999999999999, 0.25, None, "12:30:00", 1.75, "x", 0, 0.000001]),
    ("ts", 6, [45000.5, -1.25, "2024-01-01T10:00:00+02:00", None, 25569, 100, "1969-12-31 23:59:59.9999999", "no", 2.5]),
    ("str", 0, ["a", None, 0.1, "multi\nline", "", "b,c", 12, "\"q\"", "z"]),
]
ROWS = len(COLUMNS[0][2])


def adjusted(serial, date1904):
    if date1904:
        return serial + 1462
    return serial + 1 if serial < 60 else serial


def ole_datetime(serial, date1904):
    """The OLE Automation date of a serial, or None outside the range."""
    a = adjusted(serial, date1904)
    if not (-657435 < a < 2958466):
        return None
    day = math.trunc(a)
    ms = int(abs(a - day) * 86400000 + 0.5)
    return OLE0 + datetime.timedelta(days=day, milliseconds=ms)


def micros(dt):
    delta = dt - E1970
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def text_of(v):
    """The cell's text as the CSV file holds it."""
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    return v if isinstance(v, str) else repr(v)


def expect(type_code, v, date1904, as_text):
    """The typed value of one cell, or None for a null."""
    if as_text and v is not None and not isinstance(v, str):
        v = text_of(v)
    if type_code == 0:
        if v is None:
            return ""
        return v if isinstance(v, str) else repr(v)
    if v is None:
        return None
    if type_code == 1:
        if isinstance(v, bool):
            return int(v)
        if isinstance(v, (int, float)):
            return int(v) if float(v).is_integer() else None
        s = v.strip()
        try:
            n = int(s)
        except ValueError:
            return None
        return n if -2 ** 63 <= n < 2 ** 63 else None
    if type_code == 2:
        if isinstance(v, (int, float)):
            return float(v)
        try:
            return float(v)
        except ValueError:
            return None
    if type_code == 3:
        if isinstance(v, bool):
            return v
        if isinstance(v, (int, float)):
            return bool(v) if v in (0, 1) else None
        return {"1": True, "0": False, "true": True, "false": False}.get(v)
    if type_code == 4:
        if isinstance(v, str):
            try:
                return (datetime.datetime.strptime(v, "%Y-%m-%d") - E1970).days
            except ValueError:
                try:
                    v = float(v)
                except ValueError:
                    return None
        dt = ole_datetime(v, date1904)
        return None if dt is None else (datetime.datetime(dt.year, dt.month, dt.day) - E1970).days
    if type_code == 5:
        if isinstance(v, str):
            try:
                v = float(v)
            except ValueError:
                try:
                    t = datetime.datetime.strptime(v, "%H:%M:%S")
                except ValueError:
                    return None
                return (t.hour * 3600 + t.minute * 60 + t.second) * 1000000
        frac = v - math.floor(v)
        ticks = int(frac * 864e9 + 0.5)
        if ticks >= 864000000000:
            ticks = 0
        return ticks // 10
    if type_code == 6:
        if isinstance(v, str):
            try:
                dt = datetime.datetime.fromisoformat(v[:26]) if "+" not in v[10:] else None
                if dt is None:
                    z = datetime.datetime.fromisoformat(v)
                    return micros(z.astimezone(datetime.timezone.utc).replace(tzinfo=None))
                # 100-ns precision: a seventh fraction digit truncates toward 1970
                ticks = micros(dt) * 10 + (int(v[26]) if len(v) > 26 else 0)
                return int(ticks / 10) if ticks < 0 else ticks // 10
            except ValueError:
                try:
                    v = float(v)
                except ValueError:
                    return None
        dt = ole_datetime(v, date1904)
        return None if dt is None else micros(dt)
    raise ValueError(type_code)


def header():
    return [c[0] for c in COLUMNS]


def write_openpyxl(path, date1904):
    wb = openpyxl.Workbook()
    if date1904:
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    ws = wb.active
    ws.append(header())
    for r in range(ROWS):
        for c, col in enumerate(COLUMNS):
            v = col[2][r]
            if v is not None:
                ws.cell(row=r + 2, column=c + 1, value=v)
    wb.save(path)
    back = openpyxl.load_workbook(path)
    assert back.epoch == wb.epoch
    for r in range(ROWS):
        for c, col in enumerate(COLUMNS):
            got = back.active.cell(row=r + 2, column=c + 1).value
            assert got == col[2][r] or (got is None and col[2][r] == ""), (path, r, c, got)


def write_xlwt(path):
    wb = xlwt.Workbook()
    ws = wb.add_sheet("Sheet1")
    for c, name in enumerate(header()):
        ws.write(0, c, name)
    for r in range(ROWS):
        for c, col in enumerate(COLUMNS):
            v = col[2][r]
            if v is not None:
                ws.write(r + 1, c, v)
    wb.save(path)
    book = xlrd.open_workbook(path)
    sheet = book.sheet_by_index(0)
    for r in range(ROWS):
        for c, col in enumerate(COLUMNS):
            v = col[2][r]
            if v is not None and not isinstance(v, str):
                assert sheet.cell_value(r + 1, c) == v, (r, c)


NODE = r"""
const XLSX = require('xlsx');
const rows = JSON.parse(process.argv[2]);
const ws = XLSX.utils.aoa_to_sheet(rows);
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, 'Sheet1');
XLSX.writeFile(wb, process.argv[1], {bookType: 'xlsb'});
const back = XLSX.readFile(process.argv[1]);
const got = XLSX.utils.sheet_to_json(back.Sheets['Sheet1'], {header: 1, raw: true, defval: null});
process.stdout.write(JSON.stringify(got));
"""


def write_npm_xlsb(path):
    rows = [header()] + [[col[2][r] for col in COLUMNS] for r in range(ROWS)]
    out = subprocess.run(["node", "-e", NODE, path, json.dumps(rows)], check=True,
                         capture_output=True, text=True).stdout
    got = json.loads(out)
    for r in range(ROWS):
        for c, col in enumerate(COLUMNS):
            v = col[2][r]
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                assert got[r + 1][c] == v, (r, c, got[r + 1][c])


def write_csv(path):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(header())
        for r in range(ROWS):
            w.writerow([text_of(col[2][r]) for col in COLUMNS])


def main():
    files = {
        "typed_openpyxl.xlsx": (False, False),
        "typed_openpyxl_1904.xlsx": (True, False),
        "typed_xlwt.xls": (False, False),
        "typed_npm.xlsb": (False, False),
        "typed_python.csv": (False, True),
    }
    write_openpyxl(os.path.join(HERE, "typed_openpyxl.xlsx"), False)
    write_openpyxl(os.path.join(HERE, "typed_openpyxl_1904.xlsx"), True)
    write_xlwt(os.path.join(HERE, "typed_xlwt.xls"))
    write_npm_xlsb(os.path.join(HERE, "typed_npm.xlsb"))
    write_csv(os.path.join(HERE, "typed_python.csv"))
    golden = {"columns": [{"name": n, "type": t} for n, t, _ in COLUMNS], "files": {}}
    for name, (date1904, as_text) in files.items():
        golden["files"][name] = [
            [expect(t, cells[r], date1904, as_text) for r in range(ROWS)] for _, t, cells in COLUMNS
        ]
    with open(os.path.join(HERE, "typed.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
