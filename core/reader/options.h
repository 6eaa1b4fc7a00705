// The reader options record and the password holder. Options are immutable
// values changed only by copy-and-replace; the password and CSV options are
// shared between copies (both immutable).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv/csv_options.h"

namespace tabulo {

// A private copy of a password's UTF-16 code units. Never printed, never part
// of a message, zeroed when released. Equality is identity: two holders are
// equal only when they are the same object.
class ExcelPassword {
 public:
  static std::shared_ptr<const ExcelPassword> FromUtf16(std::u16string_view code_units);
  // Decodes UTF-8 as every text of the library is decoded (each maximal
  // ill-formed subpart becomes one U+FFFD), straight into the holder.
  static std::shared_ptr<const ExcelPassword> FromUtf8(std::string_view text);
  // The same from a pointer that may be null: a null password fails with
  // ArgumentNullError naming "password" (an empty one is a valid password).
  static std::shared_ptr<const ExcelPassword> FromUtf16(const char16_t* code_units, size_t count);
  static std::shared_ptr<const ExcelPassword> FromUtf8(const char* text, size_t length);

  ExcelPassword(const ExcelPassword&) = delete;
  ExcelPassword& operator=(const ExcelPassword&) = delete;
  ~ExcelPassword();

  const std::u16string& CodeUnits() const { return units_; }
  static constexpr std::string_view kPrinted = "ExcelPassword(set)";
  std::string ToString() const { return std::string(kPrinted); }

 private:
  // Copies from a view: taking a string by value and moving it would leave a
  // short password's characters behind in the moved-from string's inline
  // buffer, where nothing zeroes them.
  explicit ExcelPassword(std::u16string_view units) : units_(units) {}
  explicit ExcelPassword(std::span<const uint8_t> utf8);
  std::u16string units_;
};

using PasswordPtr = std::shared_ptr<const ExcelPassword>;

class TabuloOptions {
 public:
  TabuloOptions() = default;
  static const TabuloOptions& Default();

  int64_t MaxTotalDecompressedBytes() const { return max_total_decompressed_bytes_; }
  int32_t MaxCellBytes() const { return max_cell_bytes_; }
  int64_t MaxSharedStringBytes() const { return max_shared_string_bytes_; }
  int32_t MaxZipEntries() const { return max_zip_entries_; }
  bool PrefetchDecompression() const { return prefetch_decompression_; }
  bool VerifyZipChecksums() const { return verify_zip_checksums_; }
  bool InternStrings() const { return intern_strings_; }
  const PasswordPtr& Password() const { return password_; }
  bool VerifyEncryptedIntegrity() const { return verify_encrypted_integrity_; }
  int32_t MaxPasswordSpinCount() const { return max_password_spin_count_; }
  const std::shared_ptr<const CsvReaderOptions>& Csv() const { return csv_; }

#define TABULO_WITH(Name, Type, field) \
  TabuloOptions With##Name(Type v) const { auto c = *this; c.field = std::move(v); return c; }
  TABULO_WITH(MaxTotalDecompressedBytes, int64_t, max_total_decompressed_bytes_)
  TABULO_WITH(MaxCellBytes, int32_t, max_cell_bytes_)
  TABULO_WITH(MaxSharedStringBytes, int64_t, max_shared_string_bytes_)
  TABULO_WITH(MaxZipEntries, int32_t, max_zip_entries_)
  TABULO_WITH(PrefetchDecompression, bool, prefetch_decompression_)
  TABULO_WITH(VerifyZipChecksums, bool, verify_zip_checksums_)
  TABULO_WITH(InternStrings, bool, intern_strings_)
  TABULO_WITH(Password, PasswordPtr, password_)
  TABULO_WITH(VerifyEncryptedIntegrity, bool, verify_encrypted_integrity_)
  TABULO_WITH(MaxPasswordSpinCount, int32_t, max_password_spin_count_)
  TABULO_WITH(Csv, std::shared_ptr<const CsvReaderOptions>, csv_)
#undef TABULO_WITH

  // Password by identity, Csv by value.
  bool operator==(const TabuloOptions& other) const;
  size_t Hash() const;
  std::string ToString() const;

 private:
  int64_t max_total_decompressed_bytes_ = 536870912;
  int32_t max_cell_bytes_ = 33554432;
  int64_t max_shared_string_bytes_ = 134217728;
  int32_t max_zip_entries_ = 65536;
  bool prefetch_decompression_ = false;
  bool verify_zip_checksums_ = true;
  bool intern_strings_ = false;
  PasswordPtr password_;
  bool verify_encrypted_integrity_ = false;
  int32_t max_password_spin_count_ = 100000;
  std::shared_ptr<const CsvReaderOptions> csv_;
};

// Overwrites memory in a way the optimiser may not drop (passwords, keys).
void SecureZero(void* data, size_t size) noexcept;

}  // namespace tabulo
