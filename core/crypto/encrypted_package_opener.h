// The reading facade's way into an encrypted OOXML package: telling one
// from an XLS compound file, and opening it as a decrypted stream (file and
// stream input, decrypted lazily) or as a decrypted memory block (memory
// input, decrypted whole). Keys are derived and the password checked when the
// package is opened, before any package byte is decrypted.
//
// Integrity: the memory path checks the package's HMAC whenever the
// descriptor carries one; the stream path only with VerifyEncryptedIntegrity.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/io/stream.h"

namespace tabulo {

class TabuloOptions;

struct EncryptedPackageOpener {
  static constexpr int64_t kMaxEncryptionInfoBytes = 65536;

  // True when the input is a compound file holding a stream named
  // "EncryptedPackage" (any letter case). Not a compound file, or a corrupt
  // one, answers false; other failures (a failing read) propagate. The
  // stream's position is restored.
  static bool IsEncrypted(Stream& stream);
  static bool IsEncrypted(std::span<const uint8_t> bytes);

  // The whole plain package, exactly its declared size long.
  static std::vector<uint8_t> DecryptToMemory(std::span<const uint8_t> bytes,
                                              const TabuloOptions& options);

  // A seekable stream of the plain package. Without leave_open the caller's
  // stream belongs to the result once the compound file has opened over it:
  // a later failure disposes it, and so does disposing the result.
  static StreamPtr OpenDecrypted(StreamPtr stream, bool leave_open, const TabuloOptions& options);
};

}  // namespace tabulo
