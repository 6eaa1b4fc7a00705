/*
 * Turns a ZIP package stream into a password-protected compound file. Encrypt checks its
 * arguments, draws the salts and keys, and runs one Pass over the package to compute the HMAC.
 * Once the HMAC and the package key are wrapped, it builds the descriptor XML and hands the
 * compound writer a callback that runs a second Pass, whose ciphertext is what gets stored. Both
 * passes use the same key and descriptor, so their output agrees as long as the package bytes do,
 * and comparing their CRCs detects a difference.
 */
#include "core/crypto/package_encryptor.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfb/cfb_writer.h"
#include "core/crypto/agile_xml_writer.h"
#include "core/crypto/libcrypto.h"
#include "core/crypto/package_cipher.h"
#include "core/crypto/primitives.h"
#include "core/io/array_pool.h"
#include "core/io/errors.h"
#include "core/zip/crc32.h"

namespace tabulo::crypto {

namespace {

constexpr std::string_view kNotAPackage =
    "The package stream is not an OOXML package (missing the PK\\x03\\x04 signature).";
constexpr std::string_view kChanged =
    "The package changed while it was being encrypted; the encrypted file would not decrypt to it.";

constexpr size_t kSegment = static_cast<size_t>(PackageEncryptor::kSegmentSize);

// One walk over the package: reads exactly `length` bytes from `start`, a
// segment at a time, encrypting each with its own IV.
class Pass {
 public:
  // Seeks the shared stream, so two passes must run one after the other, not interleaved.
  // `descriptor` is held by reference and must outlive the pass.
  Pass(Stream& package, int64_t start, int64_t length, const AgileDescriptor& descriptor,
       std::span<const uint8_t> key)
      : package_(package),
        length_(length),
        remaining_(length),
        descriptor_(descriptor),
        aes_(key, true, true),
        iv_hash_(descriptor.KeyData.Hash),
        plain_(kSegment),
        cipher_(kSegment) {
    package_.SetPosition(start);
  }
  // The wipe runs before the member buffers are destroyed, while the plaintext memory still
  // belongs to this pass. `cipher_` holds only ciphertext and is left as it is.
  ~Pass() { SecureZero(plain_.data(), kSegment); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Encrypts the next segment into Ciphertext(); returns its length, 0 at
  // the end of the package.
  size_t Next() {
    if (remaining_ == 0) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, PackageEncryptor::kSegmentSize));
    const size_t n = package_.ReadAtMost(plain_.span().first(want));
    // A short read means the stream ended early. If a package of 10000 bytes stops at 9000, the
    // third call has 1808 bytes remaining and reads 808, so the message gives 10000 - 1808 + 808 =
    // 9000.
    if (n < want) {
      throw EndOfStreamError("The package stream ended after " +
                             DecimalText(length_ - remaining_ + static_cast<int64_t>(n)) + " of its " +
                             DecimalText(length_) + " bytes; it changed while it was being encrypted.");
    }
    crc_ = Crc32::Update(crc_, plain_.span().first(n));
    remaining_ -= static_cast<int64_t>(n);
    // Rounds up to whole AES blocks: 100 bytes become 112. The 12 bytes after them may still hold
    // plaintext of the previous segment, so they are zeroed before they are encrypted as padding.
    const size_t padded = (n + 15) / 16 * 16;
    std::memset(plain_.data() + n, 0, padded - n);
    // The number restarts at 0 in each Pass, which gives a segment the same IV both times.
    agile::WriteSegmentIv(descriptor_, index_++, iv_hash_, iv_);
    aes_.Run(iv_, plain_.span().first(padded), cipher_.span());
    return padded;
  }

  std::span<const uint8_t> Ciphertext(size_t n) const { return cipher_.span().first(n); }
  uint32_t Crc() const noexcept { return crc_; }

  // Fails when the stream holds more than the length seen at the start.
  void CheckEnd() {
    // Meaningful only once Next has returned 0: the stream then stands at the end of the counted
    // bytes, and one more readable byte means it has grown.
    uint8_t probe = 0;
    if (package_.Read({&probe, 1}) != 0) throw InvalidOperationError(std::string(kChanged));
  }

