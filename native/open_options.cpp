/*
 * Turns the caller's C option structure into the option objects the readers take. Data moves in
 * three steps: CopyFromNative takes a private copy sized by the caller's struct_size, Parse checks
 * it field by field into optionals, and the To... functions apply just the values that are present
 * on top of the library defaults. A zero field therefore means "not set" throughout and leaves the
 * default alone. Rejections travel as ArgumentCheckError, except through TryCopyOpenOptions, which
 * turns them into a last-error message and false.
 */
#include "native/open_options.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/io/errors.h"
#include "native/export_frame.h"

namespace tabulo::native {

namespace {

// The rejection message in Parse spells this limit out as 4096, so the two must change together.
constexpr int32_t kMaxPasswordBytes = 4096;

// Being noreturn lets ParseTriState end in its default case without returning a value.
[[noreturn]] void Reject(std::string message) { throw ArgumentCheckError(std::move(message)); }

// Gives the name used in messages: "tb_open_options" and "csv_quote" become
// "tb_open_options.csv_quote".
std::string FieldPrefix(std::string_view prefix, std::string_view field) {
  std::string s(prefix);
  s += '.';
  s += field;
  return s;
}

// One body for the 32-bit and 64-bit limits, so both widths share the same rule and wording. There
// is no upper bound here: 1 up to the type's maximum passes.
template <class T>
std::optional<T> ParseLimitOf(T value, std::string_view field, std::string_view prefix) {
  if (value == 0) return std::nullopt;
  if (value < 0) {
    Reject(FieldPrefix(prefix, field) + " must be 0 (default) or a positive value; got " +
           DecimalText(value) + ".");
  }
  return value;
}

}  // namespace

// Precondition: options is not null, as its bytes are read at once; TryCopyOpenOptions and
// ParseOpenOptions both test for null first.
NativeOpenOptionsRaw NativeOpenOptionsRaw::CopyFromNative(const tb_open_options* options) {
  int32_t size = 0;
  // The size is read alone, from the first four bytes, because until it is known nothing tells how
  // much of the structure may be read.
  std::memcpy(&size, options, sizeof size);
  if (size != TB_OPEN_OPTIONS_SIZE && size != TB_OPEN_OPTIONS_SIZE_6_0) {
    Reject("tb_open_options.struct_size is " + DecimalText(size) +
           ", but this library expects 112 (or 88 for the 6.0 layout).");
  }
  NativeOpenOptionsRaw copy;
  // With a size of 88, the last 24 bytes of the record keep their zeros, so the fields there parse
  // as not set.
  std::memcpy(&copy.raw_, options, static_cast<size_t>(size));
  copy.raw_.struct_size = TB_OPEN_OPTIONS_SIZE;
  return copy;
}

// Since 0 means not set, a NUL byte cannot be asked for. 44 gives a comma, while 256 is rejected
// before the cast could cut it down to 0.
std::optional<uint8_t> NativeOpenOptionsRaw::ParseByteOption(int32_t value,
                                                             std::string_view prefix,
                                                             std::string_view field) {
  if (value == 0) return std::nullopt;
  if (value < 1 || value > 255) {
    Reject(FieldPrefix(prefix, field) + " must be 0 (default) or a byte value 1-255; got " +
           DecimalText(value) + ".");
  }
  return static_cast<uint8_t>(value);
}

// Keeps an explicit false apart from not set: false overrides a library default, nullopt leaves it
// as it is.
std::optional<bool> NativeOpenOptionsRaw::ParseTriState(int32_t value, std::string_view prefix,
                                                        std::string_view field) {
  switch (value) {
    case TB_OPT_DEFAULT: return std::nullopt;
    case TB_OPT_FALSE: return false;
    case TB_OPT_TRUE: return true;
    default:
      Reject(FieldPrefix(prefix, field) +
             " must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got " + DecimalText(value) + ".");
  }
}

// Here the field comes before the prefix, the reverse of ParseByteOption and ParseTriState. Both
// are string views, so swapped arguments would compile and only garble the message.
std::optional<int32_t> NativeOpenOptionsRaw::ParseLimit(int32_t value, std::string_view field,
                                                        std::string_view prefix) {
  return ParseLimitOf(value, field, prefix);
}

std::optional<int64_t> NativeOpenOptionsRaw::ParseLimit(int64_t value, std::string_view field,
                                                        std::string_view prefix) {
  return ParseLimitOf(value, field, prefix);
}

// Reads the private copy alone, with one exception: the copy holds the password's pointer, not its
// bytes, so the caller's password memory must stay valid until this returns.
ParsedOpenOptions NativeOpenOptionsRaw::Parse() const {
  const tb_open_options& r = raw_;
  const std::string_view s = kStructName;
  ParsedOpenOptions p;
  // The order of these checks is part of the interface: with several bad
  // fields, the first one here is the one reported.
  p.csv_delimiter = ParseByteOption(r.csv_delimiter, s, "csv_delimiter");
  p.csv_quote = ParseByteOption(r.csv_quote, s, "csv_quote");
  p.csv_max_cell_bytes = ParseLimit(r.csv_max_cell_bytes, "csv_max_cell_bytes");
  p.max_cell_bytes = ParseLimit(r.max_cell_bytes, "max_cell_bytes");
  p.max_zip_entries = ParseLimit(r.max_zip_entries, "max_zip_entries");
  p.max_total_decompressed_bytes =
      ParseLimit(r.max_total_decompressed_bytes, "max_total_decompressed_bytes");
  p.max_shared_string_bytes = ParseLimit(r.max_shared_string_bytes, "max_shared_string_bytes");
  p.source_cache_bytes = ParseLimit(r.source_cache_bytes, "source_cache_bytes");
  p.max_buffered_bytes = ParseLimit(r.max_buffered_bytes, "max_buffered_bytes");
  // The one tri-state where not set and false become the same value; the others stay optional.
  p.sniff_dialect = ParseTriState(r.csv_sniff_dialect, s, "csv_sniff_dialect").value_or(false);
  p.csv_detect_bom = ParseTriState(r.csv_detect_bom, s, "csv_detect_bom");
  p.csv_intern_strings = ParseTriState(r.csv_intern_strings, s, "csv_intern_strings");
  p.prefetch_decompression = ParseTriState(r.prefetch_decompression, s, "prefetch_decompression");
  p.intern_strings = ParseTriState(r.intern_strings, s, "intern_strings");
  p.verify_zip_checksums = ParseTriState(r.verify_zip_checksums, s, "verify_zip_checksums");
  // A null pointer with length 0 means no password. In the test below, a length of -1 turns into
  // 4294967295 and so exceeds 4096.
  if (r.password != nullptr) {
    // Unsigned, so a negative length is rejected by the same test.
    if (static_cast<uint32_t>(r.password_len) > static_cast<uint32_t>(kMaxPasswordBytes)) {
      Reject("tb_open_options.password_len must be between 0 and 4096; got " +
             DecimalText(r.password_len) + ".");
    }
    // Length 0 is the empty password, which still counts as given.
    p.password = ExcelPassword::FromUtf8(
        std::string_view(r.password, static_cast<size_t>(r.password_len)));
  } else if (r.password_len != 0) {
    // A length without a pointer is reported rather than ignored, as the file would otherwise be
    // opened without the password the caller meant to give.
    Reject("tb_open_options.password_len is " + DecimalText(r.password_len) +
           " but password is null.");
  }
  // No range check, because negative values carry a meaning: tb_open_source then reads without a
  // cache.
  if (r.source_cache_block_bytes != 0) p.source_cache_block_bytes = r.source_cache_block_bytes;
  return p;
}

// Order matters: the two override calls at the end read back the limit and interning set before
// them, so new csv_* settings belong above those calls.
CsvReaderOptions NativeOpenOptionsRaw::ToCsvReaderOptions(const ParsedOpenOptions& p) {
  CsvReaderOptions o = CsvReaderOptions::Default();
  if (p.sniff_dialect) o = o.WithSniffDialect(true);
  if (p.csv_delimiter) o = o.WithDelimiter(*p.csv_delimiter);
  if (p.csv_quote) o = o.WithQuote(*p.csv_quote);
  if (p.csv_detect_bom) o = o.WithDetectEncodingFromByteOrderMark(*p.csv_detect_bom);
  if (p.csv_max_cell_bytes) o = o.WithMaxCellBytes(*p.csv_max_cell_bytes);
  if (p.csv_intern_strings) o = o.WithInternStrings(*p.csv_intern_strings);
  // Always present, so a CSV workbook opened through the C interface takes
  // its cell limit and interning from the csv_* fields only, never from
  // max_cell_bytes / intern_strings (which are for the workbook formats).
  o = o.WithMaxCellBytesOverride(o.MaxCellBytes());
  o = o.WithInternStringsOverride(o.InternStrings());
  return o;
}

// The source cache and buffering limits are not carried over; tb_open_source and tb_open_stream
// take them from ParsedOpenOptions directly.
TabuloOptions NativeOpenOptionsRaw::ToReaderOptions(const ParsedOpenOptions& p) {
  TabuloOptions o = TabuloOptions::Default();
  if (p.max_total_decompressed_bytes) {
    o = o.WithMaxTotalDecompressedBytes(*p.max_total_decompressed_bytes);
  }
  if (p.max_cell_bytes) o = o.WithMaxCellBytes(*p.max_cell_bytes);
  if (p.max_shared_string_bytes) o = o.WithMaxSharedStringBytes(*p.max_shared_string_bytes);
  if (p.max_zip_entries) o = o.WithMaxZipEntries(*p.max_zip_entries);
  if (p.prefetch_decompression) o = o.WithPrefetchDecompression(*p.prefetch_decompression);
  if (p.intern_strings) o = o.WithInternStrings(*p.intern_strings);
  if (p.verify_zip_checksums) o = o.WithVerifyZipChecksums(*p.verify_zip_checksums);
  if (p.password) o = o.WithPassword(p.password);
  // Attached whatever the format, since with automatic detection it is not yet known here whether
  // the input is CSV.
  return o.WithCsv(std::make_shared<const CsvReaderOptions>(ToCsvReaderOptions(p)));
}

// Checks struct_size alone; bad field values surface later, in Parse. *out_raw is written only
// once the copy has succeeded, so after NULL or a failure it keeps its former content.
bool Exports::TryCopyOpenOptions(const tb_open_options* options, NativeOpenOptionsRaw* out_raw,
                                 bool* out_present) noexcept {
  *out_present = false;
  if (options == nullptr) return true;
  try {
    *out_raw = NativeOpenOptionsRaw::CopyFromNative(options);
  } catch (const ArgumentCheckError& e) {
    LastError::Set(e.Message());
    return false;
  } catch (...) {
    // Only the message string can fail to allocate.
    LastError::Set(kOutOfMemoryMessage);
    return false;
  }
  *out_present = true;
  return true;
}

// The throwing counterpart of TryCopyOpenOptions, for callers running inside an export frame. The
// raw copy lives just for this expression.
ParsedOpenOptions ParseOpenOptions(const tb_open_options* options) {
  if (options == nullptr) return ParsedOpenOptions{};
  return NativeOpenOptionsRaw::CopyFromNative(options).Parse();
}

}  // namespace tabulo::native
