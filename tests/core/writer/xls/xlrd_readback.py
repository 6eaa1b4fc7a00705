#!/usr/bin/env python3
"""Prints what python3-xlrd reads from an XLS file written by tabulo, in a
form the test compares line by line:

    datemode|0
    sheets|Name|Name (2)
    Name|row|kind:value|...        (rows that hold a value)
    rows|Name|count

Texts of 256 characters or more print as their length and first letter.
"""
import sys

import xlrd


def show(book, c):
    if c.ctype == xlrd.XL_CELL_NUMBER:
        return "number:%r" % c.value
    if c.ctype == xlrd.XL_CELL_TEXT:
        v = c.value
        return "text:%d%s" % (len(v), v[0]) if len(v) >= 256 else "text:%s" % ascii(v)
    if c.ctype == xlrd.XL_CELL_DATE:
        if c.value < 1:
            return "date:%r" % c.value
        return "date:" + xlrd.xldate.xldate_as_datetime(c.value, book.datemode).isoformat()
    if c.ctype == xlrd.XL_CELL_BOOLEAN:
        return "bool:%d" % c.value
    return "other:%d" % c.ctype


def main():
    book = xlrd.open_workbook(sys.argv[1], formatting_info=False)
    print("datemode|%d" % book.datemode)
    print("sheets|" + "|".join(s.name for s in book.sheets()))
    for s in book.sheets():
        for r in range(s.nrows):
            cells = [c for c in s.row(r) if c.ctype not in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK)]
            if cells:
                print("%s|%d|%s" % (s.name, r, "|".join(show(book, c) for c in cells)))
    for s in book.sheets():
        print("rows|%s|%d" % (s.name, s.nrows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
