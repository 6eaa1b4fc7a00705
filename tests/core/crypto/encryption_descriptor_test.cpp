/*
 * Builds EncryptionInfo streams in memory and checks what the descriptor parser makes of them: a
 * descriptor, or one particular exception with an exact message. Small helpers nest to form the
 * agile XML, from attributes to elements to the document behind an 8-byte header, while a separate
 * one lays out the binary standard form. A table holds most of the inputs and one test runs them
 * all, telling the outcomes apart by exception type. Two further tests fix the order in which
 * attributes are read and which element wins when one is repeated.
 */
#include "core/crypto/encryption_descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/options.h"

namespace tabulo::crypto {
namespace {

// Namespaces of the descriptor, of password key encryptors and of certificate key encryptors. The
// parser tells an encryptedKey of one kind from the other by namespace and not by prefix, so
// several cases rebind or omit these.
constexpr const char* kEnc = "http://schemas.microsoft.com/office/2006/encryption";
constexpr const char* kPw = "http://schemas.microsoft.com/office/2006/keyEncryptor/password";
constexpr const char* kCert = "http://schemas.microsoft.com/office/2006/keyEncryptor/certificate";

// Two little-endian 16-bit version numbers and four flag bytes: Header(4, 2) gives 04 00 02 00 40
// 00 00 00. Standard replaces the flags with its own.
std::vector<uint8_t> Header(uint16_t major, uint16_t minor) {
  return {static_cast<uint8_t>(major), static_cast<uint8_t>(major >> 8), static_cast<uint8_t>(minor),
          static_cast<uint8_t>(minor >> 8), 0x40, 0, 0, 0};
}

// Version 4.4 announces the agile form, whose XML follows the 8-byte header directly, with no
// length field or terminator.
std::vector<uint8_t> AgileBytes(const std::string& xml) {
  std::vector<uint8_t> out = Header(4, 4);
  out.insert(out.end(), xml.begin(), xml.end());
  return out;
}

// Parameter attributes with one replaced or removed (value "-" removes).
std::string Params(const std::string& name = "", const std::string& value = "",
                   const std::string& spin = "") {
  // A set of values that agree with each other: the salt decodes to 16 bytes as saltSize says. A
  // case that changes one of them therefore breaks one rule at a time.
  std::vector<std::pair<std::string, std::string>> attrs = {
      {"saltSize", "16"}, {"blockSize", "16"}, {"keyBits", "256"}, {"hashSize", "64"},
      {"cipherAlgorithm", "AES"}, {"cipherChaining", "ChainingModeCBC"},
      {"hashAlgorithm", "SHA512"}, {"saltValue", "AAECAwQFBgcICQoLDA0ODw=="}};
  // A spin count turns the set into that of a password encryptedKey, which needs the verifier and
  // key values as well; without one it suits keyData.
  if (!spin.empty()) {
    attrs.push_back({"spinCount", spin});
    attrs.push_back({"encryptedVerifierHashInput", "AAECAwQFBgcICQoLDA0ODw=="});
    attrs.push_back({"encryptedVerifierHashValue", "AAECAwQFBgcICQoLDA0ODw=="});
    attrs.push_back({"encryptedKeyValue", "AAECAwQFBgcICQoLDA0ODw=="});
  }
  std::string out;
  bool found = false;
  for (auto& [n, v] : attrs) {
    if (n == name) {
      // Set for a removed attribute too; otherwise the line after the loop would add it back with
      // the value "-".
      found = true;
      if (value == "-") continue;
      out += " " + n + "=\"" + value + "\"";
    } else {
      out += " " + n + "=\"" + v + "\"";
    }
  }
  // A name that is not in the list is added at the end. An empty name means no change, whereas an
  // empty value writes an empty attribute, which is a different case from a missing one.
  if (!found && !name.empty()) out += " " + name + "=\"" + value + "\"";
  return out;
}

// The default prefix is the one that Doc binds to the password namespace. Passing another, or
// binding p: elsewhere, changes how the parser sees the element.
std::string PasswordKey(const std::string& params, const std::string& prefix = "p:") {
  return "<keyEncryptors><keyEncryptor uri=\"" + std::string(kPw) + "\"><" + prefix +
         "encryptedKey" + params + "/></keyEncryptor></keyEncryptors>";
}

// key_data comes first and rest after it, both inserted as they are, so a case can leave out,
// repeat or misplace elements.
std::string Doc(const std::string& key_data, const std::string& rest) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n") +
         "<encryption xmlns=\"" + kEnc + "\" xmlns:p=\"" + kPw + "\" xmlns:c=\"" + kCert + "\">" +
         key_data + rest + "</encryption>";
}

std::string KeyData(const std::string& params = Params()) { return "<keyData" + params + "/>"; }
// The spin count of 100000 equals the default limit in Case, so each document built here also
// passes exactly at that limit.
std::string Valid(const std::string& key_data = KeyData()) {
  return Doc(key_data, "<dataIntegrity encryptedHmacKey=\"AAAA\" encryptedHmacValue=\"AAAA\"/>" +
                           PasswordKey(Params("", "", "100000")));
}

std::vector<uint8_t> Standard(uint16_t major, int32_t header_size, int32_t alg_id, uint32_t hash,
                              int32_t key_size, int32_t salt_size, size_t verifier_bytes = 80) {
  std::vector<uint8_t> out = Header(major, 2);
  // Keeps the four version bytes and drops the flags of the agile header, so that the ones written
  // below take their place.
  out.resize(4);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(0x24);  // flags
  put32(static_cast<uint32_t>(header_size));
  // Always 12: version, flags and header size take 4 bytes each. The declared header size is
  // counted from this point.
  const size_t header_start = out.size();
  // These five fields take 20 bytes, and zeros then fill up to the declared size, 12 of them for a
  // header of 32. The 31-byte case thus still has all five fields and is refused for its size
  // alone.
  put32(0x24);
  put32(0);
  put32(static_cast<uint32_t>(alg_id));
  put32(hash);
  put32(static_cast<uint32_t>(key_size));
  while (out.size() < header_start + static_cast<size_t>(header_size)) out.push_back(0);
  // verifier_bytes includes the 4-byte salt size, and 0 leaves the verifier out altogether. A
  // complete one takes 4 + 16 + 16 + 4 + 32 = 72 bytes, so the default of 80 has some to spare and
  // 71 is one too few.
  if (verifier_bytes > 0) {
    put32(static_cast<uint32_t>(salt_size));
    while (out.size() < header_start + static_cast<size_t>(header_size) + verifier_bytes) out.push_back(static_cast<uint8_t>(out.size()));
  }
  return out;
}

// The last three stand for an InvalidDataError, an ExcelEncryptionException with reason 2, and an
// ExcelLimitExceededException.
enum class Want { kOk, kInvalid, kUnsupported, kLimit };

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  Want want;
  std::string message;  // exact, for failures
  // Passed on as the maximum password spin count. The limit is inclusive: 1000 passes under a
  // limit of 1000 and 1001 does not.
  int32_t spin_limit = 100000;
};

