#!/usr/bin/python3
"""Writes the fixtures for schemas inferred from real-looking sheets and read
back on every typed road, with inferred.json holding, for each file, what
each inferred column must be (index, name, type code) and the values it
must read back (header row 1):

- repeat_openpyxl.xlsx: header names that repeat ("one" twice, "Total"
  and "total"), each column holding values unlike its namesake's;
- repeat_xlwt.xls: A1 "one", B1 "one", A2 "two", B2 "one";
- datetimes_openpyxl.xlsx, datetimes_xlwt.xls, datetimes_npm.xlsb: a column
  of date-times, one of times of day and one of whole dates, as date cells.

(A header cell longer than a spec name may be is made by the tests: every
producer here cuts a cell at 32,767 characters.)

The values are read back from the written files by independent readers
(openpyxl for .xlsx, xlrd for .xls, the npm xlsx package for .xlsb):
dates as days since 1970-01-01, times and date-times as microseconds since
1970-01-01 00:00 (a time alone stands on 1899-12-31: the 1900 system's
serials below 60 count a day more than the OLE dates they read as, the
rule xlrd follows too). Run by hand (NODE_PATH must reach the npm xlsx package):

    NODE_PATH=~/.cache/tabulo-peers/node_modules /usr/bin/python3 tests/data/typed/make_inferred_fixtures.py
"""
import datetime
import json
import os
import subprocess

import openpyxl
import xlrd
import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
E1970 = datetime.datetime(1970, 1, 1)
OLE0 = datetime.datetime(1899, 12, 30)
TIME_DAY = datetime.date(1899, 12, 31)

STRING, INT64, FLOAT64, DATE, TIMESTAMP = 0, 1, 2, 4, 6

REPEAT_HEADER = ["one", "one", "two", " Total ", "total"]
REPEAT_ROWS = [
    ["a", 10, 1.5, "x", 100],
    ["b", 20, 2.5, "y", 200],
    ["c", 30, 3.5, "z", 300],
]
REPEAT_TYPES = [STRING, INT64, FLOAT64, STRING, INT64]

WHEN = [datetime.datetime(2024, 1, 2, 10, 30, 0), datetime.datetime(1999, 12, 31, 23, 59, 59),
        datetime.datetime(2024, 2, 29, 0, 0, 1), datetime.datetime(2000, 1, 1, 12, 0, 0)]
CLOCK = [datetime.time(10, 30, 0), datetime.time(0, 0, 1), datetime.time(23, 59, 59),
         datetime.time(12, 0, 0)]
DAY = [datetime.date(2024, 1, 2), datetime.date(1999, 12, 31), datetime.date(2024, 2, 29),
       datetime.date(1970, 1, 1)]
DT_HEADER = ["when", "clock", "day"]
DT_TYPES = [TIMESTAMP, TIMESTAMP, DATE]

def micros(dt):
    delta = dt - E1970
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def days(d):
    return (datetime.datetime(d.year, d.month, d.day) - E1970).days


def serial(v):
    """The 1900-system serial of a date, time or date-time (all after
    1900-03-01 or times alone)."""
    if isinstance(v, datetime.datetime):
        delta = v - OLE0
        return delta.days + delta.seconds / 86400.0
    if isinstance(v, datetime.date):
        return float((datetime.datetime(v.year, v.month, v.day) - OLE0).days)
    return (v.hour * 3600 + v.minute * 60 + v.second) / 86400.0


def typed_value(type_code, v):
    """What a typed column holds for a value an independent reader gave."""
    if v is None:
        return None
    if type_code == TIMESTAMP:
        if isinstance(v, datetime.time):
            v = datetime.datetime.combine(TIME_DAY, v)
        return micros(v)
    if type_code == DATE:
        return days(v)
    if type_code == INT64:
        assert float(v).is_integer()
        return int(v)
    if type_code == FLOAT64:
        return float(v)
    return v if isinstance(v, str) else repr(v)


def golden(header, types, columns):
    """columns: per column the values read back below the header."""
    out = []
    for c, (name, t) in enumerate(zip(header, types)):
        stripped = name.strip() if name is not None else ""
        out.append({
            "index": c,
            "name": stripped if stripped and len(stripped.encode("utf-8")) <= 131068 else None,
            "type": t,
            "values": [typed_value(t, v) for v in columns[c]],
        })
    return out


def columns_openpyxl(path, width):
    ws = openpyxl.load_workbook(path).active
    rows = list(ws.iter_rows(min_row=2, max_col=width, values_only=True))
    return [[r[c] for r in rows] for c in range(width)]


def columns_xlrd(path, width, kinds=None):
    book = xlrd.open_workbook(path, formatting_info=True)
    sheet = book.sheet_by_index(0)
    out = []
    for c in range(width):
        values = []
        for r in range(1, sheet.nrows):
            cell = sheet.cell(r, c)
            if cell.ctype == xlrd.XL_CELL_DATE:
                dt = xlrd.xldate_as_datetime(cell.value, book.datemode)
                values.append(dt.date() if kinds and kinds[c] == DATE else dt)
            elif cell.ctype == xlrd.XL_CELL_EMPTY:
                values.append(None)
            else:
                values.append(cell.value)
        out.append(values)
    return out


