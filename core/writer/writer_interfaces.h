// The contract every workbook writer (XLSX, XLSB, XLS, CSV) keeps: a
// workbook writer hands out sheet writers, a sheet writer hands out one row
// writer that it resets for every row, and a row writer writes the cells of
// a row from column 0 rightwards.
//
// Calling order, enforced by every writer with an invalid-operation failure:
// RegisterStyle at any time; AddSheet after the previous sheet ended;
// SetColumnStyle before a sheet's first row; StartRow only after the previous
// row was closed; End of a sheet with no row open; End of the workbook
// (which ends a sheet still open).
//
// Finishing does work that can fail (package parts, directories, flushing),
// so each writer has an explicit Close() with the meaning of disposal: it
// ends what a normal disposal ends and can throw; a second call does
// nothing. A destructor reached without Close() only abandons quietly,
// releasing buffers and streams without writing more.
//
// Text is UTF-8; ill-formed sequences are read as U+FFFD. Format limits
// counted in characters are counted in UTF-16 code units of that text.
//
// One thread at a time uses a writer and everything it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tabulo {

// A date-time as ticks of 100 ns since 0001-01-01 00:00. `utc` marks a value
// known to be UTC (every date-time of the C interface); text forms say so.
struct DateTimeValue {
  int64_t ticks = 0;
  bool utc = false;
};
// A date as the day number since 0001-01-01 (day 0); written as midnight.
struct DateValue {
  int32_t day_number = 0;
};
// A duration in ticks of 100 ns; written as a fraction of a day.
struct TimeSpanValue {
  int64_t ticks = 0;
};

// The style key of a cell, column or row: a number format (none when
// missing; a missing format and "" are different keys), bold, italic.
// Equality is ordinal on the format.
struct CellStyle {
  std::optional<std::string> NumberFormat;
  bool Bold = false;
  bool Italic = false;

  friend bool operator==(const CellStyle&, const CellStyle&) = default;
  // "CellStyle { NumberFormat = hh:mm:ss, Bold = False, Italic = False }".
  std::string ToString() const;
  size_t Hash() const noexcept;
};

struct CellStyleHash {
  size_t operator()(const CellStyle& style) const noexcept { return style.Hash(); }
};

class IRowWriter {
 public:
  virtual ~IRowWriter() = default;

  // Each Write writes one cell at the next column.
  virtual void Write(std::string_view utf8) = 0;
  virtual void Write(std::span<const uint8_t> utf8) = 0;
  // An empty cell: what a missing value or a missing string writes.
  virtual void WriteEmpty() = 0;
  virtual void Write(bool value) = 0;
  virtual void Write(DateTimeValue value) = 0;
  virtual void Write(DateValue value) = 0;
  virtual void Write(TimeSpanValue value) = 0;
  virtual void Write(int64_t value) = 0;
  virtual void Write(double value) = 0;

  // A literal is text, not the bool its pointer would convert to.
  void Write(const char* utf8) { Write(std::string_view(utf8)); }
  // The value, or an empty cell.
  template <typename T>
  void Write(const std::optional<T>& value) {
    if (value.has_value()) {
      Write(*value);
    } else {
      WriteEmpty();
    }
  }

  // Ends the row; idempotent.
  virtual void Close() = 0;
};

// TRow is the format's row writer; the reference StartRow returns is the
// sheet's one row writer, valid while the sheet writer lives.
template <typename TRow>
class ISheetWriter {
 public:
  virtual ~ISheetWriter() = default;
  virtual TRow& StartRow() = 0;
  virtual void SetColumnStyle(int32_t column_index, int32_t style_id) = 0;
  virtual void End() = 0;
  // Ends the sheet when it was not ended; idempotent.
  virtual void Close() = 0;
};

// TSheet is the format's sheet writer; the reference AddSheet returns is
// owned by the workbook writer and valid until the next AddSheet or until
// the workbook is closed.
template <typename TSheet>
class IWorkbookWriter {
 public:
  virtual ~IWorkbookWriter() = default;
  virtual TSheet& AddSheet(std::string_view name) = 0;
  virtual void End() = 0;
  // Id of an equal style registered before, else of this one. 0 is the
  // default style, 1 the built-in date style.
  virtual int32_t RegisterStyle(const CellStyle& style) = 0;
  // Ends the workbook when it was not ended (see each format), closes the
  // output unless it was to be left open; idempotent.
  virtual void Close() = 0;
};

}  // namespace tabulo
