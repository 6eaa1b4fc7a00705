#!/usr/bin/python3
"""Writes the fixtures of cells without a value, a macro sheet and a styles
part with '>' in an attribute, with their golden JSON:

  * openpyxl_formulas.xlsx: an openpyxl workbook with formulas. openpyxl
    stores a formula it never calculated as <c r="D2"><f>B2*C2</f><v></v></c>
    (a number cell whose value is empty), date-styled ones included. Nothing
    is rewritten.
  * rewrite_valueless.xlsx: an xlsxwriter workbook whose cells of columns B
    to I are re-stored without a value in each shape a producer may write:
    an open and a close tag, <v/>, <v></v>, a formula with white space
    around it and no cached value, and t="n", "b", "e" and "d" cells with
    none. Column A keeps its values, so no row is empty.
  * rewrite_macrosheet.xlsx: an openpyxl workbook whose second sheet is
    re-stored as a macro sheet: relationship type .../xlMacrosheet, its
    content type, and the root <xm:macrosheet xmlns="...main"
    xmlns:xm="...excel/2006/main">, every other element unprefixed as
    openpyxl wrote it.
  * rewrite_styles_gt.xlsx: an openpyxl workbook with custom date formats
    whose styles part gets a self-closed <fonts x="a>b"/> before numFmts
    (XML lets '>' stand unescaped in an attribute value).

The golden JSON is openpyxl's reading of each package (data_only=True, so a
formula never calculated has no value and gives no cell), and every
fixture is checked against the npm `xlsx` package's reading when node and
the package are there (which reads a t="b" cell without a value as false
and an empty t="d" value as NaN, both taken as no value, and lists a macro
sheet without reading its cells, so that sheet is checked by openpyxl
alone). CI reads the committed files only; run this by hand
to regenerate them:

    NODE_PATH=~/.cache/tabulo-peers/node_modules \\
        /usr/bin/python3 tests/data/xlsx/make_valueless_fixtures.py
"""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import openpyxl
import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_fixtures  # noqa: E402  (format_double)

NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NS_XM = "http://schemas.microsoft.com/office/excel/2006/main"
REL_WORKSHEET = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"
REL_MACROSHEET = "http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet"
CT_WORKSHEET = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
CT_MACROSHEET = "application/vnd.ms-excel.macrosheet+xml"
EPOCH = datetime.datetime(1899, 12, 30)


def rewrite(src, dst, fn):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(info.filename, fn(info.filename, zin.read(info.filename)))


