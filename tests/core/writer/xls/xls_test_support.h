// Writing XLS workbooks in tests and reading them back: the Workbook stream
// through our compound-file reader, the cells through our XLS reader.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cfb/cfb_container.h"
#include "core/io/stream.h"
#include "core/reader/excel.h"
#include "core/reader/options.h"
#include "core/writer/xls/xls_workbook_writer.h"
#include "tests/core/writer/xls/xls_stream_checker.h"
#include "tests/core/writer/zip/zip_test_support.h"

namespace tabulo::xls_test {

using zip_test::Bytes;
using zip_test::SinkStream;

template <typename F>
Bytes WriteXls(XlsWriterOptions options, F&& body) {
  auto sink = std::make_shared<SinkStream>(true);
  {
    XlsWorkbookWriter wb(sink, true, options);
    body(wb);
    wb.Close();
  }
  return sink->bytes;
}

inline Bytes WorkbookStream(const Bytes& file) {
  auto container = CfbContainer::Open(std::make_shared<MemoryStream>(file), true, TabuloOptions::Default());
  return container->ReadStream("Workbook", 0);
}

// One sheet as read by our reader: per row, per cell "kind:text" where kind
// is s (string), n (number), d (date), b (bool) or e (empty).
struct ReadSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
};

inline std::vector<ReadSheet> ReadBack(const Bytes& file, bool* date1904 = nullptr) {
  auto keep = std::make_shared<Bytes>(file);
  auto wb = Excel::OpenMemory(*keep, keep, ExcelFileFormat::kXls);
  if (date1904 != nullptr) *date1904 = wb->IsDate1904();
  std::vector<ReadSheet> out;
  for (int32_t i = 0; i < wb->SheetCount(); ++i) {
    ReadSheet s;
    s.name = wb->GetSheet(i).Name();
    auto rows = wb->GetSheet(i).OpenRowEnumerator();
    while (rows->Advance()) {
      const Row& r = rows->Current();
      std::vector<std::string> cells;
      for (const auto& c : r.Cells) {
        CellView v(r, c);
        if (cells.size() < static_cast<size_t>(c.Column) + 1) cells.resize(static_cast<size_t>(c.Column) + 1);
        const char* kind = "?";
        switch (static_cast<CellKind>(c.Kind)) {
          case CellKind::kEmpty: kind = "e"; break;
          case CellKind::kString: kind = "s"; break;
          case CellKind::kNumber: kind = "n"; break;
          case CellKind::kDate: kind = "d"; break;
          case CellKind::kBool: kind = "b"; break;
          case CellKind::kError: kind = "x"; break;
        }
        cells[static_cast<size_t>(c.Column)] = std::string(kind) + ":" + *v.GetString();
      }
      s.rows.push_back(std::move(cells));
    }
    rows->Dispose();
    out.push_back(std::move(s));
  }
  wb->Dispose();
  return out;
}

}  // namespace tabulo::xls_test
