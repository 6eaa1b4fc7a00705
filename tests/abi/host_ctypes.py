"""A Python host using only the standard library: loads libtabulo.so with
ctypes, opens a workbook (by path and from memory), reads every sheet
through tb_rows_next_view and tb_rows_next, and compares the cells with the
fixture's golden JSON (rows whose cells all have empty text are left out on
both sides).

usage: host_ctypes.py LIBTABULO.so FILE.xlsx FILE.json
"""
import ctypes
import json
import struct
import sys

TB_OK, TB_END, TB_BUFFER_TOO_SMALL = 0, -1, -2


class CellView(ctypes.Structure):
    _fields_ = [("column", ctypes.c_int32), ("kind", ctypes.c_int32),
                ("text_len", ctypes.c_int32), ("reserved", ctypes.c_int32),
                ("text", ctypes.c_void_p)]


class NativeRow(ctypes.Structure):
    _fields_ = [("cell_count", ctypes.c_int32), ("reserved", ctypes.c_int32),
                ("cells", ctypes.POINTER(CellView))]


def bind(path):
    lib = ctypes.CDLL(path)
    u64, i32, p = ctypes.c_uint64, ctypes.c_int32, ctypes.c_void_p
    sigs = {
        "tb_open_file": [ctypes.c_char_p, i32, i32, p, ctypes.POINTER(u64)],
        "tb_open_memory": [ctypes.c_char_p, i32, i32, p, ctypes.POINTER(u64)],
        "tb_close": [u64],
        "tb_sheet_count": [u64, ctypes.POINTER(i32)],
        "tb_sheet_name_at": [u64, i32, ctypes.c_char_p, i32, ctypes.POINTER(i32)],
        "tb_is_date1904": [u64, ctypes.POINTER(i32)],
        "tb_sheet_visibility_at": [u64, i32, ctypes.POINTER(i32)],
        "tb_rows_open": [u64, i32, ctypes.POINTER(u64)],
        "tb_rows_next": [u64, ctypes.c_char_p, i32, ctypes.POINTER(i32)],
        "tb_rows_next_view": [u64, ctypes.POINTER(NativeRow)],
        "tb_rows_close": [u64],
    }
    for name, args in sigs.items():
        f = getattr(lib, name)
        f.argtypes = args
        f.restype = i32
    lib.tb_last_error_ptr.argtypes = [ctypes.POINTER(i32)]
    lib.tb_last_error_ptr.restype = ctypes.c_void_p
    return lib


def last_error(lib):
    n = ctypes.c_int32()
    ptr = lib.tb_last_error_ptr(ctypes.byref(n))
    return ctypes.string_at(ptr, n.value).decode("utf-8") if ptr else ""


def check(lib, status, want=TB_OK):
    if status != want:
        raise AssertionError("status %d, wanted %d: %s" % (status, want, last_error(lib)))


def rows_by_view(lib, cur):
    rows, row = [], NativeRow()
    while True:
        st = lib.tb_rows_next_view(cur, ctypes.byref(row))
        if st == TB_END:
            return rows
        check(lib, st)
        rows.append([[row.cells[i].column, row.cells[i].kind,
                      ctypes.string_at(row.cells[i].text, row.cells[i].text_len).decode("utf-8")]
                     for i in range(row.cell_count)])


def rows_by_blob(lib, cur):
    rows, n = [], ctypes.c_int32()
    while True:
        st = lib.tb_rows_next(cur, None, 0, ctypes.byref(n))
        if st == TB_END:
            return rows
        check(lib, st, TB_BUFFER_TOO_SMALL)
        buf = ctypes.create_string_buffer(n.value)
        check(lib, lib.tb_rows_next(cur, buf, n.value, ctypes.byref(n)))
        blob = buf.raw[:n.value]
        (count,), p, cells = struct.unpack_from("<i", blob), 4, []
        for _ in range(count):
            col, kind, ln = struct.unpack_from("<iii", blob, p)
            cells.append([col, kind, blob[p + 12:p + 12 + ln].decode("utf-8")])
            p += 12 + ln
        assert p == len(blob)
        rows.append(cells)


def non_empty(rows):
    return [r for r in rows if any(c[2] != "" for c in r)]


def check_workbook(lib, wb, golden):
    flag, count = ctypes.c_int32(), ctypes.c_int32()
    check(lib, lib.tb_is_date1904(wb, ctypes.byref(flag)))
    assert flag.value == (1 if golden["date1904"] else 0)
    check(lib, lib.tb_sheet_count(wb, ctypes.byref(count)))
    assert count.value == len(golden["sheets"]), count.value
    for s, gs in enumerate(golden["sheets"]):
        n = ctypes.c_int32()
        st = lib.tb_sheet_name_at(wb, s, None, 0, ctypes.byref(n))
        buf = ctypes.create_string_buffer(max(n.value, 1))
        check(lib, lib.tb_sheet_name_at(wb, s, buf, n.value, ctypes.byref(n)))
        assert buf.raw[:n.value].decode("utf-8") == gs["name"]
        vis = ctypes.c_int32()
        check(lib, lib.tb_sheet_visibility_at(wb, s, ctypes.byref(vis)))
        assert vis.value == {"visible": 0, "hidden": 1, "veryHidden": 2}[gs["visibility"]]
        for reader in (rows_by_view, rows_by_blob):
            cur = ctypes.c_uint64()
            check(lib, lib.tb_rows_open(wb, s, ctypes.byref(cur)))
            got = non_empty(reader(lib, cur.value))
            check(lib, lib.tb_rows_close(cur.value))
            if "rows" in gs:
                want = non_empty(gs["rows"])
                assert got == want, "%s sheet %r: %r != %r" % (reader.__name__, gs["name"], got[:3], want[:3])
            else:
                assert len(got) == gs["row_count"]
    check(lib, lib.tb_close(wb))


def main():
    lib_path, xlsx, golden_path = sys.argv[1:4]
    lib = bind(lib_path)
    with open(golden_path, encoding="utf-8") as f:
        golden = json.load(f)
    wb = ctypes.c_uint64()
    path = xlsx.encode()
    check(lib, lib.tb_open_file(path, len(path), 0, None, ctypes.byref(wb)))
    check_workbook(lib, wb.value, golden)
    with open(xlsx, "rb") as f:
        data = f.read()
    check(lib, lib.tb_open_memory(data, len(data), 0, None, ctypes.byref(wb)))
    del data
    check_workbook(lib, wb.value, golden)
    # An unknown format code: -4 with the message.
    st = lib.tb_open_memory(b"abc", 3, 9, None, ctypes.byref(wb))
    assert st == -4 and last_error(lib) == "format must be one of the TB_FORMAT_* values; got 9.", last_error(lib)
    print("host_ctypes: ok")


if __name__ == "__main__":
    main()
