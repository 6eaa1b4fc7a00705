// Password-protects a plain OOXML package (XLSX, XLSB or any ZIP package)
// with Agile encryption: AES-256-CBC in 4096-byte segments, SHA-512, a
// 100,000-round password key, and always the data-integrity HMAC. The output
// is a compound file holding exactly "EncryptionInfo" and "EncryptedPackage".
//
// The package is read twice and never held: the first pass encrypts every
// segment only to feed the HMAC that the descriptor must carry, the second
// encrypts again (the per-segment IVs make the ciphertext identical) and
// streams it into the compound file. Both passes read exactly the length
// seen at the start and take a CRC-32 of the plaintext, so a package that
// changes between or during the passes fails instead of producing a file
// whose integrity check cannot pass.
#pragma once

#include <cstdint>

#include "core/io/stream.h"
#include "core/reader/options.h"

namespace tabulo::crypto {

struct PackageEncryptor {
  static constexpr int32_t kSpinCount = 100000;
  static constexpr int64_t kSegmentSize = 4096;

  // The ciphertext length of a plaintext of `length` bytes: whole segments,
  // the last one padded up to a multiple of 16.
  static int64_t EncryptedLength(int64_t length) noexcept;

  // Encrypts the package from its current position to its end into
  // `destination` (neither flushed nor disposed; the package is left open,
  // at its start position after a success). Checks, in order: a writable
  // destination, a readable and seekable package, a non-empty package of at
  // least 4 bytes, a non-empty password, the ZIP signature; all before
  // anything is written. `spin_count` is lowered only by tests and the
  // fuzzer; every file this library writes uses kSpinCount.
  static void Encrypt(Stream& package, Stream& destination, const ExcelPassword& password,
                      int32_t spin_count = kSpinCount);
};

}  // namespace tabulo::crypto
