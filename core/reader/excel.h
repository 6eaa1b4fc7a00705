// The single entry point for opening anything the library reads: a path, a
// stream or a memory block, with the format named or detected from the
// first bytes (a ZIP local header: XLSB when the package's workbook part is
// BIFF12, see WorkbookPart, else XLSX; a compound file: XLS, or an encrypted
// OOXML package when it holds an "EncryptedPackage" stream). CSV is opened only when asked
// for. The facade keeps no state; ownership of the input moves to the
// reader it returns (a file it opened always, a caller's stream unless
// leave_open).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/crypto/encrypted_package_opener.h"
#include "core/io/stream.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"

namespace tabulo {

class Excel {
 public:
  using WorkbookPtr = std::shared_ptr<IExcelWorkbook>;

  // `options` null means TabuloOptions::Default(). kUnknown detects.
  static WorkbookPtr Open(std::string_view path, ExcelFileFormat format,
                          const TabuloOptions* options = nullptr);
  static WorkbookPtr Open(StreamPtr stream, ExcelFileFormat format, bool leave_open,
                          const TabuloOptions* options = nullptr);
  // The block must stay valid while the reader lives; `keep_alive` (may be
  // null) owns it and is held by the reader.
  static WorkbookPtr OpenMemory(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive,
                                ExcelFileFormat format, const TabuloOptions* options = nullptr);

  // An XLSB workbook over a stream or a memory block, decrypted first when
  // it is an encrypted package and a password is set.
  static WorkbookPtr FromXlsb(StreamPtr stream, bool leave_open,
                              const TabuloOptions* options = nullptr);
  static WorkbookPtr FromXlsb(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive,
                              const TabuloOptions* options = nullptr);

  // The effective CSV options: the CSV-level overrides win, else the reader
  // options' MaxCellBytes and InternStrings apply.
  static CsvReaderOptions ResolveCsvOptions(const TabuloOptions& options);

  // Encrypts the package file at `package_path` into a compound file at
  // `destination_path` with the password (see crypto::PackageEncryptor).
  // Both paths go to open(2) as given. The package is opened first; then the
  // destination is opened for writing (created when missing) and compared
  // with it by device and inode, so the same file, a hard link or a symbolic
  // link to it fails with ArgumentError and nothing changes. Only then is the
  // destination truncated. A destination created or truncated before a later
  // failure is left as it is, possibly empty or partial. Empty paths fail
  // with ArgumentError naming "packagePath" or "destinationPath".
  static void EncryptPackage(std::string_view package_path, std::string_view destination_path,
                             const ExcelPassword& password);

  // The format a seekable stream's first bytes announce (position restored).
  static ExcelFileFormat Detect(Stream& stream);
};

}  // namespace tabulo
