// What the XLSX, XLSB and XLS workbook readers share: the sheet record each
// hands out, the lifetime that keeps the workbook's source open while row
// enumerators still read it, the sheet lookup, and for the two ZIP packages
// the package, its decompression budget, the sheet parts' entries, the
// shared strings, the tables, and their opening and disposal.
//
// Lifetime: the workbook holds one reference on its ReaderLifetime and every
// enumerator one more; the close action (the format's CloseAction) runs when
// the last is dropped, on whichever thread drops it. It reaches the workbook
// through a raw pointer: the lifetime lives inside the workbook and every
// reference holder also holds the workbook itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/errors.h"
#include "core/io/reader_lifetime.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"
#include "core/reader/shared_string_store.h"
#include "core/reader/table_parts.h"
#include "core/reader/xml_part_text.h"
#include "core/reader/xml_prolog.h"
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

// The workbook part of a ZIP package, and how the parts it leads to are
// named. The part the officeDocument relationship of _rels/.rels names is
// the workbook, as every application that follows the relationship finds
// it; a package without that relationship, or whose relationship names no
// part it holds, falls back on xl/workbook.bin or xl/workbook.xml.
struct WorkbookPart {
  static constexpr std::string_view kXml = "xl/workbook.xml";
  static constexpr std::string_view kBinary = "xl/workbook.bin";

  // Empty: the package has no workbook part.
  std::string name;
  // BIFF12 records (XLSB) rather than SpreadsheetML.
  bool binary = false;
  // xl/workbook.xml or xl/workbook.bin. Their styles and shared strings are
  // read by their fixed names and their targets by the xl/ rule
  // (ResolveWorkbookTarget), as packages written as they usually are rely
  // on; any other workbook part's targets are relative to its folder and
  // its styles and shared strings are found through its relationships.
  bool conventional = true;

  // Finds the workbook part of the package, for the reader of `format`
  // (kXlsx, kXlsb, or kUnknown to detect). The relationship's part counts
  // when the package holds it and, for a reader of one format, it is of
  // that format; it is binary when its name ends in ".bin" or its content
  // type is the binary workbook's. Otherwise the usual part of the format
  // (for detection xl/workbook.bin, then xl/workbook.xml). Reads
  // _rels/.rels and, only for a relocated part whose name does not end in
  // ".bin", [Content_Types].xml, charged to `budget`; either fails when it
  // is read as UTF-8 (XmlPartAsUtf8). With nothing to fall back on, a
  // relationship naming an absent part fails with "The workbook part
  // '<name>' is missing from the package.", one climbing above the package
  // root with the relationship-target failure; a package with neither gives
  // a part without name.
  static WorkbookPart Locate(ZipIndex& package, DecompressedByteCounter* budget, ExcelFileFormat format);

  // The workbook's own relationship part, beside it.
  std::string RelationshipsPart() const;
  // A target of the workbook's relationships as a part name.
  std::string ResolveTarget(std::string_view target) const;
  // The part of the first relationship of the type (a Type suffix such as
  // "/styles"): `usual` for a conventional workbook part, "" when there is
  // no such relationship.
  std::string RelatedPart(std::span<const uint8_t> relationships, std::string_view type,
                          std::string_view usual) const;
  // Where the sheets' tables are sought (see TablePartLoader::Load).
  std::string_view TablesFolder() const;
};

// The budget of a package workbook: "MaxTotalDecompressedBytes" with the
// options' limit.
CounterPtr NewPackageBudget(const TabuloOptions& options);

// A workbook part found before its reader was chosen, and the budget what
// finding it read was charged to (the workbook goes on charging it).
struct LocatedWorkbookPart {
  WorkbookPart part;
  CounterPtr budget;

  static LocatedWorkbookPart Locate(ZipIndex& package, const TabuloOptions& options, ExcelFileFormat format) {
    LocatedWorkbookPart located{{}, NewPackageBudget(options)};
    located.part = WorkbookPart::Locate(package, located.budget.get(), format);
    return located;
  }
};

