// tb_open_memory over any bytes, the leading byte picking the format code:
// every sheet through every row export, everything released. The four row
// exports must agree on every row; a status outside the documented set, or a
// disagreement, is a bug.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

// Caps the rows kept per sheet in all four exports. Two exports stop asking at this count, while
// the other two fetch everything and keep only the first 2000, so the lists stay comparable.
constexpr int kMaxRows = 2000;

// Unlike assert, this still checks under NDEBUG, and the API calls written inside its argument
// still run.
void Require(bool ok) {
  if (!ok) std::abort();
}

// A row flattened to bytes (column, kind, length, text per cell).
void FlattenCell(std::string& out, int32_t column, int32_t kind, const char* text, int32_t len) {
  out.append(reinterpret_cast<const char*>(&column), 4);
  out.append(reinterpret_cast<const char*>(&kind), 4);
  out.append(reinterpret_cast<const char*>(&len), 4);
  out.append(text, static_cast<size_t>(len));
}

// Parses a row blob: an int32 cell count, then for each cell a 12-byte header (column, kind, text
// length) and its text. One cell with 3 text bytes gives n = 4 + 12 + 3 = 19.
std::string FlattenBlob(const uint8_t* b, int32_t n) {
  Require(n >= 4);
  int32_t count;
  std::memcpy(&count, b, 4);
  std::string out;
  int32_t p = 4;
  for (int32_t i = 0; i < count; ++i) {
    Require(p + 12 <= n);
    int32_t h[3];
    std::memcpy(h, b + p, 12);
    // A negative length would move p backwards and become a huge size_t in FlattenCell.
    Require(h[2] >= 0 && p + 12 + h[2] <= n);
    FlattenCell(out, h[0], h[1], reinterpret_cast<const char*>(b) + p + 12, h[2]);
    p += 12 + h[2];
  }
  // Leftover bytes after the last cell are a failure too.
  Require(p == n);
  return out;
}

