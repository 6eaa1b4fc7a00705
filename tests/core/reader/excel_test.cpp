// The reading facade over every input kind, format value and kind of file:
// the exact outcome, the stream position after detection, and leave-open on
// every path (a stream that counts its Dispose calls).
#include "core/reader/excel.h"
#include "core/reader/xlsb/xlsb_workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

const std::string kData = TABULO_TEST_DATA_DIR;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A read-only stream over bytes that counts Dispose and can refuse seeking.
class CountingStream final : public Stream {
 public:
  CountingStream(std::vector<uint8_t> bytes, bool seekable, int* disposed)
      : bytes_(std::move(bytes)), seekable_(seekable), disposed_(disposed) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return seekable_; }
  int64_t Length() override {
    if (!seekable_) throw UnsupportedError("no seek");
    return static_cast<int64_t>(bytes_.size());
  }
  int64_t Position() override {
    if (!seekable_) throw UnsupportedError("no seek");
    return position_;
  }
  void SetPosition(int64_t value) override {
    if (!seekable_) throw UnsupportedError("no seek");
    position_ = value;
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    if (!seekable_) throw UnsupportedError("no seek");
    const int64_t base = origin == SeekOrigin::kBegin ? 0 : origin == SeekOrigin::kCurrent ? position_ : static_cast<int64_t>(bytes_.size());
    position_ = base + offset;
    return position_;
  }
  size_t Read(std::span<uint8_t> dest) override {
    if (position_ >= static_cast<int64_t>(bytes_.size())) return 0;
    // Short reads on purpose: detection must repeat them.
    const size_t n = std::min({dest.size(), bytes_.size() - static_cast<size_t>(position_), size_t{3}});
    std::memcpy(dest.data(), bytes_.data() + position_, n);
    position_ += static_cast<int64_t>(n);
    return n;
  }
  void Dispose() override { ++*disposed_; }

 private:
  std::vector<uint8_t> bytes_;
  bool seekable_;
  int* disposed_;
  int64_t position_ = 0;
};

enum class Input { kPath, kStream, kMemory };
const char* Name(Input i) { return i == Input::kPath ? "path" : i == Input::kStream ? "stream" : "memory"; }

struct FileKind {
  const char* name;
  std::string path;
};

const std::string kZipEnd = "End of central directory record not found.";
const std::string kUnrecognized = "Unrecognized file format; expected an XLSX/XLSB (ZIP) or XLS (OLE2) workbook.";
const std::string kNotCfb = "The stream is not an OLE compound document.";
const std::string kNoWorkbookStream = "The OLE document does not contain a Workbook stream.";
const std::string kNoSheets = "The workbook contains no sheets.";
const std::string kNoPassword = "This workbook is encrypted. Supply TabuloOptions.Password to open it.";
// The argument failure for a format that cannot be opened, whole.
std::string FormatRefused(int32_t format) {
  const std::string sentence =
      format == 4 ? "EncryptedOoxml is a detection result, not a format to open; pass Unknown, Xlsx or Xlsb "
                    "with TabuloOptions.Password set."
                  : "Not a defined ExcelFileFormat value.";
  return sentence + " Actual value was " + std::to_string(format) + ". (Parameter 'format')";
}

// Expected outcome: "" opens; otherwise the failure's message (whole for an
// argument failure, else a substring) and whether it is the encryption
// failure (reason 0).
struct Outcome {
  std::string message;
  bool encryption = false;
};

class ExcelFacadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "/excel_facade_" + std::to_string(getpid()));
    std::filesystem::create_directories(*dir_);
    auto write = [](const std::string& name, const std::vector<uint8_t>& b) {
      std::string p = *dir_ + "/" + name;
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      return p;
    };
    files_ = new std::vector<FileKind>{
        {"xlsx", kData + "/xlsx/openpyxl_basic.xlsx"},
        {"xlsb", kData + "/xlsb/npm_sst.xlsb"},
        {"3 bytes", write("three.bin", {'a', 'b', 'c'})},
        {"PK34", write("pk.bin", {'P', 'K', 3, 4})},
        {"encrypted", kData + "/cfb/encrypted_agile.xlsx"},
        {"xls", kData + "/cfb/libreoffice_small.xls"},
        {"garbage", write("garbage.bin", std::vector<uint8_t>(300, 'G'))},
    };
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete files_;
    delete dir_;
  }
  static std::string* dir_;
  static std::vector<FileKind>* files_;
};
std::string* ExcelFacadeTest::dir_ = nullptr;
std::vector<FileKind>* ExcelFacadeTest::files_ = nullptr;

Outcome Expected(const std::string& file, Input input, int32_t format) {
  if (format == 4 || format < 0 || format > 5) return {FormatRefused(format)};
  if (format == 5) return {};  // CSV takes any bytes
  if (format == 1) {
    if (file == "xls") return {};
    return {file == "encrypted" ? kNoWorkbookStream : kNotCfb};
  }
  const bool zip_like = file == "xlsx" || file == "xlsb" || file == "PK34";
  if (format == 0) {
    if (file == "xlsx" || file == "xlsb") return {};
    if (file == "PK34") return {kZipEnd};
    if (file == "encrypted") return {kNoPassword, true};
    if (file == "xls") return {};
    return {kUnrecognized};
  }
  // Xlsx and Xlsb: the ZIP reader decides, except that memory recognises an
  // encrypted package (a path or stream needs a password to look).
  if (file == "encrypted" && input == Input::kMemory) return {kNoPassword, true};
  if (!zip_like) return {kZipEnd};
  if (file == "PK34") return {kZipEnd};
  // The format given decides the reader: the other one finds no sheets.
  return (format == 3) == (file == "xlsb") ? Outcome{} : Outcome{kNoSheets};
}

TEST_F(ExcelFacadeTest, InputFormatAndFileTable) {
  for (const FileKind& file : *files_) {
    const std::vector<uint8_t> bytes = ReadFile(file.path);
    for (Input input : {Input::kPath, Input::kStream, Input::kMemory}) {
      for (int32_t f : {0, 1, 2, 3, 4, 5, 6, -1}) {
        SCOPED_TRACE(std::string(file.name) + " / " + Name(input) + " / format " + std::to_string(f));
        const Outcome want = Expected(file.name, input, f);
        const auto format = static_cast<ExcelFileFormat>(f);
        int disposed = 0;
        try {
          Excel::WorkbookPtr wb;
          if (input == Input::kPath) {
            wb = Excel::Open(file.path, format);
          } else if (input == Input::kStream) {
            wb = Excel::Open(std::make_shared<CountingStream>(bytes, true, &disposed), format, false);
          } else {
            auto copy = std::make_shared<std::vector<uint8_t>>(bytes);
            wb = Excel::OpenMemory(*copy, copy, format);
          }
          EXPECT_EQ(want.message, "") << "opened";
          EXPECT_GE(wb->SheetCount(), 1);
          wb->Dispose();
          if (input == Input::kStream) {
            EXPECT_EQ(disposed, 1);
          }
        } catch (const ExcelEncryptionException& e) {
          EXPECT_TRUE(want.encryption) << e.what();
          EXPECT_EQ(e.Reason(), 0);
          EXPECT_EQ(std::string(e.what()), want.message);
        } catch (const TabuloError& e) {
          EXPECT_FALSE(want.encryption) << e.what();
          ASSERT_NE(want.message, "") << e.what();
          if (dynamic_cast<const ArgumentError*>(&e) != nullptr) {
            EXPECT_EQ(std::string(e.what()), want.message);
          } else {
            EXPECT_NE(std::string(e.what()).find(want.message), std::string::npos) << e.what();
          }
          // A stream is taken over once the format is known good; from then
          // on a failure disposes it.
          if (input == Input::kStream) {
            EXPECT_EQ(disposed, f >= 0 && f <= 5 && f != 4 ? 1 : 0) << e.what();
          }
        }
      }
    }
  }
}

