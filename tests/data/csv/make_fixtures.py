#!/usr/bin/env python3
"""Writes the CSV test fixtures and their golden rows (fixtures.json).

Origin: every data file is written by Python's csv module (and the codecs
module for UTF-16/UTF-32), and the golden rows are what Python's csv reader
reads back from the same files. Where this library's grammar differs from
Python's on purpose, the golden rows follow the library's grammar and the
entry says so:
  - a blank line is one empty field here ([""]), [] in Python;
  - text after a closing quote is appended as it is;
  - an unclosed quote takes the rest of the data.
Run from anywhere: python3 tests/data/csv/make_fixtures.py
"""
import codecs
import csv
import io
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
csv.field_size_limit(1 << 24)

ROWS = [
    ["id", "name", "note"],
    ["1", "plain", "no quotes"],
    ["2", "comma, inside", 'a "quoted" word'],
    ["3", "line\nbreak", "crlf\r\ninside"],
    ["4", "", "empty before"],
    ["5", "'apostrophe'", "tab\tinside"],
    ["6", "Тест", "ünïcödé €"],
]

manifest = []


def write_text(name, text, encoding="utf-8"):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(text.encode(encoding) if isinstance(text, str) else text)


def python_rows(text, delimiter, quotechar):
    rows = list(csv.reader(io.StringIO(text, newline=""), delimiter=delimiter,
                           quotechar=quotechar))
    # A blank line is one empty field in this library's grammar.
    return [r if r else [""] for r in rows]


def add(name, text, delimiter=",", quotechar='"', encoding=None, file_bytes=None,
        rows=None, sniff=None, note=None):
    data = file_bytes if file_bytes is not None else text.encode("utf-8")
    write_text(name, data)
    entry = {
        "file": name,
        "delimiter": ord(delimiter),
        "quote": ord(quotechar),
        "encoding": encoding,
        "rows": rows if rows is not None else python_rows(text, delimiter, quotechar),
    }
    if sniff is not None:
        entry["sniff_delimiter"] = ord(sniff)
    if note:
        entry["note"] = note
    manifest.append(entry)


def written(rows, **kw):
    buf = io.StringIO(newline="")
    w = csv.writer(buf, **kw)
    w.writerows(rows)
    return buf.getvalue()


add("minimal_lf.csv", written(ROWS, quoting=csv.QUOTE_MINIMAL, lineterminator="\n"))
add("all_crlf.csv", written(ROWS, quoting=csv.QUOTE_ALL, lineterminator="\r\n"))
add("apostrophe_cr.csv", written(ROWS, quotechar="'", lineterminator="\r"), quotechar="'")
add("semicolon.csv", written(ROWS, delimiter=";", lineterminator="\r\n"), delimiter=";",
    sniff=";")
add("tab.tsv", written(ROWS, delimiter="\t", quoting=csv.QUOTE_MINIMAL, lineterminator="\n"),
    delimiter="\t")
LONG = [["a" * 120000, 'q"' * 40000, "x"], ["short", "b\n" * 30000, ""]]
add("long_fields.csv", written(LONG, lineterminator="\n"))
RAGGED = [["a"], ["b", "c", "d"], [], ["e", ""], ["", "", "", "", "f"]]
add("ragged.csv", written(RAGGED, lineterminator="\n"))

# Encodings, with and without a byte-order mark. The text is ASCII, Cyrillic,
# CJK and a character outside the BMP (a surrogate pair in UTF-16).
ENC_ROWS = [["key", "значение"], ["1", "汉字, 😀"], ["2", 'say "hi"\nthere']]
enc_text = written(ENC_ROWS, lineterminator="\r\n")
for name, codec, bom in [
    ("utf16le_bom.csv", "utf-16-le", codecs.BOM_UTF16_LE),
    ("utf16be_nobom.csv", "utf-16-be", b""),
    ("utf16be_bom.csv", "utf-16-be", codecs.BOM_UTF16_BE),
    ("utf32le_bom.csv", "utf-32-le", codecs.BOM_UTF32_LE),
    ("utf32be_nobom.csv", "utf-32-be", b""),
]:
    data = bom + enc_text.encode(codec)
    add(name, enc_text, encoding=codec, file_bytes=data, rows=python_rows(enc_text, ",", '"'))

