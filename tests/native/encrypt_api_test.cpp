// The encryption exports as a C caller sees them: argument checks and their
// effect on the last error and the output, the destination policy of the
// file form, reopening through the reading exports, and the peers' reading
// of what we write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/crypto/libcrypto.h"
#include "native/last_error.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

namespace fs = std::filesystem;

const std::string kData = TABULO_TEST_DATA_DIR;
const std::string kScript = kData + "/crypto_write/peers.py";

std::string Error() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Fixture(const std::string& name) { return ReadFile(kData + "/" + name); }

// A scratch directory per test, removed afterwards.
class EncryptExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("tabulo-encrypt-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored first so that the removal can list and delete the entries.
    // Both calls take an error_code, so a failed cleanup does not throw out of TearDown.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Encrypts through the memory export and returns a copy of the result. The buffer belongs to the
// library and is given back with tb_free_buffer once copied; a failure is recorded but does not
// stop the calling test.
std::vector<uint8_t> EncryptInMemory(const std::vector<uint8_t>& plain, const std::string& password) {
  tb_buffer out{nullptr, 0};
  const int32_t rc = tb_encrypt_package_to_memory(plain.data(), static_cast<int32_t>(plain.size()),
                                                  password.data(),
                                                  static_cast<int32_t>(password.size()), &out);
  EXPECT_EQ(rc, TB_OK) << Error();
  std::vector<uint8_t> bytes(out.data, out.data + out.length);
  tb_free_buffer(&out);
  return bytes;
}

// The result points into `password` instead of copying it, so the caller's string must outlive the
// options. Passing a temporary or a literal would leave the pointer dangling, which is why callers
// name the string first.
tb_open_options Options(const std::string& password) {
  tb_open_options o;
  // Zeroing the whole struct gives the fields not set below a defined value.
  std::memset(&o, 0, sizeof o);
  o.struct_size = sizeof o;
  o.password = password.data();
  o.password_len = static_cast<int32_t>(password.size());
  return o;
}

// Opens the bytes with the password and returns the sheet count (-1 on
// failure, with the status in *status).
int32_t OpenMemory(const std::vector<uint8_t>& bytes, const std::string& password, int32_t* status) {
  const tb_open_options o = Options(password);
  uint64_t wb = 0;
  *status = tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), TB_FORMAT_AUTO, &o, &wb);
  if (*status != TB_OK) return -1;
  int32_t sheets = -1;
  EXPECT_EQ(tb_sheet_count(wb, &sheets), TB_OK);
  tb_close(wb);
  return sheets;
}

// Gives the expected sheet count from the unencrypted bytes, opened with a password of length 0,
// so the tests need no hard-coded counts.
int32_t PlainSheets(const std::vector<uint8_t>& bytes) {
  int32_t status = 0;
  const int32_t n = OpenMemory(bytes, "", &status);
  EXPECT_EQ(status, TB_OK);
  return n;
}

TEST_F(EncryptExportsTest, MemoryFormReopensWithThePassword) {
  for (const char* name : {"xlsx/openpyxl_basic.xlsx", "xlsb/npm_sst.xlsb"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> plain = Fixture(name);
    const std::vector<uint8_t> file = EncryptInMemory(plain, "s3cret");
    // The signature of an OLE compound file, the container an encrypted package is wrapped in; a
    // plain package would start with the ZIP signature "PK".
    const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(std::memcmp(file.data(), signature, 8), 0);
    int32_t status = 0;
    // The status is checked in a statement of its own, after the call has filled it in. Comparing
    // against the plain workbook shows that the content came back, not merely that the open
    // succeeded.
    EXPECT_EQ(OpenMemory(file, "s3cret", &status), PlainSheets(plain));
    EXPECT_EQ(status, TB_OK) << Error();
    EXPECT_EQ(OpenMemory(file, "other", &status), -1);
    EXPECT_EQ(status, TB_WRONG_PASSWORD);
    // The file path decrypts lazily; the same password opens it.
    WriteFile(Path("enc"), file);
    const std::string password = "s3cret";
    const tb_open_options o = Options(password);
    uint64_t wb = 0;
    const std::string path = Path("enc");
    ASSERT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, &o, &wb),
              TB_OK)
        << Error();
    tb_close(wb);
  }
}

