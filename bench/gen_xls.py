#!/usr/bin/python3
"""A large XLS for bench/xls_read_bench.cpp, written by python3-xlwt: a header
row, then ROWS rows of 10 columns (integers, decimals, texts from a small
vocabulary, and a date). Never committed. With TEXTS=distinct, columns 4
and 9 hold a new text in every row, so the shared-string table grows with
the rows (2.2 MB over some 270 Continue records at 65,000 rows).
Usage: /usr/bin/python3 bench/gen_xls.py OUT.xls [ROWS=65000] [TEXTS=shared|distinct]"""
import datetime
import sys

import xlwt

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 65000
distinct = len(sys.argv) > 3 and sys.argv[3] == "distinct"
wb = xlwt.Workbook()
ws = wb.add_sheet("Data")
date = xlwt.easyxf(num_format_str="yyyy-mm-dd")
for c in range(10):
    ws.write(0, c, "col%d" % c)
base = datetime.date(2000, 1, 1)
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
for r in range(1, rows):
    ws.write(r, 0, r)
    ws.write(r, 1, r * 1.25)
    ws.write(r, 2, words[r % 8])
    ws.write(r, 3, r % 1000)
    ws.write(r, 4, "item %d" % (r if distinct else r % 5000))
    ws.write(r, 5, base + datetime.timedelta(days=r % 9000), date)
    ws.write(r, 6, -r / 3.0)
    ws.write(r, 7, words[(r * 7) % 8])
    ws.write(r, 8, r * 100)
    ws.write(r, 9, "note %d on %s" % (r, words[r % 8]) if distinct else "note %d" % (r % 97))
wb.save(out)
