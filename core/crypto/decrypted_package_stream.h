// The plain package inside an "EncryptedPackage" stream, as a read-only
// seekable stream that decrypts the 4096-byte segments a read reaches: a
// small read decrypts one, a long one a run of up to sixteen, fetched from
// the inner stream in one read (one read per segment dominated a whole
// package's decryption). The ZIP reader reads through it as through a file.
//
// Layout: an 8-byte little-endian declared plaintext size, then ciphertext
// in 4096-byte segments (only the last may be shorter, every one a multiple
// of 16). Plaintext past the declared size is never returned.
//
// Trap: the plaintext buffer is decrypted into in place, so the current
// run of segments is forgotten before a decryption starts and recorded only
// after every segment of it succeeded; a failed decryption must never leave half-written plaintext
// that the next read would serve as the old segment.
#pragma once

#include <cstdint>
#include <memory>

#include "core/crypto/encryption_descriptor.h"
#include "core/crypto/package_cipher.h"
#include "core/io/array_pool.h"
#include "core/io/stream.h"

namespace tabulo {
class CfbContainer;
class TabuloOptions;
}  // namespace tabulo

namespace tabulo::crypto {

// The declared size after the checks, in order: truncated (under 8 bytes),
// exceeds its ciphertext, ciphertext not whole blocks, MaxTotalDecompressedBytes.
int64_t CheckDeclaredSize(std::span<const uint8_t> head8, int64_t stream_length, int64_t max_total);

class DecryptedPackageStream final : public Stream {
 public:
  // Opens the container's "EncryptedPackage", checks its size, derives the
  // keys (password from `options`, which the caller found present) and, for
  // Agile packages with integrity data when VerifyEncryptedIntegrity is set,
  // checks the HMAC. Whatever was built is disposed on failure.
  static std::shared_ptr<DecryptedPackageStream> Open(
      CfbContainer& container, const std::shared_ptr<const EncryptionDescriptor>& descriptor,
      const TabuloOptions& options);
  // Over an already checked inner stream and cipher (both owned from here on).
  DecryptedPackageStream(StreamPtr inner, std::unique_ptr<PackageCipher> cipher, int64_t length);
  ~DecryptedPackageStream() override;

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return !disposed_; }
  int64_t Length() override;
  int64_t Position() override;
  void SetPosition(int64_t value) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetLength(int64_t value) override;
  size_t Read(std::span<uint8_t> dest) override;
  void Write(std::span<const uint8_t> src) override;
  void Dispose() override;

  // For tests: the first segment whose plaintext the buffer holds, or -1.
  int64_t CurrentSegment() const noexcept { return current_; }

  static constexpr int64_t kRunSegments = 16;

 private:
  void CheckOpen() const;
  // Makes the buffer hold segment `index`, and the segments up to the one
  // holding plaintext byte `wanted_end` - 1 when they fit in one run.
  void EnsureSegment(int64_t index, int64_t wanted_end);

  StreamPtr inner_;
  std::unique_ptr<PackageCipher> cipher_;
  int64_t inner_length_ = 0;
  int64_t length_ = 0;
  int64_t position_ = 0;
  int64_t current_ = -1;
  int64_t run_bytes_ = 0;  // plaintext bytes of the run from current_
  PooledBytes plain_;
  PooledBytes cipher_text_;
  bool disposed_ = false;
};

}  // namespace tabulo::crypto
