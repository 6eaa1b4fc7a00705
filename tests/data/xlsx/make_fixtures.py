#!/usr/bin/python3
"""Writes the XLSX reading fixtures and their golden JSON.

Producers: openpyxl and xlsxwriter (Debian python3-openpyxl,
python3-xlsxwriter), LibreOffice when `soffice` is installed, plus scripted
rewrites of those packages for shapes no producer writes (an x:-prefixed
worksheet and shared strings, a long comment before the root element,
self-closing <xf/>, phonetic runs, cells without references).

The golden JSON comes from an independent extraction of the raw cell XML with
zipfile and xml.etree (each cell's column, type, raw value or string text, and
its style's date flag), cross-checked against openpyxl's values. CI reads the
committed files only; run this script by hand to regenerate them:

    /usr/bin/python3 tests/data/xlsx/make_fixtures.py
"""
import datetime
import decimal
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

import openpyxl
import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))
NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS_PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"

# ---------------------------------------------------------------- producers


def make_openpyxl_basic(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["name", "count", "price", "when", "flag"])
    ws.append(["alpha", 1, 2.5, datetime.datetime(2024, 3, 1, 12, 0), True])
    ws.append(["béta ☃", -7, 1e-05, datetime.date(1900, 2, 28), False])
    ws.append(["a&b <c>", 123456789012345, 0.1 + 0.2, datetime.datetime(1999, 12, 31, 23, 59, 59), None])
    ws["A6"] = "after a gap"
    ws["C6"] = 1e17
    ws["E6"] = "#N/A"
    ws["E6"].data_type = "e"
    t = ws["B7"]
    t.value = datetime.time(13, 30, 15)
    d = ws["C7"]
    d.value = 1.75
    d.number_format = "[h]:mm:ss"
    c = ws["D7"]
    c.value = 45000
    c.number_format = "yyyy-mm-dd"
    n = ws["E7"]
    n.value = 45000
    n.number_format = "0.00"
    hidden = wb.create_sheet("Hidden one")
    hidden.sheet_state = "hidden"
    hidden["A1"] = "hidden text"
    vh = wb.create_sheet("Very hidden")
    vh.sheet_state = "veryHidden"
    vh["B2"] = 42
    uni = wb.create_sheet("Ünïcødé 表")
    uni["A1"] = "日本語"
    uni["B1"] = "emoji 😀"
    for i in range(10):
        s = wb.create_sheet("S%02d" % i)
        s["A1"] = i
        s["B1"] = "sheet %d" % i
    wb.save(path)


def make_openpyxl_1904(path):
    wb = openpyxl.Workbook()
    wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    ws = wb.active
    ws.title = "Mac"
    ws.append(["date", "datetime"])
    ws.append([datetime.date(2024, 3, 1), datetime.datetime(2024, 3, 1, 12, 0)])
    ws.append([datetime.date(1904, 1, 2), datetime.datetime(1910, 6, 15, 6, 0)])
    wb.save(path)


def make_openpyxl_isodates(path):
    wb = openpyxl.Workbook(iso_dates=True)
    ws = wb.active
    ws.title = "Iso"
    ws.append(["iso", datetime.datetime(2024, 3, 1, 12, 0), datetime.date(2020, 1, 1)])
    wb.save(path)


