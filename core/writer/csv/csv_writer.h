// The CSV writer: one sheet as delimited text, one line per row, one field
// per cell, fields quoted only when they hold the delimiter, the quote, CR
// or LF (quotes inside doubled), every value as invariant text.
//
// All text is built as UTF-8 in one pooled buffer, handed to the stream when
// a row ends with 64 KiB or more buffered, at Complete and at Close. Other
// encodings are made from that UTF-8 by an encoding stream, so the quoting
// test always runs on UTF-8 bytes: a delimiter at or above 0x80 is found
// where it stands, never inside another character's code units. For the
// same reason a delimiter or quote at or above 0x80 is refused when the
// target is not UTF-8 (as one raw byte it is no character there).
//
// Unlike the workbook formats, non-finite numbers are written as their text
// (NaN, Infinity, -Infinity): CSV has no number cells to refuse them.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/csv/csv_options.h"
#include "core/io/byte_scan.h"
#include "core/io/double_text.h"
#include "core/io/stream.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/writer_interfaces.h"

namespace tabulo {

enum class ExcelSheetVisibility : int32_t;

enum class CsvNewLine : int32_t { kCarriageReturnLineFeed = 0, kLineFeed = 1 };

struct CsvWriterOptions {
  uint8_t Delimiter = ',';
  uint8_t Quote = '"';
  std::optional<TextEncoding> Encoding;
  bool WriteByteOrderMark = false;
  CsvNewLine NewLine = CsvNewLine::kCarriageReturnLineFeed;

  friend bool operator==(const CsvWriterOptions&, const CsvWriterOptions&) = default;
  size_t Hash() const noexcept;
  // "CsvWriterOptions { Delimiter = 44, Quote = 34, Encoding = , ... }".
  std::string ToString() const;
};

class CsvWriter;

class CsvRowWriter final : public IRowWriter {
 public:
  using IRowWriter::Write;

  // The writes of strings, bools, integers and doubles are defined below the
  // writer, inline: the writer handles call them once per cell, and their
  // common case (a short plain string, a value formatted straight into the
  // buffer) costs less than the calls that would reach it.
  void Write(std::string_view utf8) override { Write(Utf8Bytes(utf8)); }
  void Write(std::span<const uint8_t> utf8) override;
  void WriteEmpty() override { Skip(1); }
  void Write(bool value) override;
  void Write(DateTimeValue value) override;
  void Write(DateValue value) override;
  void Write(TimeSpanValue value) override;
  void Write(int64_t value) override;
  void Write(double value) override;
  // `count` empty fields; a negative count is ArgumentOutOfRangeError.
  void Skip(int32_t count);
  void Close() override;

 private:
  friend class CsvWriter;
  explicit CsvRowWriter(CsvWriter& writer) : writer_(&writer) {}
  static std::span<const uint8_t> Utf8Bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  [[noreturn]] static void ThrowEnded();
  void BeginField();
  // Begins a field in room reserved for its delimiter (none before the
  // first) and `max` more bytes, one room check per field: `put`, given
  // where the field's bytes go, writes at most `max` and returns their end.
  template <class Put>
  void PutField(int64_t max, Put&& put);
  // Well-formed UTF-8, quoted when it holds a special byte.
  void WriteField(std::span<const uint8_t> utf8);
  // Write(span) beyond a short plain string (whose delimiter is written).
  void WriteText(std::span<const uint8_t> utf8);
  // The text of a value, at most kMax bytes put by `format` (given where to
  // write, it returns the end): formatted straight into the buffer, or,
  // when the delimiter or the quote can occur in such text, quote-tested.
  // The field is begun here.
  template <size_t kMax, class Format>
  void WriteValue(Format&& format);
  // Copies a field of up to 32 bytes to `o`, which has room for 32: a call
  // of the C library's copy costs more than the bytes of a typical field.
  static void CopyShort(uint8_t* o, const uint8_t* p, size_t n) noexcept;

  CsvWriter* writer_;
  int32_t fields_ = 0;
  bool ended_ = true;
};

class CsvWriter {
 public:
  static constexpr int32_t kInitialBuffer = 4096;
  static constexpr int32_t kFlushThreshold = 65536;

  // Option failures are ArgumentError for "options", raised before any byte
  // is written. With leave_open the caller's stream is never disposed.
  static std::unique_ptr<CsvWriter> Create(StreamPtr stream, bool leave_open,
                                           const CsvWriterOptions* options = nullptr);
  static void ValidateOptions(const CsvWriterOptions& options);

  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  CsvRowWriter& StartRow();
  // Writes what is buffered and flushes the stream.
  void Complete();
  // Ends an open row, writes the rest and closes the stream (unless left
  // open); idempotent. After a failure it only closes the stream.
  void Close();

  const CsvWriterOptions& Options() const noexcept { return options_; }

 private:
  friend class CsvRowWriter;
  CsvWriter(StreamPtr stream, bool leave_open, const CsvWriterOptions& options);
  void EndRow();
  void FlushBuffer();
  void Fault() noexcept;
  void CloseStream();
  void ThrowIfUnusable() const;

