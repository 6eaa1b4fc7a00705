#!/usr/bin/python3
"""Writes packages whose XML parts are stored in another encoding than
UTF-8, as XML allows a part to declare, and their golden JSON:

  * openpyxl_latin1.xlsx: an openpyxl workbook (a sheet "Relatório" of
    inline strings "Série", "Nº Nota Fiscal", "Emissão", numbers and a
    date; a second sheet "Preços") whose workbook part and first sheet part
    are re-stored as <?xml version="1.0" encoding="ISO-8859-1"?> with their
    text in Latin-1 bytes (openpyxl writes character references; they
    become the bytes themselves).
  * npm_cp1252_sst.xlsx: a workbook of the npm `xlsx` package written with
    shared strings ("Série", "Emissão", "Preço €", ...), whose shared-string
    part is re-stored as encoding="windows-1252" (the euro sign is byte
    0x80) and whose sheet part as encoding="latin1".
  * openpyxl_utf16_workbook.xlsx (written by make_backslash_workbook.py)
    has its workbook part in UTF-16LE.
  * openpyxl_utf16_parts.xlsx: the openpyxl workbook of
    make_relocated_workbook.py (a table on its first sheet) with the sheet
    part in UTF-16BE without a byte-order mark, the sheet's relationships
    in UTF-16LE with one and the table part in UTF-16BE with one.
  * refused/openpyxl_cp1251_workbook.xlsx: an openpyxl workbook whose
    workbook part is re-stored as encoding="windows-1251" with the sheet
    name "Отчёт" in its bytes. openpyxl reads it; this library reads the
    ASCII of encodings it does not know only, so the golden also holds the
    failure it reports ("refused").

Every golden is openpyxl's reading of the re-stored package, checked
equal to its reading of the package as its producer wrote it. CI reads the
committed files only; run this by hand to regenerate them:

    NODE_PATH=~/.cache/tabulo-peers/node_modules \\
        /usr/bin/python3 tests/data/xlsx/make_encoded_workbooks.py
"""
import datetime
import json
import os
import re
import subprocess
import tempfile
import zipfile

import openpyxl

import make_relocated_workbook as relocated

HERE = os.path.dirname(os.path.abspath(__file__))
REFUSED_DIR = os.path.join(HERE, "refused")

CP1251_REFUSAL = ("The part 'xl/workbook.xml' is encoded as windows-1251, which this library "
                  "does not read beyond ASCII.")


def declared(data, encoding, codec):
    """The part's text with its declaration replaced by one naming
    `encoding`, character references to characters the codec holds written
    as the characters, in the codec's bytes."""
    text = data.decode("utf-8")
    if text.startswith("<?xml"):
        text = text[text.index("?>") + 2:]

    def literal(m):
        ch = chr(int(m.group(1)[1:], 16) if m.group(1).startswith("x") else int(m.group(1)))
        try:
            ch.encode(codec)
        except UnicodeEncodeError:
            return m.group(0)
        return ch if ch not in "<&" else m.group(0)
    text = re.sub(r"&#(x[0-9A-Fa-f]+|[0-9]+);", literal, text)
    out = ('<?xml version="1.0" encoding="%s"?>' % encoding + text).encode(codec)
    assert any(b >= 0x80 for b in out) or encoding.lower() not in ("iso-8859-1", "windows-1252"), out[:200]
    return out


def utf16(data, big_endian, mark):
    text = data.decode("utf-8")
    if text.startswith("<?xml"):
        text = text[text.index("?>") + 2:]
    text = '<?xml version="1.0" encoding="UTF-16"?>' + text
    out = text.encode("utf-16-be" if big_endian else "utf-16-le")
    return ((b"\xfe\xff" if big_endian else b"\xff\xfe") if mark else b"") + out


def restore(src, dst, rewrite):
    """Copies src to dst, each entry's bytes passed through rewrite(name, data)."""
    changed = set()
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            new = rewrite(info.filename, data)
            if new != data:
                changed.add(info.filename)
            zout.writestr(info.filename, new)
    return changed