def make_formulas(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Orders"
    ws.append(["item", "qty", "price", "total", "big", "due"])
    for i in range(1, 6):
        r = i + 1
        ws.append(["item %d" % i, i, 1.25 * i, "=B%d*C%d" % (r, r), "=D%d>2" % r,
                   "=DATE(2024,3,%d)" % i])
        ws.cell(r, 6).number_format = "yyyy-mm-dd"
    ws.append(["sum", "=SUM(B2:B6)", None, "=SUM(D2:D6)"])
    wb.save(path)


# The value-less shapes of rewrite_valueless.xlsx, by column; {r} is the
# reference, {s} the cell's style attribute as xlsxwriter wrote it.
VALUELESS = {
    "B": '<c r="{r}"{s}></c>',
    "C": '<c r="{r}"{s}><v/></c>',
    "D": '<c r="{r}"{s}><v></v></c>',
    "E": '<c r="{r}"{s}>\n  <f>SUM(A1:A2)</f>\n</c>',
    "F": '<c r="{r}"{s} t="n"><v></v></c>',
    "G": '<c r="{r}"{s} t="b"></c>',
    "H": '<c r="{r}"{s} t="e"><f>1/0</f></c>',
    "I": '<c r="{r}"{s} t="d"><v></v></c>',
}


def make_valueless(path):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.xlsx")
        wb = xlsxwriter.Workbook(src)
        ws = wb.add_worksheet("Shapes")
        date = wb.add_format({"num_format": "yyyy-mm-dd"})
        ws.write_row(0, 0, ["kept", "open-close", "v/", "v-empty", "formula", "t=n", "t=b", "t=e", "t=d", "after"])
        for r in range(1, 6):
            ws.write_number(r, 0, r * 1.5)
            for c in range(1, 9):
                if r % 2 == 0:
                    ws.write_datetime(r, c, datetime.datetime(2024, 1, r, 6, 0), date)
                else:
                    ws.write_number(r, c, r * 10 + c)
            ws.write_string(r, 9, "end %d" % r)
        wb.close()

        def fn(name, data):
            if name != "xl/worksheets/sheet1.xml":
                return data
            text = data.decode()

            def cell(m):
                col, row, s = m.group(1), int(m.group(2)), m.group(3) or ""
                if row == 1 or col not in VALUELESS:
                    return m.group(0)
                return VALUELESS[col].format(r=col + str(row), s=s)
            text, n = re.subn(r'<c r="([A-Z]+)(\d+)"( s="\d+")?(?: t="\w+")?>.*?</c>', cell, text)
            assert n > 0
            return text.encode()
        rewrite(src, path, fn)


def make_macrosheet(path):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.xlsx")
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "Sheet"
        ws.append(["a worksheet", 1])
        macro = wb.create_sheet("Macro1")
        macro["A1"] = "Whatever a macro sheet might be..."
        macro["B2"] = 42
        macro["C3"] = 2.5
        wb.save(src)

        def fn(name, data):
            text = data.decode()
            if name == "xl/worksheets/sheet2.xml":
                head = '<worksheet xmlns="%s">' % NS_MAIN
                assert head in text, text[:300]
                text = text.replace(head, '<xm:macrosheet xmlns="%s" xmlns:xm="%s">' % (NS_MAIN, NS_XM))
                text = text.replace("</worksheet>", "</xm:macrosheet>")
            elif name == "xl/_rels/workbook.xml.rels":
                text, n = re.subn(r'Type="%s" Target="(/xl/)?worksheets/sheet2.xml"' % re.escape(REL_WORKSHEET),
                                  lambda m: 'Type="%s" Target="%sworksheets/sheet2.xml"' % (REL_MACROSHEET, m.group(1) or ""),
                                  text)
                text = re.sub(r'Target="(/xl/)?worksheets/sheet2.xml" Type="%s"' % re.escape(REL_WORKSHEET),
                              lambda m: 'Target="%sworksheets/sheet2.xml" Type="%s"' % (m.group(1) or "", REL_MACROSHEET),
                              text)
                assert REL_MACROSHEET in text, text
            elif name == "[Content_Types].xml":
                text = text.replace('PartName="/xl/worksheets/sheet2.xml" ContentType="%s"' % CT_WORKSHEET,
                                    'PartName="/xl/worksheets/sheet2.xml" ContentType="%s"' % CT_MACROSHEET)
                assert CT_MACROSHEET in text, text
            else:
                return data
            return text.encode()
        rewrite(src, path, fn)


def make_styles_gt(path):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src.xlsx")
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "Dates"
        ws.append(["when", "stamp", "amount"])
        for day in (1, 15):
            ws.append([datetime.date(2024, 3, day), datetime.datetime(2024, 3, day, 12, 0), day * 2.5])
            ws.cell(ws.max_row, 1).number_format = "dd.mm.yyyy"
            ws.cell(ws.max_row, 2).number_format = "yyyy-mm-dd hh:mm"
            ws.cell(ws.max_row, 3).number_format = "0.00"
        wb.save(src)

        def fn(name, data):
            if name != "xl/styles.xml":
                return data
            text = data.decode()
            assert "<numFmts" in text
            return text.replace("<numFmts", '<fonts x="a>b"/><numFmts', 1).encode()
        rewrite(src, path, fn)


def serial_of(value):
    if isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    delta = value - EPOCH
    ms = (delta.days * 86400 + delta.seconds) * 1000 + delta.microseconds // 1000
    oa = ms / 86400000
    return oa - 1 if oa < 61 else oa


def openpyxl_golden(path):
    wb = openpyxl.load_workbook(path, data_only=True)
    sheets = []
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows():
            cells = []
            for cell in row:
                v = cell.value
                if v is None:
                    continue
                col = cell.column - 1
                if cell.data_type == "e":
                    cells.append([col, 6, v])
                elif isinstance(v, bool):
                    cells.append([col, 4, "1" if v else "0"])
                elif isinstance(v, str):
                    cells.append([col, 1, v])
                elif isinstance(v, (datetime.date, datetime.time)):
                    cells.append([col, 3, make_fixtures.format_double(serial_of(v))])
                elif isinstance(v, (int, float)):
                    cells.append([col, 2, make_fixtures.format_double(float(v))])
                else:
                    raise ValueError("unexpected value %r" % (v,))
            rows.append(cells)
        sheets.append({"name": ws.title, "visibility": ws.sheet_state, "rows": rows})
    return {"date1904": False, "sheets": sheets}


NODE_READER = r"""
const XLSX = require('xlsx');
const wb = XLSX.readFile(process.argv[1], {cellDates: false, cellFormula: false});
const out = {};
for (const name of wb.SheetNames) {
  const ws = wb.Sheets[name];
  const cells = [];
  for (const ref of Object.keys(ws)) {
    if (ref[0] === '!') continue;
    const c = ws[ref];
    if (c.v === undefined || c.v === null) continue;
    if (typeof c.v === 'number' && isNaN(c.v)) continue;  // an empty t="d" value
    const rc = XLSX.utils.decode_cell(ref);
    cells.push([rc.r, rc.c, c.t, c.v]);
  }
  out[name] = {type: ws['!type'] || 'sheet', cells: cells};
}
console.log(JSON.stringify(out));
"""


def npm_cells(path):
    """The cells the npm `xlsx` package gives a value: {sheet: {(row, col): type}}."""
    node = shutil.which("node")
    if node is None or "NODE_PATH" not in os.environ:
        return None
    try:
        res = subprocess.run([node, "-e", NODE_READER, path], check=True, capture_output=True, text=True, timeout=120)
    except (subprocess.CalledProcessError, OSError) as e:
        print("  note: npm xlsx could not read %s: %s" % (os.path.basename(path), e))
        return None
    return {name: (sheet["type"], {(r, c): (t, v) for r, c, t, v in sheet["cells"]})
            for name, sheet in json.loads(res.stdout).items()}


def check_against_npm(path, gold):
    theirs = npm_cells(path)
    if theirs is None:
        print("  note: npm xlsx not available; %s not cross-checked" % os.path.basename(path))
        return
    for sheet in gold["sheets"]:
        ours = {(r, c[0]) for r, row in enumerate(sheet["rows"]) for c in row}
        kind, cells = theirs.get(sheet["name"], ("sheet", {}))
        if kind == "macro":
            # npm xlsx lists a macro sheet but reads none of its cells.
            print("  note: %s/%s is a macro sheet, which npm xlsx does not read" % (
                os.path.basename(path), sheet["name"]))
            continue
        # npm xlsx reads a t="b" cell without a value as false; openpyxl and
        # this library give it no value.
        got = {rc for rc, (t, v) in cells.items() if not (t == "b" and v is False and rc not in ours)}
        if len(got) != len(cells):
            print("  note: %s/%s: %d t=\"b\" cells without a value are false for npm xlsx" % (
                os.path.basename(path), sheet["name"], len(cells) - len(got)))
        if ours != got:
            raise SystemExit("%s/%s: openpyxl and npm xlsx disagree on which cells hold a value:\n%s\n%s" % (
                os.path.basename(path), sheet["name"], sorted(ours ^ got), sorted(got)))


def main():
    for name, make in (("openpyxl_formulas.xlsx", make_formulas),
                       ("rewrite_valueless.xlsx", make_valueless),
                       ("rewrite_macrosheet.xlsx", make_macrosheet),
                       ("rewrite_styles_gt.xlsx", make_styles_gt)):
        path = os.path.join(HERE, name)
        make(path)
        gold = openpyxl_golden(path)
        check_against_npm(path, gold)
        with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
            json.dump(gold, f, ensure_ascii=False, indent=0)
        print("wrote", name, os.path.getsize(path), "bytes")


if __name__ == "__main__":
    main()
