#!/usr/bin/python3
"""Write ROWS rows x 10 mixed columns (the value mix of xls_write_bench) to
an in-memory XLS with python3-xlwt and print the rate.
Usage: write_xlwt.py ROWS"""
import datetime
import io
import random
import sys
import time

import xlwt

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 65000
best = None
for _ in range(3):
    rnd = random.Random(1)
    t0 = time.perf_counter()
    wb = xlwt.Workbook()
    ws = wb.add_sheet("data")
    datefmt = xlwt.easyxf(num_format_str="yyyy-mm-dd")
    cats = [f"category {i}" for i in range(50)]
    regions = ["north", "south", "east", "west", "centre"]
    base = datetime.datetime(2020, 1, 1)
    for r in range(1, rows + 1):
        x = rnd.random()
        row = ws.row(r - 1)
        row.write(0, r)
        row.write(1, round(x * 1000, 2))
        row.write(2, cats[r % 50])
        row.write(3, f"item-{r}-{int(x * 1e6)}")
        row.write(4, base + datetime.timedelta(days=r % 3000), datefmt)
        row.write(5, x < 0.5)
        row.write(6, int((x - 0.5) * 2e9))
        row.write(7, x)
        row.write(8, regions[r % 5])
        row.write(9, round((0.5 - x) * 1e5, 4))
        if r % 1000 == 0:
            ws.flush_row_data()
    buf = io.BytesIO()
    wb.save(buf)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(f"FIGURE secs={best:.3f} rows_per_s={rows / best:.0f} bytes={len(buf.getvalue())}")
