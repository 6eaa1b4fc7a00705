// The reading facade over every input kind, format value and kind of file:
// the exact outcome, the stream position after detection, and leave-open on
// every path (a stream that counts its Dispose calls).
#include "core/reader/excel.h"
#include "core/reader/xlsb/xlsb_workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/crypto/package_encryptor.h"
#include "core/io/errors.h"
#include "core/reader/package_relationships.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "tests/core/reader/xlsb/biff12_builder.h"

namespace tabulo {
namespace {

// Opens workbooks by path, by stream and from memory, and compares what comes out, or the failure,
// with a rule or a table. The ExcelFacadeTest fixture prepares one set of sample files for its
// tests, Expected states the outcome for a file, input kind and format number, and CountingStream
// reports disposals through a counter that the test owns. The later part builds packages in memory
// from pairs of name and data: the Add functions append a workbook with its relationships and
// sheet, StoredZip packs the parts, and WhatOpens folds the result into one string. That string is
// then compared for the plain bytes, for a stream and for an encrypted copy.
const std::string kData = TABULO_TEST_DATA_DIR;

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty vector and no
// error, so a wrong fixture path shows up later as a failed open.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A read-only stream over bytes that counts Dispose and can refuse seeking.
class CountingStream final : public Stream {
 public:
  // The counter belongs to the test and must outlive the stream. It is kept outside so that it can
  // be read after the facade has let go of the stream.
  CountingStream(std::vector<uint8_t> bytes, bool seekable, int* disposed)
      : bytes_(std::move(bytes)), seekable_(seekable), disposed_(disposed) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return seekable_; }
  int64_t Length() override {
    // Without seeking, Length and the position calls throw instead of answering, so code that
    // relies on them for a forward-only stream fails loudly.
    if (!seekable_) throw UnsupportedError("no seek");
    return static_cast<int64_t>(bytes_.size());
  }
  int64_t Position() override {
    if (!seekable_) throw UnsupportedError("no seek");
    return position_;
  }
  void SetPosition(int64_t value) override {
    if (!seekable_) throw UnsupportedError("no seek");
    // Takes the value as given; a position past the end simply makes Read return 0.
    position_ = value;
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    if (!seekable_) throw UnsupportedError("no seek");
    const int64_t base = origin == SeekOrigin::kBegin ? 0 : origin == SeekOrigin::kCurrent ? position_ : static_cast<int64_t>(bytes_.size());
    position_ = base + offset;
    return position_;
  }
  size_t Read(std::span<uint8_t> dest) override {
    // Must come before the size calculation below: past the end, the unsigned subtraction would
    // wrap to a huge count.
    if (position_ >= static_cast<int64_t>(bytes_.size())) return 0;
    // Short reads on purpose: detection must repeat them.
    const size_t n = std::min({dest.size(), bytes_.size() - static_cast<size_t>(position_), size_t{3}});
    // A call delivers at most 3 bytes, so a request for 8 is filled in three reads of 3, 3 and 2.
    std::memcpy(dest.data(), bytes_.data() + position_, n);
    position_ += static_cast<int64_t>(n);
    return n;
  }
  // Counts the calls and keeps the bytes, so a test can tell one disposal from two, or from none.
  void Dispose() override { ++*disposed_; }

