// The reader of an XLSB package: the ZIP layout of XLSX with its parts
// written as BIFF12 records instead of XML.
//
// Construction reads everything the rows need: the sheet list (xl/workbook.bin
// and its relationships), the 1904 flag, one date flag per cell format of
// xl/styles.bin, and the whole shared-string table. Afterwards the workbook
// is read-only; each row enumerator holds a reference on its lifetime and a
// shared pointer to it, so the package and the strings stay valid until the
// workbook and every enumerator are disposed.
//
// Table parts of the sheets are not read yet: a package with tables opens
// and its tables are ignored.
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
#include "core/reader/xlsb/xlsb_records.h"
#include "core/reader/xlsb/xlsb_rows.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"

namespace tabulo {

class XlsbWorkbook;

class XlsbSheet final : public IExcelSheetOf<XlsbRowEnumerator> {
 public:
  XlsbSheet() = default;
  XlsbSheet(const XlsbWorkbook* workbook, int32_t index, std::string name,
            ExcelSheetVisibility visibility, bool date1904)
      : workbook_(workbook), index_(index), name_(std::move(name)), visibility_(visibility),
        date1904_(date1904) {}

  int32_t Index() const override { return index_; }
  const std::string& Name() const override { return name_; }
  ExcelSheetVisibility Visibility() const override { return visibility_; }
  bool IsDate1904() const { return date1904_; }
  const XlsbWorkbook* Workbook() const noexcept { return workbook_; }
  std::unique_ptr<XlsbRowEnumerator> OpenRows() const override;

  bool operator==(const XlsbSheet& other) const {
    return workbook_ == other.workbook_ && index_ == other.index_ && name_ == other.name_ &&
           visibility_ == other.visibility_ && date1904_ == other.date1904_;
  }
  std::string ToString() const;

 private:
  const XlsbWorkbook* workbook_ = nullptr;
  int32_t index_ = 0;
  std::string name_;
  ExcelSheetVisibility visibility_ = ExcelSheetVisibility::kVisible;
  bool date1904_ = false;
};

class XlsbWorkbook final : public IExcelWorkbook,
                           public std::enable_shared_from_this<XlsbWorkbook> {
 public:
  using Enumerator = XlsbRowEnumerator;

  // Takes the package over: it is disposed with the workbook, and at once
  // when construction fails.
  static std::shared_ptr<XlsbWorkbook> Open(ZipIndexPtr package, const TabuloOptions& options);
  // A package held in memory the caller keeps alive (or `keep_alive` owns).
  static std::shared_ptr<XlsbWorkbook> OpenMemory(std::span<const uint8_t> bytes,
                                                  std::shared_ptr<const void> keep_alive,
                                                  const TabuloOptions& options);
  ~XlsbWorkbook() override;

  bool IsDate1904() const override { return date1904_; }
  int32_t SheetCount() const override { return static_cast<int32_t>(entries_.size()); }
  const IExcelSheet& GetSheet(int32_t index) const override;
  bool TryGetSheet(std::string_view name, const IExcelSheet*& sheet) const override;
  void Dispose() override;

  const XlsbSheet& Sheet(int32_t index) const { return sheets_[static_cast<size_t>(index)]; }
  const std::vector<SheetEntry>& Entries() const { return entries_; }
  const std::vector<uint8_t>& DateStyleFlags() const { return date_flags_; }
  const TabuloOptions& Options() const { return options_; }
  bool IsDisposed() const { return lifetime_->IsClosed(); }

  std::unique_ptr<XlsbRowEnumerator> OpenRows(int32_t index) const;
  // For callers that cut sheets into chunks: prefetch forced off.
  std::unique_ptr<XlsbRowEnumerator> OpenRowsNoPrefetch(int32_t index) const;
  int64_t GetSheetPartSize(int32_t index) const;
  // Keeps the package open while a caller reads without an enumerator.
  ReaderLifetime::Reference TakeLifetimeReference() const;
  // The sheet part's entry stream alone: a forked budget, prefetch off, no
  // lifetime reference (the caller keeps the workbook open).
  StreamPtr OpenSheetStream(int32_t index) const;

  std::span<const uint8_t> SharedStringBytes() const { return shared_.Bytes(); }
  std::span<const int32_t> SharedStringOffsets() const { return shared_.offsets; }
  int32_t SharedStringCount() const { return shared_.Count(); }
  const SharedStringCache* GetSharedStringCache() const { return cache_.get(); }

  // Parsers of whole parts, exposed for tests.
  static std::vector<SheetEntry> ParseSheets(std::span<const uint8_t> workbook,
                                             std::span<const uint8_t> relationships);
  static bool ReadDate1904(std::span<const uint8_t> workbook);
  static std::vector<uint8_t> ParseStyles(std::span<const uint8_t> styles);
  // The XLSB table-part parser (a TablePartParser).
  static TablePart ParseTablePart(int32_t sheet_index, std::span<const uint8_t> part);
  // Every sheet's tables, sorted by sheet and table id. Read at open: a
  // missing or malformed table part fails the open.
  const ExcelTableList& Tables() const { return tables_; }
  // The shared strings of a package: parsed in place when the package is in
  // memory, else streamed.
  static XlsbSharedStrings LoadShared(ZipIndex& package, const CounterPtr& budget,
                                      const TabuloOptions& options);

 private:
  XlsbWorkbook(ZipIndexPtr package, const TabuloOptions& options);
  void Load();
  void CloseAction() noexcept;
  std::unique_ptr<XlsbRowEnumerator> OpenRowsWith(int32_t index, const TabuloOptions& options) const;
  ZipEntryRef SheetEntryRef(int32_t index) const;
  void CheckOpen() const;

  ZipIndexPtr package_;
  TabuloOptions options_;
  CounterPtr budget_;
  std::vector<SheetEntry> entries_;
  std::vector<uint8_t> date_flags_;
  std::vector<XlsbSheet> sheets_;
  ExcelTableList tables_ = TableBinder::Empty();
  XlsbSharedStrings shared_;
  std::shared_ptr<SharedStringCache> cache_;
  std::shared_ptr<ReaderLifetime> lifetime_;
  bool date1904_ = false;
};

}  // namespace tabulo
