// What the XLSX, XLSB and XLS workbook readers share: the sheet record each
// hands out, the lifetime that keeps the workbook's source open while row
// enumerators still read it, the sheet lookup, and for the two ZIP packages
// the package, its decompression budget and the sheet parts' entries.
//
// Lifetime: the workbook holds one reference on its ReaderLifetime and every
// enumerator one more; the close action (the format's CloseAction) runs when
// the last is dropped, on whichever thread drops it. It reaches the workbook
// through a raw pointer: the lifetime lives inside the workbook and every
// reference holder also holds the workbook itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/errors.h"
#include "core/io/reader_lifetime.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"
#include "core/reader/table_parts.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"

namespace tabulo {

std::string_view VisibilityName(ExcelSheetVisibility visibility);

// "<kind> { Index = 1, Name = S2, Visibility = Visible, IsDate1904 = True }".
std::string DescribeSheet(std::string_view kind, int32_t index, const std::string& name,
                          ExcelSheetVisibility visibility, bool date1904);
// The InvalidOperationError of a sheet made on its own asked for its rows.
[[noreturn]] void ThrowSheetWithoutWorkbook();
// The ZIP index of a package held in memory the caller keeps alive (or
// `keep_alive` owns).
ZipIndexPtr OpenMemoryPackage(std::span<const uint8_t> bytes,
                              std::shared_ptr<const void> keep_alive,
                              const TabuloOptions& options);

// One sheet of a workbook: its place, name, state and 1904 flag, and the
// workbook that opens its rows.
template <typename TWorkbook, typename TEnumerator>
class WorkbookSheet : public IExcelSheetOf<TEnumerator> {
 public:
  using WorkbookType = TWorkbook;

  WorkbookSheet() = default;
  WorkbookSheet(const TWorkbook* workbook, int32_t index, std::string name,
                ExcelSheetVisibility visibility, bool date1904)
      : workbook_(workbook), index_(index), name_(std::move(name)), visibility_(visibility),
        date1904_(date1904) {}

  int32_t Index() const override { return index_; }
  const std::string& Name() const override { return name_; }
  ExcelSheetVisibility Visibility() const override { return visibility_; }
  bool IsDate1904() const { return date1904_; }
  // The workbook this sheet came from; null for a sheet made on its own.
  const TWorkbook* Workbook() const noexcept { return workbook_; }
  std::unique_ptr<TEnumerator> OpenRows() const override {
    if (workbook_ == nullptr) ThrowSheetWithoutWorkbook();
    return workbook_->OpenRows(index_);
  }

  bool operator==(const WorkbookSheet& other) const {
    return workbook_ == other.workbook_ && index_ == other.index_ && name_ == other.name_ &&
           visibility_ == other.visibility_ && date1904_ == other.date1904_;
  }

 protected:
  std::string Describe(std::string_view kind) const {
    return DescribeSheet(kind, index_, name_, visibility_, date1904_);
  }

 private:
  const TWorkbook* workbook_ = nullptr;
  int32_t index_ = 0;
  std::string name_;
  ExcelSheetVisibility visibility_ = ExcelSheetVisibility::kVisible;
  bool date1904_ = false;
};

// The sheet list, the date flags and the lifetime of a workbook whose sheets
// are TSheet records made from TEntry list entries (each with a Name and a
// Visibility). Everything but the lifetime is written by Load and read-only
// afterwards, so any thread may look sheets up.
template <typename TSheet, typename TEntry>
class WorkbookBase : public IExcelWorkbook {
 public:
  bool IsDate1904() const override { return date1904_; }
  int32_t SheetCount() const override { return static_cast<int32_t>(entries_.size()); }
  const IExcelSheet& GetSheet(int32_t index) const override {
    CheckGetSheet(lifetime_->IsClosed(), owner_, index, SheetCount());
    return sheets_[static_cast<size_t>(index)];
  }
  bool TryGetSheet(std::string_view name, const IExcelSheet*& sheet) const override {
    CheckOpen();
    sheet = nullptr;
    for (const TSheet& s : sheets_) {
      if (s.Name() == name) {
        sheet = &s;
        return true;
      }
    }
    return false;
  }
  void Dispose() override { lifetime_->Close(); }

  const std::vector<TEntry>& Entries() const { return entries_; }
  const std::vector<uint8_t>& DateStyleFlags() const { return date_flags_; }
  const TabuloOptions& Options() const { return options_; }

 protected:
  // `owner` names the workbook in ObjectDisposedError; it must outlive it.
  WorkbookBase(std::string_view owner, const TabuloOptions& options)
      : options_(options),
        lifetime_(std::make_shared<ReaderLifetime>([this] { CloseAction(); })),
        owner_(owner) {}
  ~WorkbookBase() override = default;

