#!/usr/bin/python3
"""Reads a workbook with openpyxl and prints, one line per non-empty cell,
sheet|state|row|column|type|value|number_format|is_date, then a line
"epoch|<1900 or 1904>". Used by the XLSX writer tests when openpyxl is
installed; the tests compare the lines with what they wrote."""
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1])
for ws in wb.worksheets:
    for row in ws.iter_rows():
        for c in row:
            if c.value is None:
                continue
            v = c.value
            text = v.isoformat() if hasattr(v, "isoformat") else repr(v)
            print("%s|%s|%d|%d|%s|%s|%s|%s" % (ws.title, ws.sheet_state, c.row, c.column, type(v).__name__,
                                                text, c.number_format, c.is_date))
    for key, dim in sorted(ws.column_dimensions.items()):
        print("%s|col|%s|hidden=%s" % (ws.title, key, dim.hidden))
print("epoch|%d" % wb.epoch.year)
