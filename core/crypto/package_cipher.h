// Key derivation, password checks and segment decryption of the two package
// ciphers. Agile (MS-OFFCRYPTO's XML-described scheme): an iterated password
// hash unwraps the package's intermediate key; each 4096-byte segment is
// AES-CBC with its own IV, hashed from the key-data salt and the segment
// number. Standard (ECMA-376 Standard): a fixed 50,000-round SHA-1 hash gives
// the AES key directly, and segments are AES-ECB.
//
// Every secret (password bytes, iterated hashes, derived and intermediate
// keys, HMAC keys, decrypted verifiers) lives in a SecretBytes or a wiped
// stack buffer, so each path, failing ones included, wipes it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto/encryption_descriptor.h"
#include "core/crypto/primitives.h"
#include "core/io/stream.h"

namespace tabulo::crypto {

inline constexpr int64_t kSegmentSize = 4096;
inline constexpr std::string_view kWrongPassword =
    "The supplied password does not match this workbook.";

class PackageCipher {
 public:
  virtual ~PackageCipher() = default;
  // Decrypts one whole segment (a multiple of 16 bytes) into `destination`
  // (at least as long). Segments may come in any order, any number of times.
  virtual void DecryptSegment(int64_t index, std::span<const uint8_t> ciphertext,
                              std::span<uint8_t> destination) = 0;
};

// Derives the keys and checks the password at once: a wrong password fails
// here (reason 1), before any package byte is decrypted.
std::unique_ptr<PackageCipher> CreateCipher(const std::shared_ptr<const EncryptionDescriptor>& d,
                                            std::u16string_view password);

namespace agile {
// Fit(x, n): the first n bytes, or x followed by 0x36 up to n.
void CopyPadded(std::span<const uint8_t> bytes, std::span<uint8_t> destination);
// The iterated password hash Hn.
SecretBytes DeriveKey(const CryptoParameters& p, std::u16string_view password);
// Fails with reason 1 when the verifier does not match.
void VerifyPassword(const CryptoParameters& p, std::span<const uint8_t> hn);
// One-shot AES-CBC of whole blocks; a ciphertext that is not whole blocks is
// corrupt descriptor data.
SecretBytes AesCbcDecrypt(std::span<const uint8_t> ciphertext, std::span<const uint8_t> key,
                          std::span<const uint8_t> iv);
// One-shot AES-CBC encryption; the plaintext must be a positive multiple of
// 16 bytes (ArgumentError "plaintext" otherwise).
std::vector<uint8_t> AesCbcEncrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                                   std::span<const uint8_t> iv);
// Checks the password and unwraps the package key (KeyData.KeyBits / 8 bytes).
SecretBytes DecryptIntermediateKey(const AgileDescriptor& d, std::u16string_view password);
// IV(i) = Fit(H(KeyData.SaltValue + LE32(i)), 16), hashed with `digest`.
void WriteSegmentIv(const AgileDescriptor& d, int64_t index, Digest& digest, uint8_t (&iv)[16]);

// The writing side of the password key encryptor: the verifier input, its
// hash and the package key, each wrapped under its own key made from the
// iterated password hash of `p` (salt and spin count set; the results are
// what the reading side checks and unwraps).
struct WrappedPasswordKey {
  std::vector<uint8_t> EncryptedVerifierHashInput;
  std::vector<uint8_t> EncryptedVerifierHashValue;
  std::vector<uint8_t> EncryptedKeyValue;
};
WrappedPasswordKey EncryptPasswordKey(const CryptoParameters& p, std::u16string_view password,
                                      std::span<const uint8_t> intermediate_key,
                                      std::span<const uint8_t> verifier_input);
// The data-integrity key and value wrapped under the package key.
struct WrappedHmac {
  std::vector<uint8_t> EncryptedHmacKey;
  std::vector<uint8_t> EncryptedHmacValue;
};
WrappedHmac EncryptHmac(const CryptoParameters& key_data, std::span<const uint8_t> intermediate_key,
                        std::span<const uint8_t> hmac_key, std::span<const uint8_t> hmac_value);
}  // namespace agile

class AgilePackageCipher final : public PackageCipher {
 public:
  AgilePackageCipher(std::shared_ptr<const AgileDescriptor> descriptor, std::u16string_view password);
  void DecryptSegment(int64_t index, std::span<const uint8_t> ciphertext,
                      std::span<uint8_t> destination) override;
  const AgileDescriptor& Descriptor() const noexcept { return *descriptor_; }
  std::span<const uint8_t> IntermediateKey() const noexcept { return key_.span(); }

 private:
  std::shared_ptr<const AgileDescriptor> descriptor_;
  SecretBytes key_;
  AesContext aes_;
  Digest iv_hash_;
  uint8_t iv_[16] = {};
};

class StandardPackageCipher final : public PackageCipher {
 public:
  StandardPackageCipher(const StandardDescriptor& descriptor, std::u16string_view password);
  void DecryptSegment(int64_t index, std::span<const uint8_t> ciphertext,
                      std::span<uint8_t> destination) override;

  // The 50,000-round SHA-1 password hash and the key made from it.
  static SecretBytes DeriveHash(std::u16string_view password, std::span<const uint8_t> salt,
                                int32_t key_bits);
  static bool VerifyPassword(std::span<const uint8_t> key, std::span<const uint8_t> verifier,
                             std::span<const uint8_t> verifier_hash);

 private:
  SecretBytes key_;
  AesContext aes_;
};

// The data-integrity check: the HMAC of the whole "EncryptedPackage" stream
// (size field, ciphertext and any bytes after it) must equal the value the
// descriptor wraps. The stream is read from 0 to its length, whatever its
// position (restored afterwards); an early end fails, never ends the pass.
// Fails with reason 3.
void VerifyIntegrity(Stream& encrypted_package, const AgileDescriptor& d,
                     std::span<const uint8_t> intermediate_key);

}  // namespace tabulo::crypto
