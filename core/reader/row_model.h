// The model every reader presents: a workbook of numbered, named sheets; a
// sheet opens a row enumerator; the enumerator yields one borrowed Row at a
// time; a CellView reads one cell as text, UTF-8 bytes, a number or a date.
//
// Dates and times are counts of 100-nanosecond ticks since 0001-01-01
// 00:00:00 without time zone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/io/cell_desc.h"
#include "core/io/date_serial.h"
#include "core/io/string_cache.h"

namespace tabulo {

// The numeric values are those of the C interface.
enum class ExcelFileFormat : int32_t {
  kUnknown = 0,
  kXls = 1,
  kXlsx = 2,
  kXlsb = 3,
  kEncryptedOoxml = 4,  // a detection result only
  kCsv = 5,
};

enum class ExcelSheetVisibility : int32_t { kVisible = 0, kHidden = 1, kVeryHidden = 2 };

enum class ExcelColumnType : int32_t {
  kStringColumn = 0,
  kInt64Column = 1,
  kFloat64Column = 2,
  kBoolColumn = 3,
  kDateColumn = 4,
  kTimeColumn = 5,
  kTimestampColumn = 6,
};

// A workbook's decoded shared strings, filled on demand and shared by every
// enumerator of the workbook, on any thread. Each slot is published once by
// compare-and-swap, so a string is decoded at most once per workbook (a lost
// race drops its copy) and every thread gets the same object. The slot table
// itself is made by the first decode, the same way: readers that only copy
// bytes (row views, blobs) never ask, and a table of a million strings would
// cost them 8 MB zeroed at every open and walked at every close.
class SharedStringCache : public std::enable_shared_from_this<SharedStringCache> {
 public:
  // Tables larger than this get no cache: 4,000,000 slots are the most a
  // workbook may pin for the lifetime of its readers.
  static constexpr int32_t kMaxSlots = 4000000;

  // A cache of `count` slots; empty when count <= 0 or above kMaxSlots.
  static std::shared_ptr<SharedStringCache> Create(int32_t count);
  ~SharedStringCache();
  SharedStringCache(const SharedStringCache&) = delete;
  SharedStringCache& operator=(const SharedStringCache&) = delete;

  int32_t Size() const noexcept { return size_; }
  // The slot's string, decoding `text` into it first when empty. 0 <= index < Size().
  CachedString GetOrDecode(int32_t index, std::span<const uint8_t> text) const;

 private:
  using Slot = std::atomic<const std::string*>;
  explicit SharedStringCache(int32_t size) noexcept : size_(size) {}
  Slot* Slots() const;
  mutable std::atomic<Slot*> slots_{nullptr};
  int32_t size_;
};

// The current row of an enumerator: borrowed views of its buffers, valid
// until the enumerator moves again or is disposed. Never stored.
struct Row {
  // The workbook's shared-string cache, or null (CSV).
  const SharedStringCache* SharedStrings = nullptr;
  // The enumerator's string cache when interning is on, else null.
  Utf8StringCache* StringCache = nullptr;
  std::span<const CellDesc> Cells;
  // True when the columns of Cells never decrease in the order they stand
  // (equal neighbours allowed). The XLSX and XLSB readers hand cells in the
  // order the sheet stores them and copy their accumulator's flag here;
  // every other reader's rows are in column order. Whatever looks cells up
  // by column reads this before assuming the order.
  bool CellsInOrder = true;
  // TextSource 0: XLSX/XLSB/XLS the row's accumulated text; CSV the parse buffer.
  std::span<const uint8_t> Text0;
  // TextSource 1: XLSX/XLSB/XLS the shared-string bytes; CSV unescaped text.
  std::span<const uint8_t> Text1;
  // TextSource 2: XLSX the worksheet parse buffer; empty otherwise.
  std::span<const uint8_t> Text2;
};

// One cell of a row, read in any of its forms.
class CellView {
 public:
  // A text range outside its span is an InternalError (our bug, not input's).
  CellView(const Row& row, const CellDesc& cell);
  CellView(CellKind kind, std::span<const uint8_t> text, int32_t style) noexcept;