TEST_F(EncryptExportsTest, ArgumentChecksInOrder) {
  const std::vector<uint8_t> zip = Fixture("xlsx/openpyxl_basic.xlsx");
  const std::string pw = "pw";
  const std::string in = kData + "/xlsx/openpyxl_basic.xlsx";
  const std::string out = Path("out");
  const auto n = [](const std::string& s) { return static_cast<int32_t>(s.size()); };
  // Only the address matters: it is a recognizable non-null value that shows whether a call wrote
  // to the output buffer.
  uint8_t marker = 0;
  // Bare checks: -4, the last error and out untouched.
  struct Bare {
    const uint8_t* data;
    int32_t len;
    const char* password;
    int32_t password_len;
    // False passes a null output pointer instead of the address of `buf`.
    bool out;
  };
  // Each row breaks exactly one argument and keeps the others acceptable, so a failure points at
  // the check concerned. The length 10 stays within the fixture's bytes.
  const Bare bare[] = {
      {nullptr, 10, "pw", 2, true}, {zip.data(), 0, "pw", 2, true},  {zip.data(), -1, "pw", 2, true},
      {zip.data(), 10, nullptr, 2, true}, {zip.data(), 10, "pw", 0, true}, {zip.data(), 10, "pw", -5, true},
      {zip.data(), 10, "pw", 2, false},
  };
  for (const Bare& b : bare) {
    // Planted before each call, so that a check which sets or clears the last error is noticed.
    LastError::Set("earlier");
    tb_buffer buf{&marker, 7};
    EXPECT_EQ(tb_encrypt_package_to_memory(b.data, b.len, b.password, b.password_len,
                                           b.out ? &buf : nullptr),
              TB_INVALID_ARGUMENT);
    EXPECT_EQ(Error(), "earlier");
    EXPECT_EQ(buf.data, &marker);
    EXPECT_EQ(buf.length, 7);
  }
  struct BareFile {
    const char* in;
    int32_t in_len;
    const char* out;
    int32_t out_len;
    const char* password;
    int32_t password_len;
  };
  // The same scheme for the file form: a null pointer or a length that is not positive, for the
  // package, the destination and the password in turn. The short names are never meant to be
  // opened.
  const BareFile bare_file[] = {
      {nullptr, 3, "b", 1, "pw", 2}, {"a", 0, "b", 1, "pw", 2},  {"a", 1, nullptr, 1, "pw", 2},
      {"a", 1, "b", -1, "pw", 2},    {"a", 1, "b", 1, nullptr, 2}, {"a", 1, "b", 1, "pw", 0},
  };
  for (const BareFile& b : bare_file) {
    LastError::Set("earlier");
    EXPECT_EQ(tb_encrypt_package(b.in, b.in_len, b.out, b.out_len, b.password, b.password_len),
              TB_INVALID_ARGUMENT);
    EXPECT_EQ(Error(), "earlier");
  }
  // Password length: 4096 bytes accepted, 4097 refused with a message.
  const std::string long_pw(4097, 'x');
  tb_buffer buf{nullptr, 0};
  // The nested expression is only the byte count of `zip`, converted to int32_t. The package
  // itself is valid, so the password length is the sole reason for the refusal.
  EXPECT_EQ(tb_encrypt_package_to_memory(zip.data(), n(std::string(zip.begin(), zip.end())),
                                         long_pw.data(), 4097, &buf),
            TB_INVALID_ARGUMENT);
  EXPECT_EQ(Error(), "tb_encrypt_package_to_memory password_len must be at most 4096; got 4097.");
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.length, 0);
  EXPECT_EQ(tb_encrypt_package(in.data(), n(in), out.data(), n(out), long_pw.data(), 4097),
            TB_INVALID_ARGUMENT);
  EXPECT_EQ(Error(), "tb_encrypt_package password_len must be at most 4096; got 4097.");
  // The refusal comes before the destination is opened, so no file appears.
  EXPECT_FALSE(fs::exists(out));
  // The longest accepted password is also used to reopen the result, which shows that all 4096
  // bytes work in both directions.
  const std::vector<uint8_t> file = EncryptInMemory(zip, long_pw.substr(0, 4096));
  int32_t status = 0;
  EXPECT_EQ(OpenMemory(file, long_pw.substr(0, 4096), &status), PlainSheets(zip));
  // Not a ZIP and too short: -5 with the encryptor's message, out empty.
  const std::string not_zip =
      "The package stream is not an OOXML package (missing the PK\\x03\\x04 signature). "
      "(Parameter 'package')";
  // The first input has 3 bytes, fewer than the 4-byte signature. The second is long enough but
  // has 5, 6 where a package has 3, 4.
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{'P', 'K', 3}, std::vector<uint8_t>{'P', 'K', 5, 6, 7}}) {
    // The buffer is filled with the marker again, so the null and 0 below prove that the call
    // cleared it. This differs from the bare checks above, which leave the output as it was.
    buf = tb_buffer{&marker, 7};
    EXPECT_EQ(tb_encrypt_package_to_memory(bad.data(), static_cast<int32_t>(bad.size()), "pw", 2, &buf),
              TB_ERROR);
    EXPECT_EQ(Error(), not_zip);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.length, 0);
  }
}