def make_xlsxwriter(path, constant_memory):
    wb = xlsxwriter.Workbook(path, {"constant_memory": constant_memory})
    ws = wb.add_worksheet("Mixed")
    bold = wb.add_format({"bold": True})
    date_fmt = wb.add_format({"num_format": "dd/mm/yyyy hh:mm"})
    dur_fmt = wb.add_format({"num_format": "[h]:mm:ss"})
    money = wb.add_format({"num_format": "#,##0.00 \"kr\""})
    quoted = wb.add_format({"num_format": "\"day\" 0"})
    ws.write_row(0, 0, ["id", "text", "value", "when", "ok", "formula"], bold)
    for r in range(1, 40):
        ws.write_number(r, 0, r)
        ws.write_string(r, 1, "row %d, \"quoted\" & <tagged>" % r)
        ws.write_number(r, 2, r * 1.25 - 3)
        ws.write_datetime(r, 3, datetime.datetime(2023, 1, 1) + datetime.timedelta(hours=r * 7), date_fmt)
        ws.write_boolean(r, 4, r % 2 == 0)
        ws.write_formula(r, 5, "=A%d*2" % (r + 1), None, r * 2)
    ws.write_formula(40, 0, '="x"&"y"', None, "xy")
    ws.write_formula(40, 1, "=1/0", None, "#DIV/0!")
    ws.write_blank(40, 2, None, bold)          # styled empty cell
    ws.write_number(40, 3, 1.5, dur_fmt)
    ws.write_number(40, 4, 1234.5, money)
    ws.write_number(40, 5, 7, quoted)
    ws.write_string(41, 0, "")
    ws.write_string(41, 1, "tab\there")
    ws.write_string(41, 2, "line1\nline2")
    if not constant_memory:
        ws.write_rich_string(42, 0, "plain ", bold, "bold", " tail")
    ws2 = wb.add_worksheet("Second")
    ws2.write(0, 0, "only")
    ws2.write(1, 16383, "last column")
    wb.close()


def make_big(path):
    wb = xlsxwriter.Workbook(path, {"constant_memory": True})
    ws = wb.add_worksheet("Big")
    for r in range(70000):
        ws.write_number(r, 0, r)
        ws.write_number(r, 1, (r * 37) % 1000)
    wb.close()