 private:
  std::vector<uint8_t> bytes_;
  bool seekable_;
  // Not owned; points at a local variable of the test.
  int* disposed_;
  int64_t position_ = 0;
};

enum class Input { kPath, kStream, kMemory };
const char* Name(Input i) { return i == Input::kPath ? "path" : i == Input::kStream ? "stream" : "memory"; }

// The name is more than a label: Expected compares it as text, so renaming a row in SetUpTestSuite
// changes the outcome looked up for it.
struct FileKind {
  const char* name;
  std::string path;
};

// Most of these are looked for as a substring of the failure, but the relationship test compares
// kNoSheets as the whole message, so its text must match to the last character.
const std::string kZipEnd = "End of central directory record not found.";
const std::string kUnrecognized = "Unrecognized file format; expected an XLSX/XLSB (ZIP) or XLS (OLE2) workbook.";
const std::string kNotCfb = "The stream is not an OLE compound document.";
const std::string kNoWorkbookStream = "The OLE document does not contain a Workbook stream.";
const std::string kNoSheets = "The workbook contains no sheets.";
const std::string kNoPassword = "This workbook is encrypted. Supply TabuloOptions.Password to open it.";
// The argument failure for a format that cannot be opened, whole.
std::string FormatRefused(int32_t format) {
  // Format 4 gets a sentence of its own because it is a defined value that detection can return.
  // For 6 the whole text reads "Not a defined ExcelFileFormat value. Actual value was 6.
  // (Parameter 'format')".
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
  // Runs once before the first test of the fixture. The process id in the directory name keeps
  // test processes that run side by side from overwriting or deleting each other's files.
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "/excel_facade_" + std::to_string(getpid()));
    std::filesystem::create_directories(*dir_);
    auto write = [](const std::string& name, const std::vector<uint8_t>& b) {
      std::string p = *dir_ + "/" + name;
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before its path is returned.
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      return p;
    };
    // Beside real workbooks come three damaged kinds: a file shorter than the four-byte ZIP
    // signature, one holding just that signature, and 300 bytes that match no format.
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
    // Has to come before dir_ is deleted, since the path is read from it.
    std::filesystem::remove_all(*dir_);
    delete files_;
    delete dir_;
  }
  // Null until SetUpTestSuite has run; shared by the tests of the fixture, which only read them.
  static std::string* dir_;
  static std::vector<FileKind>* files_;
};
std::string* ExcelFacadeTest::dir_ = nullptr;
std::vector<FileKind>* ExcelFacadeTest::files_ = nullptr;

// The order of the checks is the rule. A refused format fails whatever the file is, then CSV and
// XLS settle their rows, then detection, and last the two ZIP formats. At the end the format and
// the file must agree on being XLSB: format 3 with the xlsb file, or format 2 with the xlsx file,
// opens, while format 2 with the xlsb file compares false with true and finds no sheets.
Outcome Expected(const std::string& file, Input input, int32_t format) {
  if (format == 4 || format < 0 || format > 5) return {FormatRefused(format)};
  if (format == 5) return {};  // CSV takes any bytes
  // An encrypted package is itself an OLE document, so it passes the container check and fails one
  // step later, on the missing Workbook stream.
  if (format == 1) {
    if (file == "xls") return {};
    return {file == "encrypted" ? kNoWorkbookStream : kNotCfb};
  }
  // The PK34 file counts as ZIP-like because detection sees its signature. It is therefore sent to
  // the ZIP reader and fails there, and is not reported as unrecognized.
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

// Runs 7 files by 3 inputs by 8 format numbers, 168 combinations. The numbers 6 and -1 lie outside
// the enum, hence the cast from an integer.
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
            // Opened with leave-open off, so the facade owes the stream a Dispose.
            wb = Excel::Open(std::make_shared<CountingStream>(bytes, true, &disposed), format, false);
          } else {
            // A fresh copy for each run, handed over together with the shared pointer that keeps
            // it alive.
            auto copy = std::make_shared<std::vector<uint8_t>>(bytes);
            wb = Excel::OpenMemory(*copy, copy, format);
          }
          // Arriving here means that the file opened, so a row that expected a failure is reported
          // at this point.
          EXPECT_EQ(want.message, "") << "opened";
          EXPECT_GE(wb->SheetCount(), 1);
          wb->Dispose();
          if (input == Input::kStream) {
            // Exactly one, not at least one: a second Dispose on the normal path would show here.
            EXPECT_EQ(disposed, 1);
          }
        } catch (const ExcelEncryptionException& e) {
          // Caught ahead of TabuloError so that the reason can be read. Reason 0 goes with the
          // missing password; a wrong one gives 1, as WrongPasswordOnEveryRoute checks.
          EXPECT_TRUE(want.encryption) << e.what();
          EXPECT_EQ(e.Reason(), 0);
          EXPECT_EQ(std::string(e.what()), want.message);
        } catch (const TabuloError& e) {
          EXPECT_FALSE(want.encryption) << e.what();
          // Stops here because an empty string is found in any text: without this check, a failure
          // where success was expected would pass the substring test below.
          ASSERT_NE(want.message, "") << e.what();
          // Argument failures are compared whole, since Expected builds them complete with the
          // value and the parameter name. The others may carry more text around the expected
          // sentence.
          if (dynamic_cast<const ArgumentError*>(&e) != nullptr) {
            EXPECT_EQ(std::string(e.what()), want.message);
          } else {
            EXPECT_NE(std::string(e.what()).find(want.message), std::string::npos) << e.what();
          }
          // A stream is taken over once the format is known good; from then
          // on a failure disposes it.
          if (input == Input::kStream) {
            // With format 4, 6 or -1 the call is refused before the stream changes hands, so it
            // stays undisposed even though leave-open is off.
            EXPECT_EQ(disposed, f >= 0 && f <= 5 && f != 4 ? 1 : 0) << e.what();
          }
        }
      }
    }
  }
}

