/*
 * Opens encrypted workbooks through the opener and the Excel entry points and compares the result
 * with plain twins, then drives the size check, the decrypting stream, the HMAC pass and the
 * library loader directly. Expected bytes, hashes and error messages of the fixtures come from a
 * JSON list, while the stream tests build their own packages. ChunkStream supplies short reads,
 * failures and false lengths on the ciphertext side, and FakeCipher supplies predictable plaintext
 * and injected faults on the cipher side. Tests that swap the crypto library name share
 * process-wide state, so their fixture class restores it after each one.
 */
#include "core/crypto/encrypted_package_opener.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/cfb/cfb_container.h"
#include "core/crypto/decrypted_package_stream.h"
#include "core/crypto/libcrypto.h"
#include "core/crypto/package_cipher.h"
#include "core/io/errors.h"
#include "core/io/file_stream.h"
#include "core/reader/excel.h"
#include "tests/core/crypto/crypto_test_support.h"

namespace tabulo {
namespace {

using testing::DumpCells;
using testing::Json;
using testing::kCfbData;
using testing::ReadFileBytes;
using testing::WithPassword;

// Parsed once, on the first call, and kept for the life of the process, so the returned reference
// stays valid while a test iterates over its items.
const Json& Fixtures() {
  static const Json j = testing::ReadJsonFile(kCfbData + "crypto/crypto.json");
  return j;
}

// Collects what CopyTo delivers. A caller that may have moved the stream sets the position back to
// 0 first, as the leave-open case does with its kept stream.
std::vector<uint8_t> ReadAll(Stream& s) {
  std::vector<uint8_t> out;
  s.CopyTo(out);
  return out;
}

// The span points into the heap copy, so that vector must live as long as the stream; the shared
// pointer is handed over with it for that purpose. It is passed without a move, which keeps the
// dereference in the other argument valid in whatever order the two are evaluated.
StreamPtr Memory(const std::vector<uint8_t>& bytes) {
  auto copy = std::make_shared<std::vector<uint8_t>>(bytes);
  return std::make_shared<MemoryStream>(std::span<const uint8_t>(*copy), copy);
}

// A plain seekable stream over bytes that is neither a memory nor a file
// stream, reading at most `chunk` bytes per call, and counting disposals.
class ChunkStream final : public Stream {
 public:
  ChunkStream(std::vector<uint8_t> bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return true; }
  // With a positive lie_ this promises bytes that Read never delivers, because Read goes by the
  // true size. That is how a source that ends early is simulated.
  int64_t Length() override { return static_cast<int64_t>(bytes_.size()) + lie_; }
  int64_t Position() override { return pos_; }
  void SetPosition(int64_t v) override { pos_ = v; }
  int64_t Seek(int64_t o, SeekOrigin origin) override {
    // Seeking from the end counts from the claimed length, lie_ included. Nothing here rejects a
    // negative or too large result; Read returns 0 for a position past the end.
    pos_ = (origin == SeekOrigin::kBegin ? 0 : origin == SeekOrigin::kCurrent ? pos_ : Length()) + o;
    return pos_;
  }
  size_t Read(std::span<uint8_t> dest) override {
    // Looks at the starting position alone, so a read that begins before the limit succeeds even
    // if it runs past it. With fail_after_ = 5000 and 4096-byte chunks, reads at 0 and 4096
    // succeed and one at 8192 throws. The test comes before the end-of-data test, so a failing
    // source never looks like an ended one.
    if (fail_after_ >= 0 && pos_ >= fail_after_) throw IoError("The source failed.");
    if (pos_ >= static_cast<int64_t>(bytes_.size())) return 0;
    // The smallest of the room offered, the chunk limit and the bytes left. The position is below
    // the size at this point, so the unsigned subtraction cannot wrap.
    size_t n = std::min({dest.size(), chunk_, bytes_.size() - static_cast<size_t>(pos_)});
    std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  // Counts and releases nothing, so a test can still read the stream afterwards and can tell zero,
  // one or repeated disposals apart.
  void Dispose() override { ++disposed; }
  int disposed = 0;
  // Position from which Read throws IoError; a negative value turns the failure off and 0 makes
  // the very first read fail.
  int64_t fail_after_ = -1;
  int64_t lie_ = 0;  // added to the true length

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  int64_t pos_ = 0;
};

// Takes each fixture through detection, decryption to memory, the decrypting stream and finally
// the workbook readers, so a failure in an early step shows which layer broke.
TEST(EncryptedPackageOpenerTest, FixturesOpenEveryWay) {
  const TabuloOptions options = WithPassword();
  for (const Json& f : Fixtures()["fixtures"].items) {
    const std::string path = kCfbData + f["file"].text;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const std::vector<uint8_t> plain = ReadFileBytes(kCfbData + f["plain"].text);
    // Makes sure the plain twin is the expected file before anything is compared with it. A
    // mismatch ends the whole test, not just this fixture.
    ASSERT_EQ(testing::Sha256Hex(plain), f["sha256"].text);
    ASSERT_EQ(static_cast<int64_t>(plain.size()), f["size"].number);

    EXPECT_TRUE(EncryptedPackageOpener::IsEncrypted(bytes));
    // The stream borrows the local vector and gets no owner; this works because bytes outlives
    // probe within the loop body.
    MemoryStream probe(std::span<const uint8_t>(bytes), nullptr);
    EXPECT_EQ(Excel::Detect(probe), ExcelFileFormat::kEncryptedOoxml);
    // Detection has to put the position back, since a caller goes on to open the same stream.
    EXPECT_EQ(probe.Position(), 0);

    EXPECT_EQ(EncryptedPackageOpener::DecryptToMemory(bytes, options), plain);
    StreamPtr decrypted = EncryptedPackageOpener::OpenDecrypted(FileStream::Open(path), false, options);
    EXPECT_EQ(decrypted->Length(), static_cast<int64_t>(plain.size()));
    EXPECT_EQ(ReadAll(*decrypted), plain);
    decrypted->Dispose();
    // Integrity checked on the stream path too, through short reads.
    auto chunky = std::make_shared<ChunkStream>(bytes, 7);
    // At most 7 bytes arrive per read, less than one 16-byte AES block, so both the HMAC pass and
    // the segment reads must gather their input over many calls. The second argument leaves the
    // source open, which is why the disposal count must still be 0 after the decrypted stream is
    // disposed.
    decrypted = EncryptedPackageOpener::OpenDecrypted(
        chunky, true, options.WithVerifyEncryptedIntegrity(true));
    EXPECT_EQ(ReadAll(*decrypted), plain);
    decrypted->Dispose();
    EXPECT_EQ(chunky->disposed, 0);

    // XLSB cells are compared once the XLSB reader is part of this build.
    if (f["format"].text != "xlsx") continue;
    auto plain_block = std::make_shared<std::vector<uint8_t>>(plain);
    const auto want = DumpCells(*Excel::OpenMemory(*plain_block, plain_block, ExcelFileFormat::kXlsx));
    // Two empty dumps would compare equal, so an empty reference would let the comparisons below
    // pass without checking a single cell.
    ASSERT_FALSE(want.empty());
    // kUnknown lets the reader detect the encrypted container, while kXlsx names the format of the
    // package inside it. Both must decrypt and give the same cells by path, by stream and from
    // memory.
    for (ExcelFileFormat format : {ExcelFileFormat::kUnknown, ExcelFileFormat::kXlsx}) {
      SCOPED_TRACE(static_cast<int>(format));
      EXPECT_EQ(DumpCells(*Excel::Open(path, format, &options)), want);
      EXPECT_EQ(DumpCells(*Excel::Open(std::make_shared<ChunkStream>(bytes, 4096), format, false, &options)),
                want);
      auto block = std::make_shared<std::vector<uint8_t>>(bytes);
      EXPECT_EQ(DumpCells(*Excel::OpenMemory(*block, block, format, &options)), want);
    }
  }
}

// Requires an ExcelEncryptionException with this reason and exactly this text. An exception of
// another type leaves the function and fails the test through the framework. The reasons used in
// these tests are 0 for no password, 1 for a wrong one, 2 for unsupported encryption among others,
// and 3 for failed integrity.
void ExpectEncryption(const std::function<void()>& open, int32_t reason, const std::string& message) {
  try {
    open();
    ADD_FAILURE() << "opened";
  } catch (const ExcelEncryptionException& e) {
    EXPECT_EQ(e.Reason(), reason);
    EXPECT_EQ(e.Message(), message);
  }
}

// Runs both encryption schemes, agile and standard, because each verifies the password in its own
// way yet must report the same reason and text.
TEST(EncryptedPackageOpenerTest, PasswordMissingOrWrong) {
  const std::string required = "This workbook is encrypted. Supply TabuloOptions.Password to open it.";
  const std::string wrong = "The supplied password does not match this workbook.";
  for (const char* name : {"encrypted_agile.xlsx", "encrypted_standard.xlsx"}) {
    SCOPED_TRACE(name);
    const std::string path = kCfbData + name;
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const TabuloOptions none = TabuloOptions::Default();
    // Differs from the right password in the case of one letter, so this also shows that passwords
    // are compared case-sensitively.
    const TabuloOptions bad = WithPassword("Tabulo");
    ExpectEncryption([&] { EncryptedPackageOpener::DecryptToMemory(bytes, none); }, 0, required);
    ExpectEncryption([&] { EncryptedPackageOpener::DecryptToMemory(bytes, bad); }, 1, wrong);
    ExpectEncryption([&] { Excel::Open(path, ExcelFileFormat::kUnknown, &none); }, 0, required);
    ExpectEncryption([&] { Excel::Open(path, ExcelFileFormat::kXlsx, &bad); }, 1, wrong);
    // Without leave_open a failure after the container opened disposes the
    // caller's stream; with it the stream stays usable.
    auto owned = std::make_shared<ChunkStream>(bytes, 4096);
    ExpectEncryption([&] { EncryptedPackageOpener::OpenDecrypted(owned, false, bad); }, 1, wrong);
    // At least one rather than exactly one: ChunkStream counts each Dispose call, and more than
    // one owner may dispose the stream while the failure unwinds.
    EXPECT_GE(owned->disposed, 1);
    auto kept = std::make_shared<ChunkStream>(bytes, 4096);
    ExpectEncryption([&] { EncryptedPackageOpener::OpenDecrypted(kept, true, none); }, 0, required);
    EXPECT_EQ(kept->disposed, 0);
    // Where a failed open leaves the position is not checked, so the stream is rewound before its
    // full contents are compared.
    kept->SetPosition(0);
    EXPECT_EQ(ReadAll(*kept), bytes);
  }
}

TEST(EncryptedPackageOpenerTest, DetectionOfOtherInputs) {
  const std::vector<uint8_t> xls = ReadFileBytes(kCfbData + "libreoffice_small.xls");
  EXPECT_FALSE(EncryptedPackageOpener::IsEncrypted(xls));
  // Begins with the ZIP local file header signature, as an unencrypted xlsx does, and must not be
  // taken for an encrypted container.
  const std::vector<uint8_t> zip = {0x50, 0x4B, 0x03, 0x04, 0, 0, 0, 0};
  EXPECT_FALSE(EncryptedPackageOpener::IsEncrypted(zip));
  // The signature fills the first 8 bytes and the other 92 stay zero, so the buffer starts like a
  // compound file but cannot be opened as one. Detection answers false, yet a direct decrypt must
  // report invalid data.
  std::vector<uint8_t> corrupt(100, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(corrupt.data(), sig, 8);
  EXPECT_FALSE(EncryptedPackageOpener::IsEncrypted(corrupt));
  MemoryStream s(std::span<const uint8_t>(corrupt), nullptr);
  // A starting position other than 0 tells restoring the position apart from merely rewinding it.
  s.SetPosition(5);
  EXPECT_FALSE(EncryptedPackageOpener::IsEncrypted(s));
  EXPECT_EQ(s.Position(), 5);
  s.SetPosition(0);
  EXPECT_EQ(Excel::Detect(s), ExcelFileFormat::kXls);  // the XLS reader reports the damage
  // A read failure is not an answer.
  ChunkStream failing(ReadFileBytes(kCfbData + "encrypted_agile.xlsx"), 4096);
  // The first read already throws. The error must reach the caller, because an answer of false
  // would send an encrypted file on to a reader for some other format.
  failing.fail_after_ = 0;
  EXPECT_THROW(EncryptedPackageOpener::IsEncrypted(failing), IoError);
  // Without a password a corrupt container reports its damage, not reason 0.
  EXPECT_THROW(EncryptedPackageOpener::DecryptToMemory(corrupt, TabuloOptions::Default()), InvalidDataError);
}

// Each mutation names a damaged file, the exact message expected, and whether the damage shows up
// on the memory path alone or on the stream path as well.
TEST(EncryptedPackageOpenerTest, TamperedPackages) {
  for (const Json& m : Fixtures()["mutations"].items) {
    const std::string path = kCfbData + m["file"].text;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    const std::string& expect = m["expect"].text;
    const TabuloOptions options = WithPassword();
    auto fails = [&](const std::function<void()>& open) {
      try {
        open();
        ADD_FAILURE() << "opened";
      } catch (const TabuloError& e) {
        EXPECT_EQ(e.Message(), expect);
        // Not every failure is an encryption exception; damaged data can surface as another
        // TabuloError, which has no reason to check. Where there is one, a message that mentions
        // integrity must carry reason 3 and any other reason 2.
        if (auto* enc = dynamic_cast<const ExcelEncryptionException*>(&e)) {
          EXPECT_EQ(enc->Reason(), expect.find("integrity") != std::string::npos ? 3 : 2);
        }
      }
    };
    // The memory path checks integrity with these default options, so it must fail for every
    // mutation. The stream path is sure to do so only with verification switched on, as in the
    // third call.
    fails([&] { EncryptedPackageOpener::DecryptToMemory(bytes, options); });
    auto block = std::make_shared<std::vector<uint8_t>>(bytes);
    fails([&] { Excel::OpenMemory(*block, block, ExcelFileFormat::kUnknown, &options); });
    fails([&] { EncryptedPackageOpener::OpenDecrypted(Memory(bytes), false,
                                                       options.WithVerifyEncryptedIntegrity(true)); });
    if (m["paths"].text == "memory") {
      // Integrity is checked on the stream path only when asked for.
      StreamPtr s = EncryptedPackageOpener::OpenDecrypted(Memory(bytes), false, options);
      // Checks merely that bytes come out, not which ones: without the integrity check the damage
      // may pass into the plaintext. Opening by path succeeds too, since it checks no more than
      // the stream path does by default.
      EXPECT_GT(ReadAll(*s).size(), 0u);
      EXPECT_NO_THROW(Excel::Open(path, ExcelFileFormat::kUnknown, &options));
    } else {
      fails([&] { EncryptedPackageOpener::OpenDecrypted(Memory(bytes), false, options); });
      fails([&] { Excel::Open(path, ExcelFileFormat::kUnknown, &options); });
    }
  }
}

TEST(EncryptedPackageOpenerTest, SizeLimitsPerPath) {
  const std::vector<uint8_t> bytes = ReadFileBytes(kCfbData + "encrypted_agile.xlsx");
  const int64_t size = static_cast<int64_t>(ReadFileBytes(kCfbData + "crypto/encrypted_agile.plain").size());
  // The declared size fits; the memory path also caps the ciphertext, 8 or
  // more bytes longer.
  const TabuloOptions exact = WithPassword().WithMaxTotalDecompressedBytes(size);
  // The limit is inclusive: a declared size equal to it is accepted, and one byte less, tried
  // further down, is refused.
  EXPECT_NO_THROW(EncryptedPackageOpener::OpenDecrypted(Memory(bytes), false, exact));
  try {
    EncryptedPackageOpener::DecryptToMemory(bytes, exact);
    ADD_FAILURE();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "maxBytes");
  }
  try {
    // The error must come from the open itself, before any plaintext is read, and it reports the
    // declared size rather than the ciphertext length.
    EncryptedPackageOpener::OpenDecrypted(Memory(bytes), false, exact.WithMaxTotalDecompressedBytes(size - 1));
    ADD_FAILURE();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxTotalDecompressedBytes");
    EXPECT_EQ(e.Actual(), size);
  }
}

TEST(DeclaredSizeTest, ChecksInOrder) {
  // Writes the 8-byte little-endian size prefix of the package: 4098 is 0x1002 and becomes 02 10
  // followed by six zeros. The cast to unsigned makes the shifts well defined for -1, which
  // becomes eight FF bytes.
  auto head = [](int64_t v) {
    std::vector<uint8_t> h(8);
    for (int i = 0; i < 8; ++i) h[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
    return h;
  };
  // length counts the whole stream, prefix included, so the ciphertext is length - 8 bytes. A
  // limit of 0 means no limit, and a null message means the size is accepted.
  struct Case { const char* name; int64_t size; int64_t length; int64_t limit; const char* message; };
  // Several rows break two rules at once to fix the order: truncation, size against ciphertext,
  // block multiple, limit. With size 4098 and 4097 bytes of ciphertext both the second and third
  // rule fail, and the second is reported. With size 1001 and 1017 bytes, which is 63 blocks and 9
  // bytes over, the block rule wins over the limit of 1000; with 1008 bytes, exactly 63 blocks,
  // the limit is reached. A length of 24 leaves 16 bytes, so size 16 passes and 17 does not.
  const Case cases[] = {
      {"truncated", 0, 7, 0, "The EncryptedPackage stream is truncated."},
      {"exceeds beats block multiple", 4098, 8 + 4097, 0, "The encrypted package's declared size exceeds its ciphertext."},
      {"negative", -1, 24, 0, "The encrypted package's declared size exceeds its ciphertext."},
      {"not whole blocks", 10, 8 + 4097, 0, "The encrypted package's ciphertext length is not a multiple of the cipher block size."},
      {"block multiple beats limit", 1001, 8 + 1017, 1000, "The encrypted package's ciphertext length is not a multiple of the cipher block size."},
      {"limit", 1001, 8 + 1008, 1000, "MaxTotalDecompressedBytes limit exceeded: 1001 exceeds 1000."},
      {"limit off", 1001, 8 + 1008, 0, nullptr},
      {"empty", 0, 24, 0, nullptr},
      {"size L - 8", 16, 24, 0, nullptr},
      {"size L - 7", 17, 24, 0, "The encrypted package's declared size exceeds its ciphertext."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(crypto::CheckDeclaredSize(head(c.size), c.length, c.limit), c.size);
      // Reached when no exception was thrown, so a row that expects a message fails here.
      EXPECT_EQ(c.message, nullptr);
    } catch (const TabuloError& e) {
      // Stops before the comparison below, which must not be given a null string.
      ASSERT_NE(c.message, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// Copies ciphertext to plaintext XOR the segment number; fails once at a
// chosen segment after scribbling over the destination.
class FakeCipher final : public crypto::PackageCipher {
 public:
  // The destination may be larger than the ciphertext, so both loops go by the size of c. Mixing
  // in the segment number makes a segment decrypted under the wrong index give wrong bytes;
  // segment 0 comes out unchanged.
  void DecryptSegment(int64_t index, std::span<const uint8_t> c, std::span<uint8_t> d) override {
    ++calls;
    if (index == fail_at) {
      // Disarms the failure before throwing, so a retry of the same segment succeeds. The fill
      // leaves a recognisable pattern that the stream must not serve later.
      fail_at = -1;
      std::fill(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(c.size()), uint8_t{0xEE});
      throw IoError("Injected failure.");
    }
    for (size_t i = 0; i < c.size(); ++i) d[i] = static_cast<uint8_t>(c[i] ^ index);
  }
  int64_t fail_at = -1;
  // Counts attempts, failed ones included, which lets a test tell a fresh decryption from a cached
  // segment.
  int calls = 0;
};

TEST(DecryptedPackageStreamTest, FailedSegmentDecryptLeavesNoCurrentSegment) {
  const int64_t segments = 3;
  std::vector<uint8_t> package(8 + 4096 * segments);
  // 12283 bytes of plaintext in three segments of ciphertext, so the last segment ends 5 bytes
  // short of full.
  const int64_t size = 4096 * segments - 5;
  for (int i = 0; i < 8; ++i) package[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  for (size_t i = 8; i < package.size(); ++i) package[i] = static_cast<uint8_t>(i * 7);
  auto cipher = std::make_unique<FakeCipher>();
  // Ownership moves into the stream on the next line; the raw pointer remains usable for as long
  // as that stream lives.
  FakeCipher* fake = cipher.get();
  crypto::DecryptedPackageStream s(Memory(package), std::move(cipher), size);
  uint8_t a[10];
  ASSERT_EQ(s.Read(a), 10u);
  EXPECT_EQ(s.CurrentSegment(), 0);
  // Segment 1's decryption fails after writing into the plaintext buffer.
  fake->fail_at = 1;
  s.SetPosition(4096);
  EXPECT_THROW(s.Read(a), IoError);
  // -1 means that no segment is held. Keeping 0 here would be wrong, because the plaintext buffer
  // has been overwritten.
  EXPECT_EQ(s.CurrentSegment(), -1);
  // The next read decrypts segment 0 again rather than serving the scribble.
  s.SetPosition(0);
  uint8_t b[10];
  ASSERT_EQ(s.Read(b), 10u);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 10), std::vector<uint8_t>(b, b + 10));
  // Segment 0, the failed attempt at segment 1, and segment 0 again. A count of 2 would mean the
  // last read came from the spoiled buffer.
  EXPECT_EQ(fake->calls, 3);
  // An inner stream that ends early keeps the current segment.
  auto short_inner = std::make_shared<ChunkStream>(
      std::vector<uint8_t>(package.begin(), package.end() - 100), 4096);
  // The source claims the full 12296 bytes but holds 12196. Segment 2 needs bytes 8200 to 12295,
  // so its read runs out before the cipher is called, and the plaintext of segment 0 is still
  // intact.
  short_inner->lie_ = 100;
  crypto::DecryptedPackageStream cut(short_inner, std::make_unique<FakeCipher>(), size);
  ASSERT_EQ(cut.Read(a), 10u);
  cut.SetPosition(4096 * 2);
  EXPECT_THROW(cut.Read(a), EndOfStreamError);
  EXPECT_EQ(cut.CurrentSegment(), 0);
}

// A long read decrypts a run of segments at once; whatever the read sizes,
// the bytes are those of one segment at a time, and a failure inside a run
// leaves nothing current.
TEST(DecryptedPackageStreamTest, RunsOfSegmentsGiveTheBytesOfSingleSegments) {
  const int64_t segments = 37;
  // 148552 bytes: 36 full segments and 1096 bytes of the last one.
  const int64_t size = 4096 * segments - 3000;
  std::vector<uint8_t> package(8 + 4096 * segments);
  for (int i = 0; i < 8; ++i) package[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  // i * 13 alone repeats every 256 bytes and would make all segments look alike; the shifted term
  // makes neighbouring segments differ, so a mix-up shows.
  for (size_t i = 8; i < package.size(); ++i) package[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  std::vector<uint8_t> want(static_cast<size_t>(size));
  // Plaintext byte i sits at 8 + i in the package and belongs to segment i / 4096; byte 4096, for
  // example, is package[4104] XOR 1.
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(package[8 + i] ^ (i / 4096));
  for (size_t read : {size_t{1}, size_t{10}, size_t{4096}, size_t{5000}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(read);
    crypto::DecryptedPackageStream s(std::make_shared<ChunkStream>(package, 1000), std::make_unique<FakeCipher>(),
                                     size);
    // An odd start keeps reads off the segment boundaries: even the 4096-byte reads no longer
    // coincide with one segment.
    s.SetPosition(7);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(read);
    // A read may return fewer bytes than asked, so n bytes are appended each time and only 0 ends
    // the loop.
    for (size_t n; (n = s.Read(buf)) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 7, want.end()) && got.size() == want.size() - 7);
  }
  auto cipher = std::make_unique<FakeCipher>();
  FakeCipher* fake = cipher.get();
  crypto::DecryptedPackageStream s(Memory(package), std::move(cipher), size);
  // A 64 KiB read from position 0 covers segments 0 to 15, so the failure strikes inside the run,
  // after five segments have already been decrypted.
  fake->fail_at = 5;
  std::vector<uint8_t> buf(65536);
  EXPECT_THROW(s.Read(buf), IoError);
  EXPECT_EQ(s.CurrentSegment(), -1);
  // The position is set explicitly instead of relying on where the failed read left it. The
  // injected failure has disarmed itself, so segment 5 now decrypts.
  s.SetPosition(4096 * 5);
  ASSERT_EQ(s.Read(std::span<uint8_t>(buf).first(10)), 10u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, want.begin() + 4096 * 5));
}

TEST(DecryptedPackageStreamTest, SegmentsInAnyOrderAndPositioning) {
  const std::vector<uint8_t> bytes = ReadFileBytes(kCfbData + "crypto/agile_sha384_aes256_pw_sha384.xlsx");
  const std::vector<uint8_t> plain = ReadFileBytes(kCfbData + "crypto/plain.xlsx");
  ASSERT_GT(plain.size(), 4096u * 2);
  StreamPtr s = EncryptedPackageOpener::OpenDecrypted(Memory(bytes), false, WithPassword());
  // Segments 2, 1, 2 (then 0): each read equals the plain bytes.
  for (int64_t seg : {2, 1, 2, 0}) {
    uint8_t buf[20];
    // Each read crosses a segment boundary: the last pass starts at 4090 and takes 6 bytes from
    // segment 0 and 14 from segment 1.
    s->SetPosition(seg * 4096 + 4090 - (seg == 2 ? 4096 : 0));
    const int64_t at = s->Position();
    ASSERT_EQ(s->Read(buf), 20u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20),
              std::vector<uint8_t>(plain.begin() + at, plain.begin() + at + 20));
  }
  // Random seeks and reads equal the memory result.
  std::mt19937 rng(23);
  for (int i = 0; i < 300; ++i) {
    // The range reaches 49 bytes past the end, so positions at and beyond it are tried too. The
    // fixed seed gives the same sequence on each run.
    const int64_t at = static_cast<int64_t>(rng() % (plain.size() + 50));
    const size_t n = rng() % 9000;
    std::vector<uint8_t> buf(n);
    s->SetPosition(at);
    const size_t got = s->ReadAtMost(buf);
    // Past the end nothing is expected; handling that first also keeps the unsigned subtraction
    // from wrapping. Otherwise the count must be exact, because ReadAtMost goes on until the
    // buffer is full or the data ends.
    const size_t want = at >= static_cast<int64_t>(plain.size()) ? 0 : std::min(n, plain.size() - static_cast<size_t>(at));
    ASSERT_EQ(got, want);
    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), plain.begin() + at));
  }
  // Moving beyond the end is allowed and reads there return 0, while a position before the start
  // is refused by both Seek and SetPosition.
  EXPECT_EQ(s->Seek(10, SeekOrigin::kEnd), static_cast<int64_t>(plain.size()) + 10);
  uint8_t one[1];
  EXPECT_EQ(s->Read(one), 0u);
  try {
    s->Seek(-1, SeekOrigin::kBegin);
    ADD_FAILURE();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_NE(e.Message().find("An attempt was made to move the position before the beginning of the stream."),
              std::string::npos);
  }
  EXPECT_THROW(s->SetPosition(-1), ArgumentOutOfRangeError);
  EXPECT_THROW(s->Write(one), UnsupportedError);
  s->Dispose();
  EXPECT_THROW(s->Read(one), ObjectDisposedError);
}

// The HMAC pass reads the whole "EncryptedPackage" stream: short reads
// complete it, a failing read fails it, and an early end is an error rather
// than the end of the pass.
TEST(IntegrityTest, ShortFailingAndEarlyEndingReads) {
  const std::vector<uint8_t> file = ReadFileBytes(kCfbData + "encrypted_agile.xlsx");
  auto container = CfbContainer::Open(Memory(file), true, TabuloOptions::Default());
  const std::vector<uint8_t> info = container->ReadStream("EncryptionInfo", 65536);
  const std::vector<uint8_t> package = container->ReadStream("EncryptedPackage", 0);
  auto descriptor = crypto::EncryptionDescriptor::Parse(info, TabuloOptions::Default());
  auto cipher = crypto::CreateCipher(descriptor, u"tabulo");
  // The reference cast throws if the file is not agile-encrypted. The result refers into cipher,
  // which must stay alive as long as it is used.
  auto& agile = dynamic_cast<crypto::AgilePackageCipher&>(*cipher);
  ASSERT_TRUE(agile.Descriptor().HasDataIntegrity());

  ChunkStream shorty(package, 3);
  // The pass has to hash from the start of the stream wherever it stands, and then put the
  // position back to 11.
  shorty.SetPosition(11);
  EXPECT_NO_THROW(crypto::VerifyIntegrity(shorty, agile.Descriptor(), agile.IntermediateKey()));
  EXPECT_EQ(shorty.Position(), 11);
  ChunkStream failing(package, 4096);
  failing.fail_after_ = 5000;
  EXPECT_THROW(crypto::VerifyIntegrity(failing, agile.Descriptor(), agile.IntermediateKey()), IoError);
  ChunkStream lying(package, 4096);
  // The length promises 16 bytes more than exist. Treating the early end as completion would
  // report a hash mismatch, or even success, for a source that was cut off.
  lying.lie_ = 16;
  EXPECT_THROW(crypto::VerifyIntegrity(lying, agile.Descriptor(), agile.IntermediateKey()), EndOfStreamError);
  std::vector<uint8_t> longer = package;
  // One extra zero byte is enough to change the HMAC, so the result is an integrity failure,
  // reason 3, and not a read error.
  longer.push_back(0);
  ChunkStream appended(longer, 4096);
  try {
    crypto::VerifyIntegrity(appended, agile.Descriptor(), agile.IntermediateKey());
    ADD_FAILURE();
  } catch (const ExcelEncryptionException& e) {
    EXPECT_EQ(e.Reason(), 3);
  }
}

class LibCryptoHookTest : public ::testing::Test {
 protected:
  // Runs even when a test fails, so a made-up library name cannot leak into later tests in the
  // same process.
  void TearDown() override { crypto::ResetLibCryptoForTesting(crypto::kLibCryptoName); }
};

TEST_F(LibCryptoHookTest, MissingLibraryFailsOnlyKeyDerivation) {
  crypto::ResetLibCryptoForTesting("libtabulo-test-missing-crypto.so.3");
  const std::string path = kCfbData + "encrypted_agile.xlsx";
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  const TabuloOptions options = WithPassword();
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is remembered
    try {
      EncryptedPackageOpener::DecryptToMemory(bytes, options);
      ADD_FAILURE();
    } catch (const UnsupportedError& e) {
      // The message must name the library and carry the loader's own text, on the second attempt
      // as well as the first.
      EXPECT_NE(e.Message().find("libtabulo-test-missing-crypto.so.3"), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find("cannot open shared object file"), std::string::npos) << e.Message();
    }
  }
  EXPECT_THROW(Excel::Open(path, ExcelFileFormat::kUnknown, &options), UnsupportedError);
  // Detection, the password check and descriptor failures need no library.
  EXPECT_TRUE(EncryptedPackageOpener::IsEncrypted(bytes));
  const TabuloOptions none = TabuloOptions::Default();
  ExpectEncryption([&] { EncryptedPackageOpener::DecryptToMemory(bytes, none); }, 0,
                   "This workbook is encrypted. Supply TabuloOptions.Password to open it.");
  // The unsupported scheme is recognised from the descriptor, before any key is derived, so it
  // gives reason 2 instead of the missing library error.
  const std::vector<uint8_t> rc4 = ReadFileBytes(kCfbData + "crypto/mut_rc4.xlsx");
  ExpectEncryption([&] { EncryptedPackageOpener::DecryptToMemory(rc4, options); }, 2,
                   "This workbook uses RC4 CryptoAPI encryption (EncryptionInfo 4.1), which is not supported.");
}

TEST_F(LibCryptoHookTest, ConcurrentFirstOpensOnAFreshGate) {
  // Clears the loaded state, so the eight threads below compete for the first load.
  crypto::ResetLibCryptoForTesting(crypto::kLibCryptoName);
  const std::vector<uint8_t> bytes = ReadFileBytes(kCfbData + "encrypted_standard.xlsx");
  const std::vector<uint8_t> plain = ReadFileBytes(kCfbData + "crypto/encrypted_standard.plain");
  const TabuloOptions options = WithPassword();
  std::vector<std::thread> threads;
  // Ints and not bools: each thread writes its own element, whereas a vector of bool packs its
  // elements into shared words and the writes would race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined before the results are read.
    threads.emplace_back([&, t] {
      ok[static_cast<size_t>(t)] = EncryptedPackageOpener::DecryptToMemory(bytes, options) == plain;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

}  // namespace
}  // namespace tabulo
