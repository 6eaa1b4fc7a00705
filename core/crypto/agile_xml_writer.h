// The "EncryptionInfo" stream of an Agile package as this library writes it:
// version 4.4, flags 0x40, then one line of UTF-8 XML (declaration, CR LF,
// the document) with the key data, the data-integrity values and a single
// password key encryptor. The reading side's parser accepts exactly this.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/crypto/encryption_descriptor.h"

namespace tabulo::crypto {

struct AgileXmlWriter {
  // `password` carries its spin count and the three wrapped values; only the
  // salt and sizes of `key_data` are written.
  static std::vector<uint8_t> Write(const CryptoParameters& key_data,
                                    const CryptoParameters& password,
                                    std::span<const uint8_t> encrypted_hmac_key,
                                    std::span<const uint8_t> encrypted_hmac_value);
};

}  // namespace tabulo::crypto