 private:
  Stream& package_;
  const int64_t length_;
  int64_t remaining_;
  const AgileDescriptor& descriptor_;
  AesContext aes_;
  Digest iv_hash_;
  PooledBytes plain_;
  PooledBytes cipher_;
  uint8_t iv_[16] = {};
  int64_t index_ = 0;
  uint32_t crc_ = 0;
};

void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

ByteField Field(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

void CheckZipSignature(Stream& package, int64_t start) {
  package.SetPosition(start);
  uint8_t sig[4] = {};
  const size_t n = package.ReadAtMost(sig);
  package.SetPosition(start);
  if (n != 4 || sig[0] != 'P' || sig[1] != 'K' || sig[2] != 3 || sig[3] != 4) {
    throw ArgumentError(kNotAPackage, "package");
  }
}

}  // namespace

int64_t PackageEncryptor::EncryptedLength(int64_t length) noexcept {
  // 10001 bytes give 8192 in whole segments plus 1809, rounded up to 1824: 10016 in total. This
  // must equal the sum of what Pass::Next returns, because the stream size is set before its body
  // is written.
  const int64_t whole = length / kSegmentSize * kSegmentSize;
  const int64_t rest = length % kSegmentSize;
  return whole + (rest + 15) / 16 * 16;
}

void PackageEncryptor::Encrypt(Stream& package, Stream& destination, const ExcelPassword& password,
                               int32_t spin_count) {
  if (!destination.CanWrite()) {
    throw ArgumentError("The destination stream must be writable.", "destination");
  }
  if (!package.CanRead() || !package.CanSeek()) {
    throw ArgumentError("The package stream must be readable and seekable.", "package");
  }
  const int64_t start = package.Position();
  const int64_t length = package.Length() - start;
  if (length < 1) throw ArgumentError("The package stream is empty.", "package");
  if (length < 4) throw ArgumentError(kNotAPackage, "package");
  if (password.CodeUnits().empty()) throw ArgumentError("The password must not be empty.", "password");
  CheckZipSignature(package, start);

  // The draws, in a fixed order: salts from the public generator, keys and
  // the verifier from the private one.
  std::vector<uint8_t> key_salt(16);
  std::vector<uint8_t> password_salt(16);
  RandomBytes(key_salt, false);
  RandomBytes(password_salt, false);
  SecretBytes key(32);
  SecretBytes verifier_input(16);
  SecretBytes hmac_key(64);
  RandomBytes(key.span(), true);
  RandomBytes(verifier_input.span(), true);
  RandomBytes(hmac_key.span(), true);

  AgileDescriptor descriptor;
  CryptoParameters& kd = descriptor.KeyData;
  kd.SaltSize = 16;
  kd.BlockSize = 16;
  kd.KeyBits = 256;
  kd.HashSize = 64;
  kd.Hash = HashKind::kSha512;
  kd.SaltValue = Field(std::move(key_salt));
  // The first pass runs before the wrapped values exist. They later go to `pe` and to the XML
  // writer, not back into the descriptor.
  kd.EncryptedVerifierHashInput = kd.EncryptedVerifierHashValue = kd.EncryptedKeyValue = Field({});
  descriptor.PasswordEncryptor = kd;
  descriptor.EncryptedHmacKey = descriptor.EncryptedHmacValue = Field({});

  uint8_t size_field[8];
  StoreLe64(size_field, static_cast<uint64_t>(length));

  // The HMAC covers exactly what "EncryptedPackage" will hold.
  uint32_t first_crc = 0;
  agile::WrappedHmac wrapped_hmac;
  {
    Hmac hmac(kd.Hash, hmac_key.span());
    // Same order as the stream body written below: size field first, then ciphertext.
    hmac.Update(size_field);
    Pass pass(package, start, length, descriptor, key.span());
    while (const size_t n = pass.Next()) hmac.Update(pass.Ciphertext(n));
    pass.CheckEnd();
    first_crc = pass.Crc();
    SecretBytes hmac_value = hmac.Final();
    wrapped_hmac = agile::EncryptHmac(kd, key.span(), hmac_key.span(), hmac_value.span());
  }
  hmac_key.Wipe();

  // Starts from the key-data settings but takes its own salt and spin count. `kd` keeps its salt,
  // on which the segment IVs depend.
  CryptoParameters pe = kd;
  pe.SaltValue = Field(std::move(password_salt));
  pe.SpinCount = spin_count;
  agile::WrappedPasswordKey wrapped =
      agile::EncryptPasswordKey(pe, password.CodeUnits(), key.span(), verifier_input.span());
  verifier_input.Wipe();
  pe.EncryptedVerifierHashInput = Field(std::move(wrapped.EncryptedVerifierHashInput));
  pe.EncryptedVerifierHashValue = Field(std::move(wrapped.EncryptedVerifierHashValue));
  pe.EncryptedKeyValue = Field(std::move(wrapped.EncryptedKeyValue));
  const std::vector<uint8_t> info = AgileXmlWriter::Write(kd, pe, wrapped_hmac.EncryptedHmacKey,
                                                          wrapped_hmac.EncryptedHmacValue);
  package.SetPosition(start);

  CfbStreamSpec streams[2];
  streams[0].Name = "EncryptionInfo";
  streams[0].Size = static_cast<int64_t>(info.size());
  streams[0].WriteBody = [&info](Stream& out) { out.Write(info); };
  streams[1].Name = "EncryptedPackage";
  streams[1].Size = 8 + EncryptedLength(length);
  // Captures locals by reference, so the writer must call it before Encrypt returns.
  streams[1].WriteBody = [&](Stream& out) {
    out.Write(size_field);
    Pass pass(package, start, length, descriptor, key.span());
    while (const size_t n = pass.Next()) out.Write(pass.Ciphertext(n));
    pass.CheckEnd();
    // Next and CheckEnd already catch a changed length, so the CRC is there for bytes altered in
    // place between the passes. Such bytes would give ciphertext that the stored HMAC does not
    // match.
    if (pass.Crc() != first_crc) throw InvalidOperationError(std::string(kChanged));
  };
  OleCompoundWriter::Write(destination, streams);
  package.SetPosition(start);
}

}  // namespace tabulo::crypto