def write_repeat_openpyxl(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(REPEAT_HEADER)
    for row in REPEAT_ROWS:
        ws.append(row)
    wb.save(path)
    back = columns_openpyxl(path, len(REPEAT_HEADER))
    assert back == [[r[c] for r in REPEAT_ROWS] for c in range(len(REPEAT_HEADER))], back
    return golden(REPEAT_HEADER, REPEAT_TYPES, back)


def write_repeat_xlwt(path):
    wb = xlwt.Workbook()
    ws = wb.add_sheet("Sheet1")
    ws.write(0, 0, "one")
    ws.write(0, 1, "one")
    ws.write(1, 0, "two")
    ws.write(1, 1, "one")
    wb.save(path)
    book = xlrd.open_workbook(path)
    sheet = book.sheet_by_index(0)
    header = [sheet.cell_value(0, c) for c in range(sheet.ncols)]
    assert header == ["one", "one"], header
    back = columns_xlrd(path, 2)
    assert back == [["two"], ["one"]], back
    return golden(header, [STRING, STRING], back)


def dt_cells():
    return [list(r) for r in zip(WHEN, CLOCK, DAY)]


def write_dt_openpyxl(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(DT_HEADER)
    for when, clock, day in dt_cells():
        ws.append([when, clock, day])
    for row in ws.iter_rows(min_row=2):
        row[0].number_format = "yyyy-mm-dd hh:mm:ss"
        row[1].number_format = "hh:mm:ss"
        row[2].number_format = "yyyy-mm-dd"
    wb.save(path)
    back = columns_openpyxl(path, 3)
    # openpyxl reads a date-formatted cell back as a datetime (a date at
    # midnight) and a time format as a time.
    assert back[0] == WHEN, back[0]
    assert back[1] == CLOCK, back[1]
    assert [d.date() for d in back[2]] == DAY, back[2]
    return golden(DT_HEADER, DT_TYPES, back)


def write_dt_xlwt(path):
    wb = xlwt.Workbook()
    ws = wb.add_sheet("Sheet1")
    styles = [xlwt.easyxf(num_format_str=f) for f in ("YYYY-MM-DD HH:MM:SS", "HH:MM:SS", "YYYY-MM-DD")]
    for c, name in enumerate(DT_HEADER):
        ws.write(0, c, name)
    for r, row in enumerate(dt_cells()):
        for c, v in enumerate(row):
            ws.write(r + 1, c, v, styles[c])
    wb.save(path)
    back = columns_xlrd(path, 3, DT_TYPES)
    assert back[0] == WHEN, back[0]
    assert [datetime.datetime.combine(TIME_DAY, t) for t in CLOCK] == back[1], back[1]
    assert back[2] == DAY, back[2]
    return golden(DT_HEADER, DT_TYPES, back)


NODE = r"""
const XLSX = require('xlsx');
const spec = JSON.parse(process.argv[2]);
const ws = {};
spec.header.forEach((h, c) => { ws[XLSX.utils.encode_cell({r: 0, c})] = {t: 's', v: h}; });
spec.rows.forEach((row, r) => row.forEach((v, c) => {
  ws[XLSX.utils.encode_cell({r: r + 1, c})] = {t: 'n', v, z: spec.formats[c]};
}));
ws['!ref'] = XLSX.utils.encode_range({s: {r: 0, c: 0}, e: {r: spec.rows.length, c: spec.header.length - 1}});
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, 'Sheet1');
XLSX.writeFile(wb, process.argv[1], {bookType: 'xlsb'});
const back = XLSX.readFile(process.argv[1], {cellNF: true});
const sheet = back.Sheets['Sheet1'];
const out = [];
spec.rows.forEach((row, r) => {
  out.push(row.map((v, c) => {
    const cell = sheet[XLSX.utils.encode_cell({r: r + 1, c})];
    return [cell.v, cell.z || null];
  }));
});
process.stdout.write(JSON.stringify(out));
"""


def write_dt_npm(path):
    rows = [[serial(v) for v in row] for row in dt_cells()]
    formats = ["yyyy-mm-dd hh:mm:ss", "hh:mm:ss", "yyyy-mm-dd"]
    spec = {"header": DT_HEADER, "rows": rows, "formats": formats}
    out = subprocess.run(["node", "-e", NODE, path, json.dumps(spec)], check=True,
                         capture_output=True, text=True).stdout
    got = json.loads(out)
    columns = [[], [], []]
    for r, row in enumerate(got):
        for c, (v, z) in enumerate(row):
            assert v == rows[r][c], (r, c, v)
            assert z is not None and ("h" in z or "y" in z), (r, c, z)
            dt = OLE0 + datetime.timedelta(days=v + 1 if v < 60 else v)
            # Whole seconds: the serials were made from whole seconds.
            dt = datetime.datetime(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second) + \
                datetime.timedelta(seconds=round(dt.microsecond / 1e6))
            columns[c].append(dt.date() if DT_TYPES[c] == DATE else dt)
    return golden(DT_HEADER, DT_TYPES, columns)


def main():
    writers = [
        ("repeat_openpyxl.xlsx", write_repeat_openpyxl),
        ("repeat_xlwt.xls", write_repeat_xlwt),
        ("datetimes_openpyxl.xlsx", write_dt_openpyxl),
        ("datetimes_xlwt.xls", write_dt_xlwt),
        ("datetimes_npm.xlsb", write_dt_npm),
    ]
    files = {}
    for name, write in writers:
        files[name] = write(os.path.join(HERE, name))
    with open(os.path.join(HERE, "inferred.json"), "w", encoding="utf-8") as f:
        json.dump({"header_row": 1, "files": files}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
