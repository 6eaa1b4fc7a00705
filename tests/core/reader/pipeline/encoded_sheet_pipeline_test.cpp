// A sheet part stored in another encoding than UTF-8, cut into chunks by the
// parallel read: every encoding gives the rows of the same sheet in UTF-8,
// sequentially and at every degree, header count and chunk size.
#include <gtest/gtest.h>

#include <string>

#include "core/reader/xlsx/xlsx_workbook.h"
#include "tests/core/reader/encoded_text.h"
#include "tests/core/reader/pipeline/fold_util.h"
#include "tests/core/reader/pipeline/sheet_gen.h"

namespace tabulo {
namespace {

using namespace std::string_literals;
using testing::EncodeText;
using testing::HashFold;
using testing::Hashes;
using testing::MakeSheetXml;
using testing::OneSheetWorkbook;
using testing::ParallelFold;
using testing::Redeclared;
using testing::SequentialFold;
using testing::SheetSpec;

// The generated sheet with letters beyond ASCII in its text.
std::string SheetText() {
  std::string xml = MakeSheetXml(SheetSpec::Of(600 << 10).Columns(5).Text(12).Seed(7));
  for (size_t at = 0; (at = xml.find_first_of("qz", at)) != std::string::npos;) {
    xml.replace(at, 1, xml[at] == 'q' ? "é" : "Ñ");
  }
  return xml;
}

TEST(EncodedSheetPipelineTest, EveryEncodingFoldsLikeTheUtf8Sheet) {
  const std::string text = SheetText();
  ASSERT_NE(text.find("é"), std::string::npos);
  const auto utf8 = OneSheetWorkbook(text);
  struct Case {
    const char* label;
    std::string stored;
  };
  const Case cases[] = {
      {"UTF-16LE with its mark", "\xFF\xFE" + EncodeText(text, 2, false)},
      {"UTF-16BE", EncodeText(text, 2, true)},
      {"UTF-32LE", EncodeText(text, 4, false)},
      {"ISO-8859-1", EncodeText(Redeclared(text, "ISO-8859-1"), 1, false)},
      {"windows-1252", EncodeText(Redeclared(text, "windows-1252"), 1, false)},
  };
  for (int32_t header = 0; header <= 2; ++header) {
    const Hashes expected = SequentialFold(*utf8, 0, header);
    ASSERT_GT(expected.size(), 1000u);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", header rows " + std::to_string(header));
      const auto wb = OneSheetWorkbook(c.stored);
      EXPECT_EQ(SequentialFold(*wb, 0, header), expected);
      for (int32_t degree : {2, 4}) {
        for (int32_t chunk : {4096, 65536}) {
          EXPECT_EQ(ParallelFold(*wb, 0, HashFold(), header, degree, chunk), expected)
              << "degree " << degree << ", chunks of " << chunk;
        }
      }
      wb->Dispose();
    }
  }
  utf8->Dispose();
}

}  // namespace
}  // namespace tabulo
