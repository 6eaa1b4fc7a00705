#include "core/reader/schema_inference.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/reader/cell_value.h"

#if !defined(TABULO_FORCE_SCALAR) && defined(__SSE2__)
#define TABULO_INFER_SSE2 1
#include <emmintrin.h>
#else
#define TABULO_INFER_SSE2 0
#endif

namespace tabulo {

namespace {

bool IsText(std::span<const uint8_t> text, std::string_view word) noexcept {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), reinterpret_cast<const uint8_t*>(word.data()));
}

bool IsZeroOrOne(std::span<const uint8_t> text) noexcept {
  return text.size() == 1 && (text[0] == '0' || text[0] == '1');
}

// The length of the white-space character (as a reader of names counts it:
// ASCII and the Unicode spaces) that starts at p, or 0.
size_t WhiteAt(const std::string& s, size_t p) noexcept {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const size_t left = s.size() - p;
  const uint8_t c = b(p);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && left >= 2 && (b(p + 1) == 0x85 || b(p + 1) == 0xA0)) return 2;
  if (c == 0xE1 && left >= 3 && b(p + 1) == 0x9A && b(p + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && left >= 3) {
    const uint8_t c1 = b(p + 1), c2 = b(p + 2);
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && left >= 3 && b(p + 1) == 0x80 && b(p + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The start of the white-space character that ends just before `end`, or end.
size_t WhiteBefore(const std::string& s, size_t begin, size_t end) noexcept {
  for (size_t width = 1; width <= 3 && width <= end - begin; ++width) {
    if (WhiteAt(s, end - width) == width) return end - width;
  }
  return end;
}

std::optional<std::string> TrimmedName(const std::string& text) {
  size_t begin = 0, end = text.size();
  for (size_t w; begin < end && (w = WhiteAt(text, begin)) != 0;) begin += w;
  for (size_t b; begin < end && (b = WhiteBefore(text, begin, end)) != end;) end = b;
  if (begin == end) return std::nullopt;
  return text.substr(begin, end - begin);
}

using TextClass = SchemaInference::TextClass;

TextClass DateClass(size_t n) noexcept { return n == 10 ? TextClass::kDate : TextClass::kTimestamp; }

bool IsDigit(uint8_t b) noexcept { return static_cast<uint8_t>(b - '0') < 10; }

uint64_t Load8(const uint8_t* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Eight text bytes checked against a template in one word: after the xor, a
// digit byte holds 0..9 (no high nibble in x | (x + 6)) and a separator byte
// is 0. Templates and masks place each byte where a load of the text puts
// it, so the test holds on either byte order; a carry out of a byte only
// comes from a byte that fails on its own.
struct WordShape {
  uint64_t text, digits, separators;
};

constexpr uint64_t kSixes = 0x0606060606060606ull;

constexpr bool Matches(uint64_t w, const WordShape& shape) noexcept {
  const uint64_t x = w ^ shape.text;
  return (((x | (x + kSixes)) & shape.digits) | (x & shape.separators)) == 0;
}

// The byte at i sits where Load8 puts it on this machine.
constexpr uint64_t AtByte(uint8_t value, int i) noexcept {
  const int shift = std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i;
  return uint64_t{value} << shift;
}

// pattern: 8 bytes, '0' a digit, anything else that byte exactly.
constexpr WordShape ShapeOf(const char (&pattern)[9]) noexcept {
  WordShape shape{0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    const bool digit = pattern[i] == '0';
    shape.text |= AtByte(static_cast<uint8_t>(pattern[i]), i);
    shape.digits |= AtByte(digit ? 0xF0 : 0, i);
    shape.separators |= AtByte(digit ? 0 : 0xFF, i);
  }
  return shape;
}

// A word holding the text's bytes (at most 8), zero past them.
template <size_t N>
constexpr uint64_t WordOf(const char (&text)[N]) noexcept {
  static_assert(N - 1 <= 8);
  uint64_t w = 0;
  for (size_t i = 0; i + 1 < N; ++i) w |= AtByte(static_cast<uint8_t>(text[i]), static_cast<int>(i));
  return w;
}

// Once a text matched its word template, the low nibble of each digit byte
// is that digit's value.
uint32_t Digit(uint8_t b) noexcept { return b & 0x0F; }

// The longest day of each month, indexed by the month's two digits as one
// hexadecimal byte (0x01 to 0x12); 0 for every pair that names no month.
// February counts 29, and only that day reads the year.
constexpr auto kLongestDay = [] {
  std::array<uint8_t, 0x9A> longest{};
  constexpr uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m <= 12; ++m) longest[static_cast<size_t>((m / 10) << 4 | (m % 10))] = kDays[m - 1];
  return longest;
}();

bool IsLeapYear(const uint8_t* year_digits) noexcept {
  const auto y = static_cast<int32_t>(Digit(year_digits[0]) * 1000 + Digit(year_digits[1]) * 100 +
                                      Digit(year_digits[2]) * 10 + Digit(year_digits[3]));
  return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0);
}

// Whether IsoDateTime::TryParse accepts the text, without the tick count:
// yyyy-MM-dd, then optionally ' ' or 'T', HH:mm:ss and '.' with 1 to 7
// digits. The words read stay inside the n >= 10 (or >= 19) bytes. The
// fields are checked together, without a branch each: dates in a column
// rarely fail, and every branch costs on every cell that passes.
[[gnu::always_inline]] inline bool IsIsoDateTime(const uint8_t* p, size_t n) noexcept {
  if (!(n == 10 || n == 19 || (n >= 21 && n <= 27))) return false;
  static constexpr WordShape kDateHead = ShapeOf("0000-00-");  // bytes 0..7
  static constexpr WordShape kDateTail = ShapeOf("00-00-00");  // bytes 2..9
  static constexpr WordShape kTime = ShapeOf("00:00:00");      // bytes 11..18
  if (!Matches(Load8(p), kDateHead) || !Matches(Load8(p + 2), kDateTail)) return false;
  const uint32_t day = Digit(p[8]) * 10 + Digit(p[9]);
  const uint32_t month_key = Digit(p[5]) << 4 | Digit(p[6]);
  // Year 0 is the one year the four digits cannot name. Day 0 wraps past
  // every longest day, and a pair naming no month has longest day 0.
  const bool year_zero = std::memcmp(p, "0000", 4) == 0;
  if (year_zero | (day - 1 >= kLongestDay[month_key])) return false;
  if ((day == 29) & (month_key == 0x02) && !IsLeapYear(p)) return false;
  if (n == 10) return true;
  if (!((p[10] == ' ') | (p[10] == 'T')) || !Matches(Load8(p + 11), kTime)) return false;
  // Minutes and seconds below 60 need only their first digit below 6.
  if (!((Digit(p[11]) * 10 + Digit(p[12]) <= 23) & (p[14] <= '5') & (p[17] <= '5'))) return false;
  if (n == 19) return true;
  if (p[19] != '.') return false;
  for (size_t i = 20; i < n; ++i) {
    if (!IsDigit(p[i])) return false;
  }
  return true;
}

bool IsBoolText(const uint8_t* p, size_t n) noexcept {
  return (n == 4 && std::memcmp(p, "true", 4) == 0) || (n == 5 && std::memcmp(p, "false", 5) == 0);
}

// Integers of more than 18 digits may overflow: the integer conversion
// decides, as it does for every such text.
TextClass LongInteger(std::span<const uint8_t> text) noexcept {
  int64_t v = 0;
  return CellValue::TryGetInt64(CellView(CellKind::kString, text, 0), v) ? TextClass::kInteger
                                                                          : TextClass::kText;
}

// The class of a text that is no ISO date, from where its digits end:
// start is 1 after a sign, first the first byte past it that is no digit
// (n for none), more whether another such byte follows. Every shape lands
// here except the common ones Classify settles itself.
TextClass NumberShape(const uint8_t* p, size_t n, size_t start, size_t first, bool more) noexcept {
  const size_t int_digits = first - start;
  // A leading zero keeps "007" and "01.5" texts.
  if (int_digits > 1 && p[start] == '0') return TextClass::kText;
  if (first == n) {
    if (int_digits == 0) return TextClass::kText;  // "", "+", "-"
    if (int_digits > 18) return LongInteger({p, n});
    return n == 1 && p[0] <= '1' ? TextClass::kZeroOrOne : TextClass::kInteger;
  }
  if (p[first] != '.') {
    // Past a sign or a digit no boolean can follow; an exponent or any other
    // byte keeps the text a text.
    return first == 0 && IsBoolText(p, n) ? TextClass::kBool : TextClass::kText;
  }
  if (more) return TextClass::kText;  // an exponent or another byte after the fraction
  const size_t digits = n - start - 1;
  if (digits == 0) return TextClass::kText;  // "." alone
  // Up to 19 digits the decimal parse always has a result: the mantissa
  // fits 64 bits and the power of ten, at most 19 places down, is one the
  // correctly rounded composition always decides. Longer texts (leading
  // zeros, long fractions) take the parse itself.
  if (digits <= 19) return TextClass::kDecimal;
  double v = 0;
  return NumberText::TryParseDecimal(p, n, NumberText::kMaxCap, v) ? TextClass::kDecimal
                                                                   : TextClass::kText;
}

// 0x80 in each byte that is not an ASCII digit: after the xor a digit is
// 0..9, and adding 0x76 to the low seven bits sets the high bit from 10 up
// without carrying into the next byte.
uint64_t NonDigitBytes(uint64_t w) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t x = w ^ (0x30 * kOnes);
  return (((x & (0x7F * kOnes)) + 0x76 * kOnes) | x) & (0x80 * kOnes);
}

// The widest text the word path takes: four words.
constexpr size_t kWordPathBytes = 32;

// The non-digit bytes among the first 8 < n <= 32 at p (little-endian) as
// flags in one word, at bit 7 of their byte for bytes 0..7, bit 6 for
// 8..15, bit 5 for 16..23 and bit 4 for 24..31: the words' flags never
// collide, so one word tells whether there is none, one or more, and one
// flag alone tells its byte. Reads ceil(n / 8) words.
[[gnu::always_inline]] inline uint64_t FoldedNonDigits(const uint8_t* p, size_t n) noexcept {
  const auto keep = [](size_t bytes) { return ~uint64_t{0} >> (64 - 8 * bytes); };  // 1..8 bytes
  const uint64_t head = NonDigitBytes(Load8(p));
  if (n <= 16) return head | (NonDigitBytes(Load8(p + 8)) & keep(n - 8)) >> 1;
  const uint64_t two = head | NonDigitBytes(Load8(p + 8)) >> 1;
  if (n <= 24) return two | (NonDigitBytes(Load8(p + 16)) & keep(n - 16)) >> 2;
  return two | NonDigitBytes(Load8(p + 16)) >> 2 | (NonDigitBytes(Load8(p + 24)) & keep(n - 24)) >> 3;
}

// The byte whose flag is the one set bit of a FoldedNonDigits word.
size_t FoldedByte(uint64_t flag) noexcept {
  const auto bit = static_cast<size_t>(std::countr_zero(flag));
  return 8 * (7 - (bit & 7)) + (bit >> 3);
}

// The class of a text that starts with no sign, digit or '.': only the
// words remain, compared whole, from `w`, the text's first bytes (at most 8)
// with zeros past them. A boolean column holds "true" and "false" in no
// order, so a branch on the length would be mispredicted half the time. The
// length still counts, for texts that carry zero bytes ("true\0").
[[gnu::always_inline]] inline TextClass WordClass(uint64_t w, size_t n) noexcept {
  static constexpr uint64_t kTrue = WordOf("true"), kFalse = WordOf("false");
  return ((w == kTrue) & (n == 4)) | ((w == kFalse) & (n == 5)) ? TextClass::kBool : TextClass::kText;
}

// readable >= n bytes may be read at p (the row buffer usually runs on past
// the cell). With whole words readable, a mask of the text's non-digit bytes
// replaces the byte loops, whose exits a branch predictor keeps missing on
// numbers of varying length.
//
// kVector: with SSE2, texts of up to 16 bytes with 16 readable take one
// vector compare for their non-digit mask; the word forms below are its
// scalar twin, which ClassifyTextScalar keeps reachable for tests.
template <bool kVector>
[[gnu::always_inline]] inline TextClass Classify(const uint8_t* p, size_t n, size_t readable) noexcept {
  if (n >= 10 && p[4] == '-') {
    // A '-' at position 4 ends any number shape and is no boolean, so only
    // the ISO form can recognise the text.
    return IsIsoDateTime(p, n) ? DateClass(n) : TextClass::kText;
  }
  if (n == 0) return TextClass::kText;
  // Signs come and go at random in a column: no branch on them.
  const size_t start = static_cast<size_t>((p[0] == '+') | (p[0] == '-'));
  // first: the first byte past the sign that is no digit (n for none);
  // more: another such byte follows it.
  size_t first;
  bool more;
#if TABULO_INFER_SSE2
  if (kVector && n <= 16 && readable >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    // A digit byte is 0..9 after the subtraction, read unsigned.
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    uint32_t mask = ~static_cast<uint32_t>(_mm_movemask_epi8(digit));
    mask &= ((uint32_t{1} << n) - 1) & ~static_cast<uint32_t>(start);  // the text, not the sign
    first = mask == 0 ? n : static_cast<size_t>(std::countr_zero(mask));
    more = (mask & (mask - 1)) != 0;
    if (first == 0 && p[0] != '.') {
      return WordClass(Load8(p) & (~uint64_t{0} >> (64 - 8 * (n < 8 ? n : 8))), n);
    }
  } else
#endif
  if (std::endian::native == std::endian::little && n <= 8 && readable >= 8) {
    // Most numbers fit one word, whose 0x80 flags need no gathering.
    const uint64_t keep = ~uint64_t{0} >> (64 - 8 * n);  // 1 <= n <= 8
    const uint64_t w = Load8(p) & keep;
    uint64_t flags = NonDigitBytes(w) & keep;
    flags &= ~(uint64_t{start} << 7);  // the sign
    first = flags == 0 ? n : static_cast<size_t>(std::countr_zero(flags)) / 8;
    more = (flags & (flags - 1)) != 0;
    if (first == 0 && p[0] != '.') return WordClass(w, n);
  } else if (std::endian::native == std::endian::little && n <= kWordPathBytes &&
             readable >= (n + 7) / 8 * 8) {
    // n > 8 here: a shorter text with 8 bytes readable took the branch above.
    const uint64_t flags = FoldedNonDigits(p, n) & ~(uint64_t{start} << 7);  // not the sign
    // Past 8 bytes two non-digits leave no number and no boolean.
    if ((flags & (flags - 1)) != 0) return TextClass::kText;
    first = flags == 0 ? n : FoldedByte(flags);
    more = false;
  } else {
    size_t i = start;
    while (i < n && IsDigit(p[i])) ++i;
    first = i;
    if (i < n && p[i] == '.') {
      ++i;
      while (i < n && IsDigit(p[i])) ++i;
    }
    more = first < n && i != n;
  }
  // The common shapes, decided here: 1 to 18 digits, and up to 19 digits
  // around one '.', each without a leading zero. NumberShape has the rest.
  const size_t digits = n - start - (first != n ? 1 : 0);
  if (!more && digits - 1 < 18 && (first - start < 2 || p[start] != '0')) {
    if (first == n) return n == 1 && p[0] <= '1' ? TextClass::kZeroOrOne : TextClass::kInteger;
    if (p[first] == '.') return TextClass::kDecimal;
  }
  // A first byte that is neither sign, digit nor '.' leaves only the words.
  if (first == 0 && p[0] != '.') return IsBoolText(p, n) ? TextClass::kBool : TextClass::kText;
  return NumberShape(p, n, start, first, more);
}

// A column's observations as bits, so that each cell adds its own with one
// or: the sampling loop keeps these, ColumnStat is their readable form.
constexpr uint16_t kSawEmpty = 1 << 0;
constexpr uint16_t kSawText = 1 << 1;
constexpr uint16_t kSawNumber = 1 << 2;
constexpr uint16_t kSawDate = 1 << 3;
constexpr uint16_t kSawTimestamp = 1 << 4;
constexpr uint16_t kSawBool = 1 << 5;
constexpr uint16_t kSawOther = 1 << 6;
constexpr uint16_t kSawNonIntegral = 1 << 7;
constexpr uint16_t kSawNotZeroOne = 1 << 8;
// A string column whatever follows: only nullability can still change.
constexpr uint16_t kSettled = kSawText | kSawOther;

// By TextClass.
constexpr uint16_t kClassSeen[7] = {
    kSawText,                                          // kText
    kSawNumber,                                        // kZeroOrOne
    kSawNumber | kSawNotZeroOne,                       // kInteger
    kSawNumber | kSawNonIntegral | kSawNotZeroOne,     // kDecimal
    kSawBool,                                          // kBool
    kSawDate,                                          // kDate
    kSawTimestamp,                                     // kTimestamp
};

uint16_t SeenOfClass(TextClass c) noexcept { return kClassSeen[static_cast<size_t>(c)]; }

// A date cell holding a time of day is a timestamp, so that a column of
// date-times or of times keeps its times. The fraction is taken as the
// typed columns read it, to the tick: one that rounds to midnight is a whole
// day. The date system moves serials by whole days only, so either gives
// the same answer; a serial that is no date stays a date, as before.
uint16_t DateCellSeen(const CellView& cell) noexcept {
  // A whole serial, the common date cell, needs no conversion: it is a date
  // whether or not it is one the typed columns can hold.
  if (cell.HasNumber && cell.Number == std::floor(cell.Number)) return kSawDate;
  int64_t ticks = 0;
  if (cell.TryGetDateTime(false, ticks) && ticks % DateSerial::kTicksPerDay != 0) return kSawTimestamp;
  return kSawDate;
}

[[gnu::always_inline]] inline uint16_t SeenOfCell(const CellView& cell, bool classify_text) noexcept {
  switch (static_cast<CellKind>(cell.Kind)) {
    case CellKind::kEmpty: return kSawEmpty;
    case CellKind::kString:
      return classify_text ? SeenOfClass(SchemaInference::ClassifyText(cell.Text)) : kSawText;
    case CellKind::kNumber: {
      uint16_t seen = kSawNumber;
      int64_t v = 0;
      if (!CellValue::TryGetInt64(cell, v)) seen |= kSawNonIntegral;
      if (!IsZeroOrOne(cell.Text)) seen |= kSawNotZeroOne;
      return seen;
    }
    case CellKind::kDate: return DateCellSeen(cell);
    case CellKind::kBool: return kSawBool;
    default: return kSawOther;
  }
}

void AddSeen(SchemaInference::ColumnStat& stat, uint16_t seen) noexcept {
  stat.saw_empty |= (seen & kSawEmpty) != 0;
  stat.saw_text |= (seen & kSawText) != 0;
  stat.saw_number |= (seen & kSawNumber) != 0;
  stat.saw_date |= (seen & kSawDate) != 0;
  stat.saw_timestamp |= (seen & kSawTimestamp) != 0;
  stat.saw_bool |= (seen & kSawBool) != 0;
  stat.saw_other |= (seen & kSawOther) != 0;
  stat.saw_non_integral |= (seen & kSawNonIntegral) != 0;
  stat.saw_not_zero_one |= (seen & kSawNotZeroOne) != 0;
}

struct Tally {
  int32_t count = 0;
  uint16_t seen = 0;
};

// What one cell adds to its column's tally, all but the count.
template <bool kClassify>
[[gnu::always_inline]] inline void ObserveCell(Tally& tally, const Row& row, const CellDesc& cell,
                                               const std::span<const uint8_t> (&spans)[3]) {
  if ((tally.seen & kSettled) != 0) {
    // The cell's value can change nothing, so it is not looked at.
    // Without a branch: empty cells come in no pattern a predictor learns.
    tally.seen |= static_cast<uint16_t>(cell.Kind == static_cast<uint8_t>(CellKind::kEmpty)) * kSawEmpty;
    return;
  }
  if (kClassify && cell.Kind == static_cast<uint8_t>(CellKind::kString) && cell.TextSource < 3) {
    // The common CSV cell: classified straight from the row's bytes,
    // with the bounds check a CellView makes but nothing else built.
    // A negative offset or length shows as the top bit of either.
    const std::span<const uint8_t> span = spans[cell.TextSource];
    const auto offset = static_cast<uint32_t>(cell.TextOffset);
    const auto length = static_cast<uint32_t>(cell.TextLength);
    if (((offset | length) & 0x80000000u) != 0 || uint64_t{offset} + length > span.size()) {
      throw InternalError("A cell's text lies outside its row buffer.");
    }
    tally.seen |= SeenOfClass(Classify<true>(span.data() + offset, length, span.size() - offset));
    return;
  }
  tally.seen |= SeenOfCell(CellView(row, cell), kClassify);
}

// Observes up to sample_size rows into tallies (grown with names to every
// column seen); the number of rows read. One instance per classification
// setting keeps the test out of the per-cell loop.
//
// A row's leading cells that stand at their own index (all of a CSV row's)
// are not counted one by one: leading[k] counts the rows with k such cells,
// and the caller adds to each column the rows whose leading run covers it.
// Every other cell counts itself.
template <bool kClassify>
int32_t SampleRows(IExcelRowEnumerator& rows, int32_t sample_size, std::vector<Tally>& tallies,
                   std::vector<int32_t>& leading, std::vector<std::optional<std::string>>& names) {
  int32_t sampled = 0;
  leading.assign(tallies.size() + 1, 0);
  while (sampled < sample_size && rows.Advance()) {
    ++sampled;
    const Row& row = rows.Current();
    const std::span<const uint8_t> spans[3] = {row.Text0, row.Text1, row.Text2};
    Tally* tally_of = tallies.data();
    size_t columns = tallies.size();
    const CellDesc* const cells = row.Cells.data();
    const size_t cell_count = row.Cells.size();
    // Within the tallies, so no column needs a bounds test of its own.
    const size_t run_limit = std::min(cell_count, columns);
    size_t i = 0;
    for (; i < run_limit && cells[i].Column == static_cast<int32_t>(i); ++i) {
      ObserveCell<kClassify>(tally_of[i], row, cells[i], spans);
    }
    ++leading[i];
    for (; i < cell_count; ++i) {
      const CellDesc& cell = cells[i];
      // Unsigned, a negative column is past any size: one test covers both.
      if (static_cast<uint32_t>(cell.Column) >= columns) {
        if (cell.Column < 0) continue;
        columns = static_cast<size_t>(cell.Column) + 1;
        tallies.resize(columns);
        names.resize(columns);
        leading.resize(columns + 1);
        tally_of = tallies.data();
      }
      Tally& tally = tally_of[cell.Column];
      ++tally.count;
      ObserveCell<kClassify>(tally, row, cell, spans);
    }
  }
  return sampled;
}

}  // namespace

