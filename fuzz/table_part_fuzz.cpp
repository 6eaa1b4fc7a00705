// Table parts from any bytes, as XLSX markup and as XLSB records: each
// parser either refuses them with an invalid-data failure or returns a
// record that keeps its invariants.
#include <cstdint>
#include <cstdlib>

#include "core/io/errors.h"
#include "core/io/table_part.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/reader/xlsx/xlsx_workbook.h"

namespace {

void Check(const tabulo::TablePart& part) {
  if (part.Name().empty() || part.FirstRow() < 0 || part.FirstRow() > part.LastRow() ||
      part.LastRow() > tabulo::TablePart::kMaxRow || part.FirstColumn() < 0 ||
      part.FirstColumn() > part.LastColumn() || part.LastColumn() > tabulo::TablePart::kMaxColumn ||
      static_cast<int64_t>(part.ColumnNames().size()) != int64_t{part.LastColumn()} - part.FirstColumn() + 1 ||
      part.HeaderRowCount() + part.TotalsRowCount() > int64_t{part.LastRow()} - part.FirstRow() + 1) {
    std::abort();
  }
  (void)tabulo::TablePart::FormatRange(part.FirstRow(), part.FirstColumn(), part.LastRow(), part.LastColumn());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Check(tabulo::XlsbWorkbook::ParseTablePart(0, {data, size}));
  } catch (const tabulo::InvalidDataError&) {
  }
  try {
    Check(tabulo::XlsxWorkbook::ParseTablePart(0, {data, size}));
  } catch (const tabulo::InvalidDataError&) {
  }
  return 0;
}
