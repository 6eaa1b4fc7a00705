/*
 * Formats SpreadsheetML cells directly into the sheet's buffer and keeps no state between calls. A
 * cell with a bounded size reserves its worst case once, is written through a raw pointer, and is
 * then committed at its real length. Inline text takes one of three routes chosen by
 * WriteInlineText: copied unchanged, escaped, or repaired and then escaped. The pointer helpers do
 * no bounds checks, so every change to the markup must be checked against the room its caller
 * reserves.
 */
#include "core/writer/xlsx/xlsx_cell_xml.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/io/byte_scan.h"
#include "core/io/errors.h"
#include "core/io/string_cache.h"

namespace tabulo {

namespace {

// "<c s=\"" (6) + 10 digits (a non-negative int32) + "\"" + " t=\"inlineStr\"" (14) + ">".
constexpr int32_t kStartTagRoom = 6 + 10 + 1 + 14 + 1;

// Copies without a bounds check and returns the position after the copy; the caller must have
// reserved the room.
inline uint8_t* Put(uint8_t* p, std::string_view s) noexcept {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The longest value, -9223372036854775808, takes exactly 20 characters, so to_chars cannot run out
// of room and its error code is not read. No terminator is written.
inline uint8_t* PutInt(uint8_t* p, int64_t v) noexcept {
  // 20 bytes hold any int64 in decimal; callers reserved them.
  return reinterpret_cast<uint8_t*>(std::to_chars(reinterpret_cast<char*>(p),
                                                  reinterpret_cast<char*>(p) + 20, v).ptr);
}

// Writes the start tag without its closing ">" at p.
inline uint8_t* PutStartOpen(uint8_t* p, int32_t style, std::string_view type) noexcept {
  p = Put(p, "<c");
  // Style 0 is the default in SpreadsheetML, so the attribute is left out.
  if (style != 0) {
    p = Put(p, " s=\"");
    p = PutInt(p, style);
    *p++ = '"';
  }
  if (!type.empty()) {
    p = Put(p, " t=\"");
    p = Put(p, type);
    *p++ = '"';
  }
  // The tag stays open so that callers can add "/>" or "><v>" in a single copy.
  return p;
}

// `start` must come from the latest Reserve, with nothing appended in between. Until this call the
// bytes do not count as written.
inline void Commit(BiffBuffer& out, const uint8_t* start, const uint8_t* end) noexcept {
  out.Advance(static_cast<int32_t>(end - start));
}

// Deliberately broad: any byte from 0x80 up may belong to a white-space character such as U+00A0.
// Text ending in "é" therefore only loses the plain copy; NeedsPreserveSpace then decides by the
// real character.
inline bool IsEdgeByte(uint8_t b) noexcept {
  return b >= 0x80 || b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20;
}

inline bool IsHex(uint8_t b) noexcept {
  return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f');
}

bool IsWhiteSpace(uint32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of well-formed UTF-8 starting at p (at most `n` bytes).
uint32_t CodePointAt(const uint8_t* p, size_t n) noexcept {
  const uint8_t b0 = p[0];
  // Each branch checks n before it reads continuation bytes, so a cut-off sequence never causes a
  // read past the end.
  if (b0 < 0x80 || n < 2) return b0;
  if (b0 < 0xE0) return (uint32_t{b0 & 0x1Fu} << 6) | (p[1] & 0x3Fu);
  if (b0 < 0xF0 || n < 4) {
    if (n < 3) return b0;
    // For E2 80 A8 this gives 0x2000 | 0x000 | 0x28 = U+2028.
    return (uint32_t{b0 & 0x0Fu} << 12) | (uint32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  return (uint32_t{b0 & 0x07u} << 18) | (uint32_t{p[1] & 0x3Fu} << 12) |
         (uint32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
}

// The character at p (n bytes left) is written as _xHHHH_: a control other
// than TAB and LF, or U+FFFE / U+FFFF.
inline bool IsHexEscaped(const uint8_t* p, size_t n) noexcept {
  // CR counts as escaped because an XML parser would turn a literal one into LF.
  if (p[0] < 0x20) return p[0] != 0x09 && p[0] != 0x0A;
  return p[0] == 0xEF && n >= 3 && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
}

// Always 7 bytes, from the low 16 bits of `unit`: 0x0D becomes "_x000D_".
void PutHexEscape(BiffBuffer& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint8_t* p = out.Reserve(7);
  p[0] = '_';
  p[1] = 'x';
  p[2] = static_cast<uint8_t>(kHex[(unit >> 12) & 0xF]);
  p[3] = static_cast<uint8_t>(kHex[(unit >> 8) & 0xF]);
  p[4] = static_cast<uint8_t>(kHex[(unit >> 4) & 0xF]);
  p[5] = static_cast<uint8_t>(kHex[unit & 0xF]);
  p[6] = '_';
  out.Advance(7);
}

}  // namespace

void XlsxCellXml::WriteCellStart(BiffBuffer& out, int32_t style, std::string_view type) {
  // kStartTagRoom already covers the longest type in use here, "inlineStr"; adding the size of
  // `type` makes room for any other.
  uint8_t* start = out.Reserve(kStartTagRoom + static_cast<int64_t>(type.size()));
  uint8_t* p = PutStartOpen(start, style, type);
  *p++ = '>';
  Commit(out, start, p);
}

void XlsxCellXml::WriteCellStartWithValue(BiffBuffer& out, int32_t style, std::string_view type) {
  uint8_t* start = out.Reserve(kStartTagRoom + 3 + static_cast<int64_t>(type.size()));
  uint8_t* p = PutStartOpen(start, style, type);
  p = Put(p, "><v>");
  Commit(out, start, p);
}

void XlsxCellXml::WriteCellEnd(BiffBuffer& out) { out.Append(std::string_view("</v></c>")); }

void XlsxCellXml::WriteEmptyCell(BiffBuffer& out, int32_t style) {
  // One byte more than the start tag, since "/>" replaces the ">" already counted.
  uint8_t* start = out.Reserve(kStartTagRoom + 1);
  uint8_t* p = PutStartOpen(start, style, {});
  p = Put(p, "/>");
  Commit(out, start, p);
}

void XlsxCellXml::WriteSharedStringCell(BiffBuffer& out, int32_t index, int32_t style) {
  // With a ten-digit style and index the cell takes 17 + 6 + 4 + 10 + 8 = 45 bytes, well within
  // the fixed room.
  uint8_t* start = out.Reserve(kFixedCellRoom);
  uint8_t* p = PutStartOpen(start, style, "s");
  p = Put(p, "><v>");
  p = PutInt(p, index);
  p = Put(p, "</v></c>");
  Commit(out, start, p);
}

void XlsxCellXml::WriteBoolCell(BiffBuffer& out, bool value, int32_t style) {
  uint8_t* start = out.Reserve(kFixedCellRoom);
  uint8_t* p = PutStartOpen(start, style, "b");
  p = Put(p, value ? "><v>1</v></c>" : "><v>0</v></c>");
  Commit(out, start, p);
}

void XlsxCellXml::WriteNumberCell(BiffBuffer& out, int32_t style, double value) {
  if (!std::isfinite(value)) CellValueErrors::ThrowNonFinite("value", value);
  // A ten-digit style and the tags take 17 + 4 + 8 = 29 bytes, which leaves 59 of the 88 for the
  // number.
  uint8_t* start = out.Reserve(kFixedCellRoom);
  uint8_t* p = PutStartOpen(start, style, {});
  p = Put(p, "><v>");
  int32_t written = 0;
  // The room left holds kMaxDoubleTextBytes and the end tag.
  (void)DoubleText::TryFormatDouble(value, {p, static_cast<size_t>(DoubleText::kMaxDoubleTextBytes)},
                                    written);
  p = Put(p + written, "</v></c>");
  Commit(out, start, p);
}

void XlsxCellXml::WriteIntegerCell(BiffBuffer& out, int32_t style, int64_t value) {
  uint8_t* start = out.Reserve(kFixedCellRoom);
  uint8_t* p = PutStartOpen(start, style, {});
  p = Put(p, "><v>");
  p = PutInt(p, value);
  p = Put(p, "</v></c>");
  Commit(out, start, p);
}

bool XlsxCellXml::CanCopyUtf8Verbatim(std::span<const uint8_t> utf8) noexcept {
  const size_t n = utf8.size();
  // Empty text is refused here, before the first and last bytes are read. UTF-8 never has fewer
  // bytes than UTF-16 units, so the byte limit also keeps accepted text within 32,767 units.
  if (n == 0 || n > static_cast<size_t>(kMaxVerbatimBytes)) return false;
  if (IsEdgeByte(utf8[0]) || IsEdgeByte(utf8[n - 1])) return false;
  if (FindXmlEscape(utf8.data(), n) != n) return false;
  return ValidUtf8Prefix(utf8) == n;
}

bool XlsxCellXml::NeedsPreserveSpace(std::span<const uint8_t> utf8) noexcept {
  const size_t n = utf8.size();
  if (n == 0) return false;
  if (IsWhiteSpace(CodePointAt(utf8.data(), n))) return true;
  // Steps back over at most three continuation bytes to the lead byte of the last character. For
  // "a" followed by E2 80 A9, `last` goes from 3 to 1 and the character decodes to U+2029, which
  // is white space.
  size_t last = n - 1;
  while (last > 0 && (utf8[last] & 0xC0) == 0x80 && n - last < 4) --last;
  return IsWhiteSpace(CodePointAt(utf8.data() + last, n - last));
}

// Plain bytes gather in a run starting at `run`, which is appended only when something must
// replace the byte at i. `pos` may move ahead of `run`: a found byte that turns out to be harmless
// stays in the run and only the scan goes on.
void XlsxCellXml::WriteEscapedText(BiffBuffer& out, std::span<const uint8_t> utf8) {
  const uint8_t* d = utf8.data();
  const size_t n = utf8.size();
  size_t run = 0;  // start of the plain run not yet appended
  size_t pos = 0;  // where the scan goes on
  while (pos < n) {
    const size_t i = pos + FindXmlEscape(d + pos, n - pos);
    if (i == n) break;
    const uint8_t b = d[i];
    std::string_view entity;
    switch (b) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: break;
    }
    if (!entity.empty()) {
      out.Append(utf8.subspan(run, i - run));
      out.Append(entity);
      run = pos = i + 1;
      continue;
    }
    if (b == '_') {
      // The seventh character reads as an underscore when it is one or
      // when it is written as an escape of its own ("_x0041" then a CR).
      const bool escape_like = i + 6 < n && (d[i + 1] | 0x20) == 'x' && IsHex(d[i + 2]) &&
                               IsHex(d[i + 3]) && IsHex(d[i + 4]) && IsHex(d[i + 5]) &&
                               (d[i + 6] == '_' || IsHexEscaped(d + i + 6, n - i - 6));
      // "_x0041_" becomes "_x005F_x0041_", which a reader decodes back to the original. Only the
      // first underscore is replaced; the scan resumes right after it, so the closing one is
      // tested as a possible opening.
      if (escape_like) {
        out.Append(utf8.subspan(run, i - run));
        out.Append(std::string_view("_x005F_"));
        run = i + 1;
      }
      pos = i + 1;
      continue;
    }
    if (b == 0xEF) {
      // EF BF BE and EF BF BF are U+FFFE and U+FFFF; every other character
      // from U+F000 up is plain.
      if (i + 2 < n && d[i + 1] == 0xBF && (d[i + 2] == 0xBE || d[i + 2] == 0xBF)) {
        out.Append(utf8.subspan(run, i - run));
        PutHexEscape(out, d[i + 2] == 0xBE ? 0xFFFE : 0xFFFF);
        run = pos = i + 3;
      } else {
        pos = i + 1;
      }
      continue;
    }
    // A control character other than TAB and LF.
    out.Append(utf8.subspan(run, i - run));
    // Whatever FindXmlEscape reports and no branch above handles lands here as a single byte, so a
    // new kind of reported byte needs its own branch.
    PutHexEscape(out, b);
    run = pos = i + 1;
  }
  // Appends the plain tail, or the whole text when nothing was escaped.
  out.Append(utf8.subspan(run, n - run));
}

void XlsxCellXml::WriteInlineString(BiffBuffer& out, std::span<const uint8_t> utf8, int32_t style) {
  const bool preserve = NeedsPreserveSpace(utf8);
  // The longer opening is 29 bytes, so 32 beyond the start tag is enough. The text is not
  // included, as its escaped length is not yet known.
  uint8_t* start = out.Reserve(kStartTagRoom + 32);
  uint8_t* p = PutStartOpen(start, style, "inlineStr");
  p = Put(p, preserve ? "><is><t xml:space=\"preserve\">" : "><is><t>");
  // Committed before the text, because the appends that follow continue from the committed length
  // and may move the buffer.
  Commit(out, start, p);
  WriteEscapedText(out, utf8);
  out.Append(std::string_view("</t></is></c>"));
}

void XlsxCellXml::WriteInlineStringUtf8(BiffBuffer& out, std::span<const uint8_t> utf8, int32_t style) {
  // 8 bytes for "><is><t>" and 13 for "</t></is></c>", so the whole cell fits one reservation.
  uint8_t* start = out.Reserve(kStartTagRoom + 8 + static_cast<int64_t>(utf8.size()) + 13);
  uint8_t* p = PutStartOpen(start, style, "inlineStr");
  p = Put(p, "><is><t>");
  if (!utf8.empty()) std::memcpy(p, utf8.data(), utf8.size());
  p = Put(p + utf8.size(), "</t></is></c>");
  Commit(out, start, p);
}

void XlsxCellXml::WriteInlineText(BiffBuffer& out, std::span<const uint8_t> bytes, int32_t style) {
  if (CanCopyUtf8Verbatim(bytes)) {
    WriteInlineStringUtf8(out, bytes, style);
  } else if (ValidUtf8Prefix(bytes) == bytes.size()) {
    WriteInlineString(out, bytes, style);
  } else {
    // Must stay a named local: the span passed on points into it.
    const std::string repaired = DecodeUtf8(bytes);
    WriteInlineString(out, {reinterpret_cast<const uint8_t*>(repaired.data()), repaired.size()}, style);
  }
}

void CellValueErrors::ThrowNonFinite(std::string_view param_name, double value) {
  // Expects a value already known to be non-finite; a finite one would be reported as an infinity.
  const char* text = std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
  throw ArgumentError("Cannot write non-finite value '" + std::string(text) + "' to a spreadsheet cell.",
                      param_name);
}

}  // namespace tabulo