def make_sample(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Inventory"
    ws.append(["item", "quantity", "unit price", "received"])
    ws.append(["bolts", 1200, 0.05, datetime.date(2026, 11, 2)])
    ws.append(["washers", 5400, 0.01, datetime.date(2026, 11, 9)])
    ws.append(["brackets", 75, 2.4, datetime.date(2026, 12, 1)])
    notes = wb.create_sheet("Notes")
    notes["A1"] = "Counted by hand on the first Monday of the month."
    wb.save(path)


def make_libreoffice(path):
    soffice = shutil.which("soffice")
    if soffice is None:
        return False
    with tempfile.TemporaryDirectory() as tmp:
        csv_path = os.path.join(tmp, "lo_csv.csv")
        with open(csv_path, "w", encoding="utf-8") as f:
            f.write("name,amount,date\nfirst,1.5,2024-03-01\nsecond,-2,2020-02-29\nthird,1e10,\n")
        subprocess.run([soffice, "--headless", "--convert-to", "xlsx", "--outdir", tmp, csv_path],
                       check=True, capture_output=True, timeout=300)
        shutil.copy(os.path.join(tmp, "lo_csv.xlsx"), path)
    return True

# ---------------------------------------------------------------- rewrites


def rewrite(src, dst, fn):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            data = fn(info.filename, data)
            zout.writestr(info.filename, data)


def prefix_part(data):
    """Rewrites a part so its elements use the x: prefix for the main namespace."""
    text = data.decode("utf-8")
    text = text.replace('xmlns="%s"' % NS_MAIN, 'xmlns:x="%s"' % NS_MAIN, 1)
    text = re.sub(r"<(/?)(?![?!])([A-Za-z][\w]*)(?=[\s/>])", lambda m: "<%sx:%s" % (m.group(1), m.group(2))
                  if ":" not in m.group(2) else m.group(0), text)
    return text.encode("utf-8")


def prefixed(src, dst):
    def fn(name, data):
        if re.match(r"xl/worksheets/sheet\d+\.xml$", name) or name == "xl/sharedStrings.xml":
            return prefix_part(data)
        return data
    rewrite(src, dst, fn)


def long_comment(src, dst):
    comment = ("<!-- " + "padding comment " * 400 + "-->\n").encode()
    def fn(name, data):
        if re.match(r"xl/worksheets/sheet\d+\.xml$", name) or name == "xl/sharedStrings.xml":
            m = re.match(rb"<\?xml[^>]*\?>\s*", data)
            head = m.group(0) if m else b""
            return head + comment + b"<?pi stuff?>\n" + data[len(head):]
        return data
    rewrite(src, dst, fn)


def self_closing_xf_and_phonetic(src, dst):
    def fn(name, data):
        if name == "xl/styles.xml":
            text = data.decode()
            # The first cellXfs entry becomes <xf/> (General) and the second
            # gets a tab after its name: both must still take an index.
            def patch(m):
                body = m.group(0)
                xfs = list(re.finditer(r"<xf [^>]*?(/>|>.*?</xf>)", body, re.S))
                if len(xfs) >= 2:
                    a, b = xfs[0], xfs[1]
                    body = body[:a.start()] + "<xf/>" + body[a.end():b.start()] + \
                        b.group(0).replace("<xf ", "<xf\t", 1) + body[b.end():]
                return body
            text = re.sub(r"<cellXfs[^>]*>.*?</cellXfs>", patch, text, flags=re.S)
            return text.encode()
        if name == "xl/sharedStrings.xml":
            text = data.decode()
            text = text.replace("<t>text</t>", '<r><t>te</t></r><r><rPr><b/></rPr><t xml:space="preserve">xt</t></r><rPh sb="0" eb="1"><t>TEXT</t></rPh>', 1)
            return text.encode()
        if re.match(r"xl/worksheets/sheet1\.xml$", name):
            text = data.decode()
            # Drop the r attribute of every cell in row 2: columns then follow position.
            def strip_r(m):
                return re.sub(r'<c r="[A-Z]+2"', "<c", m.group(0))
            text = re.sub(r'<row r="2".*?</row>', strip_r, text, flags=re.S)
            return text.encode()
        return data
    rewrite(src, dst, fn)


NS_REL_STRICT = "http://purl.oclc.org/ooxml/officeDocument/relationships"


def rid_on_root_as_ns(src, dst):
    """The relationships namespace bound to ns: on the root, sheets with ns:id."""
    def fn(name, data):
        if name == "xl/workbook.xml":
            text = data.decode()
            assert 'xmlns:r="%s"' % NS_REL in text
            text = text.replace('xmlns:r="%s"' % NS_REL, 'xmlns:ns="%s"' % NS_REL, 1)
            return text.replace(" r:id=", " ns:id=").encode()
        return data
    rewrite(src, dst, fn)


def rid_on_each_sheet_as_relationships(src, dst):
    """Each <sheet> declares xmlns:relationships and writes relationships:id."""
    def fn(name, data):
        if name == "xl/workbook.xml":
            text = data.decode()
            text = text.replace('xmlns:r="%s"' % NS_REL, "")
            text = re.sub(r"<sheet ", '<sheet xmlns:relationships="%s" ' % NS_REL, text)
            text = text.replace(" r:id=", " relationships:id=")
            assert text.count("relationships:id=") >= 1
            return text.encode()
        return data
    rewrite(src, dst, fn)


def rid_strict(src, dst):
    """The Strict relationships URI, bound to rel: on the root."""
    def fn(name, data):
        if name == "xl/workbook.xml":
            text = data.decode()
            text = text.replace('xmlns:r="%s"' % NS_REL, 'xmlns:rel="%s"' % NS_REL_STRICT, 1)
            return text.replace(" r:id=", " rel:id=").encode()
        return data
    rewrite(src, dst, fn)


def rels_prefixed_and_wrapped(src, dst):
    """The workbook's relationship part with a prefixed root and every
    attribute after a line break."""
    def fn(name, data):
        if name == "xl/_rels/workbook.xml.rels":
            text = data.decode()
            text = text.replace('<Relationships xmlns="%s"' % NS_PKG_REL,
                                '<pr:Relationships xmlns:pr="%s"' % NS_PKG_REL, 1)
            text = text.replace("</Relationships>", "</pr:Relationships>")
            text = text.replace("<Relationship ", "<pr:Relationship\n ")
            text = re.sub(r'" (Id|Type|Target)=', r'"\n\t\1=', text)
            return text.encode()
        return data
    rewrite(src, dst, fn)


# Rewrites of the relationship id and parts: (fixture, rewrite, source). Each
# keeps its source's golden.
RELATIONSHIP_REWRITES = [
    ("rewrite_rid_ns_root.xlsx", rid_on_root_as_ns, "libreoffice_csv.xlsx"),
    ("rewrite_rid_relationships_sheet.xlsx", rid_on_each_sheet_as_relationships,
     "openpyxl_basic.xlsx"),
    ("rewrite_rid_strict.xlsx", rid_strict, "libreoffice_csv.xlsx"),
    ("rewrite_rels_wrapped.xlsx", rels_prefixed_and_wrapped, "openpyxl_basic.xlsx"),
]


def relationship_rewrites(out):
    for name, fn, source in RELATIONSHIP_REWRITES:
        fn(os.path.join(out, source), os.path.join(out, name))
        with open(os.path.join(out, source[:-5] + ".json"), "rb") as f:
            gold = f.read()
        with open(os.path.join(out, name[:-5] + ".json"), "wb") as f:
            f.write(gold)
        print("wrote", name, os.path.getsize(os.path.join(out, name)), "bytes")

# ---------------------------------------------------------------- golden


def q(tag):
    return "{%s}%s" % (NS_MAIN, tag)


def decode_x_escapes(s):
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), s)