TEST_F(ExcelFacadeTest, XlsbRoutes) {
  const std::vector<uint8_t> bytes = ReadFile(kData + "/xlsb/npm_sst.xlsb");
  // The class behind the pointer shows which reader was chosen; the sheet count alone would not.
  auto is_xlsb = [](const Excel::WorkbookPtr& wb) { return dynamic_cast<XlsbWorkbook*>(wb.get()) != nullptr; };
  for (bool leave_open : {true, false}) {
    SCOPED_TRACE(leave_open);
    int disposed = 0;
    auto wb = Excel::FromXlsb(std::make_shared<CountingStream>(bytes, true, &disposed), leave_open);
    EXPECT_TRUE(is_xlsb(wb));
    EXPECT_EQ(wb->SheetCount(), 3);
    wb->Dispose();
    // Releasing the workbook before the count is read brings its destructor into the check: after
    // both steps the stream is disposed once, or not at all with leave-open.
    wb.reset();
    EXPECT_EQ(disposed, leave_open ? 0 : 1);
  }
  // A stream that cannot seek is read as it comes.
  int disposed = 0;
  // FromXlsb names its format, so there is nothing to detect and no need to seek.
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
  // The route does not switch readers: an XLSX package handed to FromXlsb fails instead of opening
  // as XLSX.
  EXPECT_THROW(Excel::FromXlsb(*xlsx, xlsx), InvalidDataError);
}

// Checks the class of the failure, where the table test checks its text. Three bytes are bad data
// under Unknown and Xls, but with format 4 or 6 the argument is at fault, so that check must win
// over the look at the data.
TEST_F(ExcelFacadeTest, FailureTypes) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(3, 'a');
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown), InvalidDataError);
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kEncryptedOoxml), ArgumentOutOfRangeError);
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, static_cast<ExcelFileFormat>(6)), ArgumentOutOfRangeError);
  EXPECT_THROW(Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kXls), InvalidDataError);
  EXPECT_THROW(Excel::Open(StreamPtr(), ExcelFileFormat::kXlsx, false), ArgumentNullError);
  // Nothing writes this name into the fixture's directory, so the path does not exist.
  EXPECT_THROW(Excel::Open(*dir_ + "/missing.xlsx", ExcelFileFormat::kUnknown), IoError);
}