  // The text: a number without text formatted as the writers write it; a
  // shared string from the workbook's cache; an interned string; else the
  // decoded text (ill-formed UTF-8 becomes U+FFFD).
  CachedString GetString() const;
  // The number's text when it has no text, else the text bytes. False (and
  // 0 written) when the destination is too short.
  [[nodiscard]] bool TryFormatUtf8(std::span<uint8_t> destination, int32_t& written) const;
  // An ISO date text as it is; else the number (or the text read as a
  // number) as a serial of the given date system. False, with ticks 0, for
  // text that is neither or a serial outside the range.
  [[nodiscard]] bool TryGetDateTime(bool date1904, int64_t& ticks) const;

  const SharedStringCache* SharedStrings = nullptr;  // only for text in Text1
  Utf8StringCache* StringCache = nullptr;
  double Number = 0;
  int32_t SharedStringIndex = -1;
  int32_t Kind = 0;
  int32_t Style = 0;
  bool HasNumber = false;
  std::span<const uint8_t> Text;
};


// Reads text as a number the invariant way: optional white space around, a
// sign, digits with a decimal point, an exponent. Finite results only.
[[nodiscard]] bool TryParseInvariantDouble(std::span<const uint8_t> text, double& value) noexcept;

class IExcelRowEnumerator {
 public:
  virtual ~IExcelRowEnumerator() = default;
  // The current row; meaningful after Advance returned true, until the next
  // Advance or Dispose.
  virtual const Row& Current() const = 0;
  // Moves to the next row of the sheet's data; false at its end.
  virtual bool Advance() = 0;
  // Releases buffers and the workbook reference; idempotent.
  virtual void Dispose() = 0;
};

class IExcelSheet {
 public:
  virtual ~IExcelSheet() = default;
  virtual int32_t Index() const = 0;
  virtual const std::string& Name() const = 0;  // "" for a CSV sheet
  virtual ExcelSheetVisibility Visibility() const = 0;
  // An independent enumerator over the sheet's rows; the workbook stays
  // alive until the last enumerator and the workbook itself are disposed.
  virtual std::unique_ptr<IExcelRowEnumerator> OpenRowEnumerator() const = 0;
};

// A sheet whose rows open as the reader's own enumerator type.
template <typename TEnumerator>
class IExcelSheetOf : public IExcelSheet {
 public:
  virtual std::unique_ptr<TEnumerator> OpenRows() const = 0;
  std::unique_ptr<IExcelRowEnumerator> OpenRowEnumerator() const override { return OpenRows(); }
};

class CsvReader;

class IExcelWorkbook {
 public:
  virtual ~IExcelWorkbook() = default;
  virtual bool IsDate1904() const = 0;
  virtual int32_t SheetCount() const = 0;
  // ObjectDisposedError after Dispose (checked first); an index outside
  // [0, SheetCount()) is an ArgumentOutOfRangeError naming "index".
  virtual const IExcelSheet& GetSheet(int32_t index) const = 0;
  // Exact, case-sensitive name match.
  virtual bool TryGetSheet(std::string_view name, const IExcelSheet*& sheet) const = 0;
  virtual void Dispose() = 0;
  // The CSV reader behind this workbook, whatever wraps it, for the roads
  // that read CSV bytes in ranges; null for the other formats.
  virtual const CsvReader* AsCsvReader() const { return nullptr; }

 protected:
  // The checks of GetSheet, in their order, for implementations.
  static void CheckGetSheet(bool disposed, std::string_view owner, int32_t index, int32_t count);
};

// Called once per row with the caller's state and the current row.
template <typename T>
using RowAction = std::function<void(T& state, const Row& row)>;

}  // namespace tabulo
