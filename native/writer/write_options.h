// tb_write_options across the C boundary: one copy of the caller's 32
// bytes, validated field by field in a fixed order, into the immutable
// settings the writer factory and typed-table writing read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tabulo/tabulo.h"

namespace tabulo::native {

struct NativeWriteOptions {
  std::optional<std::string> SheetName;  // UTF-8, ill-formed sequences as U+FFFD
  std::optional<uint8_t> CsvDelimiter;
  std::optional<uint8_t> CsvQuote;
  std::optional<bool> Date1904;
  std::optional<bool> UseSharedStrings;
};

class NativeWriteOptionsRaw {
 public:
  static constexpr std::string_view kStructName = "tb_write_options";
  static constexpr int32_t kMaxSheetNameBytes = 131068;
  static constexpr int64_t kMaxSheetNameUnits = 31;

  // Reads struct_size first and copies the 32 bytes only when it says 32,
  // so a shorter caller structure is never read past its end. Throws
  // ArgumentCheckError with the struct_size message otherwise.
  static NativeWriteOptionsRaw CopyFromNative(const tb_write_options& options);

  // Throws ArgumentCheckError on the first rejected field.
  NativeWriteOptions Parse() const;

 private:
  tb_write_options raw_{};
};

// NULL gives every field absent; otherwise copy and parse.
NativeWriteOptions ParseWriteOptions(const tb_write_options* options);

}  // namespace tabulo::native