TEST_F(ExcelFacadeTest, XlsbRoutes) {
  const std::vector<uint8_t> bytes = ReadFile(kData + "/xlsb/npm_sst.xlsb");
  auto is_xlsb = [](const Excel::WorkbookPtr& wb) { return dynamic_cast<XlsbWorkbook*>(wb.get()) != nullptr; };
  for (bool leave_open : {true, false}) {
    SCOPED_TRACE(leave_open);
    int disposed = 0;
    auto wb = Excel::FromXlsb(std::make_shared<CountingStream>(bytes, true, &disposed), leave_open);
    EXPECT_TRUE(is_xlsb(wb));
    EXPECT_EQ(wb->SheetCount(), 3);
    wb->Dispose();
    wb.reset();
    EXPECT_EQ(disposed, leave_open ? 0 : 1);
  }
  // A stream that cannot seek is read as it comes.
  int disposed = 0;
  auto plain = Excel::FromXlsb(std::make_shared<CountingStream>(bytes, false, &disposed), false);
  EXPECT_TRUE(is_xlsb(plain));
  plain->Dispose();
  auto copy = std::make_shared<std::vector<uint8_t>>(bytes);
  auto memory = Excel::FromXlsb(*copy, copy);
  EXPECT_TRUE(is_xlsb(memory));
  EXPECT_EQ(memory->GetSheet(1).Visibility(), ExcelSheetVisibility::kHidden);
  memory->Dispose();
  EXPECT_TRUE(is_xlsb(Excel::OpenMemory(*copy, copy, ExcelFileFormat::kUnknown)));
  EXPECT_THROW(Excel::FromXlsb(StreamPtr(), false), ArgumentNullError);
  auto xlsx = std::make_shared<std::vector<uint8_t>>(ReadFile(kData + "/xlsx/openpyxl_basic.xlsx"));
  EXPECT_THROW(Excel::FromXlsb(*xlsx, xlsx), InvalidDataError);
}

TEST_F(ExcelFacadeTest, FailureTypes) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(3, 'a');
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown), InvalidDataError);
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kEncryptedOoxml), ArgumentOutOfRangeError);
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, static_cast<ExcelFileFormat>(6)), ArgumentOutOfRangeError);
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kXls), InvalidDataError);
  EXPECT_THROW(Excel::Open(StreamPtr(), ExcelFileFormat::kXlsx, false), ArgumentNullError);
  EXPECT_THROW(Excel::Open(*dir_ + "/missing.xlsx", ExcelFileFormat::kUnknown), IoError);
}

TEST_F(ExcelFacadeTest, LeaveOpenHonouredOnEveryPath) {
  for (const FileKind& file : *files_) {
    const std::vector<uint8_t> bytes = ReadFile(file.path);
    for (int32_t f : {0, 1, 2, 3, 4, 5, 6}) {
      for (bool seekable : {true, false}) {
        SCOPED_TRACE(std::string(file.name) + " format " + std::to_string(f) + (seekable ? " seekable" : " forward-only"));
        int disposed = 0;
        auto stream = std::make_shared<CountingStream>(bytes, seekable, &disposed);
        bool opened = false;
        try {
          auto wb = Excel::Open(stream, static_cast<ExcelFileFormat>(f), true);
          opened = true;
          wb->Dispose();
        } catch (const TabuloError&) {
        }
        EXPECT_EQ(disposed, 0) << (opened ? "opened" : "failed");
      }
    }
  }
}