// One sheet of a workbook: its place, name, state and 1904 flag, and the
// workbook that opens its rows.
template <typename TWorkbook, typename TEnumerator>
class WorkbookSheet : public IExcelSheetOf<TEnumerator> {
 public:
  using WorkbookType = TWorkbook;
  using EnumeratorType = TEnumerator;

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

// A workbook read from a ZIP package, which it disposes with itself: the
// package, its decompression budget, the sheet parts' entries, the shared
// strings and the tables, and the opening and disposal that XLSX and XLSB
// share. The workbook class befriends this one, which makes it through its
// private constructor from (package, options) and opens rows through its
// OpenRowsWith (index, options); its kXmlParts says whether its workbook,
// styles and table parts are XML (relationship parts always are).
template <typename TSheet>
class PackageWorkbook : public WorkbookBase<TSheet, SheetEntry> {
  using Base = WorkbookBase<TSheet, SheetEntry>;
  using Workbook = typename TSheet::WorkbookType;
  using Enumerator = typename TSheet::EnumeratorType;

 public:
  // Takes the package over: it is disposed with the workbook, and at once
  // when construction fails.
  static std::shared_ptr<Workbook> Open(ZipIndexPtr package, const TabuloOptions& options) {
    return Open(std::move(package), options, LocatedWorkbookPart{});
  }
  // The same for a package whose workbook part was located already (an
  // empty `located.budget`: not located; the workbook locates it itself).
  static std::shared_ptr<Workbook> Open(ZipIndexPtr package, const TabuloOptions& options,
                                        LocatedWorkbookPart located) {
    if (package == nullptr) throw ArgumentNullError("package");
    return Base::template OpenWith<Workbook>(
        [&] {
          Workbook* workbook = new Workbook(package, options);
          PackageWorkbook& base = *workbook;
          if (located.budget != nullptr) {
            base.budget_ = std::move(located.budget);
            base.part_ = std::move(located.part);
          }
          return workbook;
        },
        [&] { package->Dispose(); });
  }
  // A package held in memory the caller keeps alive (or `keep_alive` owns).
  static std::shared_ptr<Workbook> OpenMemory(std::span<const uint8_t> bytes,
                                              std::shared_ptr<const void> keep_alive,
                                              const TabuloOptions& options) {
    return Open(OpenMemoryPackage(bytes, std::move(keep_alive), options), options);
  }

  std::unique_ptr<Enumerator> OpenRows(int32_t index) const {
    return Self().OpenRowsWith(index, this->options_);
  }
  // For callers that cut sheets into chunks: prefetch forced off.
  std::unique_ptr<Enumerator> OpenRowsNoPrefetch(int32_t index) const {
    return Self().OpenRowsWith(index, OptionsWithoutPrefetch());
  }
  // The sheet part's entry stream alone: a forked budget, prefetch off, no
  // lifetime reference (the caller keeps the workbook open).
  StreamPtr OpenSheetStream(int32_t index) const {
    return OpenSheetPart(index, OptionsWithoutPrefetch()).stream;
  }

  std::span<const uint8_t> SharedStringBytes() const { return shared_.Bytes(); }
  std::span<const int32_t> SharedStringOffsets() const { return shared_.offsets; }
  int32_t SharedStringCount() const { return shared_.Count(); }
  // Made by the shared-string load; null before it.
  const SharedStringCache* GetSharedStringCache() const { return cache_.get(); }
  // Every sheet's tables, sorted by sheet and table id. Read at open: a
  // missing or malformed table part fails the open.
  const ExcelTableList& Tables() const { return tables_; }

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
        budget_(NewPackageBudget(options)) {}
  // Every enumerator holds the workbook, so by now the count is zero unless
  // the owner never disposed it; release what is left either way.
  ~PackageWorkbook() override { this->CloseForDestruction(); }

  // Returns the shared strings to the pool and disposes the package (its
  // byte source with it).
  void CloseAction() noexcept final {
    shared_.Release();
    if (package_ != nullptr) package_->Dispose();
  }

  // The workbook part, located (for the reader of `format`) on first use
  // unless the opener located it.
  const WorkbookPart& LocatedPart(ExcelFileFormat format) {
    if (!part_) part_ = WorkbookPart::Locate(*package_, budget_.get(), format);
    return *part_;
  }

