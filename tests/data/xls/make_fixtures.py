#!/usr/bin/python3
"""XLS (BIFF8) fixtures for the XLS reader tests.

Producers (CI needs none of them; it reads the committed files):
  * xlwt_*.xls: python3-xlwt (RK, MulRk, MulBlank, Number and Label/SST cells,
    an SST continued over many Continue records with a 20,000-character
    string, Latin and CJK text, dates, the 1904 system, a hidden sheet).
  * libreoffice_*.xls: LibreOffice headless (`soffice --headless
    --convert-to xls`) from workbooks written by python3-xlsxwriter
    (formulas with number, string, bool and error results; a chart on a
    data sheet, which LibreOffice stores as a nested substream).
  * sheetjs_*.xls: the npm package `xlsx` (bookType "biff8"), with and
    without bookSST (Label cells, LabelSst cells). Pass --npm-dir holding
    node_modules/xlsx. sheetjs_cut_mini.xls is a smaller one whose Workbook
    stream lies in the mini stream, cut just after the Workbook's last byte,
    inside the padding of the mini stream's last sector (as files found in
    the wild end); xlrd reads it.
  * gnumeric_basic.xls: gnumeric's ssconvert (BIFF8 export), when installed.
  * hand_*.xls, mut_*.xls: BIFF8 streams written here into a minimal compound
    file of our own (one Workbook stream in regular 512-byte sectors, its
    chain broken once by the directory sector), for the forms no producer
    above writes and for damaged files. Each is checked with python3-olefile.

Goldens (<fixture>.json): {"date1904", "sheets": [{"name", "visibility",
"rows": [[[col, kind, text, number], ...], ...]}]} with kinds 1 string,
2 number, 3 date, 4 bool, 6 error; rows without cells are left out. For
producer files the golden is python3-xlrd 1.2.0's reading, with one mapping:
xlrd decodes 1-byte BIFF8 characters as Latin-1 while the reader decodes
them as Windows-1252, so U+0080..U+009F in xlrd's text become the
Windows-1252 characters of those bytes. For hand_* and mut_* files the golden
is what this script wrote, with "open_error" (the failure of opening) or
"rows_error" (the failure that ends a sheet's rows after the rows listed)
where the file must fail.

Run: /usr/bin/python3 tests/data/xls/make_fixtures.py --npm-dir /work/npm-peers
"""

import argparse
import datetime
import json
import os
import shutil
import struct
import subprocess
import tempfile

import olefile
import xlrd
import xlsxwriter
import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------- goldens


def cp1252_map(text):
    out = []
    for ch in text:
        o = ord(ch)
        if 0x80 <= o <= 0x9F:
            try:
                out.append(bytes([o]).decode("cp1252"))
                continue
            except UnicodeDecodeError:
                pass
        out.append(ch)
    return "".join(out)


def xlrd_golden(path):
    book = xlrd.open_workbook(path)
    sheets = []
    for sh in book.sheets():
        rows = []
        for r in range(sh.nrows):
            cells = []
            for c in range(sh.ncols):
                cell = sh.cell(r, c)
                t = cell.ctype
                if t in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                    continue
                if t == xlrd.XL_CELL_TEXT:
                    cells.append([c, 1, cp1252_map(cell.value), None])
                elif t == xlrd.XL_CELL_NUMBER:
                    cells.append([c, 2, "", cell.value])
                elif t == xlrd.XL_CELL_DATE:
                    cells.append([c, 3, "", cell.value])
                elif t == xlrd.XL_CELL_BOOLEAN:
                    cells.append([c, 4, "1" if cell.value else "0", None])
                elif t == xlrd.XL_CELL_ERROR:
                    cells.append([c, 6, xlrd.error_text_from_code[cell.value], None])
            if cells:
                rows.append(cells)
        sheets.append({"name": cp1252_map(sh.name), "visibility": sh.visibility, "rows": rows})
    return {"date1904": book.datemode == 1, "sheets": sheets}


