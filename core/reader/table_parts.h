// Worksheet tables of XLSX and XLSB packages: finding each sheet's table
// parts through its relationship part, and binding the parsed records to
// their sheets as the workbook's read-only table list.
//
// Tables are read and validated when the workbook opens: a table part that
// is missing or malformed fails the open, with the table's name in the
// message, rather than leaving a workbook whose table list silently lacks
// it. A sheet without a relationship part, or whose part names no table, is
// no failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/table_part.h"
#include "core/reader/row_model.h"

namespace tabulo {

class DecompressedByteCounter;
class ZipIndex;
struct ZipEntryRef;

// One sheet of a package workbook (XLSX and XLSB build the same record).
struct SheetEntry {
  std::string Name;
  std::string PartName;  // path inside the package, without a leading '/'
  ExcelSheetVisibility Visibility = ExcelSheetVisibility::kVisible;
};

// A format's table-part parser: (sheet index, the whole part) -> record.
using TablePartParser = std::function<TablePart(int32_t, std::span<const uint8_t>)>;

// A table bound to its sheet: the part's record, the sheet (the workbook's
// own object, which lives as long as the workbook) and the range as text.
class ExcelTable : public TablePart {
 public:
  ExcelTable(TablePart part, const IExcelSheet& sheet);

  const IExcelSheet& Sheet() const noexcept { return *sheet_; }
  // "A1:D10", first cell to last, header and totals rows included.
  const std::string& Range() const noexcept { return range_; }

 private:
  const IExcelSheet* sheet_;
  std::string range_;
};

using ExcelTableList = std::shared_ptr<const std::vector<ExcelTable>>;

struct TablePartLoader {
  // Every table part of every sheet, parsed, in discovery order (sheets in
  // workbook order, each sheet's table relationships in document order).
  // Reads no relationship part when no entry name begins with
  // `tables_folder` (so "" reads every sheet's). Every part read is charged
  // to the budget. A relationship naming an absent part fails with "The
  // table part '<name>' is missing from the package."; with `xml_parts`
  // the table parts are XML, read as UTF-8 (XmlPartAsUtf8), as the sheets'
  // relationship parts always are.
  static constexpr std::string_view kTablesFolder = "xl/tables/";
  static std::vector<TablePart> Load(ZipIndex& package, std::span<const SheetEntry> sheets,
                                     DecompressedByteCounter* budget, const TablePartParser& parser,
                                     std::string_view tables_folder = kTablesFolder,
                                     bool xml_parts = true);

  // The resolved table part names of a sheet's relationship part (none when
  // the sheet has no relationship part; a relationship part that is not
  // UTF-8 fails).
  static std::vector<std::string> ReadSheetRels(ZipIndex& package, std::string_view sheet_part,
                                                DecompressedByteCounter* budget);
  // The entry of a part name (exact UTF-8 match) or the missing-part failure.
  static ZipEntryRef FindPart(const ZipIndex& package, std::string_view part_name);
};

struct TableBinder {
  // Sorts by sheet index, then table id, and binds each record to its sheet
  // (`sheet_at(i)`, for i below `sheet_count`). No parts: the one shared
  // empty list.
  static ExcelTableList BindTables(std::vector<TablePart> parts, int32_t sheet_count,
                                   const std::function<const IExcelSheet&(int32_t)>& sheet_at);
  static const ExcelTableList& Empty();
};

}  // namespace tabulo
