// The package encryptor against our own decryption side: stream sizes, the
// checks in their order, a package that changes between the two passes, and
// fresh randomness per call.
#include "core/crypto/package_encryptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cfb/cfb_container.h"
#include "core/crypto/encrypted_package_opener.h"
#include "core/crypto/encryption_descriptor.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/stream.h"
#include "tests/core/crypto/crypto_test_support.h"

namespace tabulo::crypto {
namespace {

using testing::WithPassword;

// Tests use a spin count of 1 where the derivation cost is beside the point.
constexpr int32_t kFastSpin = 1;

// The same size and seed give the same bytes, which lets a test call this again for its expected
// value instead of keeping a copy. The signature overwrites the first four bytes so that the
// encryptor accepts the data, and the size bound keeps tiny inputs in range.
std::vector<uint8_t> ZipLike(size_t size, uint32_t seed = 7) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const uint8_t sig[4] = {'P', 'K', 3, 4};
  for (size_t i = 0; i < 4 && i < size; ++i) bytes[i] = sig[i];
  return bytes;
}

// Returns the finished compound file. The low default spin count keeps the tests quick; a test
// that looks at the real setting passes its own.
std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& package, const char* password = "tabulo",
                             int32_t spin = kFastSpin) {
  MemoryStream in(std::span<const uint8_t>(package), nullptr);
  MemoryStream out;
  PackageEncryptor::Encrypt(in, out, *ExcelPassword::FromUtf8(password), spin);
  return out.TakeBytes();
}

// Goes through the public opener, so it parses the descriptor and verifies the password as a
// reader would; a wrong password surfaces as ExcelEncryptionException.
std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& file, const char* password = "tabulo") {
  return EncryptedPackageOpener::DecryptToMemory(file, WithPassword(password));
}

// Gives the stored bytes of one named stream with no decryption, so that tests can look at sizes
// and at the descriptor itself.
std::vector<uint8_t> StreamOf(const std::vector<uint8_t>& file, const std::string& name) {
  auto container = CfbContainer::Open(std::make_shared<MemoryStream>(file), true, TabuloOptions::Default());
  auto stream = container->OpenStream(name);
  std::vector<uint8_t> out;
  stream->CopyTo(out);
  return out;
}

TEST(PackageEncryptorTest, EncryptedPackageSizesAndRoundTrip) {
  struct Case {
    size_t plain;
    int64_t stream;
  };
  // The stream is an 8-byte length plus the data rounded up to 16-byte blocks: 17 bytes take 32 +
  // 8 = 40, and 10001 take 10016 + 8 = 10024. The sizes around 4096 lie at the edge of an agile
  // segment: 4096 needs no padding, while 4097 adds one more block, 4112 + 8 = 4120.
  const Case cases[] = {{5, 24}, {16, 24}, {17, 40}, {4095, 4104}, {4096, 4104},
                        {4097, 4120}, {8192, 8200}, {10001, 10024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(8 + PackageEncryptor::EncryptedLength(static_cast<int64_t>(c.plain)), c.stream);
    const std::vector<uint8_t> plain = ZipLike(c.plain);
    const std::vector<uint8_t> file = Encrypt(plain);
    ASSERT_GE(file.size(), 8u);
    // D0 CF opens the signature of a compound file, so the output is a container and no longer a
    // ZIP.
    EXPECT_EQ(file[0], 0xD0);
    EXPECT_EQ(file[1], 0xCF);
    const std::vector<uint8_t> stream = StreamOf(file, "EncryptedPackage");
    ASSERT_EQ(static_cast<int64_t>(stream.size()), c.stream);
    // The length in front is the size before padding; without it a reader could not tell the 5
    // real bytes of the first case from the 11 that fill its block.
    EXPECT_EQ(LoadLe64(stream, 0), c.plain);
    EXPECT_EQ(Decrypt(file), plain);  // the memory path checks integrity
  }
}

TEST(PackageEncryptorTest, DescriptorCarriesTheFixedParameters) {
  // Uses the production spin count, since the default of Encrypt would hide the value checked
  // below.
  const std::vector<uint8_t> file = Encrypt(ZipLike(100), "tabulo", PackageEncryptor::kSpinCount);
  const std::vector<uint8_t> info = StreamOf(file, "EncryptionInfo");
  auto d = std::dynamic_pointer_cast<const AgileDescriptor>(
      EncryptionDescriptor::Parse(info, TabuloOptions::Default()));
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->HasDataIntegrity());
  EXPECT_EQ(d->PasswordEncryptor.SpinCount, 100000);
  for (const CryptoParameters* p : {&d->KeyData, &d->PasswordEncryptor}) {
    EXPECT_EQ(p->Hash, HashKind::kSha512);
    EXPECT_EQ(p->KeyBits, 256);
    EXPECT_EQ(p->SaltValue->size(), 16u);
  }
  // Compares the salt bytes, not the pointers: the key data and the password encryptor must each
  // get a salt of their own.
  EXPECT_NE(*d->KeyData.SaltValue, *d->PasswordEncryptor.SaltValue);
  EXPECT_EQ(Decrypt(file), ZipLike(100));
  // The inner handler checks the reason and then throws again; without that second throw the macro
  // would see a statement that ended normally and fail.
  EXPECT_THROW(
      try { Decrypt(file, "wrong"); } catch (const ExcelEncryptionException& e) {
        EXPECT_EQ(e.Reason(), 1);
        throw;
      },
      ExcelEncryptionException);
}