TEST_F(EncryptExportsTest, WithoutLibcryptoBothExportsFailNamingIt) {
  const std::vector<uint8_t> zip = Fixture("xlsx/openpyxl_basic.xlsx");
  const std::string missing = "libtabulo-no-such-crypto.so.3";
  // Makes the next load look for a library name that does not exist, which stands for a machine
  // without libcrypto.
  crypto::ResetLibCryptoForTesting(missing);
  tb_buffer buf{nullptr, 0};
  EXPECT_EQ(tb_encrypt_package_to_memory(zip.data(), static_cast<int32_t>(zip.size()), "pw", 2, &buf),
            TB_ERROR);
  EXPECT_NE(Error().find(missing), std::string::npos) << Error();
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.length, 0);
  const std::string in = kData + "/xlsx/openpyxl_basic.xlsx";
  const std::string out = Path("out");
  EXPECT_EQ(tb_encrypt_package(in.data(), static_cast<int32_t>(in.size()), out.data(),
                               static_cast<int32_t>(out.size()), "pw", 2),
            TB_ERROR);
  EXPECT_NE(Error().find(missing), std::string::npos) << Error();
  // The replaced name outlasts this test, so the real one must be put back for the tests that
  // follow in the same process. The checks before it are EXPECTs, which do not return early, so
  // this line is reached even when one fails. The encryption below then shows that the earlier
  // failure did not stick.
  crypto::ResetLibCryptoForTesting(crypto::kLibCryptoName);
  EXPECT_FALSE(EncryptInMemory(zip, "pw").empty());
}

// Writes two lower-case digits per byte, so "pw" becomes "7077". Passwords go to the peer scripts
// in this form because they travel through a shell command line, where quotes, spaces or bytes
// that are not UTF-8 could be altered.
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, E2 would be negative and `c >> 4` would index
  // before the start of the digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Passes sizes taken from the strings rather than from strlen, so a NUL inside a path reaches the
// library.
int32_t EncryptFile(const std::string& in, const std::string& out, const std::string& pw = "pw") {
  return tb_encrypt_package(in.data(), static_cast<int32_t>(in.size()), out.data(),
                            static_cast<int32_t>(out.size()), pw.data(),
                            static_cast<int32_t>(pw.size()));
}

