#!/usr/bin/python3
"""Writes the packages whose workbook part is not where it usually lies, and
their golden JSON:

  * openpyxl_root_workbook.xlsx, npm_root_workbook.xlsx: every part of xl/
    at the package root, as some readers' own test files have it
    (workbook.xml, worksheets/, tables/, styles.xml, sharedStrings.xml). The
    workbook's targets become relative to the root ("worksheets/sheet1.xml",
    which the xl/ rule would take for xl/worksheets/sheet1.xml) and a
    sheet's table target absolute ("/tables/table1.xml").
  * openpyxl_stray_workbook.xlsx: every part of xl/ moved to wb/, and beside
    them a stray xl/workbook.xml (with its relationships, sheet, styles and
    strings) taken from another openpyxl workbook holding other cells, which
    nothing in the package relationships leads to.
  * ../xlsb/npm_relocated.xlsb: an XLSB package with every part of xl/
    moved to wb/ (wb/workbook.bin and the rest).
  * ../xlsb/npm_relocated_typed.xlsb: the same XLSB package with its
    workbook part at book/workbook, a name without extension that only its
    content type ([Content_Types].xml Override) marks as the binary
    workbook, and every other part of xl/ under parts/, reached from the
    workbook's relationships by "../parts/..." targets.

Producers: openpyxl (Debian python3-openpyxl) and the npm `xlsx` package (run
by node, with NODE_PATH at a node_modules folder outside the repository where
`npm install xlsx` was run; the XLSB packages are the npm_sst.xlsb that
../xlsb/make_fixtures.js writes). Each package is written by its producer,
then re-packed with zipfile with its parts moved. Only _rels/.rels (its
officeDocument relationship), the content types and the relationship
targets are rewritten, never a part's cells.

The golden JSON of an XLSX package is openpyxl's reading of the package as
its producer wrote it (each cell's column, kind and text as the reader
reports it: numbers and date serials as the shortest text of their value;
and the tables), checked against the npm package's reading of the re-packed
package, which finds its parts through the content types and
relationships. That of an XLSB package is the npm package's reading of the
package as it wrote it (../xlsb/make_fixtures.js read), the format of the
other XLSB goldens. CI reads the committed files only; run this by hand to
regenerate them:

    NODE_PATH=~/.cache/tabulo-peers/node_modules \
        /usr/bin/python3 tests/data/xlsx/make_relocated_workbook.py
"""
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import zipfile

import openpyxl
from openpyxl.utils.datetime import to_excel
from openpyxl.worksheet.table import Table, TableStyleInfo

HERE = os.path.dirname(os.path.abspath(__file__))
XLSB_DIR = os.path.normpath(os.path.join(HERE, "..", "xlsb"))
XLSB_SCRIPT = os.path.join(XLSB_DIR, "make_fixtures.js")


def npm_env():
    env = dict(os.environ)
    env.setdefault("NODE_PATH", os.path.expanduser("~/.cache/tabulo-peers/node_modules"))
    return env


def make_openpyxl(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["name", "count", "price", "when", "ok"])
    ws.append(["alpha", 1, 2.5, datetime.datetime(2024, 3, 1, 12, 0), True])
    ws.append(["beta & co", -7, 0.125, datetime.datetime(1999, 12, 31, 6, 0), False])
    table = Table(displayName="Items", ref="A1:E3")
    table.tableStyleInfo = TableStyleInfo(name="TableStyleLight9", showRowStripes=True)
    ws.add_table(table)
    hidden = wb.create_sheet("Hidden")
    hidden.sheet_state = "hidden"
    hidden["B2"] = "kept"
    wb.save(path)


