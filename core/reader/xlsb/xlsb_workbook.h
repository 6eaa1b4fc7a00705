// The reader of an XLSB package: the ZIP layout of XLSX with its parts
// written as BIFF12 records instead of XML.
//
// Construction reads everything the rows need: the sheet list (the workbook
// part and its relationships), the 1904 flag, one date flag per cell format
// of the styles part, and the whole shared-string table. The workbook part
// is the one the officeDocument relationship of _rels/.rels names, else
// xl/workbook.bin, and its parts are found as an XLSX workbook's are (see
// WorkbookPart). Afterwards the workbook is read-only; each row enumerator
// holds a reference on its lifetime and a shared pointer to it, so the
// package and the strings stay valid until the workbook and every
// enumerator are disposed.
//
// Tables are read at open too, through the sheets' relationships (see
// TablePartLoader).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/reader_lifetime.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"
#include "core/reader/table_parts.h"
#include "core/reader/workbook_base.h"
#include "core/reader/xlsb/xlsb_records.h"
#include "core/reader/xlsb/xlsb_rows.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"

namespace tabulo {

class XlsbWorkbook;

class XlsbSheet final : public WorkbookSheet<XlsbWorkbook, XlsbRowEnumerator> {
 public:
  using WorkbookSheet::WorkbookSheet;
  std::string ToString() const { return Describe("XlsbSheet"); }
};

class XlsbWorkbook final : public PackageWorkbook<XlsbSheet>,
                           public std::enable_shared_from_this<XlsbWorkbook> {
 public:
  // Its workbook, styles, shared-string, sheet and table parts are BIFF12
  // records; only the relationship parts are XML.
  static constexpr bool kXmlParts = false;
  using Enumerator = XlsbRowEnumerator;

  // Parsers of whole parts, exposed for tests. The sheets' targets resolve
  // as `part` says (by default, as those of xl/workbook.bin).
  static std::vector<SheetEntry> ParseSheets(std::span<const uint8_t> workbook,
                                             std::span<const uint8_t> relationships,
                                             const WorkbookPart& part = {std::string(WorkbookPart::kBinary),
                                                                         true, true});
  static bool ReadDate1904(std::span<const uint8_t> workbook);
  static std::vector<uint8_t> ParseStyles(std::span<const uint8_t> styles);
  // The XLSB table-part parser (a TablePartParser).
  static TablePart ParseTablePart(int32_t sheet_index, std::span<const uint8_t> part);

 private:
  friend class PackageWorkbook<XlsbSheet>;

  XlsbWorkbook(ZipIndexPtr package, const TabuloOptions& options);
  void Load() override;
  std::unique_ptr<XlsbRowEnumerator> OpenRowsWith(int32_t index, const TabuloOptions& options) const;
};

}  // namespace tabulo