def write_golden(xls_path, golden):
    with open(os.path.splitext(xls_path)[0] + ".json", "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=0)
        f.write("\n")


# ---------------------------------------------------------------- xlwt


def xlwt_files():
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Mixed")
    date_style = xlwt.easyxf(num_format_str="yyyy-mm-dd")
    stamp_style = xlwt.easyxf(num_format_str="dd/mm/yyyy hh:mm")
    fill = xlwt.easyxf("pattern: pattern solid, fore_colour yellow;")
    ws.write(0, 0, "text")
    ws.write(0, 1, "number")
    ws.write(0, 2, "date")
    for r in range(1, 40):
        ws.write(r, 0, ["café", "naïve €", "日本語", "Grüße", "plain", "Ωmega"][r % 6] + str(r))
        ws.write(r, 1, r * 7)                      # RK (integer)
        ws.write(r, 2, datetime.date(2000 + r % 20, 1 + r % 12, 1 + r % 28), date_style)
        ws.write(r, 3, r / 8.0)                    # RK or Number
        ws.write(r, 4, 123456789012.5 + r)         # Number
        ws.write(r, 5, -r * 0.35)
        ws.write(r, 6, r % 2 == 0)                 # BoolErr
        if r % 5 == 0:
            for c in range(7, 11):                 # MulBlank
                ws.write(r, c, None, fill)
        for c in range(11, 15):                    # MulRk run
            ws.write(r, c, r * 100 + c)
    ws.write(41, 0, datetime.datetime(2021, 3, 4, 5, 6, 7), stamp_style)
    ws.write(45, 2, "after a gap")
    hidden = wb.add_sheet("Hidden")
    hidden.visibility = 1
    hidden.write(0, 0, "hidden cell")
    hidden.write(1, 1, 2.5)
    wb.save(os.path.join(HERE, "xlwt_mixed.xls"))

    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Strings")
    for r in range(450):                           # > 8,224 bytes of SST
        ws.write(r, 0, "string number %05d ü" % r)
        ws.write(r, 1, "文字列 %d" % r if r % 3 == 0 else "x%d" % r)
    ws.write(450, 0, "".join(chr(ord("a") + i % 26) for i in range(20000)))
    ws.write(451, 0, "".join(chr(0x4E00 + i % 500) for i in range(20000)))
    ws.write(452, 0, "".join("é" if i % 2 else "z" for i in range(9000)))
    wb.save(os.path.join(HERE, "xlwt_sst.xls"))

    wb = xlwt.Workbook()
    wb.set_dates_1904(True)
    ws = wb.add_sheet("Dates")
    st = xlwt.easyxf(num_format_str="yyyy-mm-dd")
    for r in range(5):
        ws.write(r, 0, datetime.date(1990 + r, 6, 15), st)
        ws.write(r, 1, r)
    wb.save(os.path.join(HERE, "xlwt_1904.xls"))
    for name in ("xlwt_mixed.xls", "xlwt_sst.xls", "xlwt_1904.xls"):
        write_golden(os.path.join(HERE, name), xlrd_golden(os.path.join(HERE, name)))


# ---------------------------------------------------------------- LibreOffice


def soffice_xls(src, out_dir):
    subprocess.run(["soffice", "--headless", "--convert-to", "xls", "--outdir", out_dir, src],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    return os.path.join(out_dir, os.path.splitext(os.path.basename(src))[0] + ".xls")


def libreoffice_files(tmp):
    src = os.path.join(tmp, "libreoffice_formulas.xlsx")
    wb = xlsxwriter.Workbook(src)
    ws = wb.add_worksheet("Formulas")
    ws.write_row(0, 0, [3, "abc", True])
    ws.write_formula(1, 0, "=A1*2", None, 6)
    ws.write_formula(1, 1, '=B1&"x"', None, "abcx")
    ws.write_formula(1, 2, "=A1>1", None, True)
    ws.write_formula(1, 3, "=1/0", None, "#DIV/0!")
    ws.write_formula(1, 4, '=""', None, "")
    for r in range(2, 30):
        ws.write_formula(r, 0, "=ROW()*1.5", None, (r + 1) * 1.5)
        ws.write_formula(r, 1, '="row "&ROW()', None, "row %d" % (r + 1))
    wb.close()

    src2 = os.path.join(tmp, "libreoffice_chart.xlsx")
    wb = xlsxwriter.Workbook(src2)
    ws = wb.add_worksheet("Data")
    ws.write_row(0, 0, ["label", "value"])
    for r in range(1, 25):
        ws.write_row(r, 0, ["item %d" % r, r * r])
    chart = wb.add_chart({"type": "column"})
    chart.add_series({"categories": "=Data!$A$2:$A$25", "values": "=Data!$B$2:$B$25"})
    ws.insert_chart("D2", chart)
    wb.add_worksheet("After").write(0, 0, "second sheet")
    wb.close()
    for s in (src, src2):
        out = soffice_xls(s, tmp)
        dest = os.path.join(HERE, os.path.basename(out))
        shutil.copy(out, dest)
        write_golden(dest, xlrd_golden(dest))


# ---------------------------------------------------------------- SheetJS


SHEETJS = r"""
const XLSX = require("xlsx");
const rows = [["name", "qty", "ok"]];
for (let i = 1; i <= 30; i++) rows.push(["item " + i + " é€", i * 1.25, i % 2 == 0]);
rows.push(["日本", -7, false]);
const ws = XLSX.utils.aoa_to_sheet(rows);
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, "Sheet JS");
XLSX.writeFile(wb, process.argv[2], {bookType: "biff8", bookSST: false});
XLSX.writeFile(wb, process.argv[3], {bookType: "biff8", bookSST: true});
"""


def sheetjs_files(tmp, npm_dir):
    script = os.path.join(tmp, "sheetjs.js")
    with open(script, "w") as f:
        f.write(SHEETJS)
    env = dict(os.environ, NODE_PATH=os.path.join(npm_dir, "node_modules"))
    a = os.path.join(HERE, "sheetjs_label.xls")
    b = os.path.join(HERE, "sheetjs_sst.xls")
    subprocess.run(["node", script, a, b], check=True, env=env, timeout=120)
    for p in (a, b):
        write_golden(p, xlrd_golden(p))
    sheetjs_cut_file(tmp, env)


SHEETJS_SMALL = r"""
const XLSX = require("xlsx");
const rows = [["name", "qty", "ok"]];
for (let i = 1; i <= 10; i++) rows.push(["item " + i + " é", i * 1.5, i % 3 == 0]);
const ws = XLSX.utils.aoa_to_sheet(rows);
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, "Cut");
XLSX.writeFile(wb, process.argv[2], {bookType: "biff8"});
"""


def mini_stream_end(path, name):
    """The file offset just after the last byte of stream `name`, which must
    lie in the mini stream, and the offset where the mini stream's declared
    size ends."""
    ole = olefile.OleFileIO(path)
    ss = ole.sectorsize
    entry = next(e for e in ole.direntries
                 if e is not None and e.name == name and e.entry_type == olefile.STGTY_STREAM)
    assert entry.size < 4096
    ole.loadminifat()
    mini = [entry.isectStart]
    while ole.minifat[mini[-1]] < 0xFFFFFFF0:
        mini.append(ole.minifat[mini[-1]])
    assert len(mini) == (entry.size + 63) // 64
    last = mini[-1] * 64 + (entry.size - 1) % 64    # offset in the mini stream
    chain = [ole.root.isectStart]
    while ole.fat[chain[-1]] < 0xFFFFFFF0:
        chain.append(ole.fat[chain[-1]])
    assert chain[-1] == max(chain) and (chain[-1] + 2) * ss == os.path.getsize(path)
    root_end = (chain[(ole.root.size - 1) // ss] + 1) * ss + (ole.root.size - 1) % ss + 1
    end = (chain[last // ss] + 1) * ss + last % ss + 1
    ole.close()
    return end, root_end


def sheetjs_cut_file(tmp, env):
    script = os.path.join(tmp, "sheetjs_small.js")
    with open(script, "w") as f:
        f.write(SHEETJS_SMALL)
    full = os.path.join(tmp, "sheetjs_small.xls")
    subprocess.run(["node", script, full], check=True, env=env, timeout=120)
    end, root_end = mini_stream_end(full, "Workbook")
    assert end < root_end, "the cut must fall inside the mini stream's declared size"
    with open(full, "rb") as f:
        data = f.read()
    path = os.path.join(HERE, "sheetjs_cut_mini.xls")
    with open(path, "wb") as f:
        f.write(data[:end])
    golden = xlrd_golden(path)
    assert golden == xlrd_golden(full)
    write_golden(path, golden)


def gnumeric_files(tmp):
    if shutil.which("ssconvert") is None:
        return
    src = os.path.join(tmp, "gnumeric_basic.xlsx")
    wb = xlsxwriter.Workbook(src)
    ws = wb.add_worksheet("Gnumeric")
    ws.write_row(0, 0, ["a", "b", "c"])
    for r in range(1, 20):
        ws.write_row(r, 0, ["g%d" % r, r * 0.5, r % 3 == 0])
    wb.close()
    out = os.path.join(HERE, "gnumeric_basic.xls")
    subprocess.run(["ssconvert", "--export-type=Gnumeric_Excel:excel_biff8", src, out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    write_golden(out, xlrd_golden(out))


# ---------------------------------------------------------------- hand-built


def rec(rtype, body=b""):
    return struct.pack("<HH", rtype, len(body)) + body


def bof(dt, vers=0x0600):
    return rec(0x0809, struct.pack("<HHHHII", vers, dt, 0x0DBB, 0x07CC, 0, 0x0006))


EOF_REC = rec(0x000A)


def xl_string16(text, high):
    """XLUnicodeString with a 16-bit count (Format, Label without record header)."""
    if high:
        return struct.pack("<HB", len(text), 1) + text.encode("utf-16-le")
    return struct.pack("<HB", len(text), 0) + text.encode("cp1252")


def label(rw, col, ixfe, text, high):
    return rec(0x0204, struct.pack("<HHH", rw, col, ixfe) + xl_string16(text, high))


def number(rw, col, ixfe, value):
    return rec(0x0203, struct.pack("<HHHd", rw, col, ixfe, value))


def rk_int(rw, col, ixfe, value):
    return rec(0x027E, struct.pack("<HHHI", rw, col, ixfe, ((value << 2) | 2) & 0xFFFFFFFF))


def row_rec(rw):
    return rec(0x0208, struct.pack("<HHHHHHI", rw, 0, 1, 0xFF, 0, 0, 0x100))


def sst(strings):
    body = struct.pack("<II", len(strings), len(strings))
    for s in strings:
        body += xl_string16(s, any(ord(ch) > 0xFF for ch in s))
    return rec(0x00FC, body)


def boundsheet(offset, name, hs=0, dt=0):
    return rec(0x0085, struct.pack("<IBBBB", offset, hs, dt, len(name), 0) + name.encode("cp1252"))


def globals_stream(sheets, extra=b"", first_bof=None, xfs=None, sst_rec=None):
    """sheets: list of (name, substream bytes, hsState). Returns the stream."""
    head = first_bof if first_bof is not None else bof(0x0005)
    head += extra
    head += rec(0x041E, struct.pack("<H", 164) + xl_string16("dd/mm/yyyy", False))
    if xfs is None:
        # XF 0 general; XF 1 short (2 bytes); XF 2 built-in date 14; XF 3 general; XF 4 id 164.
        xfs = [rec(0x00E0, struct.pack("<HH", 0, 0) + bytes(16)), rec(0x00E0, b"\x00\x00"),
               rec(0x00E0, struct.pack("<HH", 0, 14) + bytes(16)),
               rec(0x00E0, struct.pack("<HH", 0, 0) + bytes(16)),
               rec(0x00E0, struct.pack("<HH", 0, 164) + bytes(16))]
    head += b"".join(xfs)
    tail = (sst_rec if sst_rec is not None else sst(["shared one", "shared two"])) + EOF_REC
    size_sheets = sum(len(boundsheet(0, n, h)) for n, _, h in sheets)
    pos = len(head) + size_sheets + len(tail)
    out = head
    for n, sub, h in sheets:
        out += boundsheet(pos, n, h)
        pos += len(sub)
    out += tail
    for _, sub, _ in sheets:
        out += sub
    return out


def cfb(stream, truncate_last=False):
    """A v3 compound file: sector 0 FAT, the Workbook stream from sector 1 with
    the directory sector placed inside its chain after its third sector."""
    ss = 512
    count = (len(stream) + ss - 1) // ss
    assert 4096 <= len(stream) and count + 2 <= 128
    dir_sector = 4 if count > 3 else count + 1
    chain = [s for s in range(1, count + 2) if s != dir_sector][:count]
    fat = [0xFFFFFFFF] * 128
    fat[0] = 0xFFFFFFFD
    fat[dir_sector] = 0xFFFFFFFE
    for a, b in zip(chain, chain[1:]):
        fat[a] = b
    fat[chain[-1]] = 0xFFFFFFFE

    def entry(name, typ, start, size, child=0xFFFFFFFF):
        n = (name + "\0").encode("utf-16-le")
        return (n.ljust(64, b"\0") + struct.pack("<HBB", len(n), typ, 1) +
                struct.pack("<III", 0xFFFFFFFF, 0xFFFFFFFF, child) + bytes(16) + bytes(4) +
                bytes(16) + struct.pack("<IIi", start, size, 0))
    directory = entry("Root Entry", 5, 0xFFFFFFFE, 0, 1) + entry("Workbook", 2, chain[0], len(stream))
    directory = directory.ljust(ss, b"\0")
    header = (bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16) + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) +
              bytes(6) + struct.pack("<IIIIIIIII", 0, 1, dir_sector, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0))
    header += struct.pack("<I", 0) + b"\xFF" * (4 * 108)
    sectors = {0: struct.pack("<128I", *fat), dir_sector: directory}
    for i, s in enumerate(chain):
        sectors[s] = stream[i * ss:(i + 1) * ss].ljust(ss, b"\0")
    body = b"".join(sectors[s] for s in range(max(sectors) + 1))
    data = header + body
    if truncate_last:
        assert chain[-1] == max(sectors)
        data = data[:len(data) - (count * ss - len(stream))]
    return data


def cells_golden(rows):
    return [[list(c) for c in r] for r in rows if r]


def hand_sheet():
    """The cell forms no producer here writes, and the golden rows they give."""
    sub = bof(0x0010)
    golden = []
    sub += b"".join(row_rec(r) for r in range(3))
    # RString: a Label's text followed by two formatting runs.
    text = "rich text"
    sub += rec(0x00D6, struct.pack("<HHH", 0, 0, 0) + xl_string16(text, False) +
               struct.pack("<H", 2) + struct.pack("<HHHH", 0, 1, 4, 2))
    # A Label of 300 characters: 100 1-byte ones, the rest in a Continue
    # whose flags byte switches to 2-byte characters.
    long_text = "a" * 100 + "Ω" * 50 + "b" * 150
    first = struct.pack("<HHH", 0, 1, 0) + struct.pack("<HB", 300, 0) + long_text[:100].encode("cp1252")
    sub += rec(0x0204, first) + rec(0x003C, b"\x01" + long_text[100:].encode("utf-16-le"))
    # A 2-byte Label split inside a character: the body ends with a low byte.
    split = "Grüße, 世界!"
    enc = split.encode("utf-16-le")
    sub += rec(0x0204, struct.pack("<HHH", 0, 2, 0) + struct.pack("<HB", len(split), 1) + enc[:7])
    sub += rec(0x003C, b"\x01" + enc[7:])
    # Number with XF 2 (after the short XF 1): a date; XF 4 (Format 164): a date.
    sub += number(0, 3, 2, 40000.5) + number(0, 4, 4, 41000.0) + number(0, 5, 3, 7.25)
    golden.append([[0, 1, text, None], [1, 1, long_text, None], [2, 1, split, None],
                   [3, 3, "", 40000.5], [4, 3, "", 41000.0], [5, 2, "", 7.25]])
    # Formula with a string result, its String split inside a character
    # across two Continue records.
    ftext = "Ergebnis – Ünïcödé"
    fenc = ftext.encode("utf-16-le")
    formula = struct.pack("<HHH", 2, 0, 0) + bytes([0, 0, 0, 0, 0, 0, 0xFF, 0xFF]) + struct.pack("<HI", 0, 0) + b"\x00\x00"
    sub += rec(0x0006, formula)
    sub += rec(0x0207, struct.pack("<HB", len(ftext), 1) + fenc[:5])
    sub += rec(0x003C, b"\x01" + fenc[5:11]) + rec(0x003C, b"\x01" + fenc[11:])
    # A 1-byte Label with Windows-1252 bytes.
    sub += rec(0x0204, struct.pack("<HHH", 2, 1, 0) + struct.pack("<HB", 5, 0) + b"\x80\x81\x93x\x9f")
    golden.append([])  # row 1: announced, no cells
    golden.append([[0, 1, ftext, None], [1, 1, "\u20ac\u0081\u201cx\u0178", None]])
    # Enough plain rows to put the stream in regular sectors.
    for r in range(3, 300):
        sub += row_rec(r) if r % 32 == 3 else b""
        sub += rk_int(r, 0, 0, r) + label(r, 1, 0, "r%d" % r, False)
        golden.append([[0, 2, "", float(r)], [1, 1, "r%d" % r, None]])
    return sub, golden


def chart_substream():
    """An embedded chart: BOF dt 0x0020 with series data and a nested BOF."""
    return (bof(0x0020) + number(0, 0, 0, 99.0) + label(1, 0, 0, "series", False) +
            bof(0x0020) + number(5, 5, 0, 1.0) + EOF_REC + number(2, 0, 0, 98.0) + EOF_REC)


def hand_files():
    sheet, golden_rows = hand_sheet()
    sheet_full = sheet + chart_substream() + EOF_REC
    second = bof(0x0010) + label(0, 0, 0, "second sheet", False) + EOF_REC
    stream = globals_stream([("Hand", sheet_full, 0), ("Zweite", second, 1)])
    sheets = [{"name": "Hand", "visibility": 0, "rows": cells_golden(golden_rows)},
              {"name": "Zweite", "visibility": 1, "rows": [[[0, 1, "second sheet", None]]]}]
    emit("hand_forms.xls", cfb(stream), {"date1904": False, "sheets": sheets})
    emit("hand_short_sector.xls", cfb(stream, truncate_last=True), {"date1904": False, "sheets": sheets})

    # Mutations.
    emit("mut_filepass.xls", cfb(globals_stream([("Hand", sheet_full, 0)],
                                                extra=rec(0x002F, b"\x01\x00" + bytes(52)))),
         {"open_error": "This .xls workbook is encrypted, which is not supported. Encrypted .xlsx and "
                        ".xlsb workbooks are supported via TabuloOptions.Password; the legacy .xls "
                        "encryption schemes are not. Re-save the file as .xlsx to read it."})
    emit("mut_biff5.xls", cfb(globals_stream([("Hand", sheet_full, 0)], first_bof=bof(0x0005, 0x0500))),
         {"open_error": "Only BIFF8 .xls workbooks are supported."})
    bad_sheet = bof(0x0010, 0x0500) + sheet[len(bof(0x0010)):] + EOF_REC
    emit("mut_sheet_biff5.xls", cfb(globals_stream([("Hand", bad_sheet, 0)])),
         {"date1904": False, "sheets": [{"name": "Hand", "visibility": 0, "rows": [],
                                         "rows_error": "Only BIFF8 worksheet streams are supported."}]})
    # A nested substream without its EOF: the sheet ends with the stream.
    stream = globals_stream([("Hand", sheet + bof(0x0020) + number(0, 0, 0, 1.0), 0)])
    emit("mut_nested_no_eof.xls", cfb(stream),
         {"date1904": False, "sheets": [{"name": "Hand", "visibility": 0, "rows": cells_golden(golden_rows)}]})
    # The stream cut inside a cell record: rows up to it, then the end.
    cut_rows = golden_rows[:-1] + [golden_rows[-1][:1]]
    stream = globals_stream([("Hand", sheet, 0)])
    stream = stream[:len(stream) - 7]
    emit("mut_truncated.xls", cfb(stream),
         {"date1904": False, "sheets": [{"name": "Hand", "visibility": 0, "rows": cells_golden(cut_rows)}]})
    # Hostile SST: huge declared counts; the second string's cbExtRst wraps a
    # 32-bit position sum; the table ends after the strings read.
    hostile = struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF) + xl_string16("kept", False)
    hostile += struct.pack("<HB", 3, 0x0C) + struct.pack("<Hi", 1, 0x7FFFFFF0) + b"abc" + bytes(4)
    hostile += xl_string16("never", False)
    neg = struct.pack("<II", 5, 5) + xl_string16("first", False) + struct.pack("<HB", 2, 0x04) + \
        struct.pack("<i", -100) + b"xy" + xl_string16("lost", False)
    for name, body in (("mut_sst_cbextrst.xls", hostile), ("mut_sst_negative.xls", neg)):
        sst_sheet = bof(0x0010) + b"".join(rec(0x00FD, struct.pack("<HHHI", r, 0, 0, r)) for r in range(4))
        sst_sheet += b"".join(rk_int(r, 1, 0, r) for r in range(4, 400)) + EOF_REC
        stream = globals_stream([("S", sst_sheet, 0)], sst_rec=rec(0x00FC, body))
        texts = ["kept", "abc", "", ""] if name == "mut_sst_cbextrst.xls" else ["first", "xy", "", ""]
        rows = [[[0, 1, texts[r], None]] for r in range(4)] + [[[1, 2, "", float(r)]] for r in range(4, 400)]
        emit(name, cfb(stream), {"date1904": False, "sheets": [{"name": "S", "visibility": 0, "rows": rows}]})


def emit(name, data, golden):
    path = os.path.join(HERE, name)
    with open(path, "wb") as f:
        f.write(data)
    ole = olefile.OleFileIO(path)
    assert ole.exists("Workbook") and len(ole.openstream("Workbook").read()) == ole.get_size("Workbook"), name
    ole.close()
    write_golden(path, golden)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--npm-dir", default="/work/npm-peers")
    args = ap.parse_args()
    for f in os.listdir(HERE):
        if f.endswith((".xls", ".json")):
            os.remove(os.path.join(HERE, f))
    xlwt_files()
    hand_files()
    with tempfile.TemporaryDirectory() as tmp:
        sheetjs_files(tmp, args.npm_dir)
        gnumeric_files(tmp)
        libreoffice_files(tmp)


if __name__ == "__main__":
    main()