  // Reads the workbook part and its relationship part whole (either may be
  // absent or unnamed: empty bytes) and hands both to `parse`, which fills the entries
  // and the 1904 flag. The parts go back to the pool at once, on failure
  // too (ZipEntryBytes owns its array). No sheet: "The workbook contains no
  // sheets.".
  template <typename TParse>
  void ReadSheetList(std::string_view workbook_part, std::string_view relationships_part,
                     TParse&& parse) {
    {
      ZipEntryBytes workbook = TryReadPart(workbook_part, Workbook::kXmlParts);
      ZipEntryBytes relationships = TryReadPart(relationships_part, true);
      parse(workbook.Bytes(), relationships.Bytes());
    }
    if (this->entries_.empty()) throw InvalidDataError("The workbook contains no sheets.");
  }
  // The date flags of the styles part, read whole (`parse` of empty bytes
  // when it is absent or unnamed).
  template <typename TParse>
  void ReadStyles(std::string_view styles_part, TParse&& parse) {
    ZipEntryBytes styles = TryReadPart(styles_part, Workbook::kXmlParts);
    this->date_flags_ = parse(styles.Bytes());
  }
  // A part read whole and charged to the budget; empty bytes when the
  // package lacks it or the name is empty (no part). An XML part comes as
  // UTF-8 (XmlPartAsUtf8).
  ZipEntryBytes TryReadPart(std::string_view name, bool xml) {
    if (name.empty()) return ZipEntryBytes();
    ZipEntryBytes bytes = package_->TryReadEntry(name, budget_.get());
    if (xml) return XmlPartAsUtf8(std::move(bytes), name);
    return bytes;
  }
  // The sheets' tables (see TablePartLoader::Load), found as `part` says.
  std::vector<TablePart> LoadTableParts(const WorkbookPart& part, const TablePartParser& parser) {
    return TablePartLoader::Load(*package_, this->entries_, budget_.get(), parser, part.TablesFolder(),
                                 Workbook::kXmlParts);
  }
  // The tables, once the sheets are made.
  void BindTables(std::vector<TablePart> parts) {
    tables_ = TableBinder::BindTables(std::move(parts), this->SheetCount(),
                                      [this](int32_t index) -> const IExcelSheet& {
                                        return this->sheets_[static_cast<size_t>(index)];
                                      });
  }
  // Loads the shared-string part (none when it is unnamed or absent):
  // `from_bytes` (bytes, declared size) parses it in place when the package
  // is in memory, `from_stream` (stream, declared size) streams it
  // otherwise; then makes the decoded-string cache every enumerator shares.
  // An XML part comes as UTF-8 either way (XmlPartAsUtf8, XmlPartStream);
  // the declared size stays the stored one.
  template <typename TFromBytes, typename TFromStream>
  void LoadSharedStrings(std::string_view part, TFromBytes&& from_bytes, TFromStream&& from_stream) {
    ZipEntryRef entry;
    if (!part.empty() && package_->TryGetEntry(part, entry)) {
      const int64_t size = entry.UncompressedSize;
      CheckDecompressedBytes(size, budget_.get(), this->options_);
      const int64_t limit = this->options_.MaxSharedStringBytes() > 0 ? this->options_.MaxSharedStringBytes() : 0;
      if (package_->HasMemory()) {
        ZipEntryBytes bytes = package_->ReadEntry(entry, budget_.get(), "MaxSharedStringBytes", limit);
        if (Workbook::kXmlParts) bytes = XmlPartAsUtf8(std::move(bytes), part);
        shared_ = from_bytes(bytes.Bytes(), size);
      } else {
        StreamPtr stream = package_->OpenEntryStream(entry, budget_, this->options_, "MaxSharedStringBytes", limit);
        if (Workbook::kXmlParts) stream = std::make_shared<XmlPartStream>(std::move(stream), part);
        struct Closer {
          StreamPtr& s;
          ~Closer() { s->Dispose(); }
        } closer{stream};
        shared_ = from_stream(*stream, size);
      }
    }
    cache_ = SharedStringCache::Create(shared_.Count());
  }

  struct SheetPart {
    ZipEntryRef entry;
    StreamPtr stream;
  };
  // The sheet part's entry stream with a fork of the budget and no per-part
  // limit, as UTF-8 for an XML sheet (XmlPartStream);
  // ArgumentOutOfRangeError("index") outside the list.
  SheetPart OpenSheetPart(int32_t index, const TabuloOptions& options) const {
    SheetPart part{SheetEntryRef(index), nullptr};
    part.stream = package_->OpenEntryStream(part.entry, budget_->Fork(), options, "", 0);
    if (Workbook::kXmlParts) {
      part.stream = std::make_shared<XmlPartStream>(std::move(part.stream),
                                                    this->entries_[static_cast<size_t>(index)].PartName);
    }
    return part;
  }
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
  SharedStringStore shared_;
  // Written once by the shared-string load; read only after it.
  std::shared_ptr<SharedStringCache> cache_;
  ExcelTableList tables_ = TableBinder::Empty();

 private:
  std::optional<WorkbookPart> part_;

  const Workbook& Self() const { return static_cast<const Workbook&>(*this); }
};

}  // namespace tabulo