TEST(PackageEncryptorTest, EncryptsFromTheStartPosition) {
  // Seven bytes that are no ZIP signature come first, so the signature check and both passes must
  // start at the stream's position, not at zero.
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint8_t> plain = ZipLike(5000);
  bytes.insert(bytes.end(), plain.begin(), plain.end());
  MemoryStream in(std::span<const uint8_t>(bytes), nullptr);
  in.SetPosition(7);
  MemoryStream out;
  PackageEncryptor::Encrypt(in, out, *ExcelPassword::FromUtf8("pw"), kFastSpin);
  // Reading moves the stream to its end, so the encryptor has to put it back where the caller left
  // it.
  EXPECT_EQ(in.Position(), 7);
  const std::vector<uint8_t> file = out.TakeBytes();
  // 5000 bytes round up to 313 blocks, 5008 bytes, after the 8-byte length. Counting the seven
  // skipped bytes would give 5024.
  EXPECT_EQ(StreamOf(file, "EncryptedPackage").size(), 8u + 5008u);
  EXPECT_EQ(Decrypt(file, "pw"), plain);
}

TEST(PackageEncryptorTest, TwoEncryptionsDifferAndBothDecrypt) {
  const std::vector<uint8_t> plain = ZipLike(6000);
  const std::vector<uint8_t> a = Encrypt(plain);
  const std::vector<uint8_t> b = Encrypt(plain);
  EXPECT_NE(a, b);
  // Whole files would differ even if just the descriptor changed, so the encrypted data is
  // compared on its own as well.
  EXPECT_NE(StreamOf(a, "EncryptedPackage"), StreamOf(b, "EncryptedPackage"));
  EXPECT_EQ(Decrypt(a), plain);
  EXPECT_EQ(Decrypt(b), plain);
}

// A read-only stream without seeking.
class ForwardOnly final : public Stream {
 public:
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  // Reports the end at once. If the encryptor read before asking CanSeek, it would take this for
  // an empty package and give a different message.
  size_t Read(std::span<uint8_t>) override { return 0; }
};

