// XLS writer operation sequences: random rows of numbers, texts, bools,
// dates, skips and absent texts over one or more sheets, with refused cells
// on the way. Oracles: every refused operation leaves the column where it
// was; the Workbook stream passes the offset checker; our XLS reader gives
// back every cell as written (kind and value).
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cfb/cfb_container.h"
#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/reader/excel.h"
#include "core/reader/options.h"
#include "core/writer/xls/xls_workbook_writer.h"
#include "tests/core/writer/xls/xls_stream_checker.h"

namespace {

// What the reader must give back for one written cell, stored under its zero-based row and column.
// The number is compared for 'n' and the text for 's'; a date carries no value, as its kind is
// what gets compared.
struct Expect {
  char kind;  // 'n', 's', 'b', 'd'
  double number;
  std::string text;
};
using SheetModel = std::map<std::pair<int32_t, int32_t>, Expect>;

// Reads past the end give 0, so an operation whose arguments are cut off still completes. Empty
// then stops the operation loop.
struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool Empty() const { return at >= n; }
  uint8_t Byte() { return at < n ? p[at++] : 0; }
  // Puts the first byte lowest: 01 02 with k = 2 gives 0x0201. k may be at most 8, the size of the
  // result.
  uint64_t Bytes(int k) {
    uint64_t v = 0;
    for (int i = 0; i < k; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return v;
  }
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "xls_writer oracle: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulo;
  if (size < 1) return 0;
  Input in{data, size};
  XlsWriterOptions options;
  options.Date1904 = (in.Byte() & 1) != 0;
  auto out = std::make_shared<MemoryStream>();
  std::vector<SheetModel> model;
  std::vector<int32_t> rows_per_sheet;
  {
    // The writer lives in an inner block, so it is gone before the finished bytes are taken from
    // out.
    XlsWorkbookWriter wb(out, true, options);
    XlsSheetWriter* sheet = &wb.AddSheet("S0");
    model.emplace_back();
    rows_per_sheet.push_back(0);
    XlsRowWriter* row = nullptr;
    // Starts at -1 so that the first StartRow makes it 0. It is set back for each new sheet
    // because the model counts rows per sheet.
    int32_t row_index = -1;
    int ops = 0;
    while (!in.Empty() && ops++ < 4000) {
      const uint8_t op = in.Byte();
      // Operations 6 (end the sheet) and 8 (register a style) work without a row; the others get
      // one started for them. A first operation of 0 therefore leaves one empty row.
      if (row == nullptr && op % 10 != 6 && op % 10 != 8) {
        row = &sheet->StartRow();
        ++row_index;
        ++rows_per_sheet.back();
      }
      // Taken before the operation, because a write moves on. It is the cell's key in the model
      // and the place the row must still be at after a refusal.
      const int32_t col = row != nullptr ? row->Column() : 0;
      try {
        switch (op % 10) {
          case 0:
            row->Close();
            row = nullptr;
            break;
          case 1: {
            const double v = std::bit_cast<double>(in.Bytes(8));
            // The model is updated after Write returns. A value that is refused throws first and
            // leaves no expected cell behind, and the other writes keep the same order.
            row->Write(v);
            model.back()[{row_index, col}] = {'n', v, {}};
            break;
          }
          case 2: {
            const int64_t v = static_cast<int8_t>(in.Byte());
            row->Write(v);
            model.back()[{row_index, col}] = {'n', static_cast<double>(v), {}};
            break;
          }
          case 3: {
            size_t len = in.Byte();
            // 255 is an escape for longer texts: with a next byte of 10 the length is 266, and the
            // longest is 511.
            if (len == 255) len = 256 + in.Byte();
            std::string text;
            for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>(in.Byte()));
            row->Write(text);
            // Random bytes need not be valid UTF-8, so the expected text is their decoded form,
            // not the bytes themselves.
            model.back()[{row_index, col}] = {'s', 0, DecodeUtf8(tabulo::Utf8Text::Bytes(text))};
            break;
          }
          case 4: {
            const bool v = (in.Byte() & 1) != 0;
            row->Write(v);
            model.back()[{row_index, col}] = {'b', v ? 1.0 : 0.0, {}};
            break;
          }
          case 5: {
            // Four raw bytes may give a negative or a huge count. If Skip refuses it, the column
            // check in the handler applies.
            const int32_t count = static_cast<int32_t>(in.Bytes(4));
            row->Skip(count);
            break;
          }
          case 6:
            // An open row is closed before its sheet ends. Up to three more sheets follow, S1 to
            // S3; ending the fourth sets sheet to null, which leaves the loop.
            if (row != nullptr) {
              row->Close();
              row = nullptr;
            }
            sheet->End();
            if (model.size() < 4) {
              sheet = &wb.AddSheet(std::string(1, 'S').append(std::to_string(model.size())));
              model.emplace_back();
              rows_per_sheet.push_back(0);
              row_index = -1;
            } else {
              sheet = nullptr;
            }
            break;
          case 7: {
            const int64_t ticks = static_cast<int64_t>(in.Bytes(8) % (uint64_t{3155378975999999999}));
            row->Write(DateTimeValue{ticks});
            model.back()[{row_index, col}] = {'d', 0, {}};
            break;
          }
          case 8:
            (void)wb.RegisterStyle({std::string("0.") + std::string(in.Byte() % 4, '0'), false, false});
            break;
          case 9:
            // Nothing goes into the model, so the reader may return no cell here or an empty one.
            row->WriteAbsentText();
            break;
        }
      } catch (const TabuloError&) {
        // Without an open row there is no column to compare, and the error is simply accepted.
        if (row != nullptr && row->Column() != col) Fail("a refused cell moved the column");
      }
      if (sheet == nullptr) break;
    }
    // The input may run out in the middle of a row, so that row is closed before the workbook.
    if (row != nullptr) row->Close();
    wb.Close();
  }
  // Rows and sheets as the writer counted them; a run ends each sheet.
  std::vector<uint8_t> file(out->Bytes().begin(), out->Bytes().end());
  auto container = CfbContainer::Open(std::make_shared<MemoryStream>(file), true, TabuloOptions::Default());
  const std::vector<uint8_t> stream = container->ReadStream("Workbook", 0);
  // An empty result from the checker means that it found nothing wrong.
  if (!tabulo::xls_test::CheckWorkbookStream(stream).empty()) Fail("stream offsets");
  auto keep = std::make_shared<std::vector<uint8_t>>(file);
  auto wb = Excel::OpenMemory(*keep, keep, ExcelFileFormat::kXls);
  if (wb->SheetCount() != static_cast<int32_t>(model.size())) Fail("sheet count");
  for (int32_t s = 0; s < wb->SheetCount(); ++s) {
    SheetModel seen;
    auto rows = wb->GetSheet(s).OpenRowEnumerator();
    // Counts the rows as the reader returns them. Rows without cells must come back too, or later
    // cells would be looked up under the wrong row.
    int32_t r = 0;
    while (rows->Advance()) {
      const Row& row = rows->Current();
      for (const auto& c : row.Cells) {
        CellView v(row, c);
        const auto it = model[static_cast<size_t>(s)].find({r, c.Column});
        if (it == model[static_cast<size_t>(s)].end()) {
          // Columns that were skipped may come back as empty cells, but not as cells of another
          // kind.
          if (c.Kind != static_cast<uint8_t>(CellKind::kEmpty)) Fail("a cell nobody wrote");
          continue;
        }
        const Expect& e = it->second;
        switch (e.kind) {
          case 'n':
            if (c.Kind != static_cast<uint8_t>(CellKind::kNumber) ||
                std::bit_cast<uint64_t>(v.Number) != std::bit_cast<uint64_t>(e.number)) {
              Fail("number");
            }
            break;
          case 's':
            if (c.Kind != static_cast<uint8_t>(CellKind::kString) || *v.GetString() != e.text) Fail("text");
            break;
          case 'b':
            if (c.Kind != static_cast<uint8_t>(CellKind::kBool)) Fail("bool");
            break;
          case 'd':
            if (c.Kind != static_cast<uint8_t>(CellKind::kDate)) Fail("date");
            break;
        }
        seen[{r, c.Column}] = e;
      }
      ++r;
    }
    rows->Dispose();
    // The keys in seen were all found in the model, so equal sizes mean that no written cell is
    // missing.
    if (seen.size() != model[static_cast<size_t>(s)].size()) Fail("a written cell is missing");
  }
  wb->Dispose();
  return 0;
}
