// The reader of an XLSX package: a ZIP package of SpreadsheetML parts.
//
// Construction reads the workbook part and its relationships (the sheet
// list, the 1904 flag), the styles part (which cell formats are dates) and
// the tables. The workbook part is the one the officeDocument relationship
// of _rels/.rels names, else xl/workbook.xml (see WorkbookPart).
// The shared strings load once, under a run-once gate, when the rows of any
// sheet are first opened; a failed load is remembered and every later
// opening fails with it. Each row enumerator holds a reference on the
// workbook's lifetime and a shared pointer to the workbook, so the package
// stays readable until the workbook and every enumerator are disposed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/once_gate.h"
#include "core/io/reader_lifetime.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"
#include "core/reader/shared_string_store.h"
#include "core/reader/table_parts.h"
#include "core/reader/workbook_base.h"
#include "core/reader/xlsx/xlsx_rows.h"
#include "core/reader/xml_bytes.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"

namespace tabulo {

class XlsxWorkbook;
class XlsxRowEnumerator;

// One sheet of a package workbook.
class XlsxSheet final : public WorkbookSheet<XlsxWorkbook, XlsxRowEnumerator> {
 public:
  using WorkbookSheet::WorkbookSheet;
  std::string ToString() const { return Describe("XlsxSheet"); }
};

class XlsxWorkbook final : public PackageWorkbook<XlsxSheet>,
                           public std::enable_shared_from_this<XlsxWorkbook> {
 public:
  // Its workbook, styles, shared-string, sheet and table parts are XML.
  static constexpr bool kXmlParts = true;

  // Loads the shared strings once; a failed load fails every call.
  void EnsureSharedStrings() const;

  // Date-style flags of a styles part (see XlsxStyles).
  static std::vector<uint8_t> ParseStyles(ByteView part);
  // The XLSX table-part parser (a TablePartParser).
  static TablePart ParseTablePart(int32_t sheet_index, ByteView part);
  // Exposed for tests: loads the shared strings of a part from its bytes or
  // a stream, exactly as a package load does. `part_name` names the part in
  // the failure of a part that is not UTF-8.
  static SharedStringStore ParseSharedStrings(ByteView part, int64_t declared_size,
                                              const TabuloOptions& options,
                                              std::string_view part_name = {});
  static SharedStringStore ParseSharedStrings(Stream& part, int64_t declared_size,
                                              const TabuloOptions& options,
                                              std::string_view part_name = {});

 private:
  friend class PackageWorkbook<XlsxSheet>;

  XlsxWorkbook(ZipIndexPtr package, const TabuloOptions& options);
  void Load() override;
  void LoadShared();
  std::unique_ptr<XlsxRowEnumerator> OpenRowsWith(int32_t index, const TabuloOptions& options) const;

  // The shared-string part's name; empty when the package names none.
  std::string shared_part_;
  mutable OnceGate shared_gate_{"The shared-string load"};
};

}  // namespace tabulo
