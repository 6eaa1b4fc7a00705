// XLSB writer operation sequences: each input byte picks an operation (add
// a sheet, start or close a row, write a value, skip, end a sheet, register
// a style, set a column style), with its arguments from the following
// bytes. Calls in the wrong order or with refused values must fail without
// harm; whatever the writer accepted must read back through our XLSB reader
// cell for cell once the workbook is closed.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/io/string_cache.h"
#include "core/reader/excel.h"
#include "core/writer/xlsb/xlsb_workbook_writer.h"

namespace {

using namespace tabulo;

// The text flag picks what is compared: s with the cell's text, or number bit by bit. A NaN number
// means that just the column is checked.
struct WantCell {
  int32_t column;
  bool text;
  double number;
  std::string s;
};
using WantRows = std::vector<std::vector<WantCell>>;

// Bytes past the end are 0, so an operation cut off in its arguments still runs.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Puts the first byte highest, so the bytes 3F F0 followed by six zeros are the bits of 1.0.
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte holds the writer options and is not run as an operation.
  Input in{data + 1, size - 1};
  XlsbWriterOptions o;
  o.Date1904 = (data[0] & 1) != 0;
  o.UseSharedStrings = (data[0] & 2) != 0;
  o.Compression = (data[0] & 4) != 0 ? CompressionLevel::kNoCompression : CompressionLevel::kFastest;
  auto out = std::make_shared<MemoryStream>();
  std::vector<WantRows> sheets;  // ended sheets, in order
  // Gets one entry per accepted AddSheet, so the last entry belongs to the sheet now open.
  std::vector<bool> visible;
  WantRows current;
  bool any_visible = false;
  {
    XlsbWorkbookWriter wb(out, true, o);
    XlsbSheetWriter* sheet = nullptr;
    XlsbRowWriter* row = nullptr;
    int sheet_count = 0;
    int ops = 0;
    while (in.n > 0 && ++ops < 4000) {
      const uint8_t op = in.Byte();
      try {
        switch (op % 11) {
          case 0: {
            const auto vis = static_cast<ExcelSheetVisibility>(in.Byte() % 4);
            std::string name = "S";
            name += std::to_string(sheet_count);
            // If AddSheet throws, the lines after it do not run: the open sheet, its row and the
            // model stay as they were, and the next attempt uses the same number in its name.
            XlsbSheetWriter& s = wb.AddSheet(name, vis);
            ++sheet_count;
            sheet = &s;
            row = nullptr;
            current.clear();
            visible.push_back(vis == ExcelSheetVisibility::kVisible);
            break;
          }
          case 1:
            if (sheet != nullptr) {
              // The expected row is added after StartRow succeeds. On a refusal, row still points
              // to the earlier row.
              row = &sheet->StartRow(in.Byte() % 3);
              current.emplace_back();
            }
            break;
          case 2:
            // The pointer is kept on purpose of the test: later operations then reach a closed
            // row, and a refusal there must come before the model gets a cell.
            if (row != nullptr) row->Close();
            break;
          case 3:
            if (row != nullptr) {
              const double v = std::bit_cast<double>(in.U64());
              // The column is read before the write, which moves it on, while the cell is recorded
              // after the write, so that a refused value leaves no trace in the model.
              const int32_t col = row->Column();
              row->Write(v);
              current.back().push_back({col, false, v, {}});
            }
            break;
          case 4:
            if (row != nullptr) {
              size_t len = in.Byte();
              if (len == 255) len = 40000;  // past the text limit
              std::string s;
              // Pads with 'x' when the input runs out, so a short input can still build the
              // overlong text.
              for (size_t i = 0; i < len; ++i) s += static_cast<char>(in.n > 0 ? in.Byte() : 'x');
              const int32_t col = row->Column();
              row->Write(std::string_view(s));
              current.back().push_back({col, true, 0, DecodeUtf8(std::span<const uint8_t>(
                                                          reinterpret_cast<const uint8_t*>(s.data()), s.size()))});
            }
            break;
          case 5:
            if (row != nullptr) {
              const int32_t col = row->Column();
              const bool b = (in.Byte() & 1) != 0;
              row->Write(b);
              // Bools are compared through the cell's text, which is "1" or "0".
              current.back().push_back({col, true, 0, b ? "1" : "0"});
            }
            break;
          case 6:
            // Gives counts from -1 to 255 * 70 - 1 = 17849, so one call can be negative or go past
            // the 16384 columns of a sheet.
            if (row != nullptr) row->Skip(static_cast<int32_t>(in.Byte()) * 70 - 1);
            break;
          case 7:
            if (sheet != nullptr) {
              // End comes first: if it throws, the rows are not moved to sheets and the sheet
              // stays open for further operations.
              sheet->End();
              sheets.push_back(current);
              any_visible = any_visible || visible.back();
              sheet = nullptr;
              row = nullptr;
            }
            break;
          case 8:
            wb.RegisterStyle({std::string(1 + in.Byte() % 3, '0'), false, false});
            break;
          case 9:
            // Columns run from 0 to 255 * 64 = 16320. The style index, 0 to 3, may name a style
            // not registered yet.
            if (sheet != nullptr) sheet->SetColumnStyle(in.Byte() * 64, in.Byte() % 4);
            break;
          default:
            if (row != nullptr) {
              const int32_t col = row->Column();
              const int64_t ticks = static_cast<int64_t>(in.U64() % (uint64_t{3155378975999999999}));
              row->Write(DateTimeValue{ticks, false});
              // The serial depends on the epoch; compare the column only.
              current.back().push_back({col, false, std::nan(""), {}});
            }
        }
      } catch (const TabuloError&) {
        if (wb.Abandoned()) std::abort();  // nothing here can fail the output
      }
    }
    // Close ends the open sheet; a row still open would fail it.
    if (row != nullptr) row->Close();
    // A sheet still open at the end counts as written, so its rows join the model before the
    // workbook is closed.
    if (sheet != nullptr) {
      sheets.push_back(current);
      any_visible = any_visible || visible.back();
    }
    try {
      wb.Close();
    } catch (const TabuloError&) {
      // Close may fail when there is no sheet or no visible one. With a visible sheet in the
      // model, a failure is an error.
      if (any_visible && !sheets.empty()) std::abort();
      return 0;
    }
  }
  if (sheets.empty()) return 0;
  std::vector<uint8_t> bytes(out->Bytes().begin(), out->Bytes().end());
  auto keep = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  auto book = Excel::OpenMemory(*keep, keep, ExcelFileFormat::kXlsb);
  if (book->SheetCount() != static_cast<int32_t>(sheets.size())) std::abort();
  for (int32_t i = 0; i < book->SheetCount(); ++i) {
    auto rows = book->GetSheet(i).OpenRowEnumerator();
    size_t r = 0;
    while (rows->Advance()) {
      // Checked before indexing, so an extra row from the reader aborts instead of reading past
      // the model.
      if (r >= sheets[i].size()) std::abort();
      const Row& got = rows->Current();
      const auto& want = sheets[i][r];
      // The counts must be equal, so a skipped column may not come back as a cell, not even an
      // empty one.
      if (got.Cells.size() != want.size()) std::abort();
      for (size_t c = 0; c < want.size(); ++c) {
        const CellDesc& d = got.Cells[c];
        if (d.Column != want[c].column) std::abort();
        // Numbers are compared by bits, which tells -0.0 from 0.0.
        if (want[c].text) {
          if (*CellView(got, d).GetString() != want[c].s) std::abort();
        } else if (!std::isnan(want[c].number) &&
                   std::bit_cast<uint64_t>(d.Number) != std::bit_cast<uint64_t>(want[c].number)) {
          std::abort();
        }
      }
      ++r;
    }
    // Catches rows missing at the end, which the loop above cannot notice.
    if (r != sheets[i].size()) std::abort();
    rows->Dispose();
  }
  book->Dispose();
  return 0;
}