// Rows from one export; false when it failed (-5), which ends the sheet.
bool ReadSheet(uint64_t wb, int32_t sheet, int which, std::vector<std::string>& rows) {
  uint64_t cur = 0;
  int32_t st = tb_rows_open(wb, sheet, &cur);
  if (st != TB_OK) {
    // A failed open must leave the cursor at 0, so there is nothing to close on this path.
    Require(st == TB_ERROR && cur == 0);
    return false;
  }
  bool ok = true;
  if (which == 0) {
    std::vector<uint8_t> buf;
    for (int r = 0; r < kMaxRows; ++r) {
      int32_t len = 0;
      // The null buffer asks only for the length. This must not consume the row, because the next
      // call has to return that same row.
      st = tb_rows_next(cur, nullptr, 0, &len);
      if (st == TB_END) break;
      if (st == TB_ERROR) { ok = false; break; }
      Require(st == TB_BUFFER_TOO_SMALL && len >= 4);
      buf.resize(static_cast<size_t>(len));
      Require(tb_rows_next(cur, buf.data(), len, &len) == TB_OK);
      rows.push_back(FlattenBlob(buf.data(), len));
    }
  } else if (which == 1) {
    NativeRow row;
    for (int r = 0; r < kMaxRows; ++r) {
      st = tb_rows_next_view(cur, &row);
      if (st == TB_END) break;
      if (st == TB_ERROR) { ok = false; break; }
      Require(st == TB_OK && (row.cell_count == 0) == (row.cells == nullptr));
      std::string flat;
      for (int32_t i = 0; i < row.cell_count; ++i) {
        // The terminator sits just past text_len, so even an empty cell needs a readable text
        // pointer.
        Require(row.cells[i].text[row.cells[i].text_len] == '\0');
        FlattenCell(flat, row.cells[i].column, row.cells[i].kind, row.cells[i].text, row.cells[i].text_len);
      }
      rows.push_back(std::move(flat));
    }
  } else if (which == 2) {
    int32_t len = 0;
    st = tb_rows_read_all_blob(cur, nullptr, 0, &len);
    if (st == TB_ERROR) {
      ok = false;
    } else {
      Require(st == TB_BUFFER_TOO_SMALL && len >= 4);
      std::vector<uint8_t> all(static_cast<size_t>(len));
      Require(tb_rows_read_all_blob(cur, all.data(), len, &len) == TB_OK);
      int32_t count;
      std::memcpy(&count, all.data(), 4);
      int32_t p = 4;
      for (int32_t r = 0; r < count; ++r) {
        int32_t m;
        std::memcpy(&m, all.data() + p, 4);
        // Each row is an int32 length m followed by m bytes of row blob. An empty row has m = 4,
        // just its cell count, and advances p by 8.
        Require(m >= 4 && p + 4 + m <= len);
        // Rows past the cap are still stepped over, so the final length check covers the whole
        // blob.
        if (r < kMaxRows) rows.push_back(FlattenBlob(all.data() + p + 4, m));
        p += 4 + m;
      }
      Require(p == len);
    }
  } else {
    tb_rows out;
    st = tb_rows_read_all_decoded(cur, &out);
    if (st == TB_ERROR) {
      Require(out.row_count == 0 && out.rows == nullptr);
      ok = false;
    } else {
      Require(st == TB_OK);
      for (int32_t r = 0; r < out.row_count && r < kMaxRows; ++r) {
        std::string flat;
        for (int32_t i = 0; i < out.rows[r].cell_count; ++i) {
          const tb_cell_view& c = out.rows[r].cells[i];
          FlattenCell(flat, c.column, c.kind, c.text, c.text_len);
        }
        rows.push_back(std::move(flat));
      }
      // Freeing must also reset the struct, which the next line checks.
      tb_free_rows(&out);
      Require(out.row_count == 0 && out.rows == nullptr);
    }
  }
  // Reached after a read error as well: the branches above only clear ok, so the cursor is still
  // closed.
  Require(tb_rows_close(cur) == TB_OK);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 24)) return 0;
  // The leading byte also carries the sniff flag in its top bit: 0x83 is 131, giving format 1 with
  // sniffing on.
  const int32_t format = data[0] % 5;
  tb_open_options o{};
  o.struct_size = TB_OPEN_OPTIONS_SIZE;
  o.max_total_decompressed_bytes = 8 << 20;
  o.max_cell_bytes = 1 << 20;
  o.max_shared_string_bytes = 1 << 20;
  o.csv_max_cell_bytes = 1 << 20;
  o.csv_sniff_dialect = (data[0] & 0x80) != 0 ? TB_OPT_TRUE : TB_OPT_DEFAULT;
  uint64_t wb = 0;
  const int32_t st = tb_open_memory(data + 1, static_cast<int32_t>(size - 1), format, &o, &wb);
  if (st != TB_OK) {
    Require((st == TB_ERROR || st == TB_PASSWORD_REQUIRED) && wb == 0);
    return 0;
  }
  int32_t count = 0;
  Require(tb_sheet_count(wb, &count) == TB_OK && count >= 0);
  for (int32_t s = 0; s < count && s < 8; ++s) {
    int32_t n = 0;
    const int32_t name_st = tb_sheet_name_at(wb, s, nullptr, 0, &n);
    Require(name_st == TB_OK || name_st == TB_BUFFER_TOO_SMALL);
    std::vector<std::string> first;
    // Export 0 is the reference that the other three are compared with.
    const bool complete = ReadSheet(wb, s, 0, first);
    for (int which = 1; which < 4; ++which) {
      std::vector<std::string> other;
      const bool other_complete = ReadSheet(wb, s, which, other);
      // A sheet that failed may fail at a different point per export (the
      // all-rows exports drop what they read); a complete one must agree.
      if (complete && other_complete) Require(other == first);
    }
  }
  Require(tb_close(wb) == TB_OK);
  return 0;
}