std::vector<Case> Cases() {
  const std::string nwf = "The EncryptionInfo descriptor is not well-formed XML.";
  const std::string salt_mismatch = "The encryption descriptor's salt size does not match its salt value.";
  // The attribute name is part of the message, so a case also proves which attribute was refused.
  auto not_int = [](const char* a) {
    return std::string("The encryption descriptor's '") + a + "' attribute is not a valid integer.";
  };
  auto not_b64 = [](const char* a) {
    return std::string("The encryption descriptor's '") + a + "' attribute is not valid base64.";
  };
  std::string utf16 = Valid();
  // UTF-16 little-endian behind the byte-order mark FF FE. Following each character with a zero
  // byte is correct only because the document is pure ASCII.
  std::vector<uint8_t> utf16_bytes = Header(4, 4);
  utf16_bytes.push_back(0xFF);
  utf16_bytes.push_back(0xFE);
  {
    std::string decl_fixed = utf16;
    // The XML declaration must name the encoding actually used. The first match is the one in the
    // declaration, which opens the document.
    decl_fixed.replace(decl_fixed.find("UTF-8"), 5, "UTF-16");
    for (char c : decl_fixed) {
      utf16_bytes.push_back(static_cast<uint8_t>(c));
      utf16_bytes.push_back(0);
    }
  }
  // Most rows change one thing in a valid descriptor, so the message can be tied to it. Versions
  // 2.2, 3.2 and 4.2 lead to the binary form and 4.4 to XML; the others shown are refused by
  // version. A standard key size of 0 is accepted and taken from the algorithm, but 128 bits with
  // 0x6610 contradicts it. Algorithm names are matched with case, so "sha256" and "aes" fail.
  // White space is allowed inside base64 but not in integers. Each keyData is checked, while an
  // encryptedKey after the first is not.
  return {
      {"7 bytes", {4, 0, 4, 0, 0x40, 0, 0}, Want::kInvalid, "The EncryptionInfo stream is truncated."},
      {"8 bytes agile, no XML", Header(4, 4), Want::kInvalid, nwf},
      {"version 2.3", Header(2, 3), Want::kUnsupported, "Unrecognized EncryptionInfo version 2.3."},
      {"version 5.4", Header(5, 4), Want::kUnsupported, "Unrecognized EncryptionInfo version 5.4."},
      {"version 4.1", Header(4, 1), Want::kUnsupported,
       "This workbook uses RC4 CryptoAPI encryption (EncryptionInfo 4.1), which is not supported."},
      {"version 3.3", Header(3, 3), Want::kUnsupported,
       "This workbook uses extensible encryption (EncryptionInfo 3.3), which is not supported."},
      {"standard 2.2", Standard(2, 32, 0x660E, 0x8004, 128, 16), Want::kOk, ""},
      {"standard 3.2 key size 0", Standard(3, 32, 0x6610, 0, 0, 16), Want::kOk, ""},
      {"standard 4.2 192", Standard(4, 40, 0x660F, 0x8004, 192, 16), Want::kOk, ""},
      {"standard header size 31", Standard(4, 31, 0x660E, 0x8004, 128, 16), Want::kInvalid,
       "The EncryptionInfo descriptor's header size does not fit its stream."},
      {"standard header size L-12", Standard(4, 32, 0x660E, 0x8004, 128, 16, 0), Want::kInvalid,
       "The EncryptionInfo descriptor's verifier is truncated."},
      {"standard verifier 71 bytes", Standard(4, 32, 0x660E, 0x8004, 128, 16, 71), Want::kInvalid,
       "The EncryptionInfo descriptor's verifier is truncated."},
      {"standard 0x6610 with 128 bits", Standard(4, 32, 0x6610, 0x8004, 128, 16), Want::kUnsupported,
       "The encryption descriptor's key size (128 bits) disagrees with its cipher algorithm."},
      {"standard RC4 algId", Standard(3, 32, 0x6801, 0x8004, 128, 16), Want::kUnsupported,
       "This workbook uses RC4 CryptoAPI encryption (EncryptionInfo 3.2), which is not supported."},
      {"standard algId 0", Standard(4, 32, 0, 0x8004, 128, 16), Want::kUnsupported,
       "Unsupported cipher algorithm (algId 0x0000) in the encryption descriptor."},
      {"standard hash 0x800C", Standard(4, 32, 0x660E, 0x800C, 128, 16), Want::kUnsupported,
       "Unsupported hash algorithm (algIdHash 0x800C) in the encryption descriptor."},
      {"standard salt 20", Standard(4, 32, 0x660E, 0x8004, 128, 20), Want::kInvalid,
       "The encryption descriptor declares a 20-byte salt; AES requires 16."},
      {"agile valid", AgileBytes(Valid()), Want::kOk, ""},
      {"hash SHA1", AgileBytes(Valid(KeyData(Params("hashAlgorithm", "SHA1")))), Want::kOk, ""},
      {"hash SHA-1", AgileBytes(Valid(KeyData(Params("hashAlgorithm", "SHA-1")))), Want::kUnsupported,
       "Unsupported hash algorithm 'SHA-1' in the encryption descriptor."},
      {"hash sha256", AgileBytes(Valid(KeyData(Params("hashAlgorithm", "sha256")))), Want::kUnsupported,
       "Unsupported hash algorithm 'sha256' in the encryption descriptor."},
      {"hash absent", AgileBytes(Valid(KeyData(Params("hashAlgorithm", "-")))), Want::kUnsupported,
       "Unsupported hash algorithm '' in the encryption descriptor."},
      {"cipher aes", AgileBytes(Valid(KeyData(Params("cipherAlgorithm", "aes")))), Want::kUnsupported,
       "Unsupported cipher algorithm 'aes' in the encryption descriptor."},
      {"cipher AES128", AgileBytes(Valid(KeyData(Params("cipherAlgorithm", "AES128")))), Want::kOk, ""},
      {"chaining CFB", AgileBytes(Valid(KeyData(Params("cipherChaining", "ChainingModeCFB")))),
       Want::kUnsupported, "Unsupported cipher chaining mode 'ChainingModeCFB' in the encryption descriptor."},
      {"key bits 512", AgileBytes(Valid(KeyData(Params("keyBits", "512")))), Want::kUnsupported,
       "Unsupported key size (512 bits) in the encryption descriptor."},
      {"block size 8", AgileBytes(Valid(KeyData(Params("blockSize", "8")))), Want::kUnsupported,
       "Unsupported block size (8) in the encryption descriptor; AES-CBC requires 16."},
      {"salt size +16", AgileBytes(Valid(KeyData(Params("saltSize", "+16")))), Want::kInvalid,
       not_int("saltSize")},
      {"salt size ' 16'", AgileBytes(Valid(KeyData(Params("saltSize", " 16")))), Want::kInvalid,
       not_int("saltSize")},
      {"salt size empty", AgileBytes(Valid(KeyData(Params("saltSize", "")))), Want::kInvalid,
       not_int("saltSize")},
      {"salt size over int32", AgileBytes(Valid(KeyData(Params("saltSize", "2147483648")))),
       Want::kInvalid, not_int("saltSize")},
      {"salt 15 bytes", AgileBytes(Valid(KeyData(Params("saltValue", "AAECAwQFBgcICQoLDA0O")))),
       Want::kInvalid, salt_mismatch},
      {"salt size 65", AgileBytes(Valid(KeyData(Params("saltSize", "65")))), Want::kInvalid, salt_mismatch},
      {"hash size 0", AgileBytes(Valid(KeyData(Params("hashSize", "0")))), Want::kInvalid,
       "The encryption descriptor's hash size (0) is out of range."},
      {"base64 with white space",
       AgileBytes(Valid(KeyData(Params("saltValue", " AAECAwQF\r\n\tBgcICQoLDA0ODw== ")))), Want::kOk, ""},
      {"base64 bad padding", AgileBytes(Valid(KeyData(Params("saltValue", "AAECAwQFBgcICQoLDA0ODw=")))),
       Want::kInvalid, not_b64("saltValue")},
      {"base64 pad inside", AgileBytes(Valid(KeyData(Params("saltValue", "AA==AwQFBgcICQoLDA0ODw==")))),
       Want::kInvalid, not_b64("saltValue")},
      {"base64 trailing bits", AgileBytes(Valid(KeyData(Params("saltValue", "AAECAwQFBgcICQoLDA0ODx==")))),
       Want::kOk, ""},
      {"spin = limit", AgileBytes(Doc(KeyData(), PasswordKey(Params("", "", "1000")))), Want::kOk, "", 1000},
      {"spin = limit + 1", AgileBytes(Doc(KeyData(), PasswordKey(Params("", "", "1001")))), Want::kLimit,
       "MaxPasswordSpinCount limit exceeded: 1001 exceeds 1000.", 1000},
      {"no keyData", AgileBytes(Doc("", PasswordKey(Params("", "", "1")))), Want::kInvalid,
       "The EncryptionInfo descriptor is missing its <keyData> element."},
      {"certificate encryptedKey only",
       AgileBytes(Doc(KeyData(), "<keyEncryptors><keyEncryptor uri=\"" + std::string(kCert) +
                                     "\"><c:encryptedKey" + Params("", "", "1") +
                                     "/></keyEncryptor></keyEncryptors>")),
       Want::kUnsupported, "The EncryptionInfo descriptor has no password key encryptor."},
      {"unnamespaced encryptedKey",
       AgileBytes("<encryption><keyData" + Params() + "/><encryptedKey" + Params("", "", "5") +
                  "/></encryption>"),
       Want::kOk, ""},
      {"prefix bound to another namespace",
       AgileBytes("<encryption xmlns=\"" + std::string(kEnc) + "\" xmlns:p=\"urn:other\"><keyData" +
                  Params() + "/>" + PasswordKey(Params("", "", "1")) + "</encryption>"),
       Want::kUnsupported, "The EncryptionInfo descriptor has no password key encryptor."},
      {"keyData in another namespace",
       AgileBytes("<encryption xmlns=\"urn:other\"><keyData" + Params() + "/><encryptedKey xmlns=\"" +
                  std::string(kPw) + "\"" + Params("", "", "1") + "/></encryption>"),
       Want::kInvalid, "The EncryptionInfo descriptor is missing its <keyData> element."},
      {"every keyData checked",
       AgileBytes(Valid(KeyData(Params("keyBits", "7")) + KeyData())), Want::kUnsupported,
       "Unsupported key size (7 bits) in the encryption descriptor."},
      {"later encryptedKey skipped unchecked",
       AgileBytes(Doc(KeyData(), PasswordKey(Params("", "", "1")) + PasswordKey(Params("keyBits", "7", "1")))),
       Want::kOk, ""},
      {"utf-16 with byte-order mark", utf16_bytes, Want::kOk, ""},
      {"doctype", AgileBytes("<?xml version=\"1.0\"?><!DOCTYPE encryption><encryption/>"), Want::kInvalid, nwf},
      {"internal entity",
       AgileBytes("<!DOCTYPE e [<!ENTITY x \"AAAA\">]><encryption><keyData" + Params() + "/></encryption>"),
       Want::kInvalid, nwf},
      {"mismatched tags", AgileBytes("<encryption><a></b></encryption>"), Want::kInvalid, nwf},
  };
}

