/*
 * Turns values into CSV text in one buffer and passes that to a stream in larger pieces. The
 * workbook writer lends out a single sheet, whose rows are the one row object of the underlying
 * CsvWriter; fields go straight into that writer's buffer, and closing a row adds the line end and
 * flushes once the threshold is reached. Rows must be closed one before the next is started. A
 * failed flush faults the writer: its buffer is dropped and further rows are refused. Close writes
 * what is still buffered, whereas destruction alone discards it.
 */
#include "core/writer/csv/csv_writer.h"

#include <array>
#include <cstring>

#include "core/csv/csv_encoder.h"
#include "core/io/date_serial.h"
#include "core/io/double_text.h"
#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/reader/row_model.h"
#include "core/writer/writer_guards.h"

namespace tabulo {

namespace {

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 0001-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days, shifted from 1970-01-01).
Civil CivilFromDays(int64_t days_since_0001) noexcept {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its counted year. Day 0 gives
  // z = 306, which comes out below as year 0, mp 10, day 1, and so as 0001-01-01.
  const int64_t z = days_since_0001 - 719162 + 719468;
  // 146097 days make a 400-year cycle; the adjustment rounds down for negative z, where plain
  // division would round towards zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
  // cycle, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; five of them in a row from March span 153 days, which this
  // integer formula reproduces without a table.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the counted year but belong to the next calendar year, hence the
  // added 1.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Fills exactly `width` places from the right with leading zeros, so 7 at width 2 gives "07".
// Digits beyond the width are dropped, so callers pass values that fit.
inline char* PutDigits(char* p, uint64_t v, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The bytes the text of a value may hold: digits and signs of numbers, the
// letters of exponents, NaN, Infinity, true, false and the date-time's T
// and Z, '.', and the separators of dates and times.
constexpr bool CanOccurInValueText(uint8_t b) noexcept {
  // Folds upper case onto lower, so one range test covers both: 'T' (0x54) becomes 't' (0x74).
  const uint8_t lower = b | 0x20;
  return (b >= '0' && b <= '9') || (lower >= 'a' && lower <= 'z') || b == '+' || b == '-' || b == '.' ||
         b == ':';
}

// "00" to "99", two digits per lookup.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// `v` must be below 100, as it indexes the table unchecked: 42 copies the two characters at offset
// 84.
inline char* PutPair(char* p, unsigned v) noexcept {
  std::memcpy(p, &kDigitPairs[2 * v], 2);
  return p + 2;
}

// For days 0 to 3652058 (0001-01-01 to 9999-12-31): a four-digit year.
char* PutDate(char* p, int64_t days) noexcept {
  const Civil c = CivilFromDays(days);
  const auto year = static_cast<unsigned>(c.year);
  p = PutPair(p, year / 100);
  p = PutPair(p, year % 100);
  *p++ = '-';
  p = PutPair(p, c.month);
  *p++ = '-';
  return PutPair(p, c.day);
}

}  // namespace

// ---------------------------------------------------------------------------

size_t CsvWriterOptions::Hash() const noexcept {
  // An unset encoding counts as 0 and an explicit UTF-8 as 65001, so the two hash apart although
  // they write alike.
  size_t h = Delimiter;
  h = h * 31 + Quote;
  h = h * 31 + (Encoding.has_value() ? static_cast<size_t>(CodePage(*Encoding)) : 0);
  h = h * 31 + WriteByteOrderMark;
  return h * 31 + static_cast<size_t>(NewLine);
}

std::string CsvWriterOptions::ToString() const {
  std::string out = "CsvWriterOptions { Delimiter = " + DecimalText(Delimiter) +
                    ", Quote = " + DecimalText(Quote) + ", Encoding = ";
  if (Encoding.has_value()) out += EncodingName(*Encoding);
  out += WriteByteOrderMark ? ", WriteByteOrderMark = True" : ", WriteByteOrderMark = False";
  out += ", NewLine = ";
  switch (NewLine) {
    case CsvNewLine::kCarriageReturnLineFeed: out += "CarriageReturnLineFeed"; break;
    case CsvNewLine::kLineFeed: out += "LineFeed"; break;
    // An undefined value prints as its number, since options can be shown before ValidateOptions
    // has refused them.
    default: out += DecimalText(static_cast<int32_t>(NewLine)); break;
  }
  return out + " }";
}

// ---------------------------------------------------------------------------

void CsvWriter::ValidateOptions(const CsvWriterOptions& o) {
  // With equal bytes a reader could not tell the end of a field from the start of a quoted one.
  if (o.Delimiter == o.Quote) throw ArgumentError("Delimiter and Quote must be different bytes.", "options");
  if (o.Delimiter == 13 || o.Delimiter == 10) {
    throw ArgumentError("Delimiter cannot be a carriage return or line feed.", "options");
  }
  if (o.Quote == 13 || o.Quote == 10) {
    throw ArgumentError("Quote cannot be a carriage return or line feed.", "options");
  }
  const auto nl = static_cast<int32_t>(o.NewLine);
  if (nl != 0 && nl != 1) {
    throw ArgumentError("NewLine must be a defined CsvNewLine value; got " + DecimalText(nl) + ".", "options");
  }
  const bool utf8 = !o.Encoding.has_value() || CodePage(*o.Encoding) == 65001;
  if (!utf8 && (o.Delimiter >= 0x80 || o.Quote >= 0x80)) {
    // As one raw byte inside UTF-8 it is no character; encoded it would be
    // U+FFFD and the fields would run together.
    throw ArgumentError("Delimiter and Quote must be ASCII bytes when the encoding is not UTF-8; got " +
                            DecimalText(o.Delimiter) + " and " + DecimalText(o.Quote) + ".",
                        "options");
  }
}

std::unique_ptr<CsvWriter> CsvWriter::Create(StreamPtr stream, bool leave_open,
                                             const CsvWriterOptions* options) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  const CsvWriterOptions o = options != nullptr ? *options : CsvWriterOptions{};
  ValidateOptions(o);
  std::optional<TextEncoding> target;
  // Explicit UTF-8 is treated like no encoding at all: the buffer already holds UTF-8 and needs no
  // converting stream.
  if (o.Encoding.has_value() && CodePage(*o.Encoding) != 65001) target = o.Encoding;
  // Goes to the caller's stream directly, ahead of the wrapper, because the preamble is already in
  // the target encoding and must not be converted again.
  if (o.WriteByteOrderMark) stream->Write(Utf8Encoder::Preamble(target.value_or(TextEncoding::kUtf8)));
  if (target.has_value()) {
    auto wrapper = std::make_shared<EncodingStream>(std::move(stream), *target, leave_open);
    // The wrapper has taken over `leave_open`; the writer itself must always close the wrapper,
    // hence false.
    return std::unique_ptr<CsvWriter>(new CsvWriter(std::move(wrapper), false, o));
  }
  return std::unique_ptr<CsvWriter>(new CsvWriter(std::move(stream), leave_open, o));
}

CsvWriter::CsvWriter(StreamPtr stream, bool leave_open, const CsvWriterOptions& options)
    : stream_(std::move(stream)),
      leave_open_(leave_open),
      options_(options),
      specials_{options.Delimiter, options.Quote, 13, 10},
      plain_specials_(specials_),
      values_plain_(!CanOccurInValueText(options.Delimiter) && !CanOccurInValueText(options.Quote)),
      buffer_(kInitialBuffer),
      row_(*this) {}

CsvWriter::~CsvWriter() {
  if (disposed_) return;
  // Abandon: nothing more is written.
  disposed_ = true;
  buffer_.Dispose();
  if (!leave_open_) FailureCleanup::Dispose(stream_.get());
}

void CsvWriter::ThrowIfUnusable() const {
  if (disposed_ || faulted_) throw ObjectDisposedError("CsvWriter");
}

// Every row is the same object reset, so a reference kept from an earlier row acts on the current
// one.
CsvRowWriter& CsvWriter::StartRow() {
  ThrowIfUnusable();
  if (row_open_) {
    throw InvalidOperationError("The previous CsvRowWriter must be disposed before starting a new row.");
  }
  row_open_ = true;
  row_.fields_ = 0;
  row_.ended_ = false;
  return row_;
}

void CsvWriter::EndRow() {
  if (options_.NewLine == CsvNewLine::kLineFeed) {
    buffer_.WriteByte('\n');
  } else {
    buffer_.WriteUInt16(0x0A0D);  // CR LF, little-endian
  }
  row_open_ = false;
  // Checked only after the line end, so a long row grows the buffer instead of being split here.
  if (buffer_.Length() >= kFlushThreshold) {
    try {
      FlushBuffer();
    } catch (...) {
      Fault();
      throw;
    }
  }
}

// The length is reset only after the stream took the bytes, and the array stays for the next rows.
// Callers fault the writer on a throw, so the same bytes are not sent twice.
void CsvWriter::FlushBuffer() {
  if (buffer_.Length() == 0) return;
  stream_->Write(buffer_.WrittenSpan());
  buffer_.SetLength(0);
}

// Pushes everything out but leaves the writer open; Close may follow and then finds nothing left
// to write.
void CsvWriter::Complete() {
  ThrowIfUnusable();
  try {
    FlushBuffer();
    stream_->Flush();
  } catch (...) {
    Fault();
    throw;
  }
}

// Dropping the buffer keeps Close from sending the rest after a gap in the output.
void CsvWriter::Fault() noexcept {
  if (faulted_) return;
  faulted_ = true;
  buffer_.Dispose();
}

void CsvWriter::CloseStream() {
  if (leave_open_) return;
  if (faulted_) {
    FailureCleanup::Dispose(stream_.get());
  } else {
    stream_->Dispose();
  }
}

void CsvWriter::Close() {
  if (disposed_) return;
  // Set before any writing, so a second Close does nothing even if this one throws.
  disposed_ = true;
  if (!faulted_) {
    try {
      if (row_open_) {
        // Marks the open row as ended, so closing it later returns at once and adds no second line
        // end.
        row_.ended_ = true;
        row_open_ = false;
        if (options_.NewLine == CsvNewLine::kLineFeed) {
          buffer_.WriteByte('\n');
        } else {
          buffer_.WriteUInt16(0x0A0D);
        }
      }
      FlushBuffer();
    } catch (...) {
      // Faulting comes first because CloseStream picks its way of disposing by faulted_.
      Fault();
      CloseStream();
      throw;
    }
  }
  buffer_.Dispose();
  CloseStream();
}

// ---------------------------------------------------------------------------

void CsvRowWriter::ThrowEnded() { throw ObjectDisposedError("CsvRowWriter"); }

// Copies a field as it is unless it holds the delimiter, the quote, CR or LF. Otherwise it is
// wrapped in quotes with inner quotes doubled: a"b is copied as a", then another quote, then b,
// giving "a""b". An empty field writes nothing and gets no quotes.
void CsvRowWriter::WriteField(std::span<const uint8_t> utf8) {
  BiffBuffer& out = writer_->buffer_;
  const size_t n = utf8.size();
  if (n == 0) return;
  if (FindAny(utf8.data(), n, writer_->specials_) == n) {
    out.Append(utf8);
    return;
  }
  const uint8_t quote = writer_->options_.Quote;
  out.WriteByte(quote);
  size_t pos = 0;
  while (pos < n) {
    const size_t k = pos + FindByte(utf8.data() + pos, n - pos, quote);
    if (k == n) {
      out.Append(utf8.subspan(pos));
      break;
    }
    out.Append(utf8.subspan(pos, k + 1 - pos));  // the quote, then its double
    out.WriteByte(quote);
    pos = k + 1;
  }
  out.WriteByte(quote);
}

void CsvRowWriter::WriteText(std::span<const uint8_t> utf8) {
  // Valid text, the common case, is written without a copy; only text with malformed bytes is
  // decoded into a repaired string first.
  if (ValidUtf8Prefix(utf8) == utf8.size()) {
    WriteField(utf8);
  } else {
    const std::string repaired = DecodeUtf8(utf8);
    WriteField(Utf8Bytes(repaired));
  }
}

void CsvRowWriter::Write(DateTimeValue value) {
  // 0001-01-01 to 9999-12-31 23:59:59.9999999: anything else is no date-time.
  if (value.ticks < 0 || value.ticks > 3155378975999999999) throw ArgumentOutOfRangeError("value");
  // 28 bytes is the longest form: 10 for the date, 1 for T, 8 for the time, 8 for the point and
  // seven digits, 1 for Z.
  WriteValue<28>([value](uint8_t* out) {
    char* p = PutDate(reinterpret_cast<char*>(out), value.ticks / DateSerial::kTicksPerDay);
    int64_t rest = value.ticks % DateSerial::kTicksPerDay;
    *p++ = 'T';
    // Ticks are 100 ns, and each division peels off one unit: 452965000000 gives 12 hours, 34
    // minutes, 56 seconds and 5000000, written 12:34:56.5000000.
    p = PutDigits(p, static_cast<uint64_t>(rest / 36000000000), 2);
    rest %= 36000000000;
    *p++ = ':';
    p = PutDigits(p, static_cast<uint64_t>(rest / 600000000), 2);
    rest %= 600000000;
    *p++ = ':';
    p = PutDigits(p, static_cast<uint64_t>(rest / 10000000), 2);
    *p++ = '.';
    p = PutDigits(p, static_cast<uint64_t>(rest % 10000000), 7);
    if (value.utc) *p++ = 'Z';
    return reinterpret_cast<uint8_t*>(p);
  });
}

void CsvRowWriter::Write(DateValue value) {
  if (value.day_number < 0 || value.day_number > 3652058) throw ArgumentOutOfRangeError("value");
  WriteValue<10>([value](uint8_t* out) {
    return reinterpret_cast<uint8_t*>(PutDate(reinterpret_cast<char*>(out), value.day_number));
  });
}

// Written as a number of days, so 36 hours become 1.5; negative spans are allowed.
void CsvRowWriter::Write(TimeSpanValue value) {
  Write(static_cast<double>(value.ticks) / static_cast<double>(DateSerial::kTicksPerDay));
}

void CsvRowWriter::Skip(int32_t count) {
  if (ended_) ThrowEnded();
  if (count < 0) throw ArgumentOutOfRangeError("count");
  // Opens each field and puts nothing in it, so skipped cells stay empty.
  for (int32_t i = 0; i < count; ++i) BeginField();
}

void CsvRowWriter::Close() {
  if (ended_) return;
  // Set before EndRow, whose flush may throw, so closing again cannot end the row twice.
  ended_ = true;
  writer_->EndRow();
}

// ---------------------------------------------------------------------------

CsvRowWriter& CsvSheetWriter::StartRow() {
  if (ended_) throw ObjectDisposedError("CsvSheetWriter");
  return writer_->StartRow();
}

// Checks its arguments as a styled format would, then keeps nothing, since CSV has no styles.
void CsvSheetWriter::SetColumnStyle(int32_t column_index, int32_t style_id) {
  if (column_index < 0) throw ArgumentOutOfRangeError("columnIndex");
  if (style_id < 0) throw ArgumentOutOfRangeError("styleId");
}

void CsvSheetWriter::End() {
  if (ended_) throw ObjectDisposedError("CsvSheetWriter");
  ended_ = true;
  writer_->Complete();
}

CsvWorkbookWriter::CsvWorkbookWriter(std::unique_ptr<CsvWriter> writer) : writer_(std::move(writer)) {
  if (writer_ == nullptr) throw ArgumentNullError("writer");
}

CsvWorkbookWriter::~CsvWorkbookWriter() = default;

CsvSheetWriter& CsvWorkbookWriter::AddSheet(std::string_view name) {
  return AddSheet(name, ExcelSheetVisibility::kVisible);
}

CsvSheetWriter& CsvWorkbookWriter::AddSheet(std::string_view name, ExcelSheetVisibility visibility) {
  if (ended_) throw ObjectDisposedError("CsvWorkbookWriter");
  // The name never reaches the output but is still validated, malformed bytes being repaired
  // first. A refused name leaves sheet_ unset, so the caller can try again.
  const auto bytes = Utf8Text::Bytes(name);
  if (ValidUtf8Prefix(bytes) == bytes.size()) {
    WriterGuards::ValidateSheetName(name);
  } else {
    WriterGuards::ValidateSheetName(DecodeUtf8(bytes));
  }
  WriterGuards::CheckVisibility(visibility);
  if (sheet_ != nullptr) {
    throw InvalidOperationError("A CSV file holds a single sheet; only one AddSheet call is supported.");
  }
  sheet_.reset(new CsvSheetWriter(*writer_));
  return *sheet_;
}

void CsvWorkbookWriter::End() {
  if (ended_) throw ObjectDisposedError("CsvWorkbookWriter");
  ended_ = true;
  writer_->Complete();
}

void CsvWorkbookWriter::Close() {
  // Needs no guard: the writer ignores a repeated Close, and AddSheet and End are refused from
  // here on.
  ended_ = true;
  writer_->Close();
}

}  // namespace tabulo
