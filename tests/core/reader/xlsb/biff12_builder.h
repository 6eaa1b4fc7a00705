// Builds BIFF12 record streams and small XLSB packages in memory for the
// XLSB reader tests and fuzz seeds. Test-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/io/stream.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo::testing {

using Bytes = std::vector<uint8_t>;

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 (0x12C)
// becomes AC 02. The loop tests at the end so that zero still gives one byte, which an empty
// record needs for its size.
inline void PutVarint(Bytes& out, uint32_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

// Emits one or two bytes, low seven bits first: 19 stays 13, while 156 (0x9C) becomes 9C 01. Types
// must stay below 0x4000, or the second byte gains a high bit or loses bits in the cast.
inline void PutType(Bytes& out, uint32_t type) {
  if (type < 0x80) {
    out.push_back(static_cast<uint8_t>(type));
  } else {
    out.push_back(static_cast<uint8_t>(0x80 | (type & 0x7F)));
    out.push_back(static_cast<uint8_t>(type >> 7));
  }
}

inline Bytes Record(uint32_t type, const Bytes& body) {
  Bytes out;
  PutType(out, type);
  // The size counts the body alone, without the type and size bytes.
  PutVarint(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Bytes is a std::vector, so argument-dependent lookup does not search this namespace; code
// outside it needs a using declaration or directive to write a + b.
inline Bytes operator+(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

inline void Put32(Bytes& out, uint32_t v) {
  // Shifting fixes the order as low byte first on any host.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutDouble(Bytes& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  Put32(out, static_cast<uint32_t>(bits));
  Put32(out, static_cast<uint32_t>(bits >> 32));
}

// An XLWideString of UTF-16 code units.
inline void PutWide(Bytes& out, const std::u16string& s) {
  // The count is in code units, not characters or bytes, so a surrogate pair counts as two. No
  // terminator follows.
  Put32(out, static_cast<uint32_t>(s.size()));
  for (char16_t c : s) Put16(out, static_cast<uint16_t>(c));
}

// Cell records: column, style, then the value.
inline Bytes CellHead(uint32_t column, uint32_t style) {
  Bytes b;
  Put32(b, column);
  Put32(b, style);
  return b;
}
inline Bytes RowHdr(uint32_t row = 0) {
  Bytes b;
  Put32(b, row);
  Put32(b, 0);
  Put16(b, 0);
  b.push_back(0);
  return Record(0, b);
}
// The caller passes rk already encoded; no number is converted here.
inline Bytes RkCell(uint32_t column, uint32_t style, uint32_t rk) {
  Bytes b = CellHead(column, style);
  Put32(b, rk);
  return Record(2, b);
}
// The type parameter lets the same column, style and double body go out under another record
// number.
inline Bytes RealCell(uint32_t column, uint32_t style, double v, uint32_t type = 5) {
  Bytes b = CellHead(column, style);
  PutDouble(b, v);
  return Record(type, b);
}
inline Bytes ByteCell(uint32_t type, uint32_t column, uint32_t style, uint8_t v) {
  Bytes b = CellHead(column, style);
  b.push_back(v);
  return Record(type, b);
}
inline Bytes StCell(uint32_t column, uint32_t style, const std::u16string& s, uint32_t type = 6) {
  Bytes b = CellHead(column, style);
  // Type 62 carries one extra byte between the cell head and the string.
  if (type == 62) b.push_back(0);
  PutWide(b, s);
  return Record(type, b);
}
inline Bytes IsstCell(uint32_t column, uint32_t style, uint32_t index) {
  Bytes b = CellHead(column, style);
  Put32(b, index);
  return Record(7, b);
}
// With an empty body the whole record is 92 01 00.
inline Bytes EndSheetData() { return Record(146, {}); }

inline Bytes SstItem(const std::u16string& s) {
  // Braces make this a single zero byte ahead of the string, not an empty vector.
  Bytes b{0};
  PutWide(b, s);
  return Record(19, b);
}
// Both counts are written as given, so a test can make them disagree with the items that follow.
inline Bytes BeginSst(uint32_t total, uint32_t unique) {
  Bytes b;
  Put32(b, total);
  Put32(b, unique);
  return Record(159, b);
}

inline Bytes BundleSh(uint32_t state, const std::u16string& rel_id, const std::u16string& name) {
  Bytes b;
  Put32(b, state);
  Put32(b, 1);
  PutWide(b, rel_id);
  PutWide(b, name);
  return Record(156, b);
}
inline Bytes WbProp(uint32_t flags) {
  Bytes b;
  Put32(b, flags);
  Put32(b, 0);
  return Record(153, b);
}
inline Bytes Fmt(uint16_t id, const std::u16string& code) {
  Bytes b;
  Put16(b, id);
  PutWide(b, code);
  return Record(44, b);
}
inline Bytes Xf(uint16_t fmt) {
  Bytes b;
  Put16(b, 0);
  Put16(b, fmt);
  // Zero fill brings the body to 16 bytes.
  Bytes pad(12, 0);
  Append(b, pad);
  return Record(47, b);
}

inline std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Relationship part naming one worksheet part per id (rId1 -> sheet1.bin ...).
inline std::string WorkbookRels(int sheets) {
  std::string s = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (int i = 1; i <= sheets; ++i) {
    s += "<Relationship Id=\"rId" + std::to_string(i) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
         "Target=\"worksheets/sheet" + std::to_string(i) + ".bin\"/>";
  }
  return s + "</Relationships>";
}

// A stored XLSB package: one sheet per worksheet body, sheet names S1, S2 ...
inline Bytes XlsbPackage(const std::vector<Bytes>& sheets, const Bytes* styles = nullptr,
                         const Bytes* sst = nullptr, const Bytes* workbook_extra = nullptr) {
  Bytes wb;
  // The extra records go in front of the sheet records, in the order the caller joined them.
  if (workbook_extra != nullptr) Append(wb, *workbook_extra);
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    std::string id = "rId";
    id += number;
    std::string name = "S";
    name += number;
    // Copying char by char into char16_t is enough because the ids and names are plain ASCII.
    Append(wb, BundleSh(0, std::u16string(id.begin(), id.end()), std::u16string(name.begin(), name.end())));
  }
  std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.bin", AsString(wb)},
      {"xl/_rels/workbook.bin.rels", WorkbookRels(static_cast<int>(sheets.size()))}};
  for (size_t i = 0; i < sheets.size(); ++i) {
    std::string part = "xl/worksheets/sheet";
    part += std::to_string(i + 1);
    part += ".bin";
    // Sheet bodies are stored unchanged, so the caller supplies row headers and any end record.
    parts.push_back({part, AsString(sheets[i])});
  }
  // A null pointer leaves the part out, while a pointer to empty Bytes adds an empty part.
  if (styles != nullptr) parts.push_back({"xl/styles.bin", AsString(*styles)});
  if (sst != nullptr) parts.push_back({"xl/sharedStrings.bin", AsString(*sst)});
  return StoredZip(parts);
}

// Reads its bytes `chunk` at a time (1 to 9000 at random for 0).
class ChunkedStream final : public Stream {
 public:
  ChunkedStream(Bytes bytes, size_t chunk, uint32_t seed = 0)
      : bytes_(std::move(bytes)), chunk_(chunk), rng_(seed) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    if (pos_ >= bytes_.size() || dest.empty()) return 0;
    // A given seed repeats the same run of sizes, so a failing random split can be replayed.
    size_t n = chunk_ == 0 ? 1 + rng_() % 9000 : chunk_;
    // Neither limit can be zero after the check above, so a nonzero chunk always makes progress
    // and 0 means the end or an empty dest. Ten bytes with chunk 4 and a large dest arrive as 4,
    // 4, 2, then 0.
    n = std::min({n, dest.size(), bytes_.size() - pos_});
    std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  size_t chunk_;
  size_t pos_ = 0;
  std::mt19937 rng_;
};

}  // namespace tabulo::testing
