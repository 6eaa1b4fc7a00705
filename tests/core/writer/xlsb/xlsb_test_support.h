// Helpers of the XLSB writer tests: a BIFF12 record dumper, byte builders for
// expected record streams, and read-back through our XLSB reader.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/io/cell_desc.h"
#include "core/reader/excel.h"
#include "core/writer/xlsb/xlsb_workbook_writer.h"
#include "tests/core/writer/zip/zip_test_support.h"

namespace tabulo::xlsb_test {

using zip_test::Bytes;

struct Record {
  uint32_t type;
  Bytes payload;
  friend bool operator==(const Record&, const Record&) = default;
};

// Splits a record stream; a truncated stream fails the test.
inline std::vector<Record> Dump(const Bytes& bytes) {
  std::vector<Record> out;
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t type = bytes[i] & 0x7F;
    // A type takes one or two bytes: 94 01 is 0x14 + 128 = 148.
    if (bytes[i++] & 0x80) type |= static_cast<uint32_t>(bytes.at(i++)) << 7;
    uint32_t size = 0;
    for (int shift = 0;; shift += 7) {
      // at() throws when the stream ends inside a header, so a cut size field cannot be read past
      // the end.
      const uint8_t b = bytes.at(i++);
      size |= static_cast<uint32_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    EXPECT_LE(i + size, bytes.size());
    out.push_back({type, Bytes(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + size))});
    i += size;
  }
  return out;
}

// Byte builders for expected streams.
struct B {
  // Each builder appends here and returns the object, so the order of chained calls is the byte
  // order.
  Bytes b;
  B& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The low byte goes first, and u32 and f64 are built on this, so those fields come out
  // little-endian too.
  B& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
  B& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  B& f64(double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
  }
  B& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  B& hex(const char* s) {
    for (; *s != 0;) {
      if (*s == ' ') {
        ++s;
        continue;
      }
      // Takes two digits at a time; spaces may stand between pairs but not inside one.
      b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
      s += 2;
    }
    return *this;
  }
  // XLWideString of ASCII text.
  B& ws(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    // The cast to uint8_t keeps a char from being sign-extended into the high byte.
    for (char c : s) u16(static_cast<uint8_t>(c));
    return *this;
  }
};

// Header bytes given literally (type bytes, size bytes) followed by payload.
inline Bytes Rec(const char* header_hex, const Bytes& payload = {}) {
  // The size in the header is not derived from the payload; the caller counts it, as in "02 0C"
  // for 12 bytes.
  B h;
  h.hex(header_hex);
  h.b.insert(h.b.end(), payload.begin(), payload.end());
  return h.b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A constant time keeps the zip's timestamps the same from run to run.
inline ZipClock FixedClock() {
  return [] { return ZipLocalTime{2024, 1, 2, 3, 4, 6}; };
}

template <typename F>
Bytes WriteBook(XlsbWriterOptions options, F&& body) {
  auto sink = std::make_shared<zip_test::SinkStream>(true);
  {
    // The inner scope destroys the writer before the bytes are taken, while the sink lives on
    // through the shared pointer.
    XlsbWorkbookWriter wb(sink, true, options, FixedClock());
    body(wb);
    wb.Close();
  }
  return sink->bytes;
}

inline Bytes Entry(const Bytes& zip, const std::string& name) {
  for (auto& [n, b] : zip_test::ReadBack(zip)) {
    if (n == name) return b;
  }
  // This marks the test failed without stopping it, so callers go on with empty bytes.
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// A cell as read back: kind, column, number, text, style.
struct Cell {
  int32_t column;
  uint8_t kind;
  double number;
  std::string text;
  int32_t style;
};
struct Sheet {
  std::string name;
  ExcelSheetVisibility visibility;
  // An empty row stays in the list as an empty vector, so an index here is a position among the
  // rows read.
  std::vector<std::vector<Cell>> rows;
};
struct Book {
  bool date1904;
  std::vector<Sheet> sheets;
};

inline Book ReadXlsb(const Bytes& zip) {
  // The copy goes in both as the data and as a shared owner, so it does not hang on the caller's
  // vector.
  auto keep = std::make_shared<Bytes>(zip);
  auto wb = Excel::OpenMemory(*keep, keep, ExcelFileFormat::kXlsb);
  Book book{wb->IsDate1904(), {}};
  for (int32_t i = 0; i < wb->SheetCount(); ++i) {
    const IExcelSheet& s = wb->GetSheet(i);
    Sheet sheet{s.Name(), s.Visibility(), {}};
    auto rows = s.OpenRowEnumerator();
    while (rows->Advance()) {
      const Row& r = rows->Current();
      std::vector<Cell> cells;
      for (const auto& c : r.Cells) {
        CellView v(r, c);
        // The text is copied out, so a Cell stays usable after the enumerator moves on or is
        // disposed.
        cells.push_back({c.Column, c.Kind, c.Number, std::string(*v.GetString()), c.Style});
      }
      sheet.rows.push_back(std::move(cells));
    }
    rows->Dispose();
    book.sheets.push_back(std::move(sheet));
  }
  wb->Dispose();
  return book;
}

}  // namespace tabulo::xlsb_test
