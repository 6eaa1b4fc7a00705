// In-bench generator of a SpreadsheetML worksheet part shaped like a
// spreadsheet application's output: <row r= spans=>, cells with r=
// references, styles, shared-string indexes, inline strings, booleans, date
// serials, short and full-precision floats, negatives, an occasional formula.
// Deterministic (fixed seed); about 5:1 under zlib level 6, like real sheets.
// TABULO_BENCH_SHEET_MB overrides the default size of 200 MB.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tabulo::bench {

// Megabytes are decimal and may be fractional: "0.5" gives 500,000 bytes. Text that atof cannot
// parse yields 0 and so falls back to the default.
inline size_t SheetTargetBytes() {
  const char* env = std::getenv("TABULO_BENCH_SHEET_MB");
  double mb = env != nullptr ? std::atof(env) : 200.0;
  // Written as a negation so that NaN is caught along with zero and negatives.
  if (!(mb > 0)) mb = 200.0;
  return static_cast<size_t>(mb * 1e6);
}

// The size is checked only between rows, so the result runs past the target by up to one row plus
// the closing tags. A target smaller than the header gives a sheet with no rows.
inline std::vector<uint8_t> GenerateSheetXml(size_t target) {
  uint64_t state = 42;
  // The top 53 bits scaled by 2^-53 give a value in [0, 1), so rnd() * 5000 truncates to at most
  // 4999. All columns draw from this one sequence: adding, removing or reordering a call changes
  // every later random value.
  auto rnd = [&state]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  };
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "north", "south", "east",  "west",
                                "Acme Ltd", "Widget", "blue", "green", "red", "Q1", "Q2", "Q3"};
  std::string out;
  out.reserve(target + 4096);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><dimension "
      "ref=\"A1:J9999999\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr "
      "defaultRowHeight=\"15\"/><sheetData>";
  // Shared by both number writers; 64 characters hold any int64 or shortest-form double, so the
  // to_chars error code is not checked.
  char num[64];
  auto put_int = [&](int64_t v) {
    auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, r.ptr);
  };
  auto put_double = [&](double v) {
    auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, r.ptr);
  };
  // attrs must bring its own leading space, and the caller writes the content and the closing tag.
  auto cell_open = [&](char col, int64_t row, const char* attrs) {
    out += "<c r=\"";
    out += col;
    put_int(row);
    out += '"';
    out += attrs;
    out += '>';
  };
  for (int64_t n = 1; out.size() < target; ++n) {
    out += "<row r=\"";
    put_int(n);
    out += "\" spans=\"1:10\">";
    cell_open('A', n, "");
    out += "<v>";
    put_int(n);
    out += "</v></c>";
    cell_open('B', n, " t=\"s\"");
    out += "<v>";
    put_int(static_cast<int64_t>(rnd() * 5000));
    out += "</v></c>";
    cell_open('C', n, " s=\"2\"");
    out += "<v>";
    put_double(std::round(rnd() * 1000000) / 100);
    out += "</v></c>";
    // About one row in ten has no D cell, and then the second draw is skipped too.
    if (rnd() < 0.9) {
      cell_open('D', n, " t=\"inlineStr\"");
      out += "<is><t>";
      // The modulus must equal the number of words.
      out += words[n % 16];
      out += ' ';
      put_int(static_cast<int64_t>(rnd() * 1e6));
      out += "</t></is></c>";
    }
    cell_open('E', n, " s=\"1\"");
    out += "<v>";
    put_int(40000 + static_cast<int64_t>(rnd() * 8000));
    out += "</v></c>";
    cell_open('F', n, " t=\"b\"");
    out += rnd() < 0.5 ? "<v>1</v></c>" : "<v>0</v></c>";
    cell_open('G', n, "");
    out += "<v>";
    put_int(static_cast<int64_t>((rnd() - 0.5) * 2e9));
    out += "</v></c>";
    if (rnd() < 0.95) {
      cell_open('H', n, " t=\"s\"");
      out += "<v>";
      put_int(static_cast<int64_t>(rnd() * 50));
      out += "</v></c>";
    }
    cell_open('I', n, "");
    out += "<v>";
    put_double(rnd() * 1000);
    out += "</v></c>";
    // A holds n, so the cached value agrees with the formula: row 20 stores A20*2 and 40.
    if (n % 20 == 0) {
      cell_open('J', n, "");
      out += "<f>A";
      put_int(n);
      out += "*2</f><v>";
      put_int(2 * n);
      out += "</v></c>";
    } else {
      cell_open('J', n, " s=\"3\"");
      out += "<v>";
      // Four decimals within ±50,000: a draw of 0.75 gives 25000.
      put_double(std::round((rnd() - 0.5) * 1e9) / 1e4);
      out += "</v></c>";
    }
    out += "</row>";
  }
  out +=
      "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
      "footer=\"0.3\"/></worksheet>";
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace tabulo::bench