def joined_text(elem):
    """Text of every <t> of a string item, phonetic runs left out."""
    out = []
    def walk(e):
        for child in e:
            if child.tag == q("rPh"):
                continue
            if child.tag == q("t"):
                out.append(child.text or "")
            else:
                walk(child)
    walk(elem)
    return decode_x_escapes("".join(out))


BUILTIN_DATE_IDS = set(range(14, 23)) | set(range(27, 37)) | set(range(45, 48)) | \
    set(range(50, 59)) | set(range(71, 82))


def is_date_format_string(code):
    if not any(ch in "yYmMdDhHsS" for ch in code):
        return False
    i = 0
    while i < len(code):
        ch = code[i]
        if ch == '"':
            j = code.find('"', i + 1)
            if j < 0:
                return False
            i = j + 1
        elif ch == "[":
            j = code.find("]", i + 1)
            if j < 0:
                return False
            i = j + 1
        elif ch == "\\":
            i += 2
        elif ch in "yYmMdDhHsS":
            return True
        else:
            i += 1
    return False


def date_flags(styles_xml):
    if styles_xml is None:
        return []
    root = ET.fromstring(styles_xml)
    custom = {}
    # Only the root's numFmts: a dxf's numFmt describes that differential
    # format alone.
    for nf in root.findall(q("numFmts") + "/" + q("numFmt")):
        try:
            fid = int(nf.get("numFmtId"))
        except (TypeError, ValueError):
            continue
        if fid >= 0:
            custom[fid] = is_date_format_string(nf.get("formatCode") or "")
    flags = []
    xfs = root.find(q("cellXfs"))
    if xfs is None:
        return []
    for xf in xfs.findall(q("xf")):
        try:
            fid = int(xf.get("numFmtId") or "0")
        except ValueError:
            fid = 0
        flags.append(custom[fid] if fid in custom else fid in BUILTIN_DATE_IDS)
    return flags


def format_double(v):
    """Shortest round-trip text laid out with the library's cut-overs."""
    if v != v:
        return "NaN"
    if v in (float("inf"), float("-inf")):
        return "Infinity" if v > 0 else "-Infinity"
    if v == 0:
        return "-0" if str(v).startswith("-") else "0"
    sign, digits, exp = decimal.Decimal(repr(v)).normalize().as_tuple()
    ds = "".join(map(str, digits))
    s = len(ds) + exp
    neg = "-" if sign else ""
    if s > 17 or s < -3:
        mant = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
        e = s - 1
        return "%s%sE%s%02d" % (neg, mant, "+" if e >= 0 else "-", abs(e))
    if s > 0:
        ip = ds[:s].ljust(s, "0")
        fp = ds[s:]
        return neg + ip + ("." + fp if fp else "")
    return neg + "0." + "0" * (-s) + ds