TEST(EncryptionDescriptorTest, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Set for each case, because the spin count is checked against the limit while parsing, before
    // any key derivation could start.
    const TabuloOptions options = TabuloOptions::Default().WithMaxPasswordSpinCount(c.spin_limit);
    try {
      auto d = EncryptionDescriptor::Parse(c.bytes, options);
      // A descriptor that should have been refused is printed with the failure, which is harmless
      // because its text leaves out the byte contents.
      EXPECT_EQ(c.want, Want::kOk) << d->ToString();
    } catch (const ExcelEncryptionException& e) {
      EXPECT_EQ(c.want, Want::kUnsupported) << e.Message();
      // All unsupported forms share reason 2, whether the version, the cipher, the hash or the key
      // encryptor is the cause; the message alone tells them apart.
      EXPECT_EQ(e.Reason(), 2);
      EXPECT_EQ(e.Message(), c.message);
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(c.want, Want::kInvalid) << e.Message();
      if (!c.message.empty()) {
        EXPECT_EQ(e.Message(), c.message);
      }
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(c.want, Want::kLimit) << e.Message();
      // The limit name tells callers which option to raise, so it is checked separately from the
      // message.
      EXPECT_EQ(e.LimitName(), "MaxPasswordSpinCount");
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(EncryptionDescriptorTest, ReadingOrderDecidesTheFirstFailure) {
  // blockSize comes before saltValue and cipherAlgorithm in reading order,
  // though it is the last attribute of the element.
  const std::string xml = Valid("<keyData cipherAlgorithm=\"DES\" saltValue=\"!!\" saltSize=\"16\" "
                                "keyBits=\"256\" hashSize=\"64\" hashAlgorithm=\"SHA512\" blockSize=\"x\"/>");
  // Three attributes are bad at once: the cipher name, the base64 of the salt and the block size.
  // Only one error can be reported, so its text reveals which was read first, and that must not
  // depend on how the file orders its attributes.
  try {
    EncryptionDescriptor::Parse(AgileBytes(xml), TabuloOptions::Default());
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.Message(), "The encryption descriptor's 'blockSize' attribute is not a valid integer.");
  }
}

TEST(EncryptionDescriptorTest, FieldsAndWinners) {
  // Two keyData and two password keys with different values, so each check below shows which
  // element was kept. The hash name SHA-384 is accepted with its hyphen, although SHA-1 is not.
  const std::string xml = Doc(
      KeyData(Params("keyBits", "128")) + KeyData(Params("hashAlgorithm", "SHA-384")),
      "<dataIntegrity encryptedHmacKey=\"AAAA\"/>" + PasswordKey(Params("hashAlgorithm", "SHA256", "7")) +
          PasswordKey(Params("", "", "9")));
  auto d = std::dynamic_pointer_cast<const AgileDescriptor>(
      EncryptionDescriptor::Parse(AgileBytes(xml), TabuloOptions::Default()));
  // The cast gives null for a descriptor of the other kind, and the checks below would then
  // dereference it.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->KeyData.Hash, HashKind::kSha384);  // the last keyData
  // 256 comes from the second keyData; the 128 of the first has not survived, so the later element
  // replaces the earlier one as a whole.
  EXPECT_EQ(d->KeyData.KeyBits, 256);
  // keyData has no spin count, and the missing value reads as 0 instead of being an error.
  EXPECT_EQ(d->KeyData.SpinCount, 0);
  EXPECT_EQ(d->PasswordEncryptor.Hash, HashKind::kSha256);  // the first encryptedKey
  EXPECT_EQ(d->PasswordEncryptor.SpinCount, 7);
  EXPECT_EQ(d->KeyData.SaltValue->size(), 16u);
  EXPECT_EQ((*d->KeyData.SaltValue)[15], 15);
  // Four base64 characters carry 24 bits, so "AAAA" decodes to 3 bytes.
  EXPECT_EQ(d->EncryptedHmacKey->size(), 3u);
  // The missing attribute gives an empty array and not a null pointer. With just one of the two
  // HMAC values present, the descriptor counts as having no integrity data.
  EXPECT_TRUE(d->EncryptedHmacValue->empty());
  EXPECT_FALSE(d->HasDataIntegrity());
  // Printing never shows byte contents.
  const std::string printed = d->ToString();
  EXPECT_NE(printed.find("Hash = Sha384"), std::string::npos) << printed;
  // The salt text begins with these characters, so finding them would mean that the printed form
  // exposes it.
  EXPECT_EQ(printed.find("AAEC"), std::string::npos);

  auto s = std::dynamic_pointer_cast<const StandardDescriptor>(
      EncryptionDescriptor::Parse(Standard(3, 32, 0x6610, 0, 0, 16), TabuloOptions::Default()));
  ASSERT_NE(s, nullptr);
  // The header declares a key size of 0, so the 256 bits are derived from algorithm 0x6610. The
  // hash field is 0 as well and is accepted.
  EXPECT_EQ(s->KeyBits, 256);
  EXPECT_EQ(s->Salt->size(), 16u);
  // The stored hash is 32 bytes, although SHA-1 yields 20, because AES encrypts whole 16-byte
  // blocks and 20 rounds up to two of them.
  EXPECT_EQ(s->EncryptedVerifierHash->size(), 32u);
  EXPECT_EQ(*s, *s);
}

}  // namespace
}  // namespace tabulo::crypto