TEST(PackageEncryptorTest, ChecksInOrderWriteNothing) {
  const std::string not_zip =
      "The package stream is not an OOXML package (missing the PK\\x03\\x04 signature). "
      "(Parameter 'package')";
  struct Case {
    const char* name;
    std::vector<uint8_t> package;
    const char* password;
    bool writable_destination;
    bool seekable_package;
    std::string message;
  };
  // Several rows carry more than one fault, and the message shows which check runs first. Three
  // bytes with an empty password are reported as no package, but four wrong bytes with an empty
  // password are reported as an empty password. So the length check precedes the password check,
  // and the signature comparison follows it.
  const std::vector<Case> cases = {
      {"read-only destination", {}, "", false, false,
       "The destination stream must be writable. (Parameter 'destination')"},
      {"forward-only package", {}, "", true, false,
       "The package stream must be readable and seekable. (Parameter 'package')"},
      {"empty package", {}, "", true, true, "The package stream is empty. (Parameter 'package')"},
      {"3 bytes, empty password", {'P', 'K', 3}, "", true, true, not_zip},
      {"not a ZIP, empty password", {'P', 'K', 5, 6}, "", true, true,
       "The password must not be empty. (Parameter 'password')"},
      {"not a ZIP", {'P', 'K', 5, 6, 0}, "pw", true, true, not_zip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> fixed;
    MemoryStream read_only(std::span<const uint8_t>(fixed), nullptr);
    MemoryStream out;
    Stream& destination = c.writable_destination ? static_cast<Stream&>(out) : read_only;
    MemoryStream seekable(std::span<const uint8_t>(c.package), nullptr);
    ForwardOnly forward;
    // The cast to the base class is required: MemoryStream and ForwardOnly have no common type the
    // conditional could pick.
    Stream& package = c.seekable_package ? static_cast<Stream&>(seekable) : forward;
    try {
      PackageEncryptor::Encrypt(package, destination, *ExcelPassword::FromUtf8(c.password), kFastSpin);
      ADD_FAILURE() << "no failure";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // All checks must be done before the first write, so a refused call leaves the destination
    // untouched.
    EXPECT_EQ(out.Length(), 0);
  }
}

// A package that changes once its first full reading has ended (the read
// at its end that finds nothing more).
class ChangingPackage final : public Stream {
 public:
  ChangingPackage(std::vector<uint8_t> bytes, std::function<void(std::vector<uint8_t>&)> change)
      : bytes_(std::move(bytes)), change_(std::move(change)) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return true; }
  // Follows the current bytes, so a caller that asks again after the change sees the new size.
  int64_t Length() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Position() override { return position_; }
  void SetPosition(int64_t value) override { position_ = value; }
  size_t Read(std::span<uint8_t> dest) override {
    const size_t at = static_cast<size_t>(position_);
    const size_t n = at >= bytes_.size() ? 0 : std::min(dest.size(), bytes_.size() - at);
    // The first read at the end still returns 0, so the first pass sees just the original bytes;
    // the change shows from the next read on. Clearing change_ makes it happen once, and an empty
    // dest does not count as reaching the end.
    if (n == 0 && !dest.empty() && change_) {
      change_(bytes_);
      change_ = nullptr;
      return 0;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), n, dest.begin());
    position_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::function<void(std::vector<uint8_t>&)> change_;
  int64_t position_ = 0;
};

TEST(PackageEncryptorTest, PackageThatChangesBetweenPassesFails) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    std::string message;
  };
  const std::string changed =
      "The package changed while it was being encrypted; the encrypted file would not decrypt to "
      "it.";
  // Growing and shrinking alter the size by one byte either way, while the flipped byte keeps the
  // size at 9000 and can be noticed by content alone. The shrunken package has its own message
  // because the second pass runs out of data at 8999.
  const std::vector<Case> cases = {
      {"grows", [](std::vector<uint8_t>& b) { b.push_back(1); }, changed},
      {"shrinks", [](std::vector<uint8_t>& b) { b.pop_back(); },
       "The package stream ended after 8999 of its 9000 bytes; it changed while it was being "
       "encrypted."},
      {"one byte changes", [](std::vector<uint8_t>& b) { b[5000] ^= 1; }, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangingPackage package(ZipLike(9000), c.change);
    MemoryStream out;
    try {
      PackageEncryptor::Encrypt(package, out, *ExcelPassword::FromUtf8("pw"), kFastSpin);
      ADD_FAILURE() << "no failure";
    } catch (const TabuloError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Unchanged, the same stream class encrypts.
  ChangingPackage steady(ZipLike(9000), nullptr);
  MemoryStream out;
  // A null change leaves the std::function empty, so Read never takes its changing branch. This
  // shows that the failures above come from the change and not from the stream class.
  PackageEncryptor::Encrypt(steady, out, *ExcelPassword::FromUtf8("pw"), kFastSpin);
  EXPECT_EQ(Decrypt(out.TakeBytes(), "pw"), ZipLike(9000));
}

TEST(PackageEncryptorTest, InvalidUtf8PasswordReopensWithTheSameBytes) {
  const std::vector<uint8_t> plain = ZipLike(300);
  // 0xff cannot occur in UTF-8. It is replaced by U+FFFD, so the file also opens with the UTF-16
  // password spelled with that character.
  const std::vector<uint8_t> file = Encrypt(plain, "a\xff");
  EXPECT_EQ(Decrypt(file, "a\xff"), plain);
  EXPECT_EQ(EncryptedPackageOpener::DecryptToMemory(
                file, TabuloOptions::Default().WithPassword(ExcelPassword::FromUtf16(u"a\ufffd"))),
            plain);
}

}  // namespace
}  // namespace tabulo::crypto
