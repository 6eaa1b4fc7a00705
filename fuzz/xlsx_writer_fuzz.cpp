// The XLSX writer driven by bytes read as operations: start a row (with a
// style), write each kind of cell, end the row, add a sheet, end. Refused
// operations must throw our failures and leave the writer usable; the
// finished package must read back through our reader with the cells that
// were written (numbers as the writer formats them, text repaired to
// well-formed UTF-8, empty cells and empty rows as the reader leaves them).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/io/double_text.h"
#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/io/string_cache.h"
#include "core/reader/excel.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"

using namespace tabulo;

namespace {

using Grid = std::vector<std::vector<std::string>>;

struct Reader {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }
};

// Rows with at least one non-empty cell, trailing empty cells dropped.
Grid Normalise(const Grid& g) {
  Grid out;
  for (auto row : g) {
    while (!row.empty() && row.back().empty()) row.pop_back();
    if (!row.empty()) out.push_back(row);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Reader in{data, size};
  const uint8_t flags = in.Byte();
  XlsxWriterOptions o;
  o.UseSharedStrings = (flags & 1) != 0;
  o.Date1904 = (flags & 2) != 0;
  o.Compression = (flags & 4) != 0 ? CompressionLevel::kNoCompression : CompressionLevel::kFastest;
  auto sink = std::make_shared<MemoryStream>();
  std::vector<Grid> expected;
  {
    XlsxWorkbookWriter wb(sink, true, o, [] { return ZipLocalTime{}; });
    const int32_t style = wb.RegisterStyle({std::string("0.00"), true, false});
    XlsxSheetWriter* sheet = nullptr;
    XlsxRowWriter* row = nullptr;
    int ops = 0;
    while (!in.Empty() && ++ops < 4000) {
      const uint8_t op = in.Byte();
      if (sheet == nullptr || op % 9 == 7) {
        if (row != nullptr) row->Close();
        row = nullptr;
        if (sheet != nullptr) sheet->End();
        std::string name = std::to_string(expected.size());
        name.insert(0, 1, 'S');
        sheet = &wb.AddSheet(name);
        expected.emplace_back();
        if (op % 9 == 7) continue;
      }
      if (row == nullptr || op % 9 == 0) {
        if (row != nullptr) row->Close();
        row = &sheet->StartRow((op & 0x80) != 0 ? style : 0);
        expected.back().emplace_back();
        if (op % 9 == 0) continue;
      }
      auto& cells = expected.back().back();
      switch (op % 9) {
        case 1: {
          const int64_t v = static_cast<int64_t>(in.U64());
          row->Write(v);
          cells.push_back(std::to_string(v));
          break;
        }
        case 2: {
          uint64_t bits = in.U64();
          double v;
          std::memcpy(&v, &bits, 8);
          if (!std::isfinite(v)) {
            try {
              row->Write(v);
              std::abort();
            } catch (const ArgumentError&) {
            }
            break;
          }
          row->Write(v);
          uint8_t text[64];
          int32_t written = 0;
          if (!DoubleText::TryFormatDouble(v, text, written)) std::abort();
          cells.emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(written));
          break;
        }
        case 3: {
          const size_t len = std::min<size_t>(in.Byte(), in.n);
          const std::span<const uint8_t> bytes(in.p, len);
          in.p += len;
          in.n -= len;
          row->Write(bytes);
          cells.push_back(DecodeUtf8(bytes));
          break;
        }
        case 4: {
          const bool v = (in.Byte() & 1) != 0;
          row->Write(v);
          cells.push_back(v ? "1" : "0");
          break;
        }
        case 5:
          row->WriteEmpty();
          cells.emplace_back();
          break;
        case 6:
          row->Close();
          row = nullptr;
          break;
        case 8:
          // Out of order: a second row while one is open is refused.
          try {
            sheet->StartRow();
            std::abort();
          } catch (const InvalidOperationError&) {
          }
          break;
      }
    }
    if (row != nullptr) row->Close();
    if (sheet == nullptr) {
      wb.AddSheet("S0").End();
      expected.emplace_back();
    }
    wb.Close();
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(sink->TakeBytes());
  auto book = Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kXlsx);
  if (book->SheetCount() != static_cast<int32_t>(expected.size())) std::abort();
  for (int32_t i = 0; i < book->SheetCount(); ++i) {
    Grid got;
    auto rows = book->GetSheet(i).OpenRowEnumerator();
    while (rows->Advance()) {
      const Row& r = rows->Current();
      std::vector<std::string> cells;
      for (const auto& c : r.Cells) {
        if (cells.size() < static_cast<size_t>(c.Column) + 1) cells.resize(static_cast<size_t>(c.Column) + 1);
        cells[static_cast<size_t>(c.Column)] = *CellView(r, c).GetString();
      }
      got.push_back(cells);
    }
    rows->Dispose();
    if (Normalise(got) != Normalise(expected[static_cast<size_t>(i)])) std::abort();
  }
  book->Dispose();
  return 0;
}