# Shared strings (the npm package writes them with bookSST), a date format
# and a second sheet that repeats a string.
NPM_WRITER = r"""
const XLSX = require("xlsx");
const ws = XLSX.utils.aoa_to_sheet([["id", "label", "day"]]);
for (let r = 1; r <= 3; ++r) {
  XLSX.utils.sheet_add_aoa(ws, [[r * 10, "label " + r, { t: "n", v: 43830 + r, z: "yyyy-mm-dd" }]],
                           { origin: r });
}
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, "Strings");
XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([["label 1", 1.5]]), "Second");
XLSX.writeFile(wb, process.argv[1], { bookType: "xlsx", compression: true, bookSST: true });
"""


def make_npm(path):
    subprocess.run(["node", "-e", NPM_WRITER, path], env=npm_env(), check=True)


def make_openpyxl_stray(path):
    """The workbook whose xl/ parts become the stray ones: other sheets,
    other cells."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Stray"
    ws.append(["not", "these", "cells"])
    ws.append([404, "stray"])
    wb.save(path)


def make_npm_xlsb(path):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["node", XLSB_SCRIPT, "write", tmp], env=npm_env(), check=True)
        shutil.copy(os.path.join(tmp, "npm_sst.xlsb"), path)


def repack(src, dst, rename, rewrite, extra=()):
    """Copies src to dst, each entry under rename(name) with its bytes passed
    through rewrite(new name, text) for the XML parts, then the (name, bytes)
    of extra."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            name = rename(info.filename)
            data = zin.read(info.filename)
            if name.endswith(".xml") or name.endswith(".rels"):
                data = rewrite(name, data.decode("utf-8")).encode("utf-8")
            zout.writestr(name, data)
        for name, data in extra:
            zout.writestr(name, data)


def set_target(text, type_suffix, target):
    """Sets the Target of the relationships whose Type ends with type_suffix."""
    def fix(m):
        tag = m.group(0)
        if not re.search(r'Type="[^"]*%s"' % re.escape(type_suffix), tag):
            return tag
        return re.sub(r'Target="[^"]*"', 'Target="%s"' % target, tag)
    out = re.sub(r"<Relationship\b[^>]*>", fix, text)
    assert out != text or ('Target="%s"' % target) in text, (type_suffix, target)
    return out


def root_workbook(src, dst):
    """Moves xl/* to the root (and the relationship targets with it)."""
    def rename(name):
        return name[3:] if name.startswith("xl/") else name

    def rewrite(name, text):
        if name == "_rels/.rels":
            return set_target(text, "/officeDocument", "workbook.xml")
        if name == "[Content_Types].xml":
            return text.replace('PartName="/xl/', 'PartName="/')
        if name == "_rels/workbook.xml.rels":
            # openpyxl writes "/xl/worksheets/sheet1.xml", the npm package
            # "worksheets/sheet1.xml": both relative to the root now.
            return text.replace('Target="/xl/', 'Target="')
        if name.startswith("worksheets/_rels/"):
            return text.replace('Target="/xl/tables/', 'Target="/tables/')
        return text
    repack(src, dst, rename, rewrite)


def moved_to(folder):
    def rename(name):
        return folder + name[3:] if name.startswith("xl/") else name
    return rename


def stray_workbook(stray_src):
    """Moves xl/* to wb/ and adds the xl/ parts of the stray workbook."""
    with zipfile.ZipFile(stray_src) as z:
        extra = [(n, z.read(n)) for n in z.namelist() if n.startswith("xl/") and "/theme/" not in n]
    assert "xl/workbook.xml" in dict(extra)

    def rewrite(name, text):
        if name == "_rels/.rels":
            return set_target(text, "/officeDocument", "wb/workbook.xml")
        if name == "[Content_Types].xml":
            return text.replace('PartName="/xl/', 'PartName="/wb/')
        if name.endswith(".rels"):
            # openpyxl's targets are absolute ("/xl/worksheets/sheet1.xml").
            return text.replace('Target="/xl/', 'Target="/wb/')
        return text

    def move(src, dst):
        repack(src, dst, moved_to("wb/"), rewrite, extra)
    return move


