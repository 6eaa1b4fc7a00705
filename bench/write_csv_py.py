#!/usr/bin/python3
"""Write a header row and ROWS rows x 10 mixed columns (the value mix of
bench/write_bench.h) to a CSV file with Python's csv.writer, as
bench/handle_write_bench.cpp writes them through the writer handles; print
the time (interpreter start excluded) as a FIGURE line. Python's own
generator draws the fractions.
Usage: write_csv_py.py OUT.csv ROWS"""
import csv
import datetime
import random
import sys
import time

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
header = ["id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"]
regions = ["north", "south", "east", "west", "centre"]
base = datetime.date(2020, 1, 1)
rnd = random.Random(1)
t0 = time.perf_counter()
with open(out, "w", newline="", encoding="utf-8") as fh:
    w = csv.writer(fh)
    w.writerow(header)
    for r in range(1, rows + 1):
        x = rnd.random()
        w.writerow([r, int(x * 100000) / 100.0, f"category {r % 50}",
                    f"item-{r}-{int(x * 1e6)}",
                    (base + datetime.timedelta(days=r % 3000)).isoformat(),
                    x < 0.5, int((x - 0.5) * 2e9), x, regions[r % 5],
                    int((0.5 - x) * 1e9) / 1e4])
t = time.perf_counter() - t0
print(f"FIGURE secs={t:.3f} rows_per_s={rows / t:.0f}")