TEST_F(EncryptExportsTest, FileFormDestinationPolicy) {
  const std::vector<uint8_t> zip = Fixture("xlsx/openpyxl_basic.xlsx");
  // A read-only package under a name that is not UTF-8; an existing, longer
  // destination is truncated.
  const std::string in = Path("pl\xff\xfe.xlsx");
  WriteFile(in, zip);
  ::chmod(in.c_str(), 0444);
  const std::string out = Path("out\xff.bin");
  // One mebibyte of filler: if the destination were overwritten without being truncated, the tail
  // would remain and the size comparison below would fail.
  WriteFile(out, std::vector<uint8_t>(1 << 20, 0xAB));
  ASSERT_EQ(EncryptFile(in, out), TB_OK) << Error();
  const std::vector<uint8_t> file = ReadFile(out);
  EXPECT_EQ(file.size(), EncryptInMemory(zip, "pw").size());
  int32_t status = 0;
  EXPECT_EQ(OpenMemory(file, "pw", &status), PlainSheets(zip));
  EXPECT_EQ(ReadFile(in), zip);

  // The same file, a hard link and a symbolic link: refused, nothing changed.
  const std::string writable = Path("plain.xlsx");
  WriteFile(writable, zip);
  fs::create_hard_link(writable, Path("hard.xlsx"));
  fs::create_symlink(writable, Path("soft.xlsx"));
  // Four spellings of one file: its own name, a second directory entry, a link to it and a path
  // with "./". Comparing path strings would catch only the first, so the refusal has to rest on
  // the identity of the file.
  for (const std::string& dest : {writable, Path("hard.xlsx"), Path("soft.xlsx"), Path("./plain.xlsx")}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(EncryptFile(writable, dest), TB_ERROR);
    EXPECT_NE(Error().find("is the package file itself"), std::string::npos) << Error();
    // Checked after every attempt, since opening the destination for truncation before the
    // comparison would already have emptied the package.
    EXPECT_EQ(ReadFile(writable), zip);
  }

  // A missing package leaves the destination uncreated; a package that is
  // not a ZIP leaves a created, empty destination behind.
  EXPECT_EQ(EncryptFile(Path("missing.xlsx"), Path("never")), TB_ERROR);
  EXPECT_NE(Error().find("missing.xlsx"), std::string::npos) << Error();
  // Shows the order of steps: the package is opened first, so when that fails the destination is
  // not touched.
  EXPECT_FALSE(fs::exists(Path("never")));
  const std::string text = Path("text.txt");
  WriteFile(text, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(EncryptFile(text, Path("made")), TB_ERROR);
  EXPECT_EQ(Error(),
            "The package stream is not an OOXML package (missing the PK\\x03\\x04 signature). (Parameter 'package')");
  // Here the package did open, so the destination was created before the signature was examined;
  // nothing is written to it afterwards. Callers that see this error find an empty file.
  EXPECT_TRUE(fs::exists(Path("made")));
  EXPECT_EQ(fs::file_size(Path("made")), 0u);
}

TEST_F(EncryptExportsTest, NulInAPathTouchesNeitherFile) {
  const std::vector<uint8_t> zip = Fixture("xlsx/openpyxl_basic.xlsx");
  const std::string in = Path("in.xlsx");
  WriteFile(in, zip);
  const std::string out = Path("out");
  // The explicit length 2 keeps the NUL and the "x"; without it the literal would end at once and
  // add nothing. A path cut at the NUL would name the real file, so the call would succeed on
  // something the caller did not ask for.
  const std::string in_nul = in + std::string("\0x", 2);
  const std::string out_nul = out + std::string("\0x", 2);
  EXPECT_EQ(EncryptFile(in_nul, out), TB_ERROR);
  // The reported size counts the NUL and what follows it, two bytes more than the plain path.
  EXPECT_EQ(Error(), "The path passed to tb_encrypt_package contains a NUL byte; got a path of " +
                         std::to_string(in_nul.size()) + " bytes.");
  EXPECT_FALSE(fs::exists(out));
  // Now the package path is good and only the destination is bad, so the error must come before
  // the file named by the part in front of the NUL is created.
  EXPECT_EQ(EncryptFile(in, out_nul), TB_ERROR);
  EXPECT_EQ(Error(), "The path passed to tb_encrypt_package contains a NUL byte; got a path of " +
                         std::to_string(out_nul.size()) + " bytes.");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(ReadFile(in), zip);
}

// The password's decoder once gave every byte of an ill-formed sequence a
// U+FFFD of its own, so "a" E2 82 "b" was keyed as "a\uFFFD\uFFFDb" while
// the text decoder, and every other program, reads "a\uFFFDb": the file
// opened with neither that text nor, through a peer, at all. The peer needs
// a second or two per file, so its check runs wherever it is installed.
TEST_F(EncryptExportsTest, InvalidUtf8PasswordCountsEachInvalidSequenceOnce) {
  const std::string plain_path = kData + "/xlsx/openpyxl_basic.xlsx";
  const std::vector<uint8_t> plain = ReadFile(plain_path);
  // E2 82 begins a three-byte sequence that "b" does not complete. The literal is split because a
  // hex escape takes in every hex digit after it, and "b" is one.
  const std::string password = "a\xE2\x82" "b";
  // EF BF BD is U+FFFD in UTF-8, so this is the well-formed password that the ill-formed one has
  // to be equivalent to.
  const std::string reading = "a\xEF\xBF\xBD" "b";
  const std::vector<uint8_t> from_memory = EncryptInMemory(plain, password);
  ASSERT_EQ(EncryptFile(plain_path, Path("enc"), password), TB_OK) << Error();
  const std::vector<uint8_t> from_file = ReadFile(Path("enc"));
  struct Case {
    const char* name;
    std::string password;
    int32_t status;
  };
  const Case cases[] = {
      {"the same bytes", password, TB_OK},
      {"one U+FFFD for the cut-short sequence", reading, TB_OK},
      {"one U+FFFD per byte", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b", TB_WRONG_PASSWORD},
  };
  for (const std::vector<uint8_t>* file : {&from_memory, &from_file}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file == &from_memory ? "memory form, " : "file form, ") + c.name);
      int32_t status = 0;
      // The sheet count is of no interest here; only the status tells whether the password
      // matched.
      OpenMemory(*file, c.password, &status);
      EXPECT_EQ(status, c.status) << Error();
    }
  }
  // The checks above have already run when this skips the rest, so a machine without the peer
  // still covers the library's own reading.
  if (std::system("/usr/bin/python3 -c 'import msoffcrypto' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "msoffcrypto-tool is not installed; the peer's reading is not checked";
  }
  WriteFile(Path("from_memory"), from_memory);
  for (const std::string& enc : {Path("from_memory"), Path("enc")}) {
    SCOPED_TRACE(enc);
    // The script gets the well-formed reading in hex and the plain file to compare with; a zero
    // result from the shell means the peer agreed.
    EXPECT_EQ(std::system(("/usr/bin/python3 " + kScript + " msoffcrypto " + enc + " " + Hex(reading) +
                           " " + plain_path)
                              .c_str()),
              0);
  }
}

