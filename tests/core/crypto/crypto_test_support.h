// Shared helpers of the decryption tests: fixture paths, the password
// options, and a dump of a workbook's cells for comparing with its plain twin.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/reader/options.h"
#include "core/reader/row_model.h"
#include "tests/core/cfb/test_support.h"

namespace tabulo::testing {

inline const std::string kCfbData = std::string(TABULO_TEST_DATA_DIR) + "/cfb/";

inline TabuloOptions WithPassword(const char* password = "tabulo",
                                  const TabuloOptions& base = TabuloOptions::Default()) {
  return base.WithPassword(ExcelPassword::FromUtf8(password));
}

// Every cell of every sheet as "sheet!row:column=text".
inline std::vector<std::string> DumpCells(const IExcelWorkbook& workbook) {
  std::vector<std::string> out;
  for (int32_t s = 0; s < workbook.SheetCount(); ++s) {
    const IExcelSheet& sheet = workbook.GetSheet(s);
    auto rows = sheet.OpenRowEnumerator();
    int64_t r = 0;
    while (rows->Advance()) {
      const Row& row = rows->Current();
      for (const CellDesc& c : row.Cells) {
        CellView view(row, c);
        uint8_t buf[512];
        int32_t n = 0;
        std::string text = view.TryFormatUtf8(buf, n) ? std::string(buf, buf + n) : "?";
        out.push_back(sheet.Name() + "!" + std::to_string(r) + ":" + std::to_string(c.Column) + "=" + text);
      }
      ++r;
    }
    rows->Dispose();
  }
  return out;
}

}  // namespace tabulo::testing
