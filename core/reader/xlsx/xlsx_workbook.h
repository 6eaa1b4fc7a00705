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
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"
#include "core/reader/xlsx/xlsx_rows.h"
#include "core/reader/xlsx/xml_bytes.h"

namespace tabulo {

class XlsxWorkbook;
class XlsxRowEnumerator;

// One sheet of a package workbook.
class XlsxSheet final : public IExcelSheetOf<XlsxRowEnumerator> {
 public:
  XlsxSheet() = default;
  XlsxSheet(const XlsxWorkbook* workbook, int32_t index, std::string name,
            ExcelSheetVisibility visibility, bool date1904)
      : workbook_(workbook), index_(index), name_(std::move(name)), visibility_(visibility),
        date1904_(date1904) {}

  int32_t Index() const override { return index_; }
  const std::string& Name() const override { return name_; }
  ExcelSheetVisibility Visibility() const override { return visibility_; }
  bool IsDate1904() const { return date1904_; }
  std::unique_ptr<XlsxRowEnumerator> OpenRows() const override;
  // The workbook this sheet came from; null for a sheet made on its own.
  const XlsxWorkbook* Workbook() const noexcept { return workbook_; }

  bool operator==(const XlsxSheet& other) const {
    return workbook_ == other.workbook_ && index_ == other.index_ && name_ == other.name_ &&
           visibility_ == other.visibility_ && date1904_ == other.date1904_;
  }
  std::string ToString() const;

 private:
  const XlsxWorkbook* workbook_ = nullptr;
  int32_t index_ = 0;
  std::string name_;
  ExcelSheetVisibility visibility_ = ExcelSheetVisibility::kVisible;
  bool date1904_ = false;
};

std::string_view VisibilityName(ExcelSheetVisibility visibility);

class XlsxWorkbook final : public IExcelWorkbook,
                           public std::enable_shared_from_this<XlsxWorkbook> {
 public:
  // Takes the package over: it is disposed with the workbook, and at once
  // when construction fails.
  static std::shared_ptr<XlsxWorkbook> Open(ZipIndexPtr package, const TabuloOptions& options);
  // A package held in memory the caller keeps alive (or `keep_alive` owns).
  static std::shared_ptr<XlsxWorkbook> OpenMemory(std::span<const uint8_t> bytes,
                                                  std::shared_ptr<const void> keep_alive,
                                                  const TabuloOptions& options);
  ~XlsxWorkbook() override;

  bool IsDate1904() const override { return date1904_; }
  int32_t SheetCount() const override { return static_cast<int32_t>(entries_.size()); }
  const IExcelSheet& GetSheet(int32_t index) const override;
  bool TryGetSheet(std::string_view name, const IExcelSheet*& sheet) const override;
  void Dispose() override;

  const XlsxSheet& Sheet(int32_t index) const { return sheets_[static_cast<size_t>(index)]; }
  const std::vector<SheetEntry>& Entries() const { return entries_; }
  const std::vector<uint8_t>& DateStyleFlags() const { return date_flags_; }
  const TabuloOptions& Options() const { return options_; }
  bool IsDisposed() const { return lifetime_->IsClosed(); }

  std::unique_ptr<XlsxRowEnumerator> OpenRows(int32_t index) const;
  // For callers that cut sheets into chunks: prefetch forced off.
  std::unique_ptr<XlsxRowEnumerator> OpenRowsNoPrefetch(int32_t index) const;
  int64_t GetSheetPartSize(int32_t index) const;
  StreamPtr OpenSheetStream(int32_t index) const;
  // Keeps the package open for a reader that is not an enumerator (a
  // parallel run); ObjectDisposedError once the workbook is closed.
  ReaderLifetime::Reference TakeLifetimeReference() const;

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
  XlsxWorkbook(ZipIndexPtr package, const TabuloOptions& options);
  void Load();
  void LoadShared();
  void ReleaseShared() noexcept;
  void CloseAction() noexcept;
  std::unique_ptr<XlsxRowEnumerator> OpenRowsWith(int32_t index, const TabuloOptions& options) const;
  void CheckOpen() const;

  ZipIndexPtr package_;
  TabuloOptions options_;
  CounterPtr budget_;
  std::vector<SheetEntry> entries_;
  std::vector<uint8_t> date_flags_;
  std::vector<XlsxSheet> sheets_;
  ExcelTableList tables_ = TableBinder::Empty();
  mutable OnceGate shared_gate_;
  PooledBytes shared_bytes_;
  size_t shared_used_ = 0;
  std::vector<int32_t> shared_offsets_{0};
  // Written once by the shared-string load, under the gate; read only after it.
  std::shared_ptr<SharedStringCache> cache_;
  std::shared_ptr<ReaderLifetime> lifetime_;
  bool date1904_ = false;

  friend class XlsxRowEnumerator;
};

}  // namespace tabulo
