/*
 * Builds and wipes the password holder, and gives the options record its shared default, equality,
 * hash and printed form. The factories put the code units straight into a holder handed out as a
 * shared pointer to const, and the destructor zeroes them when the last owner lets go. Equality
 * and hash cover the same fields and must change together: the password counts by address, the CSV
 * options by value.
 */
#include "core/reader/options.h"

#include <cstring>
#include <functional>

#include "core/io/errors.h"
#include "core/io/utf8_text.h"

namespace tabulo {

namespace {

// The shifts of the running seed make the result depend on order, so equal values in swapped
// fields tend to hash apart. The added constant lets a zero value still change the seed.
void Combine(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

const char* BoolText(bool v) { return v ? "True" : "False"; }

}  // namespace

void SecureZero(void* data, size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  // Writes through a volatile pointer must be carried out, even when the memory is freed right
  // afterwards and never read again.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

// Runs before the string frees its buffer. The size is in bytes: 8 units clear 16.
ExcelPassword::~ExcelPassword() { SecureZero(units_.data(), units_.size() * sizeof(char16_t)); }

// Uses plain new because the constructor is private, out of reach of std::make_shared.
std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf16(std::u16string_view code_units) {
  return std::shared_ptr<const ExcelPassword>(new ExcelPassword(code_units));
}

std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf16(const char16_t* code_units,
                                                              size_t count) {
  // Tested before the count is looked at, so null with a count of 0 fails too, while a non-null
  // pointer with 0 gives an empty password.
  if (code_units == nullptr) throw ArgumentNullError("password");
  return FromUtf16(std::u16string_view(code_units, count));
}

std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf8(const char* text, size_t length) {
  if (text == nullptr) throw ArgumentNullError("password");
  return FromUtf8(std::string_view(text, length));
}

// Decoded in place: the units are sized for the worst case (one per byte)
// and then cut to what the decoder wrote, which never reallocates, so no
// buffer but the holder's own (zeroed on release) ever holds the password,
// and the cut-off tail was only ever zeros.
ExcelPassword::ExcelPassword(std::span<const uint8_t> utf8) : units_(utf8.size(), u'\0') {
  // A two-byte "é" reserves two units, the decoder writes one, and the string is cut to length 1.
  units_.resize(Utf8Text::ToUtf16(utf8, units_.data()));
}

std::shared_ptr<const ExcelPassword> ExcelPassword::FromUtf8(std::string_view text) {
  return std::shared_ptr<const ExcelPassword>(new ExcelPassword(Utf8Text::Bytes(text)));
}

const TabuloOptions& TabuloOptions::Default() {
  // Never destroyed: a reader still running on another thread while the
  // process exits may hold a reference to it.
  static const TabuloOptions* const instance = new TabuloOptions();
  return *instance;
}

bool TabuloOptions::operator==(const TabuloOptions& o) const {
  auto csv_equal = [&] {
    // Two unset values are equal; an unset one never equals a set one, even one holding only
    // defaults.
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
  // Hashes the address, matching the pointer comparison in operator==.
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
  // Prints the fixed marker, never the units; an unset password leaves the value blank.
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