// Covers 98 combinations and does not judge whether a file opens. What must hold is that the count
// stays 0 on success and on failure, including a forward-only stream under Unknown, which is
// refused for lack of seeking.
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
          // Disposing the workbook is part of the check, because it must not pass on to a stream
          // that the caller keeps.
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
    // Returns from the test, so the message check and the count below run only after the expected
    // failure.
    FAIL() << "opened";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Open requires a seekable stream so the format signature can be detected. Buffer the stream first, "
              "or call From/FromXls/FromXlsb directly. (Parameter 'stream')");
  }
  // A stream refused for lack of seeking is still disposed, unlike one refused for its format
  // number: format 0 is valid, so the stream had already been taken over.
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
    // Detection looks from the current position and not from the start of the stream. At 5 the
    // signature is out of view, so the answer is Unknown, and in both cases the position must come
    // back as it was.
    for (int64_t start : {0, 5}) {
      CountingStream s(*c.bytes, true, &disposed);
      s.SetPosition(start);
      EXPECT_EQ(Excel::Detect(s), start == 0 ? c.want : ExcelFileFormat::kUnknown);
      EXPECT_EQ(s.Position(), start);
    }
  }
  // Two bytes cannot hold the four-byte signature. Detection must answer Unknown without failing,
  // and still go back to 0.
  CountingStream tiny({'P', 'K'}, true, &disposed);
  EXPECT_EQ(Excel::Detect(tiny), ExcelFileFormat::kUnknown);
  EXPECT_EQ(tiny.Position(), 0);
}

// All three formats must report the wrong password, even Xlsb for a file that is no XLSB: the
// password is tested before the content can be judged.
TEST_F(ExcelFacadeTest, WrongPasswordOnEveryRoute) {
  auto options = TabuloOptions::Default().WithPassword(ExcelPassword::FromUtf8("pw"));
  const std::string path = kData + "/cfb/encrypted_agile.xlsx";
  const std::vector<uint8_t> bytes = ReadFile(path);
  // Takes the open call as a callable so that path, memory and stream share one check. An
  // exception of another type is not caught here and fails the test.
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
    // The counter is still 0 here, so the disposal found below can only come from the second open,
    // which has leave-open off.
    EXPECT_EQ(disposed, 0);
    // Disposing is idempotent; the stream is disposed at least once.
    expect_wrong([&] { Excel::Open(std::make_shared<CountingStream>(bytes, true, &disposed), f, false, &options); });
    EXPECT_GE(disposed, 1);
  }
}

// Packages whose officeDocument relationship names their workbook part,
// beside stray usual parts. Every workbook part lists one sheet named after
// it, whose part holds one cell of that text, so the outcome shows which
// part was read and that its sheet target resolved: "xlsx:<name>" or
// "xlsb:<name>", or "!" and the failure.
using Parts = std::vector<std::pair<std::string, std::string>>;

// Writes a single relationship with the fixed id rId1, which both workbook builders refer to from
// their sheet entry. Type and target are inserted without XML escaping, so they must not contain
// quotes or ampersands.
std::string PartRels(const std::string& type, const std::string& target) {
  return R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
         type + "\" Target=\"" + target + "\"/></Relationships>";
}

// The sheet's target and part: beside a relocated workbook part, and for
// the usual parts "xl/..." (which their xl/ rule keeps as it is, where a
// target relative to xl/ would lead to xl/xl/...).
std::pair<std::string, std::string> SheetTarget(const std::string& workbook, const std::string& label,
                                                const char* extension) {
  // Here the target and the part name are the same string, which is what the xl/ rule described
  // above expects.
  if (workbook == "xl/workbook.xml" || workbook == "xl/workbook.bin") {
    const std::string target = "xl/sheets/" + label + extension;
    return {target, target};
  }
  const std::string target = "sheets/" + label + extension;
  // Keeps the folder of the workbook part: "wb/book.xml" gives "wb/sheets/...". For a name without
  // a slash, rfind returns npos and adding 1 wraps to 0, so "book.xml" gives "sheets/..." at the
  // root.
  return {target, workbook.substr(0, workbook.rfind('/') + 1) + target};
}

// Appends three parts that belong together: the workbook, its relationships, and the sheet they
// lead to. If the sheet's target resolves wrongly, the label is missing from the cell that
// WhatOpens reads.
void AddXmlWorkbook(Parts& parts, const std::string& name, const std::string& label) {
  const auto [target, sheet] = SheetTarget(name, label, ".xml");
  parts.emplace_back(name, R"(<workbook xmlns:r="r"><sheets><sheet name=")" + label + R"(" r:id="rId1"/></sheets></workbook>)");
  parts.emplace_back(PackageRelationships::PartFor(name), PartRels("worksheet", target));
  // The text is stored inline, so the package needs no shared string part.
  parts.emplace_back(sheet,
                     R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>)" + label +
                         "</t></is></c></row></sheetData></worksheet>");
}

