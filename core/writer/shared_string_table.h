// The shared strings of one XLSX or XLSB workbook: the distinct texts in
// order of first use, their indexes, and the count of every string cell.
//
// Approach: every distinct text is copied once into one growing byte arena;
// an open-addressing table of indexes (with each text's hash beside it)
// finds an existing text without building a string, so a hit allocates
// nothing. Texts are compared byte for byte (ordinal, case-sensitive).
//
// Limits: the count of uses is 64-bit (a workbook can hold 2^34 string
// cells) and is written saturated at 2,147,483,647, a hint to readers; the
// indexes are the formats' signed 32-bit values, so a 2,147,483,648th
// distinct text is refused with ArithmeticOverflowError, leaving the table
// unchanged. Output sizes are formed in 64 bits and the first reservation
// is capped at 32 MiB; the buffer grows by its checked rule after that.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/writer/biff_buffer.h"

namespace tabulo {

class SharedStringTable {
 public:
  static constexpr int64_t kMaxUnique = INT32_MAX;
  static constexpr int64_t kMaxFirstReservation = int64_t{32} << 20;

  // `max_unique` lowers the distinct-text limit (tests).
  explicit SharedStringTable(int64_t max_unique = kMaxUnique);

  // Counts one use of `utf8` (well-formed UTF-8: callers repair it) and
  // returns its index, appending it when new.
  int32_t Add(std::string_view utf8);

  int64_t TotalCount() const noexcept { return total_; }
  int32_t UniqueCount() const noexcept { return static_cast<int32_t>(spans_.size()); }
  // The text at `index` (valid until the next Add).
  std::string_view At(int32_t index) const noexcept;

  // The whole "xl/sharedStrings.xml" part; the caller owns the buffer.
  BiffBuffer WriteXml() const;

  // First reservations of the XML part (32 bytes a string, at least 256) and
  // of the BIFF12 part (24 a string, at least 128), formed in 64 bits and
  // capped.
  static int32_t FirstXmlReservation(int64_t unique) noexcept;
  static int32_t FirstBinaryReservation(int64_t unique) noexcept;

 private:
  struct Span {
    uint64_t offset;
    uint32_t length;
    uint32_t hash;
  };
  static uint32_t Hash(std::string_view s) noexcept;
  void Rehash(size_t slots);

  std::vector<char> arena_;
  std::vector<Span> spans_;
  std::vector<int32_t> slots_;  // index + 1; 0 is empty
  int64_t total_ = 0;
  int64_t max_unique_;
};

}  // namespace tabulo
