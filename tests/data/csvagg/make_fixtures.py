#!/usr/bin/python3
"""Writes the CSV aggregation fixtures with Python's csv module and the
oracle (oracle.json) that Python's csv reader computes over them: records
after the header, per-column sums of the cells that are whole decimal
integers, and the UTF-8 byte total of every cell.

Run from this directory: /usr/bin/python3 make_fixtures.py
"""
import csv
import json
import random
import re

INT = re.compile(r"-?[0-9]+")


def words(rng, n):
    return "".join(rng.choice("abcdefghij klmn,\"\n\r") for _ in range(n))


def write(name, rows, dialect, encoding="utf-8", lineterminator="\r\n"):
    with open(name, "w", newline="", encoding=encoding) as f:
        w = csv.writer(f, delimiter=dialect[0], quotechar=dialect[1],
                       lineterminator=lineterminator, quoting=csv.QUOTE_MINIMAL)
        w.writerows(rows)


def oracle(name, header_row, dialect, encoding="utf-8"):
    records = 0
    cell_bytes = 0
    sums = {}
    with open(name, newline="", encoding=encoding) as f:
        r = csv.reader(f, delimiter=dialect[0], quotechar=dialect[1], strict=True)
        for n, rec in enumerate(r):
            if n < header_row:
                continue
            records += 1
            for i, cell in enumerate(rec):
                cell_bytes += len(cell.encode("utf-8"))
                if INT.fullmatch(cell):
                    sums[i] = sums.get(i, 0) + int(cell)
    width = max(sums) + 1 if sums else 0
    return {"file": name, "header_row": header_row, "delimiter": ord(dialect[0]),
            "quote": ord(dialect[1]), "records": records, "cell_bytes": cell_bytes,
            "sums": [sums.get(i, 0) for i in range(width)]}


def main():
    rng = random.Random(19)
    out = []

    rows = [["id", "qty", "name", "note"]]
    for i in range(1, 400):
        rows.append([str(i), str(rng.randint(-1000, 1000)), words(rng, rng.randint(0, 12)),
                     words(rng, rng.randint(0, 30))])
    write("quoted.csv", rows, (",", '"'))
    out.append(oracle("quoted.csv", 1, (",", '"')))
    out.append(oracle("quoted.csv", 0, (",", '"')))

    rows = []
    for i in range(300):
        width = rng.randint(0, 7)
        rows.append([str(rng.randint(0, 99)) if rng.random() < 0.6 else words(rng, 5)
                     for _ in range(width)])
    write("ragged.csv", rows, (",", '"'), lineterminator="\n")
    out.append(oracle("ragged.csv", 0, (",", '"')))

    rows = [["k", "v", "t"]]
    for i in range(250):
        rows.append([str(i), str(rng.randint(0, 10**6)), "\u00e9t\u00e9 \u4e2d " + words(rng, 6)])
    write("bom.csv", rows, (",", '"'), encoding="utf-8-sig")
    out.append(oracle("bom.csv", 1, (",", '"'), encoding="utf-8-sig"))

    rows = [["a", "b"]]
    for i in range(200):
        rows.append([str(rng.randint(-50, 50)), "x;y'z" if i % 3 == 0 else words(rng, 4)])
    write("semicolon.csv", rows, (";", "'"))
    out.append(oracle("semicolon.csv", 1, (";", "'")))

    with open("oracle.json", "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(o) for o in out) + "\n]\n")


if __name__ == "__main__":
    main()
