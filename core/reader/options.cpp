#include "core/reader/options.h"

#include <cstring>
#include <functional>

#include "core/io/errors.h"

namespace tabulo {

namespace {

void Combine(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

const char* BoolText(bool v) { return v ? "True" : "False"; }

// Decodes one UTF-8 sequence starting at text[i]; invalid input yields
// U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t c = b(i);
  if (c < 0x80) { ++i; return c; }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  if (i + len > text.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    uint8_t t = b(i + k);
    if ((t & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

}  // namespace

void SecureZero(void* data, size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

ExcelPassword::~ExcelPassword() { SecureZero(units_.data(), units_.size() * sizeof(char16_t)); }

std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf16(std::u16string_view code_units) {
  return std::shared_ptr<const ExcelPassword>(new ExcelPassword(code_units));
}

std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf16(const char16_t* code_units,
                                                              size_t count) {
  if (code_units == nullptr) throw ArgumentNullError("password");
  return FromUtf16(std::u16string_view(code_units, count));
}

std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf8(const char* text, size_t length) {
  if (text == nullptr) throw ArgumentNullError("password");
  return FromUtf8(std::string_view(text, length));
}

std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf8(std::string_view text) {
  // One UTF-8 byte never yields more than one UTF-16 unit, so this reserve
  // means the loop never reallocates (a reallocation would free a buffer
  // holding part of the password without zeroing it).
  std::u16string units;
  units.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  std::shared_ptr<const ExcelPassword> result;
  try {
    result.reset(new ExcelPassword(std::u16string_view(units)));
  } catch (...) {
    SecureZero(units.data(), units.size() * sizeof(char16_t));
    throw;
  }
  SecureZero(units.data(), units.size() * sizeof(char16_t));
  return result;
}

const TabuloOptions& TabuloOptions::Default() {
  // Never destroyed: a reader still running on another thread while the
  // process exits may hold a reference to it.
  static const TabuloOptions* const instance = new TabuloOptions();
  return *instance;
}

bool TabuloOptions::operator==(const TabuloOptions& o) const {
  auto csv_equal = [&] {
    if (!csv_ || !o.csv_) return !csv_ && !o.csv_;
    return *csv_ == *o.csv_;
  };
  return max_total_decompressed_bytes_ == o.max_total_decompressed_bytes_ &&
         max_cell_bytes_ == o.max_cell_bytes_ &&
         max_shared_string_bytes_ == o.max_shared_string_bytes_ &&
         max_zip_entries_ == o.max_zip_entries_ &&
         prefetch_decompression_ == o.prefetch_decompression_ &&
         verify_zip_checksums_ == o.verify_zip_checksums_ &&
         intern_strings_ == o.intern_strings_ && password_ == o.password_ &&
         verify_encrypted_integrity_ == o.verify_encrypted_integrity_ &&
         max_password_spin_count_ == o.max_password_spin_count_ && csv_equal();
}

size_t TabuloOptions::Hash() const {
  size_t h = 0;
  Combine(h, std::hash<int64_t>{}(max_total_decompressed_bytes_));
  Combine(h, std::hash<int32_t>{}(max_cell_bytes_));
  Combine(h, std::hash<int64_t>{}(max_shared_string_bytes_));
  Combine(h, std::hash<int32_t>{}(max_zip_entries_));
  Combine(h, prefetch_decompression_);
  Combine(h, verify_zip_checksums_);
  Combine(h, intern_strings_);
  Combine(h, std::hash<const void*>{}(password_.get()));
  Combine(h, verify_encrypted_integrity_);
  Combine(h, std::hash<int32_t>{}(max_password_spin_count_));
  Combine(h, csv_ ? csv_->Hash() : 0);
  return h;
}

std::string TabuloOptions::ToString() const {
  std::string s = "TabuloOptions { MaxTotalDecompressedBytes = ";
  s += DecimalText(max_total_decompressed_bytes_);
  s += ", MaxCellBytes = " + DecimalText(max_cell_bytes_);
  s += ", MaxSharedStringBytes = " + DecimalText(max_shared_string_bytes_);
  s += ", MaxZipEntries = " + DecimalText(max_zip_entries_);
  s += ", PrefetchDecompression = ";
  s += BoolText(prefetch_decompression_);
  s += ", VerifyZipChecksums = ";
  s += BoolText(verify_zip_checksums_);
  s += ", InternStrings = ";
  s += BoolText(intern_strings_);
  s += ", Password = ";
  if (password_) s += ExcelPassword::kPrinted;
  s += ", VerifyEncryptedIntegrity = ";
  s += BoolText(verify_encrypted_integrity_);
  s += ", MaxPasswordSpinCount = " + DecimalText(max_password_spin_count_);
  s += ", Csv = ";
  if (csv_) s += csv_->ToString();
  s += " }";
  return s;
}

}  // namespace tabulo