std::string_view ColumnTypeName(ExcelColumnType type) noexcept {
  switch (type) {
    case ExcelColumnType::kStringColumn: return "StringColumn";
    case ExcelColumnType::kInt64Column: return "Int64Column";
    case ExcelColumnType::kFloat64Column: return "Float64Column";
    case ExcelColumnType::kBoolColumn: return "BoolColumn";
    case ExcelColumnType::kDateColumn: return "DateColumn";
    case ExcelColumnType::kTimeColumn: return "TimeColumn";
    case ExcelColumnType::kTimestampColumn: return "TimestampColumn";
  }
  return "Unknown";
}

size_t ExcelColumnSchema::Hash() const noexcept {
  size_t h = std::hash<int32_t>{}(Index);
  const auto mix = [&h](size_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
  mix(Name ? std::hash<std::string>{}(*Name) : 0x51ED270B27ull);
  mix(std::hash<int32_t>{}(static_cast<int32_t>(Type)));
  mix(IsNullable ? 1 : 2);
  return h;
}

std::string ExcelColumnSchema::ToString() const {
  std::string s = "ExcelColumnSchema { Index = " + DecimalText(Index) + ", Name = ";
  if (Name) s += *Name;
  s += ", Type = ";
  s += ColumnTypeName(Type);
  s += IsNullable ? ", IsNullable = True }" : ", IsNullable = False }";
  return s;
}

bool SchemaInference::SkipToHeaderRow(IExcelRowEnumerator& rows, int32_t header_row,
                                      std::string& message) {
  message.clear();
  for (int32_t i = 0; i < header_row; ++i) {
    if (!rows.Advance()) {
      message = "sheet has fewer than " + DecimalText(header_row) +
                " row(s); cannot resolve header_row.";
      return false;
    }
  }
  return true;
}

namespace {

// The text within the buffer it may read past itself in.
template <bool kVector>
TextClass ClassifyInBuffer(std::span<const uint8_t> text, std::span<const uint8_t> buffer) noexcept {
  assert(text.empty() || (text.data() >= buffer.data() &&
                          text.data() + text.size() <= buffer.data() + buffer.size()));
  const size_t readable = text.empty() ? 0 : static_cast<size_t>(buffer.data() + buffer.size() - text.data());
  return Classify<kVector>(text.data(), text.size(), readable);
}

}  // namespace

SchemaInference::TextClass SchemaInference::ClassifyText(std::span<const uint8_t> text,
                                                          std::span<const uint8_t> buffer) noexcept {
  return ClassifyInBuffer<true>(text, buffer);
}

SchemaInference::TextClass SchemaInference::ClassifyTextScalar(std::span<const uint8_t> text,
                                                                std::span<const uint8_t> buffer) noexcept {
  return ClassifyInBuffer<false>(text, buffer);
}

SchemaInference::TextClass SchemaInference::ClassifyTextReference(
    std::span<const uint8_t> text) noexcept {
  const size_t n = text.size();
  int64_t ticks = 0;
  if (n >= 10 && text[4] == '-') {
    return IsoDateTime::TryParse(text, ticks) ? DateClass(n) : TextClass::kText;
  }
  size_t p = n > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const size_t digits_start = p;
  while (p < n && IsDigit(text[p])) ++p;
  const size_t digits = p - digits_start;
  const bool whole = digits > 0 && p == n;
  const bool no_leading_zero = digits <= 1 || text[digits_start] != '0';
  if (whole && no_leading_zero) {
    int64_t v = 0;
    if (!CellValue::TryGetInt64(CellView(CellKind::kString, text, 0), v)) return TextClass::kText;
    return IsZeroOrOne(text) ? TextClass::kZeroOrOne : TextClass::kInteger;
  }
  double v = 0;
  if (no_leading_zero && NumberText::TryParseDecimal(text.data(), n, NumberText::kMaxCap, v) &&
      std::find_if(text.begin(), text.end(), [](uint8_t b) { return (b | 0x20) == 'e'; }) ==
          text.end()) {
    return TextClass::kDecimal;
  }
  if (IsText(text, "true") || IsText(text, "false")) return TextClass::kBool;
  if (IsoDateTime::TryParse(text, ticks)) return DateClass(n);
  return TextClass::kText;
}

void SchemaInference::Observe(ColumnStat& stat, const CellView& cell, bool classify_text) noexcept {
  ++stat.count;
  AddSeen(stat, SeenOfCell(cell, classify_text));
}

ExcelColumnType SchemaInference::ResolveType(const ColumnStat& stat, bool classify_text) noexcept {
  if (stat.saw_other) return ExcelColumnType::kStringColumn;
  const bool numbers_are_bools = classify_text && stat.saw_bool && stat.saw_number &&
                                 !stat.saw_non_integral && !stat.saw_not_zero_one;
  const bool number = stat.saw_number && !numbers_are_bools;
  const bool date_like = stat.saw_date || stat.saw_timestamp;
  const int groups = int{stat.saw_text} + int{number} + int{date_like} + int{stat.saw_bool};
  if (groups != 1 || stat.saw_text) return ExcelColumnType::kStringColumn;
  if (date_like) {
    return stat.saw_timestamp ? ExcelColumnType::kTimestampColumn : ExcelColumnType::kDateColumn;
  }
  if (stat.saw_bool) return ExcelColumnType::kBoolColumn;
  return stat.saw_non_integral ? ExcelColumnType::kFloat64Column : ExcelColumnType::kInt64Column;
}

std::vector<ExcelColumnSchema> SchemaInference::Infer(IExcelRowEnumerator& rows, bool date1904,
                                                      int32_t header_row, int32_t sample_size,
                                                      bool classify_text, int32_t first_column) {
  // Date cells are known by their kind and date texts by their ISO form, so
  // the date system changes no observation.
  (void)date1904;
  assert(first_column >= 0 && "callers pass a non-negative first column");
  if (header_row < 0) throw ArgumentOutOfRangeError("headerRow");
  if (sample_size <= 0) throw ArgumentOutOfRangeError("sampleSize");

  std::vector<std::optional<std::string>> names;
  std::vector<Tally> tallies;
  const auto ensure_column = [&](int32_t column) {
    const auto needed = static_cast<size_t>(column) + 1;
    if (tallies.size() < needed) {
      tallies.resize(needed);
      names.resize(needed);
    }
  };

  if (header_row > 0) {
    std::string message;
    // The message is the whole sentence C callers see, so no parameter
    // suffix is added to it.
    if (!SkipToHeaderRow(rows, header_row, message)) throw ArgumentError(message);
    const Row& row = rows.Current();
    for (const CellDesc& cell : row.Cells) {
      if (cell.Column < 0) continue;
      ensure_column(cell.Column);
      const CachedString text = CellView(row, cell).GetString();
      names[static_cast<size_t>(cell.Column)] = TrimmedName(*text);
    }
  }

  std::vector<int32_t> leading;
  const int32_t sampled = classify_text ? SampleRows<true>(rows, sample_size, tallies, leading, names)
                                         : SampleRows<false>(rows, sample_size, tallies, leading, names);
  std::vector<ColumnStat> stats(tallies.size());
  // Rows whose leading run reaches past column c, counted from the last
  // column down.
  int32_t runs_past = 0;
  for (size_t c = tallies.size(); c-- > 0;) {
    runs_past += leading[c + 1];
    tallies[c].count += runs_past;
  }
  for (size_t c = 0; c < tallies.size(); ++c) {
    stats[c].count = tallies[c].count;
    AddSeen(stats[c], tallies[c].seen);
    if (stats[c].count < sampled) stats[c].saw_empty = true;
  }

  std::vector<ExcelColumnSchema> result;
  const auto count = static_cast<int32_t>(stats.size());
  if (first_column >= count) return result;
  result.reserve(static_cast<size_t>(count - first_column));
  for (int32_t c = first_column; c < count; ++c) {
    const ColumnStat& stat = stats[static_cast<size_t>(c)];
    result.push_back(ExcelColumnSchema{c, names[static_cast<size_t>(c)],
                                       ResolveType(stat, classify_text), stat.saw_empty});
  }
  return result;
}

}  // namespace tabulo
