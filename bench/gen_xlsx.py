#!/usr/bin/python3
"""Write the XLSX read benchmark's inputs with python3-xlsxwriter: ROWS rows of
10 mixed columns after a header row.

  inline  constant_memory mode: strings are written as inline strings and
          rows stream straight to the sheet part.
  shared  default mode: strings go to sharedStrings.xml (one unique string
          per row, so the shared-string store grows with the sheet).

Columns: int id, float, short string (50 distinct), unique string, date,
bool, big int, float (full precision), string (5 distinct), negative float.
The files are large (about 80 MB for a million rows) and are never committed;
write them to a scratch directory.  The default mode holds every cell in
Python objects before writing, so a million rows need a few GB of memory.

Usage: gen_xlsx.py {inline|shared} OUT.xlsx [ROWS]   (ROWS defaults to 1000000)"""
import datetime
import random
import sys
import time

import xlsxwriter


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("inline", "shared"):
        sys.exit(__doc__)
    mode, out = sys.argv[1], sys.argv[2]
    rows = int(sys.argv[3]) if len(sys.argv) == 4 else 1_000_000
    rnd = random.Random(1)
    t0 = time.perf_counter()
    wb = xlsxwriter.Workbook(out, {"constant_memory": mode == "inline"})
    ws = wb.add_worksheet("data")
    datefmt = wb.add_format({"num_format": "yyyy-mm-dd"})
    cats = [f"category {i}" for i in range(50)]
    regions = ["north", "south", "east", "west", "centre"]
    base = datetime.datetime(2020, 1, 1)
    ws.write_row(0, 0, ["id", "price", "cat", "name", "date", "flag", "big",
                        "ratio", "region", "delta"])
    for r in range(1, rows + 1):
        x = rnd.random()
        ws.write_number(r, 0, r)
        ws.write_number(r, 1, round(x * 1000, 2))
        ws.write_string(r, 2, cats[r % 50])
        ws.write_string(r, 3, f"item-{r}-{int(x * 1e6)}")
        ws.write_datetime(r, 4, base + datetime.timedelta(days=r % 3000),
                          datefmt)
        ws.write_boolean(r, 5, x < 0.5)
        ws.write_number(r, 6, int((x - 0.5) * 2e9))
        ws.write_number(r, 7, x)
        ws.write_string(r, 8, regions[r % 5])
        ws.write_number(r, 9, round((0.5 - x) * 1e5, 4))
    wb.close()
    t = time.perf_counter() - t0
    print(f"mode={mode} rows={rows} secs={t:.1f}")


if __name__ == "__main__":
    main()
