/*
 * Turns a password and an encryption descriptor into a cipher that decrypts a package segment by
 * segment, and wraps new Agile keys for encryption. CreateCipher picks the class; its constructor
 * derives a key through a long hash loop and checks it against the descriptor's verifier, so a
 * wrong password throws before a cipher exists. In Agile the password's keys only unwrap an
 * intermediate key, which then decrypts the segments in CBC mode; Standard uses the derived key
 * directly in ECB mode. The two Encrypt functions mirror the Agile decryption steps with the same
 * block constants. VerifyIntegrity takes the intermediate key, so the password step has to come
 * first.
 */
#include "core/crypto/package_cipher.h"

#include <algorithm>
#include <cstring>

#include "core/io/array_pool.h"
#include "core/io/errors.h"

namespace tabulo::crypto {

namespace {

// MS-OFFCRYPTO's block keys of Agile encryption.
constexpr uint8_t kVerifierInputBlock[8] = {0xFE, 0xA7, 0xD2, 0x76, 0x3B, 0x4B, 0x9E, 0x79};
constexpr uint8_t kVerifierValueBlock[8] = {0xD7, 0xAA, 0x0F, 0x6D, 0x30, 0x61, 0x34, 0x4E};
constexpr uint8_t kKeyValueBlock[8] = {0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6};
// The three constants above are hashed after the password hash and give AES keys; these two are
// hashed after the key data's salt and give IVs.
constexpr uint8_t kHmacKeyBlock[8] = {0x5F, 0xB2, 0xAD, 0x01, 0x0C, 0xB9, 0xE1, 0xF6};
constexpr uint8_t kHmacValueBlock[8] = {0xA0, 0x67, 0x7F, 0x02, 0xB2, 0x2C, 0x84, 0x33};

// Fixed here because StandardDescriptor carries no count, while Agile reads SpinCount from its
// descriptor.
constexpr int32_t kStandardRounds = 50000;

// Shifts rather than a memory copy, so the low byte comes first on any host: 100000 (0x000186A0)
// becomes A0 86 01 00.
void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Low byte first and no terminator, so an empty password gives zero bytes and the first hash then
// covers the salt alone.
SecretBytes Utf16Le(std::u16string_view password) {
  SecretBytes out(password.size() * 2);
  for (size_t i = 0; i < password.size(); ++i) {
    out.data()[2 * i] = static_cast<uint8_t>(password[i]);
    out.data()[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
  }
  return out;
}

[[noreturn]] void ThrowWrongPassword() {
  throw ExcelEncryptionException(1, std::string(kWrongPassword));
}

// Fit(H(a + b), n) as a new secret.
SecretBytes HashFit(HashKind kind, std::span<const uint8_t> a, std::span<const uint8_t> b, size_t n) {
  SecretBytes h = HashOf(kind, a, b);
  SecretBytes out(n);
  agile::CopyPadded(h.span(), out.span());
  return out;
}

}  // namespace

namespace agile {

// Cuts or extends to the destination's exact size. A 20-byte SHA-1 digest fills a 16-byte IV with
// its first 16 bytes, but a 32-byte key gets all 20 plus twelve bytes of 0x36.
void CopyPadded(std::span<const uint8_t> bytes, std::span<uint8_t> destination) {
  const size_t n = std::min(bytes.size(), destination.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(destination.data(), bytes.data(), n);
  std::fill(destination.begin() + static_cast<std::ptrdiff_t>(n), destination.end(), uint8_t{0x36});
}

// Returns the whole digest, not yet a key: callers hash it again with a block constant and fit the
// result to the key size. A spin count of 0 returns the first salted hash as it is.
SecretBytes DeriveKey(const CryptoParameters& p, std::u16string_view password) {
  Digest digest(p.Hash);
  const size_t size = digest.Size();
  SecretBytes pw = Utf16Le(password);
  // Two 68-byte buffers alternate: 4 bytes of iterator, then the digest.
  WipedArray<68> a;
  WipedArray<68> b;
  digest.Hash(*p.SaltValue, pw.span(), a.data() + 4);
  pw.Wipe();
  uint8_t* in = a.data();
  uint8_t* out = b.data();
  for (int32_t i = 0; i < p.SpinCount; ++i) {
    StoreLe32(in, static_cast<uint32_t>(i));
    // The digest lands at offset 4 of the other buffer, leaving room for the next iterator without
    // a copy. SHA-512 needs the full 68 bytes, 4 + 64. After the swap `in` holds the newest
    // digest, which is why the result is read from there.
    digest.Hash({in, 4 + size}, {}, out + 4);
    std::swap(in, out);
  }
  return SecretBytes(std::span<const uint8_t>(in + 4, size));
}

SecretBytes AesCbcDecrypt(std::span<const uint8_t> ciphertext, std::span<const uint8_t> key,
                          std::span<const uint8_t> iv) {
  if (ciphertext.size() % 16 != 0) {
    throw InvalidDataError(
        "The encryption descriptor contains a ciphertext whose length is not a multiple of the "
        "cipher block size.");
  }
  SecretBytes out(ciphertext.size());
  // Empty input is not an error here; VerifyPassword and DecryptIntermediateKey catch the missing
  // bytes through their own length checks.
  if (ciphertext.empty()) return out;
  // The flags choose CBC, then decryption. No padding is removed: the output is as long as the
  // ciphertext, and callers cut it to the length they expect.
  AesContext aes(key, true, false);
  aes.Run(iv, ciphertext, out.span());
  return out;
}

std::vector<uint8_t> AesCbcEncrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                                   std::span<const uint8_t> iv) {
  if (plaintext.empty() || plaintext.size() % 16 != 0) {
    throw ArgumentError("Plaintext length " + DecimalText(static_cast<int64_t>(plaintext.size())) +
                            " is not a positive multiple of the 16-byte cipher block.",
                        "plaintext");
  }
  std::vector<uint8_t> out(plaintext.size());
  AesContext aes(key, true, true);
  aes.Run(iv, plaintext, out);
  return out;
}

// Decrypts the verifier input and its stored hash under two different keys, then hashes the input
// again and compares. Only the digest's length counts: a 20-byte SHA-1 digest takes up two cipher
// blocks, and the last 12 of those 32 bytes are ignored.
void VerifyPassword(const CryptoParameters& p, std::span<const uint8_t> hn) {
  const size_t key_bytes = static_cast<size_t>(p.KeyBits) / 8;
  WipedArray<16> iv;
  CopyPadded(*p.SaltValue, {iv.bytes, 16});
  SecretBytes k1 = HashFit(p.Hash, hn, kVerifierInputBlock, key_bytes);
  SecretBytes k2 = HashFit(p.Hash, hn, kVerifierValueBlock, key_bytes);
  SecretBytes input = AesCbcDecrypt(*p.EncryptedVerifierHashInput, k1.span(), {iv.bytes, 16});
  SecretBytes value = AesCbcDecrypt(*p.EncryptedVerifierHashValue, k2.span(), {iv.bytes, 16});
  SecretBytes expected = HashOf(p.Hash, input.span());
  // A short value is a mismatch, never a read past its end.
  if (value.size() < expected.size() ||
      !ConstantTimeEquals(value.span().first(expected.size()), expected.span())) {
    ThrowWrongPassword();
  }
}

SecretBytes DecryptIntermediateKey(const AgileDescriptor& d, std::u16string_view password) {
  const CryptoParameters& pe = d.PasswordEncryptor;
  SecretBytes hn = DeriveKey(pe, password);
  // Checked before the key is unwrapped, because CBC decryption under a wrong key would still
  // yield bytes that look like a key.
  VerifyPassword(pe, hn.span());
  WipedArray<16> iv;
  CopyPadded(*pe.SaltValue, {iv.bytes, 16});
  SecretBytes k3 = HashFit(pe.Hash, hn.span(), kKeyValueBlock, static_cast<size_t>(pe.KeyBits) / 8);
  hn.Wipe();
  SecretBytes key = AesCbcDecrypt(*pe.EncryptedKeyValue, k3.span(), {iv.bytes, 16});
  // The password encryptor's KeyBits sizes the wrapping key, and the key data's KeyBits sizes the
  // result; the two may differ. A 192-bit key arrives in 32 bytes of ciphertext and is cut to 24.
  const size_t want = static_cast<size_t>(d.KeyData.KeyBits) / 8;
  if (key.size() < want) {
    throw InvalidDataError(
        "The encryption descriptor's encryptedKeyValue decrypted to fewer bytes than the declared "
        "key size.");
  }
  key.Truncate(want);
  return key;
}

// The IV depends only on the salt and the index, so segments can be decrypted in any order. For
// index 1 and a 16-byte salt the hash covers 20 bytes, ending in 01 00 00 00.
void WriteSegmentIv(const AgileDescriptor& d, int64_t index, Digest& digest, uint8_t (&iv)[16]) {
  // The parser caps salts at 64 bytes, so salt and index fit the stack.
  const std::vector<uint8_t>& salt = *d.KeyData.SaltValue;
  uint8_t input[68];
  uint8_t hash[kMaxDigestSize];
  const size_t n = std::min<size_t>(salt.size(), 64);
  std::memcpy(input, salt.data(), n);
  StoreLe32(input + n, static_cast<uint32_t>(index));
  digest.Hash({input, n + 4}, {}, hash);
  CopyPadded({hash, digest.Size()}, iv);
}

// The inverse of VerifyPassword and DecryptIntermediateKey: one run of the spin loop serves all
// three keys, and the salt gives the shared IV.
WrappedPasswordKey EncryptPasswordKey(const CryptoParameters& p, std::u16string_view password,
                                      std::span<const uint8_t> intermediate_key,
                                      std::span<const uint8_t> verifier_input) {
  const size_t key_bytes = static_cast<size_t>(p.KeyBits) / 8;
  WipedArray<16> iv;
  CopyPadded(*p.SaltValue, {iv.bytes, 16});
  SecretBytes hn = DeriveKey(p, password);
  SecretBytes k1 = HashFit(p.Hash, hn.span(), kVerifierInputBlock, key_bytes);
  SecretBytes k2 = HashFit(p.Hash, hn.span(), kVerifierValueBlock, key_bytes);
  SecretBytes k3 = HashFit(p.Hash, hn.span(), kKeyValueBlock, key_bytes);
  hn.Wipe();
  // Encryption adds no padding, so all three plaintexts must be a positive multiple of 16 bytes.
  // Digests of 32, 48 or 64 bytes fit; a 20-byte SHA-1 digest makes AesCbcEncrypt throw.
  SecretBytes verifier_hash = HashOf(p.Hash, verifier_input);
  WrappedPasswordKey out;
  out.EncryptedVerifierHashInput = AesCbcEncrypt(verifier_input, k1.span(), {iv.bytes, 16});
  out.EncryptedVerifierHashValue = AesCbcEncrypt(verifier_hash.span(), k2.span(), {iv.bytes, 16});
  out.EncryptedKeyValue = AesCbcEncrypt(intermediate_key, k3.span(), {iv.bytes, 16});
  return out;
}

// Encrypts with the intermediate key itself; only the IVs differ, each a hash of salt and block
// constant cut to 16 bytes. VerifyIntegrity must derive the same pair.
WrappedHmac EncryptHmac(const CryptoParameters& key_data, std::span<const uint8_t> intermediate_key,
                        std::span<const uint8_t> hmac_key, std::span<const uint8_t> hmac_value) {
  WipedArray<16> iv1;
  WipedArray<16> iv2;
  {
    SecretBytes h1 = HashOf(key_data.Hash, *key_data.SaltValue, kHmacKeyBlock);
    CopyPadded(h1.span(), {iv1.bytes, 16});
    SecretBytes h2 = HashOf(key_data.Hash, *key_data.SaltValue, kHmacValueBlock);
    CopyPadded(h2.span(), {iv2.bytes, 16});
  }
  WrappedHmac out;
  out.EncryptedHmacKey = AesCbcEncrypt(hmac_key, intermediate_key, {iv1.bytes, 16});
  out.EncryptedHmacValue = AesCbcEncrypt(hmac_value, intermediate_key, {iv2.bytes, 16});
  return out;
}

}  // namespace agile

// Members initialise in the order the class declares them, so descriptor_ must stay ahead of key_,
// and key_ ahead of aes_. The parameter has been moved from by then, hence the reads through
// descriptor_.
AgilePackageCipher::AgilePackageCipher(std::shared_ptr<const AgileDescriptor> descriptor,
                                       std::u16string_view password)
    : descriptor_(std::move(descriptor)),
      key_(agile::DecryptIntermediateKey(*descriptor_, password)),
      aes_(key_.span(), true, false),
      iv_hash_(descriptor_->KeyData.Hash) {}

// Each call overwrites the member iv_, so one cipher must not decrypt two segments at the same
// time.
void AgilePackageCipher::DecryptSegment(int64_t index, std::span<const uint8_t> ciphertext,
                                        std::span<uint8_t> destination) {
  agile::WriteSegmentIv(*descriptor_, index, iv_hash_, iv_);
  aes_.Run(iv_, ciphertext, destination);
}

// Despite the name, returns the finished AES key of key_bits / 8 bytes.
SecretBytes StandardPackageCipher::DeriveHash(std::u16string_view password,
                                              std::span<const uint8_t> salt, int32_t key_bits) {
  Digest sha1(HashKind::kSha1);
  SecretBytes pw = Utf16Le(password);
  WipedArray<68> a;
  WipedArray<68> b;
  sha1.Hash(salt, pw.span(), a.data() + 4);
  pw.Wipe();
  uint8_t* in = a.data();
  uint8_t* out = b.data();
  for (int32_t i = 0; i < kStandardRounds; ++i) {
    StoreLe32(in, static_cast<uint32_t>(i));
    // 24 bytes are the 4-byte iterator and the 20-byte SHA-1 digest.
    sha1.Hash({in, 24}, {}, out + 4);
    std::swap(in, out);
  }
  // H = SHA-1(H + LE32(0)): block number 0.
  WipedArray<64> h;
  std::memmove(a.data(), in + 4, 20);  // `in` may be `a` itself
  // The block number follows the digest, whereas the loop's iterator precedes it.
  StoreLe32(a.data() + 20, 0);
  sha1.Hash({a.data(), 24}, {}, h.data());
  // X1 = SHA-1(0x36 x 64 ^ H), X2 = SHA-1(0x5C x 64 ^ H); the key is X1 + X2's start.
  WipedArray<64> buffer;
  WipedArray<64> x;
  std::memset(buffer.data(), 0x36, 64);
  // Only the digest's 20 bytes change; the other 44 keep the fill value. The buffer is filled
  // afresh for the second pass because this XOR altered it.
  for (int i = 0; i < 20; ++i) buffer.bytes[i] ^= h.bytes[i];
  sha1.Hash({buffer.data(), 64}, {}, x.data());
  std::memset(buffer.data(), 0x5C, 64);
  for (int i = 0; i < 20; ++i) buffer.bytes[i] ^= h.bytes[i];
  sha1.Hash({buffer.data(), 64}, {}, x.data() + 20);
  // A 128-bit key lies wholly within X1; a 256-bit key takes its 20 bytes and the first 12 of X2.
  return SecretBytes(std::span<const uint8_t>(x.data(), static_cast<size_t>(key_bits) / 8));
}

bool StandardPackageCipher::VerifyPassword(std::span<const uint8_t> key,
                                           std::span<const uint8_t> verifier,
                                           std::span<const uint8_t> verifier_hash) {
  // These limits keep the data within the fixed buffers below. A descriptor outside them is
  // reported like a wrong password.
  if (verifier.size() != 16 || verifier_hash.size() < 20 || verifier_hash.size() > 64) return false;
  AesContext aes(key, false, false);
  WipedArray<16> plain;
  aes.Run({}, verifier, {plain.data(), 16});
  WipedArray<64> h;
  Digest sha1(HashKind::kSha1);
  sha1.Hash({plain.data(), 16}, {}, h.data());
  WipedArray<64> decrypted;
  // Whole blocks only: a 32-byte value is decrypted in full, and its last 12 bytes play no part in
  // the comparison.
  const size_t n = verifier_hash.size() / 16 * 16;
  aes.Run({}, verifier_hash.first(n), {decrypted.data(), n});
  return ConstantTimeEquals({h.data(), 20}, {decrypted.data(), 20});
}

namespace {
// A function so that the check can run inside the constructor's initialiser list, before aes_ is
// set up with the key.
SecretBytes VerifiedStandardKey(const StandardDescriptor& d, std::u16string_view password) {
  SecretBytes key = StandardPackageCipher::DeriveHash(password, *d.Salt, d.KeyBits);
  if (!StandardPackageCipher::VerifyPassword(key.span(), *d.EncryptedVerifier,
                                             *d.EncryptedVerifierHash)) {
    ThrowWrongPassword();
  }
  return key;
}
}  // namespace

StandardPackageCipher::StandardPackageCipher(const StandardDescriptor& descriptor,
                                             std::u16string_view password)
    : key_(VerifiedStandardKey(descriptor, password)), aes_(key_.span(), false, false) {}

// ECB has no IV, so the segment index is not needed.
void StandardPackageCipher::DecryptSegment(int64_t, std::span<const uint8_t> ciphertext,
                                           std::span<uint8_t> destination) {
  aes_.Run({}, ciphertext, destination);
}

// Runs the full key derivation, so it is slow by design and throws on a wrong password. A null
// descriptor fails both casts and ends in the InternalError.
std::unique_ptr<PackageCipher> CreateCipher(const std::shared_ptr<const EncryptionDescriptor>& d,
                                            std::u16string_view password) {
  if (auto agile = std::dynamic_pointer_cast<const AgileDescriptor>(d)) {
    return std::make_unique<AgilePackageCipher>(std::move(agile), password);
  }
  if (auto standard = std::dynamic_pointer_cast<const StandardDescriptor>(d)) {
    return std::make_unique<StandardPackageCipher>(*standard, password);
  }
  throw InternalError("An encryption descriptor of an unknown kind.");
}

// Computes an HMAC over the whole stream from position 0, still encrypted, and compares it with
// the decrypted stored value.
void VerifyIntegrity(Stream& encrypted_package, const AgileDescriptor& d,
                     std::span<const uint8_t> intermediate_key) {
  const CryptoParameters& kd = d.KeyData;
  const size_t digest = HashSize(kd.Hash);
  WipedArray<16> iv1;
  WipedArray<16> iv2;
  {
    SecretBytes h1 = HashOf(kd.Hash, *kd.SaltValue, kHmacKeyBlock);
    agile::CopyPadded(h1.span(), {iv1.bytes, 16});
    SecretBytes h2 = HashOf(kd.Hash, *kd.SaltValue, kHmacValueBlock);
    agile::CopyPadded(h2.span(), {iv2.bytes, 16});
  }
  SecretBytes hmac_key = agile::AesCbcDecrypt(*d.EncryptedHmacKey, intermediate_key, {iv1.bytes, 16});
  SecretBytes expected = agile::AesCbcDecrypt(*d.EncryptedHmacValue, intermediate_key, {iv2.bytes, 16});
  // Decrypted lengths are multiples of 16, so a 20-byte digest comes with trailing bytes that
  // belong to neither the key nor the value.
  hmac_key.Truncate(digest);
  expected.Truncate(digest);

  Hmac hmac(kd.Hash, hmac_key.span());
  // Hmac must have taken what it needs from the key by now, as the data is only fed in afterwards.
  hmac_key.Wipe();
  const int64_t position = encrypted_package.Position();
  const int64_t length = encrypted_package.Length();
  encrypted_package.SetPosition(0);
  PooledBytes buffer(81920);
  int64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, 81920));
    // Short reads are fine: the loop advances by what arrived. With full reads, 100,000 bytes take
    // one pass of 81,920 and one of 18,080.
    const size_t n = encrypted_package.Read(buffer.span().first(want));
    if (n == 0) throw EndOfStreamError();  // the stream is shorter than it said
    hmac.Update(buffer.span().first(n));
    done += static_cast<int64_t>(n);
  }
  // Restored before the comparison, so the caller finds its position again even when the check
  // fails.
  encrypted_package.SetPosition(position);
  SecretBytes actual = hmac.Final();
  if (!ConstantTimeEquals(actual.span(), expected.span())) {
    throw ExcelEncryptionException(
        3, "The encrypted package failed its integrity check: it is corrupt or has been modified.");
  }
}

}  // namespace tabulo::crypto