def write_golden(path, gold):
    with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
        json.dump(gold, f, ensure_ascii=False, indent=0)
    print("wrote", os.path.relpath(path, HERE), os.path.getsize(path), "bytes")


def make_latin1_source(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Relatório"
    ws.append(["Série", "Nº Nota Fiscal", "Emissão"])
    ws.append(["A-1", 1234, datetime.datetime(2024, 3, 1)])
    ws.append(["Açaí & pão", 7.5, datetime.datetime(2023, 12, 31)])
    other = wb.create_sheet("Preços")
    other["A1"] = "Preço unitário"
    other["B1"] = 9.99
    wb.save(path)


NPM_WRITER = r"""
const XLSX = require("xlsx");
const ws = XLSX.utils.aoa_to_sheet([["Série", "Emissão"], ["Preço €", 12.5], ["Série", 3], ["“aspas” — ok", 4]]);
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, "Notas");
XLSX.writeFile(wb, process.argv[1], { bookType: "xlsx", compression: true, bookSST: true });
"""


def make_npm_source(path):
    subprocess.run(["node", "-e", NPM_WRITER, path], env=relocated.npm_env(), check=True)


def check(path, source_gold, changed, want_changed):
    assert changed == set(want_changed), changed
    gold = relocated.golden(path)
    assert gold == source_gold, (gold, source_gold)
    return gold


def main():
    os.makedirs(REFUSED_DIR, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "latin1_source.xlsx")
        make_latin1_source(source)
        gold = relocated.golden(source)
        path = os.path.join(HERE, "openpyxl_latin1.xlsx")
        parts = ("xl/workbook.xml", "xl/worksheets/sheet1.xml")
        changed = restore(source, path, lambda n, d: declared(d, "ISO-8859-1", "latin-1") if n in parts else d)
        with zipfile.ZipFile(path) as z:
            assert "Série".encode("latin-1") in z.read("xl/worksheets/sheet1.xml")
            assert 'name="Relatório"'.encode("latin-1") in z.read("xl/workbook.xml")
        write_golden(path, check(path, gold, changed, parts))

        source = os.path.join(tmp, "npm_source.xlsx")
        make_npm_source(source)
        gold = relocated.golden(source)
        path = os.path.join(HERE, "npm_cp1252_sst.xlsx")

        def rewrite_npm(name, data):
            if name == "xl/sharedStrings.xml":
                return declared(data, "windows-1252", "cp1252")
            if name == "xl/worksheets/sheet1.xml":
                return declared(data, "latin1", "latin-1")
            return data
        changed = restore(source, path, rewrite_npm)
        with zipfile.ZipFile(path) as z:
            assert "€".encode("cp1252") in z.read("xl/sharedStrings.xml")
        write_golden(path, check(path, gold, changed, ("xl/sharedStrings.xml", "xl/worksheets/sheet1.xml")))

        source = os.path.join(tmp, "utf16_source.xlsx")
        relocated.make_openpyxl(source)
        gold = relocated.golden(source)
        path = os.path.join(HERE, "openpyxl_utf16_parts.xlsx")
        forms = {"xl/worksheets/sheet1.xml": (True, False),
                 "xl/worksheets/_rels/sheet1.xml.rels": (False, True),
                 "xl/tables/table1.xml": (True, True)}
        changed = restore(source, path, lambda n, d: utf16(d, *forms[n]) if n in forms else d)
        write_golden(path, check(path, gold, changed, forms))

        source = os.path.join(tmp, "cp1251_source.xlsx")
        wb = openpyxl.Workbook()
        wb.active.title = "Отчёт"
        wb.active.append(["kept", 1])
        wb.save(source)
        gold = relocated.golden(source)
        path = os.path.join(REFUSED_DIR, "openpyxl_cp1251_workbook.xlsx")
        changed = restore(source, path,
                          lambda n, d: declared(d, "windows-1251", "cp1251") if n == "xl/workbook.xml" else d)
        gold = check(path, gold, changed, ("xl/workbook.xml",))
        write_golden(path, dict(gold, refused=CP1251_REFUSAL))


if __name__ == "__main__":
    main()
