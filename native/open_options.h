// tb_open_options: the one copy taken of the caller's structure, its
// validation (fixed order, first failure wins, exact messages) and its
// conversion into TabuloOptions with CsvReaderOptions.
//
// The copy is taken once so a caller (or another of its threads) changing
// the structure mid-call cannot make validation and use disagree. Only the
// struct_size bytes the caller declared are read: an 88-byte 6.0 caller may
// have allocated no more than that.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/csv/csv_options.h"
#include "core/reader/options.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// The validated values, each absent when its field was 0.
struct ParsedOpenOptions {
  static constexpr int32_t kDefaultSourceCacheBlockBytes = 4194304;
  static constexpr int64_t kDefaultSourceCacheBytes = 67108864;
  static constexpr int64_t kDefaultMaxBufferedBytes = 2147483591;

  // Converted to UTF-16 code units at parse time, so no UTF-8 copy of the
  // password is ever made by the library.
  PasswordPtr password;
  bool sniff_dialect = false;  // true only for TB_OPT_TRUE
  std::optional<uint8_t> csv_delimiter;
  std::optional<uint8_t> csv_quote;
  std::optional<bool> csv_detect_bom;
  std::optional<int32_t> csv_max_cell_bytes;
  std::optional<bool> csv_intern_strings;
  std::optional<int64_t> max_total_decompressed_bytes;
  std::optional<int32_t> max_cell_bytes;
  std::optional<int64_t> max_shared_string_bytes;
  std::optional<int32_t> max_zip_entries;
  std::optional<bool> prefetch_decompression;
  std::optional<bool> intern_strings;
  std::optional<bool> verify_zip_checksums;
  std::optional<int32_t> source_cache_block_bytes;  // any non-zero value, either sign
  std::optional<int64_t> source_cache_bytes;
  std::optional<int64_t> max_buffered_bytes;

  // Effective values for tb_open_source / tb_open_stream. A negative block
  // size means "read straight from the callback, no cache".
  int32_t SourceCacheBlockBytes() const {
    return source_cache_block_bytes.value_or(kDefaultSourceCacheBlockBytes);
  }
  int64_t SourceCacheBytes() const { return source_cache_bytes.value_or(kDefaultSourceCacheBytes); }
  int64_t MaxBufferedBytes() const { return max_buffered_bytes.value_or(kDefaultMaxBufferedBytes); }
};

// Every rejection below throws ArgumentCheckError (native/export_frame.h),
// which the export frame turns into TB_INVALID_ARGUMENT with the message.
class NativeOpenOptionsRaw {
 public:
  static constexpr std::string_view kStructName = "tb_open_options";

  // A zero-filled 112-byte record holding the struct_size bytes the caller
  // declared (112 or 88); its struct_size then reads 112.
  static NativeOpenOptionsRaw CopyFromNative(const tb_open_options* options);

  ParsedOpenOptions Parse() const;

  // Shared with the other option structures, which pass their own name.
  static std::optional<uint8_t> ParseByteOption(int32_t value, std::string_view prefix,
                                                std::string_view field);
  static std::optional<bool> ParseTriState(int32_t value, std::string_view prefix,
                                           std::string_view field);
  static std::optional<int32_t> ParseLimit(int32_t value, std::string_view field,
                                           std::string_view prefix = kStructName);
  static std::optional<int64_t> ParseLimit(int64_t value, std::string_view field,
                                           std::string_view prefix = kStructName);

  static TabuloOptions ToReaderOptions(const ParsedOpenOptions& parsed);
  static CsvReaderOptions ToCsvReaderOptions(const ParsedOpenOptions& parsed);

  const tb_open_options& Raw() const { return raw_; }

 private:
  tb_open_options raw_{};
};

namespace Exports {
// NULL options: *out_present = false, true (all defaults). Otherwise the
// copy; a bad struct_size stores its message in the last error and returns
// false. Never throws.
bool TryCopyOpenOptions(const tb_open_options* options, NativeOpenOptionsRaw* out_raw,
                        bool* out_present) noexcept;
}  // namespace Exports

// What an open export needs: copy (when not NULL) and validate; NULL gives
// every default. Throws ArgumentCheckError on the first rejected field.
ParsedOpenOptions ParseOpenOptions(const tb_open_options* options);

}  // namespace tabulo::native