TEST_F(ExcelFacadeTest, DetectionNeedsSeekAndRestoresPosition) {
  int disposed = 0;
  const std::vector<uint8_t> xlsx = ReadFile(kData + "/xlsx/openpyxl_basic.xlsx");
  try {
    Excel::Open(std::make_shared<CountingStream>(xlsx, false, &disposed), ExcelFileFormat::kUnknown, false);
    FAIL() << "opened";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Open requires a seekable stream so the format signature can be detected. Buffer the stream first, "
              "or call From/FromXls/FromXlsb directly. (Parameter 'stream')");
  }
  EXPECT_EQ(disposed, 1);
  // A forward-only stream with the format named is fine.
  auto wb = Excel::Open(std::make_shared<CountingStream>(xlsx, false, &disposed), ExcelFileFormat::kXlsx, false);
  EXPECT_GE(wb->SheetCount(), 1);
  wb->Dispose();

  const std::vector<uint8_t> xls = ReadFile(kData + "/cfb/libreoffice_small.xls");
  const std::vector<uint8_t> enc = ReadFile(kData + "/cfb/encrypted_standard.xlsx");
  struct Case {
    const std::vector<uint8_t>* bytes;
    ExcelFileFormat want;
  } cases[] = {{&xlsx, ExcelFileFormat::kXlsx}, {&xls, ExcelFileFormat::kXls}, {&enc, ExcelFileFormat::kEncryptedOoxml}};
  for (const Case& c : cases) {
    for (int64_t start : {0, 5}) {
      CountingStream s(*c.bytes, true, &disposed);
      s.SetPosition(start);
      EXPECT_EQ(Excel::Detect(s), start == 0 ? c.want : ExcelFileFormat::kUnknown);
      EXPECT_EQ(s.Position(), start);
    }
  }
  CountingStream tiny({'P', 'K'}, true, &disposed);
  EXPECT_EQ(Excel::Detect(tiny), ExcelFileFormat::kUnknown);
  EXPECT_EQ(tiny.Position(), 0);
}

TEST_F(ExcelFacadeTest, WrongPasswordOnEveryRoute) {
  auto options = TabuloOptions::Default().WithPassword(ExcelPassword::FromUtf8("pw"));
  const std::string path = kData + "/cfb/encrypted_agile.xlsx";
  const std::vector<uint8_t> bytes = ReadFile(path);
  auto expect_wrong = [](auto&& open) {
    try {
      open();
      ADD_FAILURE() << "opened with a wrong password";
    } catch (const ExcelEncryptionException& e) {
      EXPECT_EQ(e.Reason(), 1);
      EXPECT_EQ(e.Message(), "The supplied password does not match this workbook.");
    }
  };
  for (ExcelFileFormat f : {ExcelFileFormat::kUnknown, ExcelFileFormat::kXlsx, ExcelFileFormat::kXlsb}) {
    expect_wrong([&] { Excel::Open(path, f, &options); });
    auto copy = std::make_shared<std::vector<uint8_t>>(bytes);
    expect_wrong([&] { Excel::OpenMemory(*copy, copy, f, &options); });
    int disposed = 0;
    expect_wrong([&] { Excel::Open(std::make_shared<CountingStream>(bytes, true, &disposed), f, true, &options); });
    EXPECT_EQ(disposed, 0);
    // Disposing is idempotent; the stream is disposed at least once.
    expect_wrong([&] { Excel::Open(std::make_shared<CountingStream>(bytes, true, &disposed), f, false, &options); });
    EXPECT_GE(disposed, 1);
  }
}

TEST(ExcelResolveCsvOptionsTest, OverridesWin) {
  auto reader = TabuloOptions::Default().WithMaxCellBytes(1000);
  EXPECT_EQ(Excel::ResolveCsvOptions(reader).MaxCellBytes(), 1000);
  auto csv = std::make_shared<const CsvReaderOptions>(CsvReaderOptions::Default().WithMaxCellBytesOverride(500));
  EXPECT_EQ(Excel::ResolveCsvOptions(reader.WithCsv(csv)).MaxCellBytes(), 500);
}

}  // namespace
}  // namespace tabulo
