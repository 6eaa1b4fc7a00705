// The reader of an XLSX package: a ZIP package of SpreadsheetML parts.
//
// Construction reads the workbook part and its relationships (the sheet
// list, the 1904 flag) and the styles part (which cell formats are dates).
// The shared strings load once, under a run-once gate, when the rows of any
// sheet are first opened; a failed load is remembered and every later
// opening fails with it. Each row enumerator holds a reference on the
// workbook's lifetime and a shared pointer to the workbook, so the package
// stays readable until the workbook and every enumerator are disposed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/array_pool.h"
#include "core/io/once_gate.h"
#include "core/io/reader_lifetime.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"
#include "core/reader/table_parts.h"
#include "core/reader/workbook_base.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"
#include "core/reader/xlsx/xlsx_rows.h"
#include "core/reader/xml_bytes.h"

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
  ~XlsxWorkbook() override;

  std::unique_ptr<XlsxRowEnumerator> OpenRows(int32_t index) const;
  // For callers that cut sheets into chunks: prefetch forced off.
  std::unique_ptr<XlsxRowEnumerator> OpenRowsNoPrefetch(int32_t index) const;
  StreamPtr OpenSheetStream(int32_t index) const;

  // Loads the shared strings once; a failed load fails every call.
  void EnsureSharedStrings() const;
  std::span<const uint8_t> SharedStringBytes() const {
    return {shared_bytes_.data(), shared_used_};
  }
  std::span<const int32_t> SharedStringOffsets() const { return shared_offsets_; }
  int32_t SharedStringCount() const { return static_cast<int32_t>(shared_offsets_.size()) - 1; }
  // Made by the shared-string load; null before it.
  const SharedStringCache* GetSharedStringCache() const;

  // Date-style flags of a styles part (see XlsxStyles).
  static std::vector<uint8_t> ParseStyles(ByteView part);
  // The XLSX table-part parser (a TablePartParser).
  static TablePart ParseTablePart(int32_t sheet_index, ByteView part);
  // Every sheet's tables, sorted by sheet and table id. Read at open: a
  // missing or malformed table part fails the open.
  const ExcelTableList& Tables() const { return tables_; }
  // Exposed for tests: loads the shared strings of a part from its bytes or
  // a stream, exactly as a package load does.
  struct SharedStringStore {
    PooledBytes bytes;
    size_t used = 0;
    std::vector<int32_t> offsets{0};
  };
  static SharedStringStore ParseSharedStrings(ByteView part, int64_t declared_size,
                                              const TabuloOptions& options);
  static SharedStringStore ParseSharedStrings(Stream& part, int64_t declared_size,
                                              const TabuloOptions& options);

 private:
  friend class PackageWorkbook<XlsxSheet>;

  XlsxWorkbook(ZipIndexPtr package, const TabuloOptions& options);
  void Load() override;
  void LoadShared();
  void ReleaseShared() noexcept;
  void CloseAction() noexcept override;
  std::unique_ptr<XlsxRowEnumerator> OpenRowsWith(int32_t index, const TabuloOptions& options) const;

  ExcelTableList tables_ = TableBinder::Empty();
  // The shared-string part's name; empty when the package names none.
  std::string shared_part_;
  mutable OnceGate shared_gate_;
  PooledBytes shared_bytes_;
  size_t shared_used_ = 0;
  std::vector<int32_t> shared_offsets_{0};
  // Written once by the shared-string load, under the gate; read only after it.
  std::shared_ptr<SharedStringCache> cache_;

  friend class XlsxRowEnumerator;
};

}  // namespace tabulo
