/*
 * Gives the CSV options and dialect their validation, hashes and printed forms, with the encoding
 * tables these rest on. Hash folds fields one after another into a running seed, and ToString
 * joins fixed labels and values. The copy setters check nothing, so Validate has to run on the
 * finished options, as both CsvReader constructors do.
 */
#include "core/csv/csv_options.h"

#include <functional>

#include "core/io/errors.h"

namespace tabulo {

namespace {

// The old seed enters shifted both ways, so the order of calls matters, and the added constant
// makes even a zero value change a zero seed.
void Combine(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

const char* BoolText(bool v) { return v ? "True" : "False"; }

std::string EncodingText(const std::optional<TextEncoding>& e) {
  return e ? std::string(EncodingName(*e)) : std::string();
}

}  // namespace

int32_t CodePage(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8: return 65001;
    case TextEncoding::kUtf16Le: return 1200;
    case TextEncoding::kUtf16Be: return 1201;
    case TextEncoding::kUtf32Le: return 12000;
    case TextEncoding::kUtf32Be: return 12001;
  }
  return 0;
}

std::string_view EncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8: return "utf-8";
    case TextEncoding::kUtf16Le: return "utf-16";
    case TextEncoding::kUtf16Be: return "utf-16BE";
    case TextEncoding::kUtf32Le: return "utf-32";
    case TextEncoding::kUtf32Be: return "utf-32BE";
  }
  return "";
}

const CsvReaderOptions& CsvReaderOptions::Default() {
  static const CsvReaderOptions instance;
  return instance;
}

void CsvReaderOptions::Validate() const {
  if (delimiter_ == quote_) {
    throw ArgumentError("Delimiter and Quote must be different bytes.", "options");
  }
  if (delimiter_ == '\n' || delimiter_ == '\r') {
    throw ArgumentError("Delimiter cannot be a carriage return or line feed.", "options");
  }
  if (quote_ == '\n' || quote_ == '\r') {
    throw ArgumentError("Quote cannot be a carriage return or line feed.", "options");
  }
}

size_t CsvReaderOptions::Hash() const {
  size_t h = 0;
  Combine(h, delimiter_);
  Combine(h, quote_);
  // The code page, not the enumerator, is mixed in: kUtf8 is 0 as an enumerator and would hash
  // like an absent encoding, while 65001 does not.
  Combine(h, encoding_ ? static_cast<size_t>(CodePage(*encoding_)) : 0);
  Combine(h, detect_bom_);
  Combine(h, std::hash<int32_t>{}(max_cell_bytes_));
  Combine(h, intern_strings_);
  Combine(h, max_cell_bytes_override_ ? std::hash<int32_t>{}(*max_cell_bytes_override_) + 1 : 0);
  // Absent gives 0, false 1 and true 2, so an override of false feeds in a different value than no
  // override.
  Combine(h, intern_strings_override_ ? static_cast<size_t>(*intern_strings_override_) + 1 : 0);
  Combine(h, sniff_dialect_);
  return h;
}

// The cell limit, interning and both overrides are left out, so options that compare unequal can
// print the same text.
std::string CsvReaderOptions::ToString() const {
  std::string s = "CsvReaderOptions { Delimiter = ";
  s += DecimalText(delimiter_);
  s += ", Quote = ";
  s += DecimalText(quote_);
  s += ", Encoding = ";
  s += EncodingText(encoding_);
  s += ", DetectEncodingFromByteOrderMark = ";
  s += BoolText(detect_bom_);
  s += ", SniffDialect = ";
  s += BoolText(sniff_dialect_);
  s += " }";
  return s;
}

size_t CsvDialect::Hash() const {
  size_t h = 0;
  Combine(h, Delimiter);
  Combine(h, Quote);
  Combine(h, Encoding ? static_cast<size_t>(CodePage(*Encoding)) : 0);
  Combine(h, HasByteOrderMark);
  return h;
}

std::string CsvDialect::ToString() const {
  std::string s = "CsvDialect { Delimiter = ";
  s += DecimalText(Delimiter);
  s += ", Quote = ";
  s += DecimalText(Quote);
  s += ", Encoding = ";
  s += EncodingText(Encoding);
  s += ", HasByteOrderMark = ";
  s += BoolText(HasByteOrderMark);
  s += " }";
  return s;
}

}  // namespace tabulo