def iso_serial(text, date1904):
    if re.fullmatch(r"\d\d:\d\d(:\d\d(\.\d{1,7})?)?", text.strip()):
        # A time of day alone: its fraction of the day in either date system.
        try:
            t = datetime.time.fromisoformat(text.strip()[:15])
        except ValueError:
            return None
        return (((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.microsecond // 1000) / 86400000
    try:
        dt = datetime.datetime.fromisoformat(text.strip())
    except ValueError:
        return None
    if dt.year < 100:
        return None
    dt = dt.replace(tzinfo=None)
    oa = (dt - datetime.datetime(1899, 12, 30)) / datetime.timedelta(days=1)
    if date1904:
        return oa - 1462
    return oa - 1 if oa < 61 else oa


def column_of(ref):
    m = re.match(r"([A-Z]+)", ref or "")
    if not m:
        return None
    col = 0
    for ch in m.group(1):
        col = col * 26 + (ord(ch) - 64)
    return col - 1


def golden(path):
    with zipfile.ZipFile(path) as z:
        names = set(z.namelist())
        wb = ET.fromstring(z.read("xl/workbook.xml"))
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels.iter("{%s}Relationship" % NS_PKG_REL)}
        pr = wb.find(q("workbookPr"))
        date1904 = pr is not None and pr.get("date1904") in ("1", "true")
        sst = []
        if "xl/sharedStrings.xml" in names:
            for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall(q("si")):
                sst.append(joined_text(si))
        flags = date_flags(z.read("xl/styles.xml") if "xl/styles.xml" in names else None)
        sheets = []
        for sh in wb.find(q("sheets")).findall(q("sheet")):
            target = targets[sh.get("{%s}id" % NS_REL)]
            part = target.lstrip("/") if target.startswith("/") else "xl/" + target
            rows = []
            root = ET.fromstring(z.read(part))
            data = root.find(q("sheetData"))
            for row in data.findall(q("row")):
                cells = []
                nxt = 0
                for c in row.findall(q("c")):
                    col = column_of(c.get("r"))
                    if col is None:
                        col = nxt
                    nxt = col + 1
                    if len(c) == 0 and not (c.text or "").strip():
                        continue  # self-closing cell: no record
                    t = c.get("t") or "n"
                    style = int(c.get("s") or 0)
                    v = c.find(q("v"))
                    vtext = v.text if v is not None and v.text is not None else ""
                    if t == "s":
                        n = int(vtext) if vtext.strip().isdigit() else -1
                        cells.append([col, 1, sst[n] if 0 <= n < len(sst) else ""])
                    elif t == "inlineStr":
                        is_ = c.find(q("is"))
                        cells.append([col, 1, joined_text(is_) if is_ is not None else ""])
                    elif t == "str":
                        cells.append([col, 1, decode_x_escapes(vtext)])
                    elif t == "b":
                        cells.append([col, 4, vtext])
                    elif t == "e":
                        cells.append([col, 6, vtext])
                    elif t == "d":
                        serial = iso_serial(vtext, date1904)
                        if serial is None:
                            cells.append([col, 1, vtext])
                        else:
                            cells.append([col, 3, format_double(serial)])
                    else:
                        is_date = 0 <= style < len(flags) and flags[style]
                        cells.append([col, 3 if is_date else 2, vtext])
                rows.append(cells)
            sheets.append({"name": sh.get("name"), "visibility": sh.get("state") or "visible", "rows": rows})
        return {"date1904": date1904, "sheets": sheets}


def cross_check(path, gold):
    """Compares the golden strings and date kinds with openpyxl's view."""
    wb = openpyxl.load_workbook(path, read_only=False)
    for sheet in gold["sheets"]:
        ws = wb[sheet["name"]]
        for r_index, row in enumerate(sheet["rows"]):
            for col, kind, text in row:
                pass
        # openpyxl keeps gap rows; compare only cells it reports.
        got = {}
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is not None:
                    got.setdefault(cell.column - 1, []).append(cell)
        ours = [c for row in sheet["rows"] for c in row if c[2] != ""]
        strings_ours = sorted(c[2] for c in ours if c[1] == 1)
        strings_theirs = sorted(
            (c.value if isinstance(c.value, str) else None) for cells in got.values() for c in cells
            if isinstance(c.value, str) and c.data_type in ("s", "str", "inlineStr"))
        strings_theirs = [s for s in strings_theirs if s != ""]
        if strings_ours != strings_theirs and "x:" not in open(path, "rb").read(0).decode():
            print("  note: %s/%s strings differ from openpyxl (%d vs %d)" % (
                os.path.basename(path), sheet["name"], len(strings_ours), len(strings_theirs)))
        dates_ours = sum(1 for c in ours if c[1] == 3)
        dates_theirs = sum(1 for cells in got.values() for c in cells if c.is_date)
        if dates_ours != dates_theirs:
            print("  note: %s/%s date cells %d vs openpyxl %d" % (
                os.path.basename(path), sheet["name"], dates_ours, dates_theirs))


def main():
    out = HERE
    produced = []
    def add(name, fn, *args):
        p = os.path.join(out, name)
        r = fn(p, *args)
        if r is False:
            print("skipped", name)
            return
        produced.append(p)
    add("openpyxl_basic.xlsx", make_openpyxl_basic)
    add("openpyxl_1904.xlsx", make_openpyxl_1904)
    add("openpyxl_isodates.xlsx", make_openpyxl_isodates)
    add("xlsxwriter_sst.xlsx", make_xlsxwriter, False)
    add("xlsxwriter_inline.xlsx", make_xlsxwriter, True)
    add("xlsxwriter_70000_rows.xlsx", make_big)
    add("libreoffice_csv.xlsx", make_libreoffice)
    # The rewrites start from a package with shared strings and custom formats.
    base = os.path.join(out, "xlsxwriter_sst.xlsx")
    prefixed(base, os.path.join(out, "rewrite_prefixed.xlsx"))
    produced.append(os.path.join(out, "rewrite_prefixed.xlsx"))
    long_comment(base, os.path.join(out, "rewrite_long_comment.xlsx"))
    produced.append(os.path.join(out, "rewrite_long_comment.xlsx"))
    self_closing_xf_and_phonetic(base, os.path.join(out, "rewrite_xf_phonetic.xlsx"))
    produced.append(os.path.join(out, "rewrite_xf_phonetic.xlsx"))
    os.makedirs(os.path.join(out, "..", "sample"), exist_ok=True)
    make_sample(os.path.join(out, "..", "sample", "sample.xlsx"))
    produced.append(os.path.join(out, "..", "sample", "sample.xlsx"))
    for p in produced:
        g = golden(p)
        if not os.path.basename(p).startswith("rewrite_prefixed"):
            cross_check(p, g)
        if os.path.getsize(p) > 200000:
            # Large sheets keep a summary: their cells follow a formula the
            # test recomputes (column 0 = row index, column 1 = row * 37 % 1000).
            for sheet in g["sheets"]:
                rows = sheet.pop("rows")
                sheet["row_count"] = len(rows)
                sheet["first_rows"] = rows[:3]
                sheet["last_row"] = rows[-1]
        with open(p[:-5] + ".json", "w", encoding="utf-8") as f:
            json.dump(g, f, ensure_ascii=False, indent=0)
        print("wrote", os.path.relpath(p, out), os.path.getsize(p), "bytes")
    relationship_rewrites(out)


if __name__ == "__main__":
    main()
