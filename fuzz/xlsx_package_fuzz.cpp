// The whole XLSX reader over any bytes held in memory: open the package and
// read every sheet's rows. Only the library's own failures may escape.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/xlsx/xlsx_workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  const tabulo::TabuloOptions options = tabulo::TabuloOptions::Default()
                                            .WithMaxTotalDecompressedBytes(8 << 20)
                                            .WithMaxCellBytes(1 << 20)
                                            .WithMaxSharedStringBytes(1 << 20);
  try {
    auto wb = tabulo::XlsxWorkbook::OpenMemory(*bytes, bytes, options);
    for (int32_t s = 0; s < wb->SheetCount() && s < 8; ++s) {
      try {
        auto rows = wb->OpenRows(s);
        int n = 0;
        while (rows->Advance() && n++ < 10000) {
        }
      } catch (const tabulo::TabuloError&) {
      }
    }
    wb->Dispose();
  } catch (const tabulo::TabuloError&) {
  }
  return 0;
}