  // Strings up to this length take PlainAsciiSet's test first: one pass
  // that also clears them of the UTF-8 check. Longer ones go to the search
  // kernels, which are faster once a span is a few words long.
  static constexpr size_t kShortField = 32;

  StreamPtr stream_;
  bool leave_open_;
  CsvWriterOptions options_;
  ByteSet specials_;
  PlainAsciiSet plain_specials_;
  // Neither the delimiter nor the quote can occur in the text of a number,
  // a date, a date-time or a bool, so that text needs no quoting test.
  bool values_plain_;
  BiffBuffer buffer_;
  CsvRowWriter row_;
  bool row_open_ = false;
  bool faulted_ = false;
  bool disposed_ = false;
};

inline void CsvRowWriter::BeginField() {
  if (ended_) ThrowEnded();
  if (fields_ > 0) writer_->buffer_.WriteByte(writer_->options_.Delimiter);
  ++fields_;
}

template <class Put>
inline void CsvRowWriter::PutField(int64_t max, Put&& put) {
  if (ended_) ThrowEnded();
  // Read before the first store: a byte store may alias any of them.
  BiffBuffer& buffer = writer_->buffer_;
  const uint8_t delimiter = writer_->options_.Delimiter;
  const int32_t fields = fields_;
  uint8_t* const start = buffer.Reserve(max + 1);
  uint8_t* p = start;
  if (fields > 0) *p++ = delimiter;
  fields_ = fields + 1;
  buffer.Advance(static_cast<int32_t>(put(p) - start));
}

inline void CsvRowWriter::CopyShort(uint8_t* o, const uint8_t* p, size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(o, p, 16);
    std::memcpy(o + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(o, p, 8);
    std::memcpy(o + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(o, p, 4);
    std::memcpy(o + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    o[0] = p[0];
    o[n / 2] = p[n / 2];
    o[n - 1] = p[n - 1];
  }
}

inline void CsvRowWriter::Write(std::span<const uint8_t> utf8) {
  static_assert(CsvWriter::kShortField <= 32, "CopyShort copies at most 32 bytes");
  const size_t n = utf8.size();
  if (n <= CsvWriter::kShortField && writer_->plain_specials_.IsPlain(utf8.data(), n)) {
    PutField(CsvWriter::kShortField, [utf8, n](uint8_t* out) {
      CopyShort(out, utf8.data(), n);
      return out + n;
    });
    return;
  }
  BeginField();
  WriteText(utf8);
}

template <size_t kMax, class Format>
inline void CsvRowWriter::WriteValue(Format&& format) {
  if (writer_->values_plain_) [[likely]] {
    PutField(kMax, format);
  } else {
    BeginField();
    uint8_t text[kMax];
    WriteField({text, static_cast<size_t>(format(text) - text)});
  }
}

inline void CsvRowWriter::Write(bool value) {
  // Quote-tested like any text when needed: with the delimiter 'e' or 'a'
  // the plain word would split on reading.
  WriteValue<5>([value](uint8_t* p) {
    std::memcpy(p, value ? "true" : "false", 5);
    return p + (value ? 4 : 5);
  });
}

inline void CsvRowWriter::Write(int64_t value) {
  WriteValue<20>([value](uint8_t* out) {
    char* p = reinterpret_cast<char*>(out);
    return reinterpret_cast<uint8_t*>(std::to_chars(p, p + 20, value).ptr);
  });
}

inline void CsvRowWriter::Write(double value) {
  WriteValue<DoubleText::kMaxDoubleTextBytes>([value](uint8_t* out) {
    int32_t written = 0;
    (void)DoubleText::TryFormatDouble(value, {out, DoubleText::kMaxDoubleTextBytes}, written);
    return out + written;
  });
}

class CsvSheetWriter final : public ISheetWriter<CsvRowWriter> {
 public:
  CsvRowWriter& StartRow() override;
  void SetColumnStyle(int32_t column_index, int32_t style_id) override;
  void End() override;
  void Close() override { ended_ = true; }

 private:
  friend class CsvWorkbookWriter;
  explicit CsvSheetWriter(CsvWriter& writer) : writer_(&writer) {}
  CsvWriter* writer_;
  bool ended_ = false;
};

class CsvWorkbookWriter final : public IWorkbookWriter<CsvSheetWriter> {
 public:
  explicit CsvWorkbookWriter(std::unique_ptr<CsvWriter> writer);
  ~CsvWorkbookWriter() override;

  CsvSheetWriter& AddSheet(std::string_view name) override;
  CsvSheetWriter& AddSheet(std::string_view name, ExcelSheetVisibility visibility);
  void End() override;
  int32_t RegisterStyle(const CellStyle&) override { return 0; }
  void Close() override;

  CsvWriter& Writer() noexcept { return *writer_; }

 private:
  std::unique_ptr<CsvWriter> writer_;
  std::unique_ptr<CsvSheetWriter> sheet_;
  bool ended_ = false;
};

}  // namespace tabulo