def xlsb_in_folder(src, dst):
    """Moves xl/* to wb/: the npm package's targets are relative, so only
    the package's own relationship and content types change."""
    def rewrite(name, text):
        if name == "_rels/.rels":
            return set_target(text, "/officeDocument", "wb/workbook.bin")
        if name == "[Content_Types].xml":
            return text.replace('PartName="/xl/', 'PartName="/wb/')
        assert 'Target="/' not in text, name
        return text
    repack(src, dst, moved_to("wb/"), rewrite)


def xlsb_typed(src, dst):
    """xl/workbook.bin to book/workbook, the other parts of xl/ to parts/."""
    def rename(name):
        if name == "xl/workbook.bin":
            return "book/workbook"
        if name == "xl/_rels/workbook.bin.rels":
            return "book/_rels/workbook.rels"
        return moved_to("parts/")(name)

    def rewrite(name, text):
        if name == "_rels/.rels":
            return set_target(text, "/officeDocument", "/book/workbook")
        if name == "[Content_Types].xml":
            out = text.replace('PartName="/xl/workbook.bin"', 'PartName="/book/workbook"')
            assert out != text
            return out.replace('PartName="/xl/', 'PartName="/parts/')
        if name == "book/_rels/workbook.rels":
            assert 'Target="/' not in text
            return text.replace('Target="', 'Target="../parts/')
        return text
    repack(src, dst, rename, rewrite)


