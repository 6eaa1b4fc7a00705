/*
 * Builds the Agile EncryptionInfo bytes by appending XML to one string and then copying it behind
 * an eight-byte header. The helpers just append, each attribute bringing its own leading space, so
 * Write has to open a tag, add its attributes and close it in that order. keyData and encryptedKey
 * share one helper, which keeps their common attributes alike. Values go in without XML escaping,
 * so whatever is passed in must be free of quotes, ampersands and angle brackets.
 */
#include "core/crypto/agile_xml_writer.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/crypto/base64.h"
#include "core/io/errors.h"

namespace tabulo::crypto {

namespace {

// Written twice, as the URI behind the p prefix and as the keyEncryptor's uri; the parser compares
// encryptedKey's namespace with the same text.
constexpr std::string_view kPasswordNs = "http://schemas.microsoft.com/office/2006/keyEncryptor/password";

void Attribute(std::string& xml, std::string_view name, std::string_view value) {
  xml += ' ';
  xml += name;
  xml += "=\"";
  xml += value;
  xml += '"';
}

void Attribute(std::string& xml, std::string_view name, int32_t value) {
  Attribute(xml, name, DecimalText(value));
}

void Base64Attribute(std::string& xml, std::string_view name, const ByteField& value) {
  // A null field is written as an empty attribute, because an empty span encodes to an empty
  // string.
  Attribute(xml, name, EncodeBase64(value != nullptr ? std::span<const uint8_t>(*value)
                                                     : std::span<const uint8_t>()));
}

void Parameters(std::string& xml, const CryptoParameters& p) {
  Attribute(xml, "saltSize", p.SaltSize);
  Attribute(xml, "blockSize", p.BlockSize);
  Attribute(xml, "keyBits", p.KeyBits);
  Attribute(xml, "hashSize", p.HashSize);
  // Cipher and chaining are fixed text rather than taken from p, and both pass the checks in
  // ReadCryptoParameters.
  Attribute(xml, "cipherAlgorithm", "AES");
  Attribute(xml, "cipherChaining", "ChainingModeCBC");
  Attribute(xml, "hashAlgorithm", HashName(p.Hash));
  Base64Attribute(xml, "saltValue", p.SaltValue);
}

}  // namespace

std::vector<uint8_t> AgileXmlWriter::Write(const CryptoParameters& key_data,
                                           const CryptoParameters& password,
                                           std::span<const uint8_t> encrypted_hmac_key,
                                           std::span<const uint8_t> encrypted_hmac_value) {
  std::string xml;
  xml.reserve(1400);
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  xml += "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\" xmlns:p=\"";
  xml += kPasswordNs;
  xml += "\" xmlns:c=\"http://schemas.microsoft.com/office/2006/keyEncryptor/certificate\">";
  xml += "<keyData";
  Parameters(xml, key_data);
  xml += "/><dataIntegrity";
  Attribute(xml, "encryptedHmacKey", EncodeBase64(encrypted_hmac_key));
  Attribute(xml, "encryptedHmacValue", EncodeBase64(encrypted_hmac_value));
  xml += "/><keyEncryptors><keyEncryptor uri=\"";
  xml += kPasswordNs;
  xml += "\"><p:encryptedKey";
  Attribute(xml, "spinCount", password.SpinCount);
  Parameters(xml, password);
  Base64Attribute(xml, "encryptedVerifierHashInput", password.EncryptedVerifierHashInput);
  Base64Attribute(xml, "encryptedVerifierHashValue", password.EncryptedVerifierHashValue);
  Base64Attribute(xml, "encryptedKeyValue", password.EncryptedKeyValue);
  xml += "/></keyEncryptor></keyEncryptors></encryption>";

  std::vector<uint8_t> out(8 + xml.size());
  // Little-endian: two 16-bit version numbers, 4 and 4, then the 32-bit flags.
  // EncryptionDescriptor::Parse starts the XML right after these eight bytes.
  const uint8_t header[8] = {4, 0, 4, 0, 0x40, 0, 0, 0};
  std::memcpy(out.data(), header, 8);
  std::memcpy(out.data() + 8, xml.data(), xml.size());
  return out;
}

}  // namespace tabulo::crypto