# A spreadsheet-style "Unicode text" export: UTF-16LE with a mark, tabs. Every
# line holds two "л" (3B 04 in UTF-16LE: a ';' byte), so measuring the raw code
# units would pick ';'; the text itself is tab-separated.
CYR = [["Фамилия", "Город", "любимый цвет"], ["Алла", "Тверь", "синий"],
       ["Павел", "Тула", "синий"], ["Лола", "Томск", "белый"]]
cyr_text = written(CYR, delimiter="\t", lineterminator="\r\n")
cyr_bytes = codecs.BOM_UTF16_LE + cyr_text.encode("utf-16-le")
raw_lines = cyr_bytes[2:].split(b"\n\x00")[:-1]
assert len({line.count(b";") for line in raw_lines}) == 1 and raw_lines[0].count(b";") > 0
assert b"," not in cyr_bytes
add("cyrillic_utf16le_tab.txt", cyr_text, delimiter="\t", encoding="utf-16-le",
    file_bytes=cyr_bytes, rows=python_rows(cyr_text, "\t", '"'), sniff="\t")

# A European export: ';' between fields and ',' as the decimal mark. Of the 20
# sampled lines only one holds a comma (the "€1,00" price), while a note line
# and a short totals line make the ';' counts ragged: the comma splits almost
# nothing yet has the smaller variance, so a sniffer that ranks by variance
# alone picks it.
DEC_HEADER = ["Nr", "Datum", "Artikel", "Menge", "Einheit", "Preis", "Waehrung",
              "Lager", "Kunde", "Ort", "Status", "Bemerkung"]
DEC_ROWS = [DEC_HEADER]
for i in range(17):
    price = "\u20ac1,00" if i == 5 else str(100 + i)
    DEC_ROWS.append([str(i + 1), "2024-03-%02d" % (i + 1), "Artikel %d" % i, str(i % 4 + 1),
                     "Stk", price, "EUR", "L%d" % (i % 3), "K%03d" % i, "Bern",
                     "offen" if i % 2 else "bezahlt", "-"])
DEC_ROWS.insert(10, ["Hinweis: Preise inklusive Steuer"])
DEC_ROWS.append(["Summe", "", "1717"])
dec_text = written(DEC_ROWS, delimiter=";", lineterminator="\n")
dec_lines = dec_text.split("\n")[:-1]
assert len(dec_lines) == 20 and sum("," in line for line in dec_lines) == 1
add("decimal_comma.csv", dec_text, delimiter=";", sniff=";")

# Double quotes around cells that hold commas, in a file that is not
# comma-separated. Read with the comma and the apostrophe as quote, every line
# splits into the same two pieces, so a sniffer that lets that pair win because
# the comma with the double quote splits nothing cuts the cells at the commas.
QTAB = [["1", "ABBOTT, AMELIA", "MEBANE"], ["2", "BAKER, JO", "DURHAM"]]
qtab_text = written(QTAB, delimiter="\t", quoting=csv.QUOTE_ALL, lineterminator="\n")
assert qtab_text == '"1"\t"ABBOTT, AMELIA"\t"MEBANE"\n"2"\t"BAKER, JO"\t"DURHAM"\n'
add("quoted_tab.csv", qtab_text, delimiter="\t", sniff="\t")
QCOL = [["Dec 8, 2022"], ["Sep 26, 2022"], ["Aug 31, 2022"]]
qcol_text = written(QCOL, lineterminator="\n")
assert qcol_text == '"Dec 8, 2022"\n"Sep 26, 2022"\n"Aug 31, 2022"\n'
add("quoted_one_column.csv", qcol_text, sniff=",")

# Where the grammar differs from Python's on purpose: this library's rows.
add("grammar_differs.csv", "a,b\n\n'x'yz,w\n'unclosed,\nrest", quotechar="'",
    rows=[["a", "b"], [""], ["xyz", "w"], ["unclosed,\nrest"]],
    note="blank line, text after a closing quote, unclosed quote: this library's grammar")

with open(os.path.join(HERE, "fixtures.json"), "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=1, ensure_ascii=True)
    f.write("\n")
