/*
 * Checks the agile and standard package ciphers against fixed hex answers: key derivation,
 * password verification, block padding, HMAC and the byte comparison. Iota makes counting bytes
 * for salts and keys, Kind turns a row label into a hash, and Hex renders results so that a
 * mismatch prints in readable form. Agile wraps password attributes in a whole encryption document
 * and sends it through the real parser, so the agile password tests cover parser and cipher
 * together. The tests share no state and can run in any order.
 */
#include "core/crypto/package_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/encryption_descriptor.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

namespace tabulo::crypto {
namespace {

// Known answers from tests/data/cfb/crypto_kat.py (hashlib, hmac and
// python3-cryptography).

std::string Hex(std::span<const uint8_t> b) {
  // Writes the high four bits first and keeps leading zeros, so byte 0x0a becomes "0a" and each
  // byte gives two characters. Expected strings must be lower case to match.
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A name that matches none of the three tests ends up as SHA512, so a row for another hash needs
// its own line here.
HashKind Kind(const std::string& name) {
  if (name == "SHA1") return HashKind::kSha1;
  if (name == "SHA256") return HashKind::kSha256;
  if (name == "SHA384") return HashKind::kSha384;
  return HashKind::kSha512;
}

// Counts up from first and wraps after 255: Iota(8, 1) is 01 to 08, Iota(200) is 00 to c7.
std::vector<uint8_t> Iota(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// key_bits sets the size of the package key in keyData, while the keyBits inside password_attrs
// belongs to the password encryptor. Keeping them apart lets a test ask for a longer package key
// than the encrypted value holds.
std::shared_ptr<const AgileDescriptor> Agile(const std::string& password_attrs, int key_bits) {
  const std::string xml =
      "<encryption><keyData saltSize=\"16\" blockSize=\"16\" keyBits=\"" + std::to_string(key_bits) +
      "\" hashSize=\"64\" cipherAlgorithm=\"AES\" cipherChaining=\"ChainingModeCBC\" "
      "hashAlgorithm=\"SHA512\" saltValue=\"AAECAwQFBgcICQoLDA0ODw==\"/><encryptedKey " +
      password_attrs + "/></encryption>";
  // The parser takes one contiguous buffer, so the eight header bytes go in front of the XML text.
  std::vector<uint8_t> bytes = {4, 0, 4, 0, 0x40, 0, 0, 0};
  bytes.insert(bytes.end(), xml.begin(), xml.end());
  // The cast gives null when Parse returns another kind of descriptor, which is why callers assert
  // on the pointer before using it.
  return std::dynamic_pointer_cast<const AgileDescriptor>(
      EncryptionDescriptor::Parse(bytes, TabuloOptions::Default()));
}

TEST(AgileCryptoTest, DeriveKeyKnownAnswers) {
  struct Row { const char* hash; const char* hn; };
  const Row rows[] = {
    {"SHA1", "886c2ac0965fbb72a3436e4b67ac2e1e46bc4324"},
    {"SHA256", "f40f81a0b9b7905f8b03b0623dbd7e1bd578e765292f068fd7d2484fcd28723c"},
    {"SHA384", "6d948c8de8b51aaca7af720c5c60763f0df184f2a8c92fcf36dc5e2c665a87b9a4415642cec464c6c52503df2b938d6a"},
    {"SHA512", "46f74fcd5f6f409dd812a9a85e857d7d26bb51a5cacd68fa66b776f4fd205b03687100c38b73704ede82fd8832b3013ed324452f7095458d409c419198bfe25c"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hash);
    // Built afresh for each row, with just the hash, salt and spin count set before the
    // derivation.
    CryptoParameters p;
    p.Hash = Kind(r.hash);
    p.SaltValue = std::make_shared<const std::vector<uint8_t>>(Iota(16));
    p.SpinCount = 1000;
    // The full digest comes back, 20 bytes (40 hex digits) for SHA1 and 64 bytes for SHA512;
    // nothing is cut to a cipher key size at this stage.
    EXPECT_EQ(Hex(agile::DeriveKey(p, u"tabulo").span()), r.hn);
  }
}

TEST(AgileCryptoTest, PasswordCheckAndIntermediateKey) {
  struct Row { const char* hash; int bits; const char* attrs; const char* key; };
  // SHA384 uses an 8-byte salt (IVs filled with 0x36); the SHA512 key value
  // decrypts to 48 bytes for 256-bit key data, of which the first 32 count.
  const Row rows[] = {
    {"SHA1", 128, R"(saltSize="16" blockSize="16" keyBits="128" hashSize="20" cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="SHA1" saltValue="AQIDBAUGBwgJCgsMDQ4PEA==" spinCount="10" encryptedVerifierHashInput="OZnbcB4MgdNyxKjkuNhMfg==" encryptedVerifierHashValue="iBBn6BOszY0Q3T3rnLqzEv+5jQzCdopTq6CgPMuPf3w=" encryptedKeyValue="QHbI5e9h3PeioYLm++dEFw==")", "6465666768696a6b6c6d6e6f70717273"},
    {"SHA256", 192, R"(saltSize="16" blockSize="16" keyBits="192" hashSize="32" cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="SHA256" saltValue="AQIDBAUGBwgJCgsMDQ4PEA==" spinCount="10" encryptedVerifierHashInput="xqsBADnrmK6e8Din3q2EzQ==" encryptedVerifierHashValue="3cfmdOXbHpqcyoIn7YIjMFPQJ77seRvTJQko/EcgvyE=" encryptedKeyValue="vD4WPf/OEvCb/dQrTcaytnrMjJITTdyIMU9WeZOtTrw=")", "6465666768696a6b6c6d6e6f707172737475767778797a7b"},
    {"SHA384", 256, R"(saltSize="8" blockSize="16" keyBits="256" hashSize="48" cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="SHA384" saltValue="AQIDBAUGBwg=" spinCount="10" encryptedVerifierHashInput="rXEJBKL06SiPe25VwAfo5w==" encryptedVerifierHashValue="ZwfdzrRLen2CpD8a67nsIO3K9D/YFmbfn4HsFgd5jOZmgI6XCOkEoX6iPn1pAPTL" encryptedKeyValue="epKXV0HfthdlavLoXTJrfAtv2iKNofOowBfN1EBqLvg=")", "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283"},
    {"SHA512", 256, R"(saltSize="16" blockSize="16" keyBits="256" hashSize="64" cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="SHA512" saltValue="AQIDBAUGBwgJCgsMDQ4PEA==" spinCount="10" encryptedVerifierHashInput="K7lFmtTp2v03NxTRpchlqg==" encryptedVerifierHashValue="lRTNdGU325n55bm5rSXV2V2BUSTgpxmQMOx5hJI/SS5qXCariyKWVix+EN0gIzxjRLYUS780mjzZBTwMDJWfhQ==" encryptedKeyValue="p3cKbm0YyZ28JJ8DOXAucU4aYCGd8PKBqQccPK3ZHi5H/IFRddK0qjcqmZmptDtR")", "6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hash);
    auto d = Agile(r.attrs, r.bits);
    ASSERT_NE(d, nullptr);
    // The expected keys count up from 0x64 for bits / 8 bytes: 128 bits end at 0x73, 192 at 0x7b
    // and 256 at 0x83. A key cut at the wrong place therefore shows up in its tail.
    EXPECT_EQ(Hex(agile::DecryptIntermediateKey(*d, u"tabulo").span()), r.key);
    // This row's encryptedKeyValue is a single 16-byte block, whereas 256-bit key data needs 32
    // bytes. The password is right, so the failure must be reported as invalid data and not as a
    // wrong password.
    if (r.bits == 128) {
      // The same key value read for 256-bit key data decrypts too short.
      try {
        agile::DecryptIntermediateKey(*Agile(r.attrs, 256), u"tabulo");
        ADD_FAILURE();
      } catch (const InvalidDataError& e) {
        EXPECT_EQ(e.Message(),
                  "The encryption descriptor's encryptedKeyValue decrypted to fewer bytes than the "
                  "declared key size.");
      }
    }
    try {
      // Differs from the right password in the case of its first letter alone, which must be
      // enough to fail the verifier.
      agile::DecryptIntermediateKey(*d, u"Tabulo");
      ADD_FAILURE();
    } catch (const ExcelEncryptionException& e) {
      EXPECT_EQ(e.Reason(), 1);
      EXPECT_EQ(e.Message(), "The supplied password does not match this workbook.");
    }
  }
}

TEST(AgileCryptoTest, ShortVerifierValueIsAWrongPassword) {
  // A 20-byte SHA1 digest fills two cipher blocks, 32 bytes, as in the SHA1 row of the previous
  // test. With one block the digest can't be complete, yet the caller must still see the ordinary
  // wrong password reason.
  const std::string attrs = R"(saltSize="16" blockSize="16" keyBits="128" hashSize="20" cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" hashAlgorithm="SHA1" saltValue="AQIDBAUGBwgJCgsMDQ4PEA==" spinCount="10" encryptedVerifierHashInput="AQIDBAUGBwgJCgsMDQ4PEA==" encryptedVerifierHashValue="AQIDBAUGBwgJCgsMDQ4PEA==" encryptedKeyValue="AQIDBAUGBwgJCgsMDQ4PEA==")";
  auto d = Agile(attrs, 128);  // a 16-byte value for a 20-byte digest
  ASSERT_NE(d, nullptr);
  try {
    agile::DecryptIntermediateKey(*d, u"tabulo");
    ADD_FAILURE();
  } catch (const ExcelEncryptionException& e) {
    EXPECT_EQ(e.Reason(), 1);
  }
  // A value that is not whole blocks is corrupt data.
  std::string bad = attrs;
  // 28 is the length of the searched text, so the replacement starts just after the opening quote.
  // It swaps the 24 base64 characters of a 16-byte value for four that decode to 3 bytes.
  bad.replace(bad.find("encryptedVerifierHashValue=\"") + 28, 24, "AQID");
  auto d2 = Agile(bad, 128);
  // Parsing happens outside the macro, so the descriptor must be accepted with the odd length and
  // the error must come from decryption.
  EXPECT_THROW(agile::DecryptIntermediateKey(*d2, u"tabulo"), InvalidDataError);
}

TEST(AgileCryptoTest, CopyPadded) {
  uint8_t out[16];
  const std::vector<uint8_t> salt = Iota(8, 1);
  // Eight bytes are too few for the 16-byte target, so the rest is filled with 0x36.
  agile::CopyPadded(salt, out);
  EXPECT_EQ(Hex(out), "01020304050607083636363636363636");
  const std::vector<uint8_t> digest = Iota(20, 1);
  // The opposite case: 20 bytes are cut to the first 16, and the fill left in out by the previous
  // call must be gone.
  agile::CopyPadded(digest, out);
  EXPECT_EQ(Hex(out), "0102030405060708090a0b0c0d0e0f10");
}

TEST(AgileCryptoTest, HmacKnownAnswers) {
  struct Row { const char* hash; size_t key; const char* mac; };
  // HMAC treats keys by the hash's block size, 64 bytes for SHA1 and SHA256 and 128 for SHA384 and
  // SHA512. A 20-byte key is zero-padded, a 64-byte key exactly fills the smaller block, and a
  // 200-byte key exceeds both and is hashed first.
  const Row rows[] = {
    {"SHA1", 20, "a7070a02f3720037e03b99a42e03906c72bbf448"},
    {"SHA1", 64, "b230a09cd14379faffad0e06ff70f7505060e4f5"},
    {"SHA1", 200, "b85db0f9de779a9f65028eafe18ef417799ca830"},
    {"SHA256", 20, "275e61ec67d225205e5c420555744291ca3b86982f66bfe14462ff8aaa135f17"},
    {"SHA256", 64, "5d23d0fa10cc1c2a2411d6a2ab2b200768877aea68ec886ace240abffc0dfca9"},
    {"SHA256", 200, "8965df6590a7f930e5b6cab9f0f0962eb2325ac9342d463f36a2ec55f630901d"},
    {"SHA384", 20, "99413cc4941e776c1c21574e7c1fa11d5ff0287d42f763fbe2ea4a9b973c633fd49ca827fac55939e69f6d9962df66b0"},
    {"SHA384", 64, "511073466c050cd28bb65af6055b2146f01baecece08efd938e5f6dd9e4f63b0297e711eff67be76fb931e8abe837b0e"},
    {"SHA384", 200, "424ad12fbfc4571f8c174de26fe2231cd5a1d5e322692623bc8eb30a476a3c97165ab14219eb9ae255b1a058524db081"},
    {"SHA512", 20, "ff20a53ab48201feff91b3a57183764965b453f32fe050e3d0bfa9c8870beabbe731c76577e13fbd78f89e98d040e25e21433c5e59857c0a8650d9f2b965202b"},
    {"SHA512", 64, "03399f8eefdaf9f49d2338d0b8c3c06056f2e7aa5b964215ac1031131732c54041c748c9d4d9ea4e5a6479bb121001f86d763f3255e380a594d3dbd5e618a44f"},
    {"SHA512", 200, "00993bc05f0f3c75e6bd6c3158789fd160845730e232bb3cc8b40c2a84d872bd0cfe12decd40c2fbad45fc472786430ad383cca36674586e4d8a38a9bc745b21"},
  };
  std::vector<uint8_t> message;
  for (int i = 0; i < 100; ++i) message.insert(message.end(), {'a', 'b', 'c'});
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.hash) + " key " + std::to_string(r.key));
    Hmac whole(Kind(r.hash), Iota(r.key));
    whole.Update(message);
    EXPECT_EQ(Hex(whole.Final().span()), r.mac);
    Hmac pieces(Kind(r.hash), Iota(r.key));
    // The 300-byte message splits into 42 pieces of 7 and a last one of 6, hence the min. Since 7
    // divides neither block size, pieces straddle block boundaries and exercise the buffering
    // between updates.
    for (size_t i = 0; i < message.size(); i += 7) {
      pieces.Update(std::span<const uint8_t>(message).subspan(i, std::min<size_t>(7, message.size() - i)));
    }
    EXPECT_EQ(Hex(pieces.Final().span()), r.mac);
  }
}

TEST(StandardCipherTest, KeyKnownAnswers) {
  struct Row { int bits; const char* key; };
  // Each shorter key is a prefix of the 256-bit one, so the bit count decides how much of the
  // derived bytes is kept.
  const Row rows[] = {
    {128, "e03658e4377a8bb7fb87f6fa313e5696"},
    {192, "e03658e4377a8bb7fb87f6fa313e56962cf97286ccc5e056"},
    {256, "e03658e4377a8bb7fb87f6fa313e56962cf97286ccc5e056ed07c8047c0bcc5f"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bits);
    EXPECT_EQ(Hex(StandardPackageCipher::DeriveHash(u"tabulo", Iota(16), r.bits).span()), r.key);
  }
}

TEST(StandardCipherTest, OddVerifierLengthsAreWrongPasswords) {
  const std::vector<uint8_t> key = Iota(16);
  // Lengths of 15, 19 and 65 bytes are not whole 16-byte blocks. They must give a plain false, not
  // an exception.
  EXPECT_FALSE(StandardPackageCipher::VerifyPassword(key, Iota(15), Iota(32)));
  EXPECT_FALSE(StandardPackageCipher::VerifyPassword(key, Iota(16), Iota(19)));
  EXPECT_FALSE(StandardPackageCipher::VerifyPassword(key, Iota(16), Iota(65)));
  // Both lengths are whole blocks here, but the counting bytes do not form a matching verifier and
  // digest.
  EXPECT_FALSE(StandardPackageCipher::VerifyPassword(key, Iota(16), Iota(32)));
}

TEST(ConstantTimeEqualsTest, LengthsAndBytes) {
  EXPECT_TRUE(ConstantTimeEquals(Iota(5), Iota(5)));
  // The shorter input is a prefix of the longer, so the length alone has to make them unequal.
  EXPECT_FALSE(ConstantTimeEquals(Iota(5), Iota(4)));
  EXPECT_FALSE(ConstantTimeEquals(Iota(5), Iota(5, 1)));
  // Two empty inputs count as equal, so a required digest length has to be checked separately.
  EXPECT_TRUE(ConstantTimeEquals({}, {}));
}

}  // namespace
}  // namespace tabulo::crypto
