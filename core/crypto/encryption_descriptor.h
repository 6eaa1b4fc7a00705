// The "EncryptionInfo" stream of an encrypted OOXML package, read into a
// descriptor value: Standard encryption (a fixed binary header, AES-ECB) or
// Agile encryption (an XML document, AES-CBC with a password key encryptor).
// Every other scheme is refused with a sentence saying which it is.
//
// The Agile XML goes through expat with namespace processing, so elements
// match by exact namespace URI and local name whatever prefixes the file
// binds. Traps: a document type declaration (refused: no entity of any kind
// is ever expanded), attributes in any order (the first malformed one in our
// reading order wins, not in document order), repeated elements (the last
// keyData wins and every one is checked; the first password encryptedKey
// wins), and encodings (expat reads the byte-order mark or the declaration).
// Nothing is derived here, so an oversized spin count costs nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/hash_kind.h"

namespace tabulo {
class TabuloOptions;
}

namespace tabulo::crypto {

// Byte fields are shared immutable buffers: descriptors compare them by
// identity and never print them.
using ByteField = std::shared_ptr<const std::vector<uint8_t>>;

std::string_view HashKindName(HashKind kind);  // "Sha1" ... "Sha512"

class EncryptionDescriptor {
 public:
  virtual ~EncryptionDescriptor() = default;
  virtual std::string ToString() const = 0;

  // Parses a whole "EncryptionInfo" stream; reads only the options'
  // MaxPasswordSpinCount.
  static std::shared_ptr<const EncryptionDescriptor> Parse(std::span<const uint8_t> bytes,
                                                           const TabuloOptions& options);
};

class StandardDescriptor final : public EncryptionDescriptor {
 public:
  int32_t AlgId = 0;
  int32_t KeyBits = 0;
  ByteField Salt;                   // 16 bytes
  ByteField EncryptedVerifier;      // 16 bytes
  ByteField EncryptedVerifierHash;  // 32 bytes

  bool operator==(const StandardDescriptor& o) const {
    return AlgId == o.AlgId && KeyBits == o.KeyBits && Salt == o.Salt &&
           EncryptedVerifier == o.EncryptedVerifier && EncryptedVerifierHash == o.EncryptedVerifierHash;
  }
  std::string ToString() const override;
};

struct CryptoParameters {
  int32_t SaltSize = 0;
  int32_t BlockSize = 0;
  int32_t KeyBits = 0;
  int32_t HashSize = 0;
  HashKind Hash = HashKind::kSha1;
  ByteField SaltValue;
  int32_t SpinCount = 0;
  ByteField EncryptedVerifierHashInput;
  ByteField EncryptedVerifierHashValue;
  ByteField EncryptedKeyValue;

  bool operator==(const CryptoParameters&) const = default;
  std::string ToString() const;
};

class AgileDescriptor final : public EncryptionDescriptor {
 public:
  CryptoParameters KeyData;
  CryptoParameters PasswordEncryptor;
  ByteField EncryptedHmacKey;
  ByteField EncryptedHmacValue;

  bool HasDataIntegrity() const {
    return !EncryptedHmacKey->empty() && !EncryptedHmacValue->empty();
  }
  bool operator==(const AgileDescriptor& o) const {
    return KeyData == o.KeyData && PasswordEncryptor == o.PasswordEncryptor &&
           EncryptedHmacKey == o.EncryptedHmacKey && EncryptedHmacValue == o.EncryptedHmacValue;
  }
  std::string ToString() const override;
};

}  // namespace tabulo::crypto
