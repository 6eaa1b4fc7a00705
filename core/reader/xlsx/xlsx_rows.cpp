#include "core/reader/xlsx/xlsx_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/io/byte_scan.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/reader/xlsx/cursor_window.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/reader/xml_prolog.h"
#include "core/io/double_text.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

namespace {

constexpr std::string_view kLimitName = "MaxCellBytes";

enum CellType : uint8_t {
  kTypeNumber,
  kTypeShared,
  kTypeBool,
  kTypeError,
  kTypeIsoDate,
  kTypeFormulaString,
  kTypeInline,
};

// The t attribute maps by its length and first byte only.
inline uint8_t TypeOf(const uint8_t* v, int64_t len) noexcept {
  if (len == 1) {
    switch (v[0]) {
      case 's': return kTypeShared;
      case 'b': return kTypeBool;
      case 'e': return kTypeError;
      case 'd': return kTypeIsoDate;
      default: return kTypeNumber;
    }
  }
  if (len == 3) return kTypeFormulaString;
  if (len == 9) return kTypeInline;
  return kTypeNumber;
}

// A number, date, boolean or error cell with no value or an empty one (an
// element with a close tag and no content, <v/>, a formula never
// calculated) holds nothing to read: it gives no cell, as its self-closed
// form does, rather than a number without text that no caller can parse.
// The string types keep their empty text.
inline bool HoldsNoCellWithoutValue(uint8_t type) noexcept {
  return type == kTypeNumber || type == kTypeBool || type == kTypeError || type == kTypeIsoDate;
}

inline bool IsWs(uint8_t b) noexcept { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

inline bool HasAt(const uint8_t* buf, int64_t pos, int64_t end, const uint8_t* tok,
                  size_t len) noexcept {
  return end - pos >= static_cast<int64_t>(len) && std::memcmp(buf + pos, tok, len) == 0;
}
// Tokens are 2 to about 20 bytes and usually fail on their first or second
// byte: an inline loop beats a library memcmp call of unknown length.
inline bool HasAt(const uint8_t* buf, int64_t pos, int64_t end,
                  const std::vector<uint8_t>& tok) noexcept {
  const size_t n = tok.size();
  if (end - pos < static_cast<int64_t>(n)) return false;
  const uint8_t* p = buf + pos;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != tok[i]) return false;
  }
  return true;
}
template <size_t N>
inline bool HasLit(const uint8_t* buf, int64_t pos, int64_t end, const char (&lit)[N]) noexcept {
  return HasAt(buf, pos, end, reinterpret_cast<const uint8_t*>(lit), N - 1);
}

inline int64_t FindFrom(const uint8_t* buf, int64_t pos, int64_t end, uint8_t b) noexcept {
  size_t at = FindByte(buf + pos, static_cast<size_t>(end - pos), b);
  return pos + static_cast<int64_t>(at);
}

// Searches inside a row are mostly short (a value, an attribute, the gap to
// the next tag), where a vector scan's indirect call and set-up cost more
// than the bytes. So the first kNearWords words are tested inline, eight
// bytes at a time, before the rest goes to the vector scan. The zero-byte
// test may flag bytes above a true match (borrows run upwards), never below,
// so its lowest flag is the first match.
constexpr int kNearWords = 3;

inline int64_t FindNear(const uint8_t* buf, int64_t pos, int64_t end, uint8_t b) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t splat = kOnes * b;
  for (int k = 0; k < kNearWords && end - pos >= 8; ++k, pos += 8) {
    const uint64_t x = LoadLeUnchecked<uint64_t>(buf + pos) ^ splat;
    const uint64_t marks = (x - kOnes) & ~x & kHighs;
    if (marks != 0) return pos + (std::countr_zero(marks) >> 3);
  }
  return FindFrom(buf, pos, end, b);
}

inline int64_t FindSeqFrom(const uint8_t* buf, int64_t pos, int64_t end,
                           const std::vector<uint8_t>& tok) noexcept {
  size_t at = FindSequence(buf + pos, static_cast<size_t>(end - pos), tok.data(), tok.size());
  return pos + static_cast<int64_t>(at);
}

template <size_t N>
inline int64_t FindLitFrom(const uint8_t* buf, int64_t pos, int64_t end,
                           const char (&lit)[N]) noexcept {
  size_t at = FindSequence(buf + pos, static_cast<size_t>(end - pos),
                           reinterpret_cast<const uint8_t*>(lit), N - 1);
  return pos + static_cast<int64_t>(at);
}

// The column of a reference's letters (general rule): none when the first
// byte is not A-Z; four or more letters give 16384, which the column check
// then rejects.
int32_t ColumnOfReference(const uint8_t* v, int64_t len) noexcept {
  int64_t n = 0;
  while (n < len && v[n] >= 'A' && v[n] <= 'Z') ++n;
  if (n == 0) return -1;
  if (n == 1) return v[0] - 'A';
  if (n == 2) return (v[0] - 64) * 26 + (v[1] - 65);
  if (n == 3) return ((v[0] - 64) * 26 + (v[1] - 64)) * 26 + (v[2] - 65);
  return 16384;
}

