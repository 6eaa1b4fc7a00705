// XLS workbooks over any bytes: opened in memory (views into the compound
// file) and through a byte source (chunked positional reads) they must read
// the same cells and fail at the same place. Only the failure for a sector
// outside the file differs by mode (the buffer's message in memory, the end
// of the stream through a source).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/io/errors.h"
#include "core/reader/xls/xls_workbook.h"

namespace {

std::string ReadAll(std::unique_ptr<tabulo::WorkbookStream> stream, const tabulo::TabuloOptions& options) {
  std::string out;
  try {
    auto wb = tabulo::XlsWorkbook::Open(std::move(stream), options);
    for (int32_t s = 0; s < wb->SheetCount(); ++s) {
      out += wb->GetSheet(s).Name();
      auto rows = wb->OpenRows(s);
      int32_t budget = 20000;
      while (budget-- > 0 && rows->Advance()) {
        const tabulo::Row& row = rows->Current();
        out += '\n';
        for (const tabulo::CellDesc& c : row.Cells) {
          out += std::to_string(c.Column) + ',' + std::to_string(c.Kind) + ',' +
                 *tabulo::CellView(row, c).GetString() + ';';
        }
      }
      rows->Dispose();
    }
    wb->Dispose();
  } catch (const tabulo::TabuloError& e) {
    std::string m = e.what();
    if (m == "The OLE sector chain points past the end of the buffer." ||
        m == "Unable to read beyond the end of the stream.") {
      m = "outside the file";
    }
    out += "\nfailed: " + m;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto options = tabulo::TabuloOptions::Default()
                           .WithMaxSharedStringBytes(1 << 22)
                           .WithMaxCellBytes(1 << 20)
                           .WithMaxTotalDecompressedBytes(1 << 24);
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  std::string a, b;
  try {
    a = ReadAll(tabulo::WorkbookStream::OpenMemory(*bytes, bytes, &options), options);
  } catch (const tabulo::TabuloError& e) {
    a = std::string("open failed: ") + e.what();
  }
  try {
    b = ReadAll(tabulo::WorkbookStream::Open(tabulo::WorkbookStream::MemoryStreamOver(*bytes, bytes), false, &options),
                options);
  } catch (const tabulo::TabuloError& e) {
    b = std::string("open failed: ") + e.what();
  }
  if (a != b) abort();
  return 0;
}