// The BIFF12 twin of AddXmlWorkbook, with the same three parts and the same id, so a case can mix
// both kinds and tell them apart by label.
void AddBinaryWorkbook(Parts& parts, const std::string& name, const std::string& label) {
  using namespace testing;
  const auto [target, sheet] = SheetTarget(name, label, ".bin");
  // Widens the label one char at a time, which is right for ASCII labels such as those in the
  // table.
  const std::u16string wide(label.begin(), label.end());
  parts.emplace_back(name, AsString(BundleSh(0, u"rId1", wide)));
  parts.emplace_back(PackageRelationships::PartFor(name), PartRels("worksheet", target));
  parts.emplace_back(sheet,
                     AsString(RowHdr() + StCell(0, 0, wide) + EndSheetData()));
}

// The element is placed after the xml Default, so a case adds just the entry it is about.
std::string ContentTypes(const std::string& element) {
  return R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)" + element + "</Types>";
}

constexpr const char* kBinaryMain = "application/vnd.ms-excel.sheet.binary.macroEnabled.main";

// The parts as some Windows ZIP tools store them, every slash of their
// names a backslash ("xl\workbook.xml").
Parts Backslashed(Parts parts) {
  // Changes the names and not the data, so the targets written inside the relationship parts keep
  // their forward slashes and must still find the renamed entries.
  for (auto& part : parts) std::replace(part.first.begin(), part.first.end(), '/', '\\');
  return parts;
}
template <typename F>
void AddBackslashed(Parts& parts, F&& add) {
  // Collects into an empty list first, so that only the parts of this call are renamed and those
  // already in the package keep their names.
  Parts added;
  add(added);
  for (auto& part : Backslashed(std::move(added))) parts.push_back(std::move(part));
}

std::string WhatOpens(const std::function<Excel::WorkbookPtr()>& open) {
  try {
    Excel::WorkbookPtr wb = open();
    // The prefix comes from the class that was opened, so a right sheet read by the wrong reader
    // still gives a different string.
    std::string out = dynamic_cast<XlsbWorkbook*>(wb.get()) != nullptr ? "xlsb:" : "xlsx:";
    if (wb->SheetCount() != 1) return out + "sheets " + std::to_string(wb->SheetCount());
    out += wb->GetSheet(0).Name();
    auto rows = wb->GetSheet(0).OpenRowEnumerator();
    // Guards the access to the first cell below: without a row or a cell there would be nothing to
    // index.
    if (!rows->Advance() || rows->Current().Cells.empty()) return out + " without cells";
    const std::string cell = *CellView(rows->Current(), rows->Current().Cells[0]).GetString();
    // Adds the cell's text only where it differs from the sheet name. With two workbooks in a
    // package, this shows a sheet target that led to the other one's part.
    if (cell != wb->GetSheet(0).Name()) out += " holding " + cell;
    rows->Dispose();
    wb->Dispose();
    return out;
  } catch (const TabuloError& e) {
    // The "!" sets failures apart from results, and the message is kept whole, so the table
    // compares it exactly.
    return std::string("!") + e.what();
  }
}

