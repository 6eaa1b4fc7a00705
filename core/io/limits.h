// Named limits. Every breach is an ExcelLimitExceededException whose name is
// part of the interface (callers match on it), reporting the value that broke
// the limit, never a clamped one.
#pragma once

#include <cstdint>
#include <string_view>

namespace tabulo {

class TabuloOptions;

struct ExcelLimits {
  static constexpr int32_t kColumns = 16384;
  static constexpr int32_t kRows = 1048576;
  static constexpr int32_t kCellTextChars = 32767;

  // Columns 0..16383 are valid; callers test with an unsigned comparison
  // against 0x3FFF so negative columns arrive here too.
  [[noreturn]] static void ThrowColumns(int32_t column);
  [[noreturn]] static void ThrowRows(int64_t value);
  [[noreturn]] static void ThrowCellTextTooLong(int32_t length, std::string_view param_name);

  static constexpr bool IsValidColumn(int32_t column) {
    return static_cast<uint32_t>(column) <= 0x3FFFu;
  }
};

struct ReaderLimits {
  // The largest array length ever asked for, reported as "ArrayMaxLength".
  static constexpr int64_t kArrayMaxLength = 2147483591;

  // Fails when limit > 0 and value > limit.
  static void Check(int64_t value, int64_t limit, std::string_view name);
  static void CheckSharedStringBytes(const TabuloOptions& options, int64_t size);
  static void CheckZipEntries(int32_t count, const TabuloOptions& options);
  // Always on: a declared unique count may not exceed partSize / 5.
  static void CheckSharedStringCount(int32_t unique_count, int32_t part_size);

  // New element count for a working array that holds `current` elements and
  // must hold `needed`: max(2 * current, needed), checked against the byte
  // limit (when > 0) and the largest array length. All arithmetic is 64-bit,
  // so callers pass needed sizes formed in 64 bits too; on failure nothing is
  // returned and the caller's buffer stays as it was.
  [[nodiscard]] static int32_t GrowSize(int32_t limit, std::string_view name, int64_t current,
                                        int64_t needed, int32_t element_size);
};

struct ExcelErrors {
  // Display text of a BIFF8/BIFF12 cell error code ("#ERR" for unknown codes).
  static std::string_view Text(uint8_t code);
};

}  // namespace tabulo
