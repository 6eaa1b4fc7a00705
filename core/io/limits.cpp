/*
 * Raises the exceptions for exceeded limits and computes checked sizes for growing arrays. Limits
 * taken from options are off when zero or negative, whereas the shared-string count and the
 * largest array length are checked regardless.
 */
#include "core/io/limits.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/io/errors.h"
#include "core/reader/options.h"

namespace tabulo {

void ExcelLimits::ThrowColumns(int32_t column) {
  // Reports a column count rather than an index: column 16384 gives 16385. Widening before the
  // addition keeps INT32_MAX from overflowing.
  throw ExcelLimitExceededException("Columns", kColumns, static_cast<int64_t>(column) + 1);
}

void ExcelLimits::ThrowRows(int64_t value) {
  throw ExcelLimitExceededException("Rows", kRows, value);
}

void ExcelLimits::ThrowCellTextTooLong(int32_t length, std::string_view param_name) {
  throw ArgumentError("Cell text exceeds Excel's 32767-character limit (" + DecimalText(length) +
                          " chars).",
                      param_name);
}

void ReaderLimits::Check(int64_t value, int64_t limit, std::string_view name) {
  if (limit > 0 && value > limit) {
    throw ExcelLimitExceededException(std::string(name), limit, value);
  }
}

void ReaderLimits::CheckSharedStringBytes(const TabuloOptions& options, int64_t size) {
  Check(size, options.MaxSharedStringBytes(), "MaxSharedStringBytes");
}

void ReaderLimits::CheckZipEntries(int32_t count, const TabuloOptions& options) {
  if (options.MaxZipEntries() > 0 && count > options.MaxZipEntries()) {
    throw ExcelLimitExceededException("MaxZipEntries", options.MaxZipEntries(), count);
  }
}

void ReaderLimits::CheckSharedStringCount(int32_t unique_count, int32_t part_size) {
  // Integer division rounds down: a 104-byte part allows 20 strings, and a count of 21 throws. The
  // exception carries these counts, although its name speaks of bytes.
  int32_t cap = part_size / 5;
  if (unique_count > cap) {
    throw ExcelLimitExceededException("MaxSharedStringBytes", cap, unique_count);
  }
}

int32_t ReaderLimits::GrowSize(int32_t limit, std::string_view name, int64_t current,
                               int64_t needed, int32_t element_size) {
  // Callers form `needed` in 64 bits (a text length plus a token length can
  // pass INT32_MAX); doubling and the byte size saturate instead of wrapping
  // so the value reported is the one asked for whenever it is representable.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t doubled = current > kMax / 2 ? kMax : current * 2;
  // For current 1000, needed 2500 and 2-byte elements, n is 2500 and bytes 5000; a limit of 4000
  // then throws, reporting 5000.
  int64_t n = std::max({doubled, needed, int64_t{0}});
  int64_t bytes = 0;
  if (__builtin_mul_overflow(n, static_cast<int64_t>(element_size), &bytes)) bytes = kMax;
  if (limit > 0 && bytes > limit) {
    throw ExcelLimitExceededException(std::string(name), limit, bytes);
  }
  // Applies even when limit is off, and guarantees that the cast below fits in 32 bits.
  if (n > kArrayMaxLength) {
    throw ExcelLimitExceededException("ArrayMaxLength", kArrayMaxLength, n);
  }
  return static_cast<int32_t>(n);
}

std::string_view ExcelErrors::Text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERR";
  }
}

}  // namespace tabulo