  // Reads the source; called once by OpenWith.
  virtual void Load() = 0;
  // Releases the source; run once, by whoever drops the last reference, and
  // again by the destructor (so it must be idempotent).
  virtual void CloseAction() noexcept = 0;

  // Makes the workbook with `make` (a `new` expression) and reads it. When
  // either throws, `release` disposes the source the workbook was given, as
  // the caller handed its ownership over.
  template <typename TWorkbook, typename TMake, typename TRelease>
  static std::shared_ptr<TWorkbook> OpenWith(TMake&& make, TRelease&& release) {
    std::shared_ptr<TWorkbook> workbook;
    try {
      workbook.reset(make());
      static_cast<WorkbookBase&>(*workbook).Load();
    } catch (...) {
      release();
      throw;
    }
    return workbook;
  }

  // For the derived destructor, while CloseAction still reaches it: every
  // enumerator holds the workbook, so by now the count is zero unless the
  // owner never disposed it; release what is left either way.
  void CloseForDestruction() noexcept {
    lifetime_->Close();
    CloseAction();
  }

  void CheckOpen() const {
    if (lifetime_->IsClosed()) throw ObjectDisposedError(owner_);
  }
  bool IsClosed() const { return lifetime_->IsClosed(); }
  // A reference that keeps the source open; ObjectDisposedError once closed.
  ReaderLifetime::Reference TakeLifetimeReference() const {
    return ReaderLifetime::Reference::Take(lifetime_, owner_);
  }
  const TSheet& SheetAt(int32_t index) const { return sheets_[static_cast<size_t>(index)]; }

  // One sheet record per list entry; called by Load once the entries and
  // the 1904 flag are read.
  void MakeSheets() {
    const auto* self = static_cast<const typename TSheet::WorkbookType*>(this);
    sheets_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      sheets_.emplace_back(self, static_cast<int32_t>(i), entries_[i].Name,
                           entries_[i].Visibility, date1904_);
    }
  }

  TabuloOptions options_;
  std::vector<TEntry> entries_;
  std::vector<uint8_t> date_flags_;
  std::vector<TSheet> sheets_;
  bool date1904_ = false;

 private:
  std::shared_ptr<ReaderLifetime> lifetime_;
  std::string_view owner_;
};

// A workbook read from a ZIP package, which it disposes with itself. The
// workbook class befriends this one, which makes it through its private
// constructor from (package, options).
template <typename TSheet>
class PackageWorkbook : public WorkbookBase<TSheet, SheetEntry> {
  using Base = WorkbookBase<TSheet, SheetEntry>;
  using Workbook = typename TSheet::WorkbookType;

 public:
  // Takes the package over: it is disposed with the workbook, and at once
  // when construction fails.
  static std::shared_ptr<Workbook> Open(ZipIndexPtr package, const TabuloOptions& options) {
    if (package == nullptr) throw ArgumentNullError("package");
    return Base::template OpenWith<Workbook>([&] { return new Workbook(package, options); },
                                             [&] { package->Dispose(); });
  }
  // A package held in memory the caller keeps alive (or `keep_alive` owns).
  static std::shared_ptr<Workbook> OpenMemory(std::span<const uint8_t> bytes,
                                              std::shared_ptr<const void> keep_alive,
                                              const TabuloOptions& options) {
    return Open(OpenMemoryPackage(bytes, std::move(keep_alive), options), options);
  }

  const TSheet& Sheet(int32_t index) const { return this->SheetAt(index); }
  bool IsDisposed() const { return this->IsClosed(); }
  // Keeps the package open while a caller reads without an enumerator (a
  // parallel run); ObjectDisposedError once the workbook is closed.
  using Base::TakeLifetimeReference;
  int64_t GetSheetPartSize(int32_t index) const {
    this->CheckOpen();
    return SheetEntryRef(index).UncompressedSize;
  }

 protected:
  PackageWorkbook(std::string_view owner, ZipIndexPtr package, const TabuloOptions& options)
      : Base(owner, options),
        package_(std::move(package)),
        budget_(std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes",
                                                          options.MaxTotalDecompressedBytes())) {}

  // The sheet part's ZIP entry; ArgumentOutOfRangeError("index") outside
  // the list.
  ZipEntryRef SheetEntryRef(int32_t index) const {
    PackageParts::CheckSheetIndex(index, this->SheetCount());
    return PackageParts::FindWorksheetEntry(*package_,
                                            this->entries_[static_cast<size_t>(index)].PartName);
  }
  // The options with prefetch off, for readers that cut sheets into chunks.
  TabuloOptions OptionsWithoutPrefetch() const {
    return this->options_.PrefetchDecompression() ? this->options_.WithPrefetchDecompression(false)
                                                  : this->options_;
  }

  ZipIndexPtr package_;
  CounterPtr budget_;
};

}  // namespace tabulo
