#!/usr/bin/env python3
"""Prints the text cells that python3-xlrd reads from an XLS file, each as
its code points in runs, so that texts of thousands of characters compare
exactly in a short line:

    sheet|row|col|E9*4105 1F600 E9*5000

A run of one code point has no count. When xlrd cannot read the file, its
error goes to stderr and the exit status is 1.
"""
import sys

import xlrd


def runs(text):
    out = []
    for ch in text:
        cp = "%X" % ord(ch)
        if out and out[-1][0] == cp:
            out[-1][1] += 1
        else:
            out.append([cp, 1])
    return " ".join(cp if n == 1 else "%s*%d" % (cp, n) for cp, n in out)


def main():
    try:
        book = xlrd.open_workbook(sys.argv[1], formatting_info=False)
    except Exception as e:  # the test shows whatever xlrd refused
        print("xlrd: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1
    for s in book.sheets():
        for r in range(s.nrows):
            for c, cell in enumerate(s.row(r)):
                if cell.ctype == xlrd.XL_CELL_TEXT:
                    print("%s|%d|%d|%s" % (s.name, r, c, runs(cell.value)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