// msoffcrypto-tool (integrity verified) and the npm officecrypto-tool decrypt
// what we write to the plain bytes. The peers derive 100,000-round keys in
// Python and JavaScript (seconds per file), so this runs only with
// TABULO_PEER_TESTS=1, and is skipped where a peer is absent.
TEST_F(EncryptExportsTest, PeersDecryptWhatWeWrite) {
  // Requires exactly "1": an unset variable or another value such as "0" or "true" skips the test.
  if (const char* opt = std::getenv("TABULO_PEER_TESTS"); opt == nullptr || std::string(opt) != "1") {
    GTEST_SKIP() << "set TABULO_PEER_TESTS=1 to run the peer decryptions";
  }
  const bool python = std::system("/usr/bin/python3 -c 'import msoffcrypto, olefile' >/dev/null 2>&1") == 0;
  const std::string node_path = "NODE_PATH=/work/npm-peers/node_modules";
  const bool node =
      std::system((node_path + " node -e 'require(\"officecrypto-tool\")' >/dev/null 2>&1").c_str()) == 0;
  // One peer is enough to go on; the loop below then runs only the checks of the one that was
  // found.
  if (!python && !node) GTEST_SKIP() << "neither msoffcrypto-tool nor officecrypto-tool is installed";
  struct Case {
    std::string plain;
    std::string password;     // what we encrypt with
    std::string peer_password;  // what the peers decrypt with
    bool zip;                 // msoffcrypto-tool refuses a plaintext that is not a ZIP
  };
  std::vector<Case> cases = {
      {kData + "/crypto_write/zip_4096.zip", "Passw0rd!", "Passw0rd!", true},
      {kData + "/crypto_write/zip_4097.zip", "p\xc3\xa4ss", "p\xc3\xa4ss", true},
      {kData + "/xlsx/openpyxl_basic.xlsx", "\xff", "\xef\xbf\xbd", true},
      {Path("five.bin"), "pw", "pw", false},
  };
  // Five bytes that carry the package signature and nothing else of a ZIP: enough for the
  // encryptor to accept, which lets the test cover a very short plaintext. The path is already
  // listed in `cases`, but the file is first read in the loop below.
  WriteFile(Path("five.bin"), {'P', 'K', 3, 4, 9});
  if (python) {
    const std::string big = Path("big.zip");
    ASSERT_EQ(std::system(("/usr/bin/python3 " + kScript + " make " + big + " 3500000").c_str()), 0);
    // Generated by the Python script, so the node check sees this larger package only when the
    // Python peer is present too. It is added before the loop takes references into the vector,
    // which growing could invalidate.
    cases.push_back({big, "big", "big", true});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.plain);
    const std::vector<uint8_t> plain = ReadFile(c.plain);
    // The index keeps one output per case, so a later case does not overwrite an earlier one.
    const std::string enc = Path("enc" + std::to_string(i));
    WriteFile(enc, EncryptInMemory(plain, c.password));
    if (python) {
      const std::string listed = Path("list" + std::to_string(i));
      ASSERT_EQ(std::system(("/usr/bin/python3 " + kScript + " olefile " + enc + " > " + listed).c_str()), 0);
      const std::vector<uint8_t> names = ReadFile(listed);
      // The comparison is exact, so a missing, extra or differently ordered stream in the
      // container fails here even if the peers could still decrypt it.
      EXPECT_EQ(std::string(names.begin(), names.end()), "EncryptedPackage\nEncryptionInfo\n");
      if (c.zip) {
        EXPECT_EQ(std::system(("/usr/bin/python3 " + kScript + " msoffcrypto " + enc + " " +
                               Hex(c.peer_password) + " " + c.plain)
                                  .c_str()),
                  0);
      }
    }
    // Not limited by `zip`: officecrypto-tool also gets the five-byte plaintext, which makes it
    // the only peer to check that case.
    if (node) {
      EXPECT_EQ(std::system((node_path + " node " + kData + "/crypto_write/officecrypto_check.js " + enc +
                             " " + Hex(c.peer_password) + " " + c.plain)
                                .c_str()),
                0);
    }
  }
}

}  // namespace
}  // namespace tabulo::native