def shortest(value):
    """The shortest text of a number, as the reader reports a cell's value."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int) or float(value).is_integer():
        return str(int(value))
    return repr(float(value))


def golden(path):
    wb = openpyxl.load_workbook(path)
    sheets = []
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows():
            cells = []
            for cell in row:
                v = cell.value
                if v is None:
                    continue
                if isinstance(v, str):
                    cells.append([cell.column - 1, 1, v])
                elif isinstance(v, bool):
                    cells.append([cell.column - 1, 4, shortest(v)])
                elif isinstance(v, (datetime.datetime, datetime.date)):
                    cells.append([cell.column - 1, 3, shortest(to_excel(v, wb.epoch))])
                else:
                    cells.append([cell.column - 1, 2, shortest(v)])
            if cells:
                rows.append(cells)
        sheets.append({"name": ws.title, "visibility": ws.sheet_state, "rows": rows})
    tables = [{"sheet": ws.title, "name": t.displayName, "ref": t.ref}
              for ws in wb.worksheets for t in ws.tables.values()]
    return {"date1904": bool(wb.epoch != openpyxl.utils.datetime.CALENDAR_WINDOWS_1900), "sheets": sheets,
            "tables": tables}


NPM_READER = r"""
const XLSX = require("xlsx");
const wb = XLSX.readFile(process.argv[1]);
const out = wb.SheetNames.map((name, i) => {
  const ws = wb.Sheets[name];
  const cells = [];
  for (const key of Object.keys(ws)) {
    if (key[0] === "!") continue;
    const at = XLSX.utils.decode_cell(key);
    cells.push([at.r, at.c, ws[key].t, ws[key].v]);
  }
  const hidden = ((wb.Workbook || {}).Sheets || [])[i] || {};
  return { name, hidden: hidden.Hidden || 0, cells };
});
console.log(JSON.stringify(out));
"""


def same_values(moved, gold):
    """The npm package's reading of the re-packed package agrees with the
    golden cells: same sheets, states and values. (openpyxl cannot check
    it: it takes the styles from xl/styles.xml only, whatever the package
    says.)"""
    theirs = json.loads(subprocess.run(["node", "-e", NPM_READER, moved], env=npm_env(), check=True,
                                       capture_output=True, text=True).stdout)
    states = {"visible": 0, "hidden": 1, "veryHidden": 2}
    assert [t["name"] for t in theirs] == [s["name"] for s in gold["sheets"]], theirs
    for t, s in zip(theirs, gold["sheets"]):
        assert t["hidden"] == states[s["visibility"]], (t, s)
        ours = [(c, kind, text) for row in s["rows"] for c, kind, text in row]
        cells = [(c, t, v) for _, c, t, v in sorted(t["cells"], key=lambda x: (x[0], x[1]))]
        assert len(ours) == len(cells), (ours, cells)
        for (c, kind, text), (c2, t2, v) in zip(ours, cells):
            assert c == c2, (ours, cells)
            if kind == 1:
                assert t2 == "s" and v == text, (text, v)
            elif kind == 4:
                assert t2 == "b" and v == (text == "1"), (text, v)
            else:
                assert t2 == "n" and float(v) == float(text), (text, v)


NPM_SHEET_NAMES = r"""
console.log(JSON.stringify(require("xlsx").readFile(process.argv[1], { bookSheets: true }).SheetNames));
"""


def same_sheet_names(moved, gold):
    """The npm package lists the sheets of the workbook part the
    relationship names, not the stray one's. (It cannot read their cells:
    it looks for them where the stray workbook would have them.)"""
    theirs = json.loads(subprocess.run(["node", "-e", NPM_SHEET_NAMES, moved], env=npm_env(), check=True,
                                       capture_output=True, text=True).stdout)
    assert theirs == [s["name"] for s in gold["sheets"]], theirs


def npm_xlsb_golden(path):
    return json.loads(subprocess.run(["node", XLSB_SCRIPT, "read", path], env=npm_env(), check=True,
                                     capture_output=True, text=True).stdout)


def same_xlsb(moved, gold):
    """The npm package reads the re-packed XLSB package as it read the
    original, where it can find its parts."""
    try:
        theirs = npm_xlsb_golden(moved)
    except subprocess.CalledProcessError:
        print("the npm package cannot read", os.path.basename(moved), "(no cross-check)")
        return
    if theirs != gold:
        print("the npm package reads", os.path.basename(moved), "otherwise (no cross-check)")
        return
    print("the npm package agrees with", os.path.basename(moved))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        stray = os.path.join(tmp, "stray.xlsx")
        make_openpyxl_stray(stray)
        xlsx = [("openpyxl_root_workbook.xlsx", make_openpyxl, root_workbook),
                ("npm_root_workbook.xlsx", make_npm, root_workbook),
                ("openpyxl_stray_workbook.xlsx", make_openpyxl, stray_workbook(stray))]
        for name, make, move in xlsx:
            original = os.path.join(tmp, name)
            make(original)
            path = os.path.join(HERE, name)
            move(original, path)
            gold = golden(original)
            with zipfile.ZipFile(path) as z:
                names = z.namelist()
            if name == "openpyxl_stray_workbook.xlsx":
                assert "xl/workbook.xml" in names and "wb/workbook.xml" in names
                assert golden(stray)["sheets"] != gold["sheets"]
            else:
                assert "xl/workbook.xml" not in names
            if name == "openpyxl_stray_workbook.xlsx":
                same_sheet_names(path, gold)
            else:
                same_values(path, gold)
            with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
                json.dump(gold, f, ensure_ascii=False, indent=0)
            print("wrote", name, os.path.getsize(path), "bytes")

        original = os.path.join(tmp, "npm_sst.xlsb")
        make_npm_xlsb(original)
        gold = npm_xlsb_golden(original)
        for name, move in (("npm_relocated.xlsb", xlsb_in_folder), ("npm_relocated_typed.xlsb", xlsb_typed)):
            path = os.path.join(XLSB_DIR, name)
            move(original, path)
            with zipfile.ZipFile(path) as z:
                assert not any(n.startswith("xl/") for n in z.namelist())
            same_xlsb(path, gold)
            with open(path[:-5] + ".json", "w", encoding="utf-8") as f:
                json.dump(gold, f, ensure_ascii=False, indent=1)
                f.write("\n")
            print("wrote", name, os.path.getsize(path), "bytes")


if __name__ == "__main__":
    main()