// The value's leading decimal integer (optional sign); false without digits.
bool LeadingInteger(const uint8_t* v, int64_t len, int64_t& out) noexcept {
  int64_t i = 0;
  bool negative = false;
  if (i < len && (v[i] == '-' || v[i] == '+')) {
    negative = v[i] == '-';
    ++i;
  }
  int64_t start = i;
  uint64_t value = 0;
  bool overflow = false;
  while (i < len && v[i] >= '0' && v[i] <= '9') {
    if (value > (UINT64_MAX - 9) / 10) overflow = true;
    value = value * 10 + static_cast<uint64_t>(v[i] - '0');
    ++i;
  }
  if (i == start) return false;
  if (overflow || value > static_cast<uint64_t>(INT64_MAX)) {
    // Far outside any table: still an index, just one that matches nothing.
    out = negative ? -1 : INT64_MAX;
    return true;
  }
  out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

// The style attribute: leading integer, 0 without digits or on overflow.
int32_t StyleOf(const uint8_t* v, int64_t len) noexcept {
  int64_t value = 0;
  if (!LeadingInteger(v, len, value) || value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<int32_t>(value);
}

// Plain decimals ("-" optional, digits with at most one '.', no exponent),
// the common number text, are read inline. With at most 15 digits the
// mantissa is below 2^53 and the power at most 10^15, both exact, so one
// division is the correctly rounded value: the same double the general
// parser's exact-operand path computes for the same text. More than 15
// significant digits is past the cap, which the general parser refuses too.
// Every other text (exponents, '+', white space, leading zeros beyond 15
// digits) goes to the general parser.
constexpr double kPlainPowers[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

enum class PlainNumber : uint8_t { kNumber, kPastCap, kGeneral };

// n >= 1.
inline PlainNumber ParsePlainDecimal(const uint8_t* p, int64_t n, double& value) noexcept {
  int64_t i = p[0] == '-' ? 1 : 0;
  const int64_t first = i;
  // Wraps for long digit runs; m is used only when there are at most 15.
  uint64_t m = 0;
  uint32_t d;
  while (i < n && (d = static_cast<uint32_t>(p[i]) - '0') < 10) {
    m = m * 10 + d;
    ++i;
  }
  int64_t digits = i - first;
  int64_t fraction = 0;
  if (i < n && p[i] == '.') {
    const int64_t fraction_start = ++i;
    while (i < n && (d = static_cast<uint32_t>(p[i]) - '0') < 10) {
      m = m * 10 + d;
      ++i;
    }
    fraction = i - fraction_start;
    digits += fraction;
  }
  if (i != n || digits == 0) return PlainNumber::kGeneral;
  if (digits > 15) {
    return NumberText::CountSignificantDigits(p + first, static_cast<size_t>(n - first)) >
                   NumberText::kXlsxCap
               ? PlainNumber::kPastCap
               : PlainNumber::kGeneral;
  }
  double x = static_cast<double>(m);
  if (fraction > 0) x /= kPlainPowers[fraction];
  value = p[0] == '-' ? -x : x;
  return PlainNumber::kNumber;
}

// 0100-01-01 00:00: dates before year 100 are refused.
constexpr int64_t kYear100Ticks = int64_t{36159} * kTicksPerDay;

// The text a t="d" value beyond the strict ISO shapes is judged by: white
// space trimmed and each inner run of it made one space. False when that
// leaves more than 40 bytes.
bool NormalizeLooseValue(const uint8_t* v, int64_t len, uint8_t (&buf)[48], int64_t& n) {
  n = 0;
  int64_t i = 0;
  while (i < len && IsWs(v[i])) ++i;
  int64_t last = len;
  while (last > i && IsWs(v[last - 1])) --last;
  bool prev_space = false;
  for (; i < last && n < 40; ++i) {
    uint8_t b = v[i];
    if (IsWs(b)) {
      if (!prev_space) buf[n++] = ' ';
      prev_space = true;
      continue;
    }
    prev_space = false;
    buf[n++] = b;
  }
  return i == last;
}

// The forms a spreadsheet writes for a t="d" date beyond the strict ISO
// shapes: minutes without seconds, and a zone designator (Z or +hh:mm),
// whose clock time is kept. `buf` is a normalized value (above).
bool TryParseLooseDate(const uint8_t (&buf)[48], int64_t n, int64_t& ticks) {
  // Drop a zone designator.
  if (n > 10 && (buf[n - 1] == 'Z' || buf[n - 1] == 'z')) {
    --n;
  } else if (n > 16 && (buf[n - 6] == '+' || buf[n - 6] == '-') && buf[n - 3] == ':') {
    n -= 6;
  }
  while (n > 0 && buf[n - 1] == ' ') --n;
  if (n == 16) {  // yyyy-MM-ddTHH:mm; a copy, as the time-of-day rule reads buf next
    uint8_t padded[19];
    std::memcpy(padded, buf, 16);
    std::memcpy(padded + 16, ":00", 3);
    return IsoDateTime::TryParse(padded, sizeof padded, ticks);
  }
  return IsoDateTime::TryParse(buf, static_cast<size_t>(n), ticks);
}

inline bool IsDigit(uint8_t b) noexcept { return static_cast<uint8_t>(b - '0') <= 9; }

// Two digits at p, at most `max`.
inline bool TwoDigits(const uint8_t* p, int32_t max, int32_t& value) noexcept {
  if (!IsDigit(p[0]) || !IsDigit(p[1])) return false;
  value = (p[0] - '0') * 10 + (p[1] - '0');
  return value <= max;
}

// An ISO 8601 time of day without a date, as a producer writes a time-only
// value into a t="d" cell: hh:mm, hh:mm:ss or hh:mm:ss.f with 1 to 7
// fraction digits, in ticks since midnight. A zone designator (Z, +hh:mm or
// -hh:mm) may follow, and its clock time is kept, as for dates. 24:00 (the
// end of a day) is refused with every other hour past 23: its serial would
// be a whole day, no time of day. `buf` is a normalized value (above).
bool TryParseTimeOfDay(const uint8_t (&buf)[48], int64_t n, int64_t& ticks) {
  ticks = 0;
  if (n > 5 && (buf[n - 1] == 'Z' || buf[n - 1] == 'z')) {
    --n;
  } else if (n > 10 && (buf[n - 6] == '+' || buf[n - 6] == '-') && buf[n - 3] == ':') {
    int32_t zone_hours = 0;
    int32_t zone_minutes = 0;
    if (!TwoDigits(buf + n - 5, 23, zone_hours) || !TwoDigits(buf + n - 2, 59, zone_minutes)) {
      return false;
    }
    n -= 6;
  }
  if (n > 5 && buf[n - 1] == ' ') --n;
  if (n != 5 && n != 8 && (n < 10 || n > 16)) return false;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  if (!TwoDigits(buf, 23, hour) || buf[2] != ':' || !TwoDigits(buf + 3, 59, minute)) return false;
  if (n >= 8 && (buf[5] != ':' || !TwoDigits(buf + 6, 59, second))) return false;
  int64_t fraction = 0;
  if (n >= 10) {
    if (buf[8] != '.') return false;
    int64_t weight = kTicksPerSecond;
    for (int64_t i = 9; i < n; ++i) {
      if (!IsDigit(buf[i])) return false;
      weight /= 10;
      fraction += (buf[i] - '0') * weight;
    }
  }
  ticks = ((int64_t{hour} * 60 + minute) * 60 + second) * kTicksPerSecond + fraction;
  return true;
}

}  // namespace

XlsxRowEnumerator::Tokens::Tokens(ByteView p) {
  auto t = [&](std::string_view head, std::string_view name) {
    return XmlBytes::Token(AsBytes(head), p, AsBytes(name));
  };
  row_open = t("<", "row");
  row_close = t("</", "row");
  sheet_data_close = t("</", "sheetData");
  worksheet_close = t("</", "worksheet");
  cell_open = t("<", "c");
  value_open = t("<", "v>");
  value_close = t("</", "v>");
  cell_close = t("</", "c>");
  text_open = t("<", "t");
  text_close = t("</", "t>");
  phonetic_open = t("<", "rPh");
  phonetic_close = t("</", "rPh>");
  prefix.assign(p.begin(), p.end());
  prefixed = !p.empty();
  lookahead = static_cast<int32_t>(worksheet_close.size()) + 1;
}

XlsxRowEnumerator::XlsxRowEnumerator(std::shared_ptr<const XlsxWorkbook> workbook,
                                     StreamPtr stream, int64_t part_size,
                                     ReaderLifetime::Reference reference,
                                     std::string_view part_name)
    : PooledStreamRowEnumerator(
          std::move(stream), true,
          BufferedStreamCursor(PackageParts::BufferSizeFor(part_size),
                               workbook->Options().MaxCellBytes(), kLimitName),
          CellAccumulator(workbook->Options().MaxCellBytes(), kLimitName), std::move(reference)),
      workbook_(std::move(workbook)),
      part_name_(part_name) {
  XlsxSheetData data;
  data.shared_bytes = workbook_->SharedStringBytes();
  data.shared_offsets = workbook_->SharedStringOffsets();
  data.shared_cache = workbook_->GetSharedStringCache();
  data.date_flags = workbook_->DateStyleFlags();
  data.date1904 = workbook_->IsDate1904();
  Init(data, workbook_->Options().InternStrings());
}

XlsxRowEnumerator::XlsxRowEnumerator(const XlsxSheetData& data, StreamPtr stream,
                                     int32_t initial_window, int32_t max_cell_bytes,
                                     bool intern_strings)
    : PooledStreamRowEnumerator(std::move(stream), true,
                                BufferedStreamCursor(initial_window, max_cell_bytes, kLimitName),
                                CellAccumulator(max_cell_bytes, kLimitName),
                                ReaderLifetime::Reference()) {
  Init(data, intern_strings);
}

XlsxRowEnumerator::XlsxRowEnumerator(const XlsxSheetData& data, ByteView bytes,
                                     int32_t max_cell_bytes, bool intern_strings,
                                     const ByteView* prefix)
    : PooledStreamRowEnumerator(nullptr, false,
                                BufferedStreamCursor::OverMemory(bytes, max_cell_bytes, kLimitName),
                                CellAccumulator(max_cell_bytes, kLimitName),
                                ReaderLifetime::Reference()) {
  Init(data, intern_strings);
  if (prefix != nullptr) {
    tokens_ = std::make_unique<Tokens>(*prefix);
    prefix_detected_ = true;
  }
}

XlsxRowEnumerator::~XlsxRowEnumerator() { Dispose(); }

void XlsxRowEnumerator::Init(const XlsxSheetData& data, bool intern_strings) {
  shared_bytes_ = data.shared_bytes;
  shared_offsets_ = data.shared_offsets;
  shared_cache_ = data.shared_cache;
  date_flags_ = data.date_flags;
  date1904_ = data.date1904;
  if (intern_strings) string_cache_ = std::make_unique<Utf8StringCache>();
  row_.SharedStrings = shared_cache_;
  row_.StringCache = string_cache_.get();
  row_.Text1 = shared_bytes_;
}

void XlsxRowEnumerator::Refill() {
  const int64_t before = cursor_.Available();
  cursor_.Refill(*stream_, std::max<int64_t>(before * 2, before + 1));
}

void XlsxRowEnumerator::RunPrefixDetection() {
  CursorWindow w{cursor_, stream_.get()};
  if (stream_ != nullptr) cursor_.Ensure(*stream_, 256);
  w.CheckEncoding(part_name_);
  std::vector<uint8_t> prefix = w.ConsumePrologFindPrefix(&scanned_bytes_);
  FindSheetDataPrefix(prefix);
  tokens_ = std::make_unique<Tokens>(ByteView(prefix.data(), prefix.size()));
  // Only now: a detection that failed leaves no tokens, and the next call
  // must fail again rather than scan without them.
  prefix_detected_ = true;
}

void XlsxRowEnumerator::FindSheetDataPrefix(std::vector<uint8_t>& prefix) {
  // The root's prefix need not be the one of the sheet's elements: a macro
  // sheet's root is <xm:macrosheet xmlns="...main" xmlns:xm="...">, its
  // sheetData, rows and cells unprefixed. So the markup from the root on is
  // walked tag by tag up to the first sheetData (or, lacking one, the first
  // row), whose prefix counts. Those tags are consumed, as Advance would skip
  // them anyway; the found tag stays unread. A walk that cannot go on (the
  // data ends, a construct never closes) keeps the root's prefix and leaves
  // the rest to Advance.
  static constexpr std::string_view kSheetData = "sheetData";
  static constexpr std::string_view kRow = "row";
  static constexpr int64_t kSkipOpener = 9;  // the length of "<![CDATA["
  CursorWindow w{cursor_, stream_.get()};
  for (;;) {
    ByteView unread = w.Unread();
    const size_t lt = FindByte(unread, '<');
    scanned_bytes_ += static_cast<int64_t>(lt);
    cursor_.Advance(static_cast<int32_t>(lt));
    if (lt == unread.size()) {
      if (!w.More()) return;
      continue;
    }
    // Its second byte tells a start tag from other markup (a comment, CDATA
    // section, declaration, processing instruction or end tag).
    while (w.Unread().size() < 2) {
      if (!w.More()) return;
    }
    const uint8_t second = w.Unread()[1];
    if (second != '!' && second != '?' && second != '/') {
      // The element name up to its delimiter, read on as needed; a name is
      // never longer than its tag, which Advance must hold whole too.
      size_t name_end = 1;
      for (;;) {
        unread = w.Unread();
        while (name_end < unread.size() && !TagScanner::IsDelimiter(unread[name_end])) ++name_end;
        if (name_end < unread.size()) break;
        if (!w.More()) return;
      }
      const ByteView name = unread.subspan(1, name_end - 1);
      const size_t colon = FindByte(name, ':');
      const size_t local_start = colon == name.size() ? 0 : colon + 1;
      const std::string_view local(reinterpret_cast<const char*>(name.data()) + local_start,
                                   name.size() - local_start);
      if (local == kSheetData || local == kRow) {
        prefix.assign(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(local_start));
        return;
      }
    }
    // The skip tells a comment or CDATA section by its opener: have that
    // buffered, or a read ending after "<!" would end it at a '>' inside.
    if (stream_ != nullptr) cursor_.Ensure(*stream_, kSkipOpener);
    if (!SkipBetweenRows()) return;
  }
}

ByteView XlsxRowEnumerator::DetectedPrefix() {
  if (!prefix_detected_) RunPrefixDetection();
  return ByteView(tokens_->prefix.data(), tokens_->prefix.size());
}

void XlsxRowEnumerator::PublishRow() {
  row_.Cells = accumulator_.Cells();
  row_.CellsInOrder = accumulator_.InOrder();
  row_.Text0 = accumulator_.Text();
  row_.Text2 = ByteView(cursor_.Data(), static_cast<size_t>(cursor_.End()));
}

bool XlsxRowEnumerator::FindNextTag() {
  for (;;) {
    ByteView unread = cursor_.Unread();
    // Rows usually follow each other with no text between.
    size_t lt = !unread.empty() && unread[0] == '<' ? 0 : FindByte(unread, '<');
    scanned_bytes_ += static_cast<int64_t>(lt);
    if (lt < unread.size()) {
      cursor_.Advance(static_cast<int32_t>(lt));
      break;
    }
    // Text between tags holds nothing; drop it and read on.
    cursor_.Advance(static_cast<int32_t>(unread.size()));
    if (stream_ == nullptr || cursor_.EndOfData()) return false;
    cursor_.FillFrom(*stream_);
  }
  if (stream_ != nullptr && cursor_.Available() < tokens_->lookahead) {
    cursor_.Ensure(*stream_, tokens_->lookahead);
  }
  return true;
}

bool XlsxRowEnumerator::SkipBetweenRows() {
  CursorWindow w{cursor_, stream_.get()};
  ByteView u = w.Unread();
  int64_t end;
  static constexpr uint8_t kCommentEnd[] = {'-', '-', '>'};
  static constexpr uint8_t kCdataEnd[] = {']', ']', '>'};
  if (u.size() >= 4 && std::memcmp(u.data(), "<!--", 4) == 0) {
    end = w.Find(ByteView(kCommentEnd, 3), 4);
    if (end < 0) return false;
    end += 3;
  } else if (u.size() >= 9 && std::memcmp(u.data(), "<![CDATA[", 9) == 0) {
    end = w.Find(ByteView(kCdataEnd, 3), 9);
    if (end < 0) return false;
    end += 3;
  } else {
    end = w.FindByteFrom('>', 1);
    if (end < 0) return false;
    end += 1;
  }
  scanned_bytes_ += end;
  cursor_.Advance(static_cast<int32_t>(end));
  return true;
}

bool XlsxRowEnumerator::Advance() {
  if (disposed_) throw ObjectDisposedError("XlsxRowEnumerator");
  if (!prefix_detected_) RunPrefixDetection();
  if (sheet_data_ended_ || input_ended_) return false;
  const Tokens& t = *tokens_;
  for (;;) {
    if (!FindNextTag()) return false;
    const uint8_t* p = cursor_.Data() + cursor_.Start();
    const int64_t avail = cursor_.Available();
    const int64_t rn = static_cast<int64_t>(t.row_open.size());
    if (HasAt(p, 0, avail, t.row_open) && (avail == rn || TagScanner::IsDelimiter(p[rn]))) break;
    if (HasAt(p, 0, avail, t.sheet_data_close) || HasAt(p, 0, avail, t.worksheet_close)) {
      sheet_data_ended_ = true;
      // Merged ranges, validations and links may follow in any amount; the
      // entry's checks run only once its last byte has been read.
      DrainSource();
      return false;
    }
    if (!SkipBetweenRows()) {
      input_ended_ = true;
      return false;
    }
  }
  CursorWindow w{cursor_, stream_.get()};
  // The row's start tag is short: look inline first, then read on if needed.
  int64_t gt = FindNear(cursor_.Data(), cursor_.Start() + 1, cursor_.End(), '>') - cursor_.Start();
  if (gt == cursor_.Available()) gt = w.FindByteFrom('>', static_cast<size_t>(gt));
  accumulator_.Clear();
  next_column_ = 0;
  if (gt < 0) {
    input_ended_ = true;
    cursor_.Advance(cursor_.Available());
    PublishRow();
    return true;
  }
  const bool empty_row = cursor_.Unread()[static_cast<size_t>(gt - 1)] == '/';
  cursor_.Advance(static_cast<int32_t>(gt + 1));
  if (empty_row) {
    PublishRow();
    return true;
  }
  for (;;) {
    const int64_t start = cursor_.Start();
    const int64_t result = ParseRowContent(start, cursor_.End(), false);
    if (result != kIncomplete) {
      cursor_.SetStart(static_cast<int32_t>(result));
      PublishRow();
      return true;
    }
    accumulator_.Clear();
    next_column_ = 0;
    if (stream_ == nullptr || cursor_.EndOfData()) {
      ParseRowContent(start, cursor_.End(), true);
      cursor_.SetStart(cursor_.End());
      input_ended_ = true;
      PublishRow();
      return true;
    }
    Refill();
  }
}

int64_t XlsxRowEnumerator::ParseRowContent(int64_t pos, int64_t end, bool cut) {
  const uint8_t* buf = cursor_.Data();
  const Tokens& t = *tokens_;
  const int64_t cn = static_cast<int64_t>(t.cell_open.size());
  const int64_t incomplete = cut ? end : kIncomplete;
  for (;;) {
    // After a cell the next tag usually starts at once.
    int64_t lt = pos < end && buf[pos] == '<' ? pos : FindNear(buf, pos, end, '<');
    scanned_bytes_ += lt - pos;
    if (lt == end) return incomplete;
    pos = lt;
    if (HasAt(buf, pos, end, t.cell_open) &&
        (pos + cn == end || TagScanner::IsDelimiter(buf[pos + cn]))) {
      int64_t next = ParseCell(pos, end);
      if (next == kIncomplete) return incomplete;
      scanned_bytes_ += next - pos;
      pos = next;
      continue;
    }
    if (end - pos < static_cast<int64_t>(t.row_close.size())) return incomplete;
    if (!cut && HasAt(buf, pos, end, t.row_close)) {
      int64_t gt = FindFrom(buf, pos, end, '>');
      if (gt == end) return incomplete;
      return gt + 1;
    }
    // Other markup inside a row: comments, CDATA, any other element.
    int64_t skip_end;
    if (HasLit(buf, pos, end, "<!--")) {
      skip_end = FindLitFrom(buf, pos + 4, end, "-->");
      if (skip_end == end) return incomplete;
      skip_end += 3;
    } else if (HasLit(buf, pos, end, "<![CDATA[")) {
      skip_end = FindLitFrom(buf, pos + 9, end, "]]>");
      if (skip_end == end) return incomplete;
      skip_end += 3;
    } else {
      skip_end = FindFrom(buf, pos + 1, end, '>');
      if (skip_end == end) return incomplete;
      skip_end += 1;
    }
    scanned_bytes_ += skip_end - pos;
    pos = skip_end;
  }
}

int64_t XlsxRowEnumerator::ParseCell(int64_t pos, int64_t end) {
  const uint8_t* buf = cursor_.Data();
  const Tokens& t = *tokens_;
  int32_t column = -1;
  int32_t style = 0;
  uint8_t type = kTypeNumber;
  bool self_closing = false;
  int64_t q = pos + static_cast<int64_t>(t.cell_open.size());
  bool fast = !t.prefixed;

  // Fast start tag: " r=\"A1\" s=\"3\" t=\"s\"" with fixed byte tests.
  while (fast) {
    if (end - q <= 5) {
      fast = false;
      break;
    }
    const uint8_t b = buf[q];
    if (b == '>') {
      ++q;
      break;
    }
    if (b == '/' && buf[q + 1] == '>') {
      q += 2;
      self_closing = true;
      break;
    }
    if (b != ' ' || buf[q + 2] != '=' || buf[q + 3] != '"') {
      fast = false;
      break;
    }
    const uint8_t name = buf[q + 1];
    int64_t v = q + 4;
    if (name == 'r') {
      int64_t n = 0;
      int32_t col = 0;
      while (v + n < end && n < 4 && buf[v + n] >= 'A' && buf[v + n] <= 'Z') {
        col = col * 26 + (buf[v + n] - 'A' + 1);
        ++n;
      }
      if (n == 0 || n > 3) {
        fast = false;
        break;
      }
      v += n;
      while (v < end && buf[v] >= '0' && buf[v] <= '9') ++v;
      if (v >= end || buf[v] != '"') {
        fast = false;
        break;
      }
      column = col - 1;
    } else if (name == 's') {
      int64_t n = 0;
      // Nine digits at most fit the fast path; a tenth sends the tag to the
      // general walk before it is accumulated (it would overflow 32 bits).
      int32_t s = 0;
      while (v + n < end && buf[v + n] >= '0' && buf[v + n] <= '9') {
        if (++n > 9) break;
        s = s * 10 + (buf[v + n - 1] - '0');
      }
      if (n == 0 || n > 9 || v + n >= end || buf[v + n] != '"') {
        fast = false;
        break;
      }
      style = s;
      v += n;
    } else if (name == 't') {
      int64_t close = FindNear(buf, v, end, '"');
      // The general walk ends a start tag at its first '>'; a value holding
      // one must go there too, or the cell would depend on where the buffer
      // (or a parallel chunk) happens to end.
      if (close == end || std::memchr(buf + v, '>', static_cast<size_t>(close - v)) != nullptr) {
        fast = false;
        break;
      }
      type = TypeOf(buf + v, close - v);
      v = close;
    } else {
      fast = false;
      break;
    }
    q = v + 1;
  }

  if (!fast) {
    // General attribute walk over the whole start tag.
    column = -1;
    style = 0;
    type = kTypeNumber;
    const int64_t gt = FindFrom(buf, pos, end, '>');
    if (gt == end) return kIncomplete;
    self_closing = buf[gt - 1] == '/';
    int64_t i = pos + static_cast<int64_t>(t.cell_open.size());
    const int64_t tag_end = self_closing ? gt - 1 : gt;
    while (i < tag_end) {
      if (!IsWs(buf[i])) {
        ++i;
        continue;
      }
      while (i < tag_end && IsWs(buf[i])) ++i;
      const int64_t name_start = i;
      while (i < tag_end && buf[i] != '=' && !IsWs(buf[i])) ++i;
      if (i >= tag_end || buf[i] != '=') continue;
      const int64_t name_len = i - name_start;
      ++i;
      if (i >= tag_end) break;
      const uint8_t quote = buf[i];
      if (quote != '"' && quote != '\'') continue;
      ++i;
      const int64_t close = FindFrom(buf, i, tag_end, quote);
      if (close == tag_end) break;
      if (name_len == 1) {
        const uint8_t name = buf[name_start];
        if (name == 'r') {
          column = ColumnOfReference(buf + i, close - i);
        } else if (name == 's') {
          style = StyleOf(buf + i, close - i);
        } else if (name == 't') {
          type = TypeOf(buf + i, close - i);
        }
      }
      i = close + 1;
    }
    q = gt + 1;
  }

  if (column < 0) column = next_column_;
  next_column_ = column + 1;
  if (self_closing) return q;

  // Content fast paths compare the unprefixed literals.
  if (HasLit(buf, q, end, "<v>")) {
    const int64_t v = q + 3;
    if (type == kTypeShared) {
      int64_t n = 0;
      int64_t index = 0;
      while (v + n < end && n < 10 && buf[v + n] >= '0' && buf[v + n] <= '9') {
        index = index * 10 + (buf[v + n] - '0');
        ++n;
      }
      if (n >= 1 && n <= 9 && HasLit(buf, v + n, end, "</v></c>")) {
        AddSharedString(column, style, index, true);
        return v + n + 8;
      }
    }
    const int64_t lt = FindNear(buf, v, end, '<');
    if (lt < end && HasLit(buf, lt, end, "</v></c>")) {
      const int64_t len = lt - v;
      if (len == 0 && HoldsNoCellWithoutValue(type)) return lt + 8;
      if (type == kTypeShared) {
        int64_t index = 0;
        bool has = LeadingInteger(buf + v, len, index) && index >= 0;
        AddSharedString(column, style, index, has);
      } else if (type == kTypeIsoDate) {
        AddIsoDate(column, style, buf + v, len);
      } else if (type == kTypeFormulaString &&
                 (FindByte(buf + v, static_cast<size_t>(len), '&') < static_cast<size_t>(len) ||
                  FindByte(buf + v, static_cast<size_t>(len), '\r') < static_cast<size_t>(len) ||
                  FindLitFrom(buf, v, lt, "_x") < lt)) {
        GeneralContent(buf, q, lt + 4 - q, column, style, type);
      } else {
        AddNumberLike(column, style, type, buf, v, len, true);
      }
      return lt + 8;
    }
  } else if (type == kTypeInline && HasLit(buf, q, end, "<is><t>")) {
    static constexpr ByteSet kSpecial = XmlBytes::TextSpecialBytes;
    static constexpr ByteSet kNoUnderscore{'<', '&', '\r'};
    const int64_t v = q + 7;
    int64_t stop = v + static_cast<int64_t>(FindAny(buf + v, static_cast<size_t>(end - v), kSpecial));
    // Without an underscore before the stop there can be no "_x" escape.
    const int64_t underscore = stop < end && buf[stop] == '_' ? stop : -1;
    if (underscore >= 0) {
      stop = stop + 1 +
             static_cast<int64_t>(FindAny(buf + stop + 1, static_cast<size_t>(end - stop - 1), kNoUnderscore));
    }
    if (stop < end && buf[stop] == '<' && HasLit(buf, stop, end, "</t></is></c>") &&
        (underscore < 0 || FindLitFrom(buf, underscore, stop, "_x") == stop)) {
      CellDesc& c = accumulator_.AddCell(column);
      c.Number = 0;
      c.Column = column;
      c.TextOffset = static_cast<int32_t>(v);
      c.TextLength = static_cast<int32_t>(stop - v);
      c.Style = style;
      c.SharedStringIndex = -1;
      c.Kind = static_cast<uint8_t>(CellKind::kString);
      c.TextSource = 2;
      c.HasNumber = false;
      return stop + 13;
    }
  }

  // General content: everything up to the cell close token.
  const int64_t close = FindSeqFrom(buf, q, end, t.cell_close);
  if (close == end) return kIncomplete;
  GeneralContent(buf, q, close - q, column, style, type);
  return close + static_cast<int64_t>(t.cell_close.size());
}

void XlsxRowEnumerator::GeneralContent(const uint8_t* buf, int64_t start, int64_t len,
                                       int32_t column, int32_t style, uint8_t type) {
  const Tokens& t = *tokens_;
  const int64_t end = start + len;
  if (type == kTypeInline) {
    ByteView content(buf + start, static_cast<size_t>(len));
    const int32_t offset = accumulator_.TextLength();
    uint8_t* dest = accumulator_.ReserveText(len);
    int32_t written = XmlBytes::JoinTextRuns(content, {dest, static_cast<size_t>(len)},
                                             t.text_open, t.text_close, t.phonetic_open,
                                             t.phonetic_close);
    accumulator_.CommitText(written);
    CellDesc& c = accumulator_.AddCell(column);
    c = CellDesc{0, column, offset, written, style, -1, static_cast<uint8_t>(CellKind::kString), 0,
                 false};
    return;
  }
  // The value: between <v> and </v>, or a value element with attributes.
  int64_t vstart = -1;
  int64_t vend = -1;
  int64_t open = FindSeqFrom(buf, start, end, t.value_open);
  if (open < end) {
    vstart = open + static_cast<int64_t>(t.value_open.size());
  } else {
    // "<v" followed by white space, attributes and '>' (not self-closing).
    const size_t bare = t.value_open.size() - 1;
    int64_t from = start;
    for (;;) {
      int64_t at = FindSequence(buf + from, static_cast<size_t>(end - from), t.value_open.data(), bare) + from;
      if (at >= end) break;
      int64_t after = at + static_cast<int64_t>(bare);
      if (after < end && IsWs(buf[after])) {
        int64_t gt = FindFrom(buf, after, end, '>');
        if (gt < end && buf[gt - 1] != '/') vstart = gt + 1;
        break;
      }
      from = at + 1;
    }
  }
  if (vstart >= 0) {
    int64_t vclose = FindSeqFrom(buf, vstart, end, t.value_close);
    if (vclose < end) {
      vend = vclose;
    } else {
      vstart = -1;
    }
  }
  const bool has_value = vstart >= 0;
  const int64_t vlen = has_value ? vend - vstart : 0;
  if (vlen == 0 && HoldsNoCellWithoutValue(type)) return;
  switch (type) {
    case kTypeShared: {
      int64_t index = 0;
      bool has = has_value && LeadingInteger(buf + vstart, vlen, index) && index >= 0;
      AddSharedString(column, style, index, has);
      return;
    }
    case kTypeFormulaString: {
      const int32_t offset = accumulator_.TextLength();
      int32_t written = 0;
      if (has_value) {
        uint8_t* dest = accumulator_.ReserveText(vlen);
        written = XmlBytes::DecodeText(ByteView(buf + vstart, static_cast<size_t>(vlen)),
                                       {dest, static_cast<size_t>(vlen)});
        written = XmlBytes::DecodeXEscapes({dest, static_cast<size_t>(written)});
        accumulator_.CommitText(written);
      }
      CellDesc& c = accumulator_.AddCell(column);
      c = CellDesc{0, column, offset, written, style, -1, static_cast<uint8_t>(CellKind::kString),
                   0, false};
      return;
    }
    case kTypeIsoDate:
      AddIsoDate(column, style, has_value ? buf + vstart : buf, vlen);
      return;
    default:
      AddNumberLike(column, style, type, buf, has_value ? vstart : 0, vlen, false);
      return;
  }
}

void XlsxRowEnumerator::AddSharedString(int32_t column, int32_t style, int64_t index,
                                        bool has_index) {
  CellDesc& c = accumulator_.AddCell(column);
  c.Number = 0;
  c.Column = column;
  c.Style = style;
  c.Kind = static_cast<uint8_t>(CellKind::kString);
  c.HasNumber = false;
  if (has_index) {
    SharedStringRange range = PackageParts::GetSharedStringRange(shared_offsets_, index);
    c.TextSource = 1;
    c.TextOffset = range.Start;
    c.TextLength = range.Length;
    c.SharedStringIndex = range.Index;
  } else {
    c.TextSource = 0;
    c.TextOffset = accumulator_.TextLength();
    c.TextLength = 0;
    c.SharedStringIndex = -1;
  }
}

void XlsxRowEnumerator::AddNumberLike(int32_t column, int32_t style, uint8_t type,
                                      const uint8_t* buf, int64_t start, int64_t len,
                                      bool in_place) {
  uint8_t kind;
  switch (type) {
    case kTypeBool: kind = static_cast<uint8_t>(CellKind::kBool); break;
    case kTypeError: kind = static_cast<uint8_t>(CellKind::kError); break;
    case kTypeFormulaString:
    case kTypeInline: kind = static_cast<uint8_t>(CellKind::kString); break;
    default:
      kind = static_cast<uint8_t>(IsDateStyle(style) ? CellKind::kDate : CellKind::kNumber);
      break;
  }
  double number = 0;
  bool has_number = false;
  if (type == kTypeNumber && len > 0) {
    switch (ParsePlainDecimal(buf + start, len, number)) {
      case PlainNumber::kNumber: has_number = true; break;
      case PlainNumber::kPastCap: has_number = false; break;
      case PlainNumber::kGeneral:
        has_number = NumberText::TryParseDecimal(buf + start, static_cast<size_t>(len),
                                                 NumberText::kXlsxCap, number);
        break;
    }
    if (!has_number) number = 0;
  }
  int32_t offset;
  uint8_t source;
  if (in_place) {
    offset = static_cast<int32_t>(start);
    source = 2;
  } else {
    offset = accumulator_.TextLength();
    if (len > 0) accumulator_.AppendText({buf + start, static_cast<size_t>(len)});
    source = 0;
  }
  CellDesc& c = accumulator_.AddCell(column);
  c = CellDesc{number, column, offset, static_cast<int32_t>(len), style, -1, kind, source,
               has_number};
}

void XlsxRowEnumerator::AddIsoDate(int32_t column, int32_t style, const uint8_t* value,
                                   int64_t len) {
  int64_t ticks = 0;
  bool ok = false;
  double serial = 0;
  if (len >= 1 && len <= 40) {
    if (IsoDateTime::TryParse(value, static_cast<size_t>(len), ticks)) {
      ok = ticks >= kYear100Ticks;
      if (ok) serial = DateSerial::FromDateTime(ticks, date1904_);
    } else {
      uint8_t buf[48];
      int64_t n = 0;
      if (NormalizeLooseValue(value, len, buf, n)) {
        if (TryParseLooseDate(buf, n, ticks)) {
          ok = ticks >= kYear100Ticks;
          if (ok) serial = DateSerial::FromDateTime(ticks, date1904_);
        } else if (TryParseTimeOfDay(buf, n, ticks)) {
          // A time alone is its fraction of a day in either date system; no
          // date, least of all the day of reading, is put in front of it.
          ok = true;
          serial = DateSerial::FromTimeOfDay(ticks);
        }
      }
    }
  }
  const int32_t offset = accumulator_.TextLength();
  if (ok) {
    uint8_t* dest = accumulator_.ReserveText(32);
    int32_t written = 0;
    if (!DoubleText::TryFormatDouble(serial, {dest, 32}, written)) written = 0;
    accumulator_.CommitText(written);
    CellDesc& c = accumulator_.AddCell(column);
    c = CellDesc{serial, column, offset, written, style, -1, static_cast<uint8_t>(CellKind::kDate),
                 0, true};
    return;
  }
  if (len > 0) accumulator_.AppendText({value, static_cast<size_t>(len)});
  CellDesc& c = accumulator_.AddCell(column);
  c = CellDesc{0, column, offset, static_cast<int32_t>(len), style, -1,
               static_cast<uint8_t>(CellKind::kString), 0, false};
}

}  // namespace tabulo