TEST(ExcelWorkbookPartTest, TheRelationshipDecidesTheWorkbookPart) {
  struct Case {
    const char* name;
    std::string office_document;  // empty: no _rels/.rels
    std::function<void(Parts&)> add;
    // What WhatOpens gives for Unknown, Xlsx and Xlsb in turn. The encrypted copies are compared
    // with the first.
    std::string detected, as_xlsx, as_xlsb;
  };
  // Fits only the cases whose relationship names wb/gone.xml, since the message quotes the part.
  const std::string kMissing = "!The workbook part 'wb/gone.xml' is missing from the package.";
  const std::string no_sheets = "!" + kNoSheets;
  // When the format is detected, the part that the relationship names decides, and the usual parts
  // serve only if it is absent or lies outside the package. A format given by the caller picks the
  // reader first: if the named part is of the other kind, that reader turns to its own usual part,
  // and without one it finds no sheets. So wb/book.bin beside a stray xl/workbook.xml opens as
  // "xlsb:moved" when detected and as "xlsx:stray" when asked for as Xlsx.
  const std::vector<Case> cases = {
      {"relocated XML beats a stray xl/workbook.xml", "wb/book.xml",
       [](Parts& p) { AddXmlWorkbook(p, "wb/book.xml", "moved"); AddXmlWorkbook(p, "xl/workbook.xml", "stray"); },
       "xlsx:moved", "xlsx:moved", no_sheets},
      {"relocated BIFF12 part", "/wb/book.bin", [](Parts& p) { AddBinaryWorkbook(p, "wb/book.bin", "moved"); },
       "xlsb:moved", no_sheets, "xlsb:moved"},
      {"relocated BIFF12 beats a stray xl/workbook.xml", "wb/book.bin",
       [](Parts& p) { AddBinaryWorkbook(p, "wb/book.bin", "moved"); AddXmlWorkbook(p, "xl/workbook.xml", "stray"); },
       "xlsb:moved", "xlsx:stray", "xlsb:moved"},
      {"relocated XML beats a stray xl/workbook.bin", "wb/book.xml",
       [](Parts& p) { AddXmlWorkbook(p, "wb/book.xml", "moved"); AddBinaryWorkbook(p, "xl/workbook.bin", "stray"); },
       "xlsx:moved", "xlsx:moved", "xlsb:stray"},
      {"relocated BIFF12 beats a stray xl/workbook.bin", "wb/book.bin",
       [](Parts& p) { AddBinaryWorkbook(p, "wb/book.bin", "moved"); AddBinaryWorkbook(p, "xl/workbook.bin", "stray"); },
       "xlsb:moved", no_sheets, "xlsb:moved"},
      {"an absent part falls back on xl/workbook.xml", "wb/gone.xml",
       [](Parts& p) { AddXmlWorkbook(p, "xl/workbook.xml", "usual"); }, "xlsx:usual", "xlsx:usual", kMissing},
      {"an absent part falls back on xl/workbook.bin", "wb/gone.xml",
       [](Parts& p) { AddBinaryWorkbook(p, "xl/workbook.bin", "usual"); }, "xlsb:usual", kMissing, "xlsb:usual"},
      {"a part above the root falls back", "../book.xml",
       [](Parts& p) { AddXmlWorkbook(p, "xl/workbook.xml", "usual"); }, "xlsx:usual", "xlsx:usual",
       "!The relationship target '../book.xml' of '_rels/.rels' lies outside the package."},
      {"an absent part and nothing to fall back on", "wb/gone.xml",
       [](Parts& p) { AddXmlWorkbook(p, "wb/book.xml", "moved"); }, kMissing, kMissing, kMissing},
      {"no relationships: xl/workbook.bin first, as ever", "",
       [](Parts& p) { AddXmlWorkbook(p, "xl/workbook.xml", "xml"); AddBinaryWorkbook(p, "xl/workbook.bin", "bin"); },
       "xlsb:bin", "xlsx:xml", "xlsb:bin"},
      {"xl/workbook.xml named keeps the xl/ rule", "./xl/workbook.xml",
       [](Parts& p) { AddXmlWorkbook(p, "xl/workbook.xml", "usual"); }, "xlsx:usual", "xlsx:usual", no_sheets},
      {"xl/workbook.bin named keeps the xl/ rule", "/xl/workbook.bin",
       [](Parts& p) { AddBinaryWorkbook(p, "xl/workbook.bin", "usual"); }, "xlsb:usual", no_sheets, "xlsb:usual"},
      {".BIN in capitals", "wb/BOOK.BIN", [](Parts& p) { AddBinaryWorkbook(p, "wb/BOOK.BIN", "caps"); },
       "xlsb:caps", no_sheets, "xlsb:caps"},
      {"BIFF12 by its Override content type", "wb/book.dat",
       [](Parts& p) {
         AddBinaryWorkbook(p, "wb/book.dat", "typed");
         // The part name is spelled in other capitals than the entry, so the match has to ignore
         // case.
         p.emplace_back("[Content_Types].xml",
                        ContentTypes(std::string(R"(<Override PartName="/WB/Book.DAT" ContentType=")") + kBinaryMain + "\"/>"));
       },
       "xlsb:typed", no_sheets, "xlsb:typed"},
      {"BIFF12 by its extension's Default content type", "wb/book.dat",
       [](Parts& p) {
         AddBinaryWorkbook(p, "wb/book.dat", "typed");
         // Matches by extension alone, again in other capitals, with no Override present.
         p.emplace_back("[Content_Types].xml",
                        ContentTypes(std::string(R"(<Default Extension="DAT" ContentType=")") + kBinaryMain + "\"/>"));
       },
       "xlsb:typed", no_sheets, "xlsb:typed"},
      {"an Override wins over the Default", "wb/book.dat",
       [](Parts& p) {
         // The part is XML while the Default for its extension says BIFF12, so the case opens only
         // if the Override is preferred.
         AddXmlWorkbook(p, "wb/book.dat", "typed");
         p.emplace_back("[Content_Types].xml",
                        ContentTypes(std::string(R"(<Default Extension="dat" ContentType=")") + kBinaryMain +
                                     R"("/><Override PartName="/wb/book.dat" ContentType="application/vnd.)"
                                     R"(openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"));
       },
       "xlsx:typed", "xlsx:typed", no_sheets},
      {"no content types: SpreadsheetML", "wb/book",
       [](Parts& p) { AddXmlWorkbook(p, "wb/book", "plain"); }, "xlsx:plain", "xlsx:plain", no_sheets},
      // Entry names with backslashes answer for the part names.
      {"backslash names: the usual XML part", "",
       [](Parts& p) { AddBackslashed(p, [](Parts& q) { AddXmlWorkbook(q, "xl/workbook.xml", "usual"); }); },
       "xlsx:usual", "xlsx:usual", no_sheets},
      {"backslash names: the usual BIFF12 part", "",
       [](Parts& p) { AddBackslashed(p, [](Parts& q) { AddBinaryWorkbook(q, "xl/workbook.bin", "usual"); }); },
       "xlsb:usual", no_sheets, "xlsb:usual"},
      {"backslash names: relocated BIFF12 by _rels\\.rels", "wb/book.bin",
       [](Parts& p) {
         // At this moment the list holds nothing but _rels/.rels, because the loop adds it before
         // calling the case.
         p = Backslashed(std::move(p));  // _rels/.rels too
         AddBackslashed(p, [](Parts& q) { AddBinaryWorkbook(q, "wb/book.bin", "moved"); });
       },
       "xlsb:moved", no_sheets, "xlsb:moved"},
      {"backslash names: relocated BIFF12 typed by its content types", "wb/book",
       [](Parts& p) {
         AddBackslashed(p, [](Parts& q) { AddBinaryWorkbook(q, "wb/book", "typed"); });
         // The Override spells the part with a forward slash while the entry has a backslash; the
         // type must be found all the same.
         p.emplace_back("[Content_Types].xml",
                        ContentTypes(std::string(R"(<Override PartName="/wb/book" ContentType=")") + kBinaryMain + "\"/>"));
       },
       "xlsb:typed", no_sheets, "xlsb:typed"},
      {"an exact name wins over its backslash twin", "",
       [](Parts& p) {
         // The twin goes in first, so the exact name has to win by its spelling and not by its
         // place in the package.
         AddBackslashed(p, [](Parts& q) { AddXmlWorkbook(q, "xl/workbook.xml", "twin"); });
         AddXmlWorkbook(p, "xl/workbook.xml", "exact");
       },
       "xlsx:exact", "xlsx:exact", no_sheets},
      {"a backslash target to a relocated part", "wb\\book.xml",
       [](Parts& p) { AddXmlWorkbook(p, "wb/book.xml", "moved"); }, "xlsx:moved", "xlsx:moved", no_sheets},
      {"a backslash climb above the root falls back", "..\\book.xml",
       [](Parts& p) { AddXmlWorkbook(p, "xl/workbook.xml", "usual"); }, "xlsx:usual", "xlsx:usual",
       "!The relationship target '..\\book.xml' of '_rels/.rels' lies outside the package."},
      {"a backslash climb above the root, nothing to fall back on", "wb\\..\\..\\book.xml",
       [](Parts& p) { AddXmlWorkbook(p, "book.xml", "outside"); },
       "!The relationship target 'wb\\..\\..\\book.xml' of '_rels/.rels' lies outside the package.",
       "!The relationship target 'wb\\..\\..\\book.xml' of '_rels/.rels' lies outside the package.",
       "!The relationship target 'wb\\..\\..\\book.xml' of '_rels/.rels' lies outside the package."},
      {"an entry above the root answers for no part", "",
       [](Parts& p) {
         Parts above;
         AddXmlWorkbook(above, "xl/workbook.xml", "above");
         // Yields names such as "..\xl\workbook.xml". Dropping the climb would turn them into the
         // usual parts, so finding no sheets shows that they were not matched.
         for (auto& [name, data] : Backslashed(std::move(above))) p.emplace_back("..\\" + name, data);
       },
       no_sheets, no_sheets, no_sheets},
  };
  const auto password = ExcelPassword::FromUtf8("tabulo");
  const TabuloOptions with_password = TabuloOptions::Default().WithPassword(password);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts;
    if (!c.office_document.empty()) {
      // Added before the case's own parts; the case that renames _rels/.rels relies on finding it
      // in the list.
      parts.emplace_back("_rels/.rels", PartRels("officeDocument", c.office_document));
    }
    c.add(parts);
    auto bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(parts));
    const std::pair<ExcelFileFormat, std::string> formats[] = {
        {ExcelFileFormat::kUnknown, c.detected}, {ExcelFileFormat::kXlsx, c.as_xlsx}, {ExcelFileFormat::kXlsb, c.as_xlsb}};
    for (const auto& format_want : formats) {
      const ExcelFileFormat format = format_want.first;
      const std::string& want = format_want.second;
      SCOPED_TRACE(static_cast<int>(format));
      // Memory and a seekable stream must agree down to the failure text, so both are compared
      // with the same string.
      EXPECT_EQ(WhatOpens([&] { return Excel::OpenMemory(*bytes, bytes, format); }), want);
      int disposed = 0;
      EXPECT_EQ(WhatOpens([&] { return Excel::Open(std::make_shared<CountingStream>(*bytes, true, &disposed), format, false); }),
                want);
    }
    // Encrypted, the package is detected as it is once decrypted.
    MemoryStream plain(std::span<const uint8_t>(*bytes), bytes);
    MemoryStream sealed;
    crypto::PackageEncryptor::Encrypt(plain, sealed, *password, 1);
    auto encrypted = std::make_shared<std::vector<uint8_t>>(sealed.TakeBytes());
    EXPECT_EQ(WhatOpens([&] { return Excel::OpenMemory(*encrypted, encrypted, ExcelFileFormat::kUnknown, &with_password); }),
              c.detected);
    int disposed = 0;
    EXPECT_EQ(WhatOpens([&] {
                return Excel::Open(std::make_shared<CountingStream>(*encrypted, true, &disposed), ExcelFileFormat::kUnknown,
                                   false, &with_password);
              }),
              c.detected);
  }
}

// Without CSV options the limit comes from the reader's own options, here 1000. An override in the
// CSV options replaces it, so 500 wins over the 1000 still set on the reader.
TEST(ExcelResolveCsvOptionsTest, OverridesWin) {
  auto reader = TabuloOptions::Default().WithMaxCellBytes(1000);
  EXPECT_EQ(Excel::ResolveCsvOptions(reader).MaxCellBytes(), 1000);
  auto csv = std::make_shared<const CsvReaderOptions>(CsvReaderOptions::Default().WithMaxCellBytesOverride(500));
  EXPECT_EQ(Excel::ResolveCsvOptions(reader.WithCsv(csv)).MaxCellBytes(), 500);
}

}  // namespace
}  // namespace tabulo
