// CSV reader options and the sniffed dialect: immutable values with value
// equality and fixed printed forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabulo {

// The text encodings the CSV reader accepts. UTF-8 input is read as is;
// every other encoding is transcoded to UTF-8 on the way in.
enum class TextEncoding : uint8_t { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };

int32_t CodePage(TextEncoding encoding);          // 65001, 1200, 1201, 12000, 12001
std::string_view EncodingName(TextEncoding encoding);  // "utf-8", "utf-16", "utf-16BE", ...

class CsvReaderOptions {
 public:
  CsvReaderOptions() = default;
  static const CsvReaderOptions& Default();

  uint8_t Delimiter() const { return delimiter_; }
  uint8_t Quote() const { return quote_; }
  const std::optional<TextEncoding>& Encoding() const { return encoding_; }
  bool DetectEncodingFromByteOrderMark() const { return detect_bom_; }
  int32_t MaxCellBytes() const { return max_cell_bytes_; }
  bool InternStrings() const { return intern_strings_; }
  const std::optional<int32_t>& MaxCellBytesOverride() const { return max_cell_bytes_override_; }
  const std::optional<bool>& InternStringsOverride() const { return intern_strings_override_; }
  bool SniffDialect() const { return sniff_dialect_; }
  // True when the encoding is absent or UTF-8 (no transcoding).
  bool IsUtf8() const { return !encoding_ || *encoding_ == TextEncoding::kUtf8; }

  // Copy-and-replace.
  CsvReaderOptions WithDelimiter(uint8_t v) const { auto c = *this; c.delimiter_ = v; return c; }
  CsvReaderOptions WithQuote(uint8_t v) const { auto c = *this; c.quote_ = v; return c; }
  CsvReaderOptions WithEncoding(std::optional<TextEncoding> v) const { auto c = *this; c.encoding_ = v; return c; }
  CsvReaderOptions WithDetectEncodingFromByteOrderMark(bool v) const { auto c = *this; c.detect_bom_ = v; return c; }
  CsvReaderOptions WithMaxCellBytes(int32_t v) const { auto c = *this; c.max_cell_bytes_ = v; return c; }
  CsvReaderOptions WithInternStrings(bool v) const { auto c = *this; c.intern_strings_ = v; return c; }
  CsvReaderOptions WithMaxCellBytesOverride(std::optional<int32_t> v) const { auto c = *this; c.max_cell_bytes_override_ = v; return c; }
  CsvReaderOptions WithInternStringsOverride(std::optional<bool> v) const { auto c = *this; c.intern_strings_override_ = v; return c; }
  CsvReaderOptions WithSniffDialect(bool v) const { auto c = *this; c.sniff_dialect_ = v; return c; }
  CsvReaderOptions WithDialect(std::optional<TextEncoding> encoding, uint8_t delimiter,
                               uint8_t quote) const {
    auto c = *this;
    c.encoding_ = encoding;
    c.delimiter_ = delimiter;
    c.quote_ = quote;
    return c;
  }

  // Checks the reader's invariants; throws ArgumentError for "options".
  void Validate() const;

  bool operator==(const CsvReaderOptions& other) const = default;
  size_t Hash() const;
  std::string ToString() const;

 private:
  uint8_t delimiter_ = ',';
  uint8_t quote_ = '"';
  std::optional<TextEncoding> encoding_;
  bool detect_bom_ = true;
  int32_t max_cell_bytes_ = 33554432;
  bool intern_strings_ = false;
  std::optional<int32_t> max_cell_bytes_override_;
  std::optional<bool> intern_strings_override_;
  bool sniff_dialect_ = false;
};

struct CsvDialect {
  uint8_t Delimiter = ',';
  uint8_t Quote = '"';
  std::optional<TextEncoding> Encoding;
  bool HasByteOrderMark = false;

  bool operator==(const CsvDialect& other) const = default;
  size_t Hash() const;
  std::string ToString() const;
};

}  // namespace tabulo
