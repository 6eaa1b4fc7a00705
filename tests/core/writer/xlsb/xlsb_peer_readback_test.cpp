// Read-back by an independent reader: the npm `xlsx` package (SheetJS),
// through npm_xlsx_readback.js. Skips when node or the package is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

#include "tests/core/writer/xlsb/xlsb_test_support.h"

namespace tabulo {
namespace {

using namespace xlsb_test;

// Concatenation by append (GCC 12 warns falsely on literal + string).
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

std::string NodePath() {
  const char* env = std::getenv("NODE_PATH");
  return env != nullptr && *env != 0 ? env : "/work/npm-peers/node_modules";
}

// The script's JSON output, or "" with *skip set when the peer is absent.
std::string ReadWithSheetJs(const Bytes& xlsb, bool* skip, int sheet_rows = 0) {
  *skip = false;
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    *skip = true;
    return {};
  }
  std::string base = (std::filesystem::temp_directory_path() / "tabulo-xlsb-").string();
  base += std::to_string(::getpid());
  const std::string path = Join({base, ".xlsb"});
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(xlsb.data()), static_cast<std::streamsize>(xlsb.size()));
  }
  const std::string out = Join({base, ".json"});
  const std::string cmd = Join({"NODE_PATH='", NodePath(),
                                "' node " TABULO_TEST_DATA_DIR "/../core/writer/xlsb/npm_xlsx_readback.js '", path,
                                "' ", sheet_rows > 0 ? std::to_string(sheet_rows) : std::string(), " > '", out,
                                "' 2>/dev/null"});
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  std::filesystem::remove(out);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) *skip = true;
  EXPECT_TRUE(*skip || rc == 0) << cmd;
  return got;
}

int64_t Day(int y, int m, int d) {
  // Days from 0001-01-01, for DateValue.
  auto days_from_civil = [](int64_t yy, unsigned mo, unsigned dd) {
    yy -= mo <= 2;
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  return days_from_civil(y, m, d) - days_from_civil(1, 1, 1);
}

TEST(XlsbPeerReadBack, SheetJsReadsValuesAndSheetNames) {
  for (bool date1904 : {false, true}) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::to_string(date1904) + std::to_string(shared));
      const Bytes zip = WriteBook({date1904, CompressionLevel::kFastest, shared, false}, [](XlsbWorkbookWriter& wb) {
        auto& sheet = wb.AddSheet("Data");
        auto& row = sheet.StartRow();
        row.Write("text");
        row.Write(2.5);
        row.Write(true);
        row.Write(int64_t{-5});
        row.Write(DateValue{static_cast<int32_t>(Day(2024, 3, 1))});
        row.Write(0.1);
        row.Close();
        sheet.StartRow().Close();
        auto& row3 = sheet.StartRow();
        row3.Write("x & <y>");
        row3.WriteEmpty();
        row3.Write(1e10);
        row3.Close();
        sheet.End();
        wb.AddSheet("Hidden", ExcelSheetVisibility::kHidden).End();
        auto& third = wb.AddSheet("Third");
        auto& t = third.StartRow();
        t.Write("t");
        t.Close();
        third.End();
      });
      bool skip = false;
      const std::string got = ReadWithSheetJs(zip, &skip);
      if (skip) GTEST_SKIP() << "node or the npm xlsx package is not installed";
      const std::string date = date1904 ? "43890" : "45352";
      EXPECT_NE(got.find("\"names\":[\"Data\",\"Hidden\",\"Third\"]"), std::string::npos) << got;
      EXPECT_NE(got.find(Join({"\"Data\":[[\"text\",2.5,true,-5,", date, ",0.1],[],[\"x & <y>\",null,10000000000]]"})),
                std::string::npos)
          << got;
      EXPECT_NE(got.find("\"Third\":[[\"t\"]]"), std::string::npos) << got;
      EXPECT_NE(got.find("\"hidden\":[0,1,0]"), std::string::npos) << got;
      // Row headers carry no height: every row keeps the sheet's default.
      EXPECT_NE(got.find("\"rowProps\":{\"Data\":0,\"Hidden\":0,\"Third\":0}"), std::string::npos) << got;
    }
  }
}

// A sheet past 64 KiB whose later rows are wider: every column comes back,
// each row at its written width. The early dimension spans A1:XFD1048576;
// read whole, the package walks that range cell by cell (hours), so it reads
// the written rows only (`sheetRows`), which cuts the range's rows but keeps
// the columns the dimension gave.
TEST(XlsbPeerReadBack, SheetJsKeepsTheColumnsOfLaterWiderRows) {
  constexpr int kRows = 1500;
  const Bytes zip = WriteBook({}, [](XlsbWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("Data");
    for (int i = 0; i < kRows; ++i) {
      auto& row = sheet.StartRow();
      const int width = i < kRows - 2 ? 3 : 10;
      for (int c = 0; c < width; ++c) row.Write(static_cast<double>(i * 10 + c));
      row.Close();
    }
    sheet.End();
  });
  bool skip = false;
  const std::string got = ReadWithSheetJs(zip, &skip, kRows);
  if (skip) GTEST_SKIP() << "node or the npm xlsx package is not installed";
  auto row_values = [](int i, int width, const char* sep) {
    std::string s;
    for (int c = 0; c < width; ++c) {
      if (c != 0) s += sep;
      s += std::to_string(i * 10 + c);
    }
    return s;
  };
  EXPECT_NE(got.find(Join({"[", row_values(kRows - 3, 3, ","), "],[", row_values(kRows - 2, 10, ","), "],[",
                           row_values(kRows - 1, 10, ","), "]]"})),
            std::string::npos)
      << got.substr(got.size() > 600 ? got.size() - 600 : 0);
  EXPECT_NE(got.find(Join({"\\n", row_values(kRows - 3, 3, ","), "\\n", row_values(kRows - 2, 10, ","), "\\n",
                           row_values(kRows - 1, 10, ","), "\""})),
            std::string::npos);
  // The dimension the package read: written early, it spans every column.
  EXPECT_NE(got.find("\"fullref\":{\"Data\":\"A1:XFD1048576\"}"), std::string::npos)
      << got.substr(0, 300);
  const size_t ref = got.find("\"ref\":");
  const size_t bytes = got.find("\"csvDefaultBytes\":");
  if (ref != std::string::npos && bytes != std::string::npos) {
    std::printf("SheetJS on the early dimension: %s %s\n", got.substr(ref, 30).c_str(), got.substr(bytes, 40).c_str());
  }
}

}  // namespace
}  // namespace tabulo
