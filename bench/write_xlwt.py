#!/usr/bin/python3
"""Write a header row and ROWS rows x 10 mixed columns (the value mix of
bench/write_bench.h) to an in-memory XLS with python3-xlwt; print the best
of RUNS as a FIGURE line. Python's own generator draws the fractions.
Usage: write_xlwt.py ROWS [RUNS]"""
import datetime
import io
import random
import sys
import time

import xlwt

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 65000
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
header = ["id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"]
best = None
for _ in range(runs):
    rnd = random.Random(1)
    t0 = time.perf_counter()
    wb = xlwt.Workbook()
    ws = wb.add_sheet("data")
    datefmt = xlwt.easyxf(num_format_str="yyyy-mm-dd")
    regions = ["north", "south", "east", "west", "centre"]
    base = datetime.datetime(2020, 1, 1)
    head = ws.row(0)
    for c, h in enumerate(header):
        head.write(c, h)
    for r in range(1, rows + 1):
        x = rnd.random()
        row = ws.row(r)
        row.write(0, float(r))
        row.write(1, int(x * 100000) / 100.0)
        row.write(2, f"category {r % 50}")
        row.write(3, f"item-{r}-{int(x * 1e6)}")
        row.write(4, base + datetime.timedelta(days=r % 3000), datefmt)
        row.write(5, x < 0.5)
        row.write(6, float(int((x - 0.5) * 2e9)))
        row.write(7, x)
        row.write(8, regions[r % 5])
        row.write(9, int((0.5 - x) * 1e9) / 1e4)
        if r % 1000 == 0:
            ws.flush_row_data()
    buf = io.BytesIO()
    wb.save(buf)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print(f"FIGURE secs={best:.3f} rows_per_s={rows / best:.0f} bytes={len(buf.getvalue())}")
