#!/usr/bin/python3
"""Writes the schema inference fixtures: one table of typed columns as an
openpyxl workbook (infer_openpyxl.xlsx) and as a CSV file written by Python's
csv module (infer_python.csv), plus infer.json with the schema each source
should give, with and without text classification.

The expected schemas follow from the producers' cell types: openpyxl writes
ints and floats as number cells, booleans as bool cells, dates and
date-times as date-formatted numbers (whole days read as dates, serials
with a time of day as timestamps), None as no cell; the CSV holds text only, so every column is text unless text is
classified, and then ISO date-times give timestamps. Run by hand:

    /usr/bin/python3 tests/data/typed/make_fixtures.py
"""
import csv
import datetime
import json
import os

import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))

HEADER = ["id", "price", "name", "flag", "day", "ts", "maybe", "code", "mixed"]
ROWS = [
    [1, 1.5, "alpha", True, datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 10, 0), 5, "007", 1],
    [2, 2, "beta", False, datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29, 23, 59, 59), None, "012", "x"],
    [3, -3.25, "gamma", True, datetime.date(1999, 12, 31), datetime.datetime(1999, 12, 31, 0, 0, 1), 7, "100", 2],
    [-4, 0.125, "delta", False, datetime.date(2000, 1, 1), datetime.datetime(2000, 1, 1, 12, 30), 8, "020", 3],
]


def csv_text(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, datetime.datetime):
        return v.isoformat(sep=" ")
    if isinstance(v, datetime.date):
        return v.isoformat()
    return str(v)


def main():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Typed"
    ws.append(HEADER)
    for row in ROWS:
        ws.append(row)
    for r in range(2, len(ROWS) + 2):
        ws.cell(row=r, column=5).number_format = "yyyy-mm-dd"
    wb.save(os.path.join(HERE, "infer_openpyxl.xlsx"))

    with open(os.path.join(HERE, "infer_python.csv"), "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(HEADER)
        for row in ROWS:
            w.writerow([csv_text(v) for v in row])

    def schema(types, nullable=("maybe",)):
        return [[i, name, types[i], name in nullable] for i, name in enumerate(HEADER)]

    xlsx = ["Int64Column", "Float64Column", "StringColumn", "BoolColumn", "DateColumn",
            "TimestampColumn", "Int64Column", "StringColumn", "StringColumn"]
    csv_classified = ["Int64Column", "Float64Column", "StringColumn", "BoolColumn", "DateColumn",
                      "TimestampColumn", "Int64Column", "StringColumn", "StringColumn"]
    expected = {
        "infer_openpyxl.xlsx": {"classified": schema(xlsx), "plain": schema(xlsx)},
        "infer_python.csv": {
            "classified": schema(csv_classified),
            # Without classification a CSV holds text; the empty field of
            # "maybe" is an empty cell.
            "plain": schema(["StringColumn"] * len(HEADER)),
        },
    }
    with open(os.path.join(HERE, "infer.json"), "w") as f:
        json.dump(expected, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
