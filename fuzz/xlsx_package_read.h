// The reading both package targets do: open the package from memory and
// read the rows of every sheet (the first eight, each up to 10,000 rows).
// Opening reads the workbook, its relationships, the styles and the table
// parts; the first rows opened load the shared strings. Only the library's
// own failures may escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/xlsx/xlsx_workbook.h"

namespace tabulo::fuzz {

inline TabuloOptions PackageFuzzOptions() {
  return TabuloOptions::Default()
      .WithMaxTotalDecompressedBytes(8 << 20)
      .WithMaxCellBytes(1 << 20)
      .WithMaxSharedStringBytes(1 << 20);
}

inline void ReadXlsxPackage(const uint8_t* data, size_t size, const TabuloOptions& options) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  try {
    auto wb = XlsxWorkbook::OpenMemory(*bytes, bytes, options);
    for (int32_t s = 0; s < wb->SheetCount() && s < 8; ++s) {
      try {
        auto rows = wb->OpenRows(s);
        int n = 0;
        while (rows->Advance() && n++ < 10000) {
        }
      } catch (const TabuloError&) {
      }
    }
    wb->Dispose();
  } catch (const TabuloError&) {
  }
}

}  // namespace tabulo::fuzz
