#!/usr/bin/python3
"""Writes the packages whose entry names or part encodings are not what the
ZIP and XML conventions prescribe, and their golden JSON:

  * openpyxl_backslash_all.xlsx: every entry of an openpyxl workbook renamed
    with backslashes for slashes (xl\\workbook.xml, _rels\\.rels,
    xl\\worksheets\\_rels\\sheet1.xml.rels, ...), as some Windows ZIP tools
    write them. Parts, relationships and content types are unchanged.
  * openpyxl_backslash_some.xlsx: the same workbook with only some entries
    renamed (the worksheets, their relationships and the tables); the
    workbook part, its relationships, the styles and _rels/.rels keep their
    slashes.
  * openpyxl_utf16_workbook.xlsx: the same workbook with its workbook part
    (xl/workbook.xml) re-encoded as UTF-16LE with a byte-order mark and an
    encoding="UTF-16" declaration. XML allows it and openpyxl reads it.

Producer: openpyxl (Debian python3-openpyxl), the workbook of
make_relocated_workbook.py (two sheets, one hidden; strings, numbers, dates
with times, booleans; a table; openpyxl writes its strings inline). Each
package is written by openpyxl, then re-packed with zipfile; no part's
bytes change except the re-encoded workbook part.

The golden JSON is openpyxl's reading of the package as openpyxl wrote it
(make_relocated_workbook.golden). The backslash packages are checked
against the npm `xlsx` package's reading of them (which finds parts under
backslash names; openpyxl does not), the UTF-16 package against openpyxl's
own reading of it. CI reads the committed files only; run this by hand to
regenerate them:

    NODE_PATH=~/.cache/tabulo-peers/node_modules \\
        /usr/bin/python3 tests/data/xlsx/make_backslash_workbook.py
"""
import json
import os
import tempfile
import zipfile

import openpyxl

import make_relocated_workbook as relocated

HERE = os.path.dirname(os.path.abspath(__file__))

# The entries that openpyxl_backslash_some.xlsx renames.
SOME = ("xl/worksheets/", "xl/tables/")


def repack_names(src, dst, rename):
    """Copies src to dst, each entry's bytes unchanged under rename(name)."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(rename(info.filename), zin.read(info.filename))


def all_backslashes(name):
    return name.replace("/", "\\")


def some_backslashes(name):
    return all_backslashes(name) if name.startswith(SOME) else name


def utf16_workbook(src, dst):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename == "xl/workbook.xml":
                text = data.decode("utf-8")
                if text.startswith("<?xml"):
                    text = text[text.index("?>") + 2:]
                text = '<?xml version="1.0" encoding="UTF-16"?>' + text
                data = b"\xff\xfe" + text.encode("utf-16-le")
            zout.writestr(info.filename, data)


def write_golden(path, gold):
    with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
        json.dump(gold, f, ensure_ascii=False, indent=0)
    print("wrote", os.path.relpath(path, HERE), os.path.getsize(path), "bytes")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        original = os.path.join(tmp, "original.xlsx")
        relocated.make_openpyxl(original)
        gold = relocated.golden(original)

        for name, rename in (("openpyxl_backslash_all.xlsx", all_backslashes),
                             ("openpyxl_backslash_some.xlsx", some_backslashes)):
            path = os.path.join(HERE, name)
            repack_names(original, path, rename)
            with zipfile.ZipFile(path) as z:
                names = z.namelist()
            assert "xl\\worksheets\\sheet1.xml" in names, names
            assert ("xl/workbook.xml" in names) == (rename is some_backslashes), names
            relocated.same_values(path, gold)
            write_golden(path, gold)

        path = os.path.join(HERE, "openpyxl_utf16_workbook.xlsx")
        utf16_workbook(original, path)
        with zipfile.ZipFile(path) as z:
            assert z.read("xl/workbook.xml")[:4] == b"\xff\xfe<\x00"
        assert relocated.golden(path) == gold
        write_golden(path, gold)


if __name__ == "__main__":
    main()
