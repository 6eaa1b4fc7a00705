// Small RAII layers over libcrypto's digests and AES, and the secret-keeping
// helpers every cipher shares: a byte buffer wiped when it dies, a
// constant-time comparison, HMAC built on the digests (so only the digest
// entry points are needed from the library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/crypto/hash_kind.h"
#include "core/crypto/libcrypto.h"

namespace tabulo::crypto {

// A byte buffer that wipes itself when it dies or is reassigned. It never
// grows after construction, so no stale copy of its bytes is left behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<uint8_t> span() noexcept { return bytes_; }
  std::span<const uint8_t> span() const noexcept { return bytes_; }
  // Drops the tail (wiped first).
  void Truncate(size_t size) noexcept;
  void Wipe() noexcept;

 private:
  std::vector<uint8_t> bytes_;
};

// Wipes a stack buffer when the scope ends, on every path.
template <size_t N>
struct WipedArray {
  uint8_t bytes[N] = {};
  ~WipedArray();
  uint8_t* data() noexcept { return bytes; }
  static constexpr size_t size() { return N; }
};

// Equal lengths and equal bytes, in time that depends only on the length.
bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// One reusable digest context.
class Digest {
 public:
  explicit Digest(HashKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  HashKind Kind() const noexcept { return kind_; }
  size_t Size() const noexcept { return HashSize(kind_); }
  void Init();
  void Update(std::span<const uint8_t> bytes);
  // Writes Size() bytes to out.
  void Final(uint8_t* out);
  // H(a + b) into out (Size() bytes).
  void Hash(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out);

 private:
  const LibCrypto& lib_;
  const EvpMd* md_;
  EvpMdCtx* ctx_;
  HashKind kind_;
};

// H(a + b) as a new buffer of the kind's digest size.
SecretBytes HashOf(HashKind kind, std::span<const uint8_t> a, std::span<const uint8_t> b = {});

// Incremental HMAC (RFC 2104) over a digest kind. The padded key is kept
// wiped-on-destruction.
class Hmac {
 public:
  Hmac(HashKind kind, std::span<const uint8_t> key);
  void Update(std::span<const uint8_t> bytes);
  SecretBytes Final();

 private:
  Digest inner_;
  Digest outer_;
  WipedArray<128> opad_;
};

// AES on whole blocks, without padding, keyed once. CBC contexts take an IV
// per call (re-seeding the chain), ECB contexts ignore it.
class AesContext {
 public:
  AesContext(std::span<const uint8_t> key, bool cbc_mode, bool encrypt);
  ~AesContext();
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;

  // in.size() must be a multiple of 16 and out at least as long; in and out
  // may be the same buffer. `iv` is 16 bytes (CBC) or empty (ECB).
  void Run(std::span<const uint8_t> iv, std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  const LibCrypto& lib_;
  EvpCipherCtx* ctx_;
  bool cbc_;
  bool encrypt_;
};

}  // namespace tabulo::crypto
