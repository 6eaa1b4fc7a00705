// The XLSX table-part parser: one <table> element with its ref, row counts,
// columns and style, read into a validated record.
#include <charconv>

#include "core/io/errors.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/reader/xml_bytes.h"
#include "core/reader/xml_prolog.h"

namespace tabulo {
namespace {

// Finds the first start tag with this local name. The scanner wants a delimiter after the name, so
// "table" does not match <tableColumns>. `tag` is a view into `bytes` and stays untouched when
// false is returned.
bool FirstTag(ByteView bytes, ByteView prefix, std::string_view local, ByteView& tag) {
  std::vector<uint8_t> token = XmlBytes::Token(AsBytes("<"), prefix, AsBytes(local));
  TagScanner scanner(bytes, token);
  scanner.quoted_values = true;  // names
  if (!scanner.Next()) return false;
  tag = scanner.current;
  return true;
}

// Strict form: the digits must fill the value, so "1" passes while "", "1x", "+1" and an
// overflowing number fail.
bool ParseWholeInt32(ByteView value, int32_t& out) {
  const char* begin = reinterpret_cast<const char*>(value.data());
  const char* end = begin + value.size();
  auto result = std::from_chars(begin, end, out);
  return result.ec == std::errc() && result.ptr == end;
}

[[noreturn]] void ThrowTable(const std::string& name, std::string_view what) {
  std::string message = "Table '";
  message.append(name);
  message.append("' ");
  message.append(what);
  throw InvalidDataError(std::move(message));
}

}  // namespace

TablePart XlsxWorkbook::ParseTablePart(int32_t sheet_index, ByteView bytes) {
  const ByteView prefix = RootPrefix(bytes);
  ByteView table;
  if (!FirstTag(bytes, prefix, "table", table)) throw InvalidDataError("A table part has no <table> element.");
  // Read before the other attributes because every ThrowTable message below quotes it.
  std::string name = XmlBytes::AttributeString(FindAttributeAnySpace(table, "displayName"), false);

  ByteView ref = FindAttributeAnySpace(table, "ref");
  int32_t first_row = 0;
  int32_t first_column = 0;
  int32_t last_row = 0;
  int32_t last_column = 0;
  {
    std::string_view text(reinterpret_cast<const char*>(ref.data()), ref.size());
    size_t colon = text.find(':');
    bool ok = !text.empty();
    // A ref without a colon is a single cell, so "B2" becomes both corners, while "A1:C5" is split
    // into "A1" and "C5". A missing ref is empty and throws.
    if (ok && colon == std::string_view::npos) {
      ok = TablePart::TryParseCellReference(text, first_row, first_column);
      last_row = first_row;
      last_column = first_column;
    } else if (ok) {
      ok = TablePart::TryParseCellReference(text.substr(0, colon), first_row, first_column) &&
           TablePart::TryParseCellReference(text.substr(colon + 1), last_row, last_column);
    }
    if (!ok) ThrowTable(name, "has an unreadable ref.");
  }

  int32_t id = 0;
  {
    ByteView value = FindAttributeAnySpace(table, "id");
    const char* begin = reinterpret_cast<const char*>(value.data());
    // Lenient, unlike the row counts: "7x" gives 7, and a missing or overflowing id becomes 0
    // instead of failing the table.
    if (std::from_chars(begin, begin + value.size(), id).ec != std::errc()) id = 0;
  }
  // An absent or empty attribute means one header row; an explicit "0" means none, so the two
  // cases must stay distinct.
  int32_t header_rows = 1;
  if (ByteView value = FindAttributeAnySpace(table, "headerRowCount"); !value.empty()) {
    if (!ParseWholeInt32(value, header_rows)) ThrowTable(name, "has an unreadable row count.");
  }
  // Absent means no totals row, the opposite default to the header's.
  int32_t totals_rows = 0;
  if (ByteView value = FindAttributeAnySpace(table, "totalsRowCount"); !value.empty()) {
    if (!ParseWholeInt32(value, totals_rows)) ThrowTable(name, "has an unreadable row count.");
  }

  std::vector<std::string> columns;
  {
    std::vector<uint8_t> token = XmlBytes::Token(AsBytes("<"), prefix, AsBytes("tableColumn"));
    TagScanner scanner(bytes, token);
    scanner.quoted_values = true;  // names
    // Every tableColumn tag adds one entry in document order, so a column's place in the vector is
    // its place in the table.
    while (scanner.Next()) {
      columns.push_back(XmlBytes::AttributeString(FindAttributeAnySpace(scanner.current, "name"), true));
    }
  }
  std::optional<std::string> style;
  if (ByteView info; FirstTag(bytes, prefix, "tableStyleInfo", info)) {
    ByteView value = FindAttributeAnySpace(info, "name");
    // Without a tableStyleInfo element, or with an empty name on it, `style` stays unset instead
    // of holding an empty string.
    if (!value.empty()) style = XmlBytes::AttributeString(value, false);
  }
  // Only the readability of the numbers is settled above; how the range, row counts and columns
  // fit together is left to Create.
  return TablePart::Create(sheet_index, id, std::move(name), first_row, first_column, last_row, last_column,
                           header_rows, totals_rows, std::move(columns), std::move(style));
}

}  // namespace tabulo
