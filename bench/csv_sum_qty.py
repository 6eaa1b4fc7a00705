#!/usr/bin/python3
"""Python's csv module as a peer for csv_aggregate_bench: count the records
after the header and sum the integer column qty (the second).
Usage: csv_sum_qty.py FILE.csv    Prints "FIGURE secs=... GBps=..."."""
import csv
import os
import sys
import time

t0 = time.perf_counter()
n = s = 0
with open(sys.argv[1], newline="", encoding="utf-8") as fh:
    r = csv.reader(fh)
    next(r)
    for row in r:
        n += 1
        s += int(row[1])
t = time.perf_counter() - t0
print(f"records={n} sum_qty={s}")
print(f"FIGURE secs={t:.3f} GBps={os.path.getsize(sys.argv[1]) / t / 1e9:.4f}")
