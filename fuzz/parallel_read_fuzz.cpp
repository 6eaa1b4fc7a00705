// Parallel reads over any XLSX or XLSB sheet bytes or CSV bytes, at degree 3
// and small chunks:
// the fold equals the sequential reader's, or both fail with the same kind
// of failure (and the same limit name).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/csv/parallel_csv_processor.h"
#include "core/io/errors.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/crc32.h"

namespace {

using Hashes = std::vector<uint64_t>;

// Folds a row into one order-sensitive 64-bit value: cell count, then column, kind, number bits
// and text for each cell. The row's own index is not mixed in, so row positions are checked only
// through the order of the hash list.
uint64_t RowHash(const tabulo::Row& row) {
  uint64_t h = row.Cells.size() * 0x9E3779B97F4A7C15ull;
  for (const tabulo::CellDesc& c : row.Cells) {
    const auto span = c.TextSource == 0 ? row.Text0 : c.TextSource == 1 ? row.Text1 : row.Text2;
    // The sign tests come first: a negative offset or length cast to size_t would become huge, and
    // their sum could wrap back into range. Failing here aborts, which Capture cannot turn into an
    // ordinary failure.
    if (c.TextOffset < 0 || c.TextLength < 0 ||
        static_cast<size_t>(c.TextOffset) + static_cast<size_t>(c.TextLength) > span.size()) {
      abort();
    }
    // The kind starts at bit 20, so it stays clear of column numbers below 1048576.
    h = (h ^ static_cast<uint64_t>(c.Column) ^ (uint64_t{c.Kind} << 20)) * 0xBF58476D1CE4E5B9ull;
    // Stays 0 for a cell without a number, so whatever Number holds then cannot make equal rows
    // hash differently.
    uint64_t bits = 0;
    if (c.HasNumber) std::memcpy(&bits, &c.Number, sizeof bits);
    h = (h ^ bits) * 0xBF58476D1CE4E5B9ull;
    for (int32_t i = 0; i < c.TextLength; ++i) {
      h = (h ^ span[static_cast<size_t>(c.TextOffset + i)]) * 0x100000001B3ull;
    }
  }
  return h;
}

// Collects row hashes in a list rather than a sum, so a lost, repeated or reordered row shows up.
// Combine appends the right part to the left: {h1, h2} and {h3} give {h1, h2, h3}, which matches
// the sequential list only if parts are combined in sheet order. The empty seed adds nothing for a
// part without rows.
tabulo::RowAggregation<Hashes> Fold() {
  tabulo::RowAggregation<Hashes> a;
  a.Seed = [] { return Hashes{}; };
  a.Accumulate = [](Hashes& s, const tabulo::Row& row) { s.push_back(RowHash(row)); };
  a.Combine = [](Hashes x, Hashes y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  return a;
}

// rows counts only when failed is false; limit stays empty unless a limit was exceeded.
struct Result {
  Hashes rows;
  bool failed = false;
  int kind = 0;
  std::string limit;
};

// Runs one reading road and turns a library failure into data that Check can compare. When f
// throws, the assignment to rows never happens, so rows read before the failure are dropped. Other
// exception types pass through and end the run.
template <typename F>
Result Capture(F&& f) {
  Result r;
  try {
    r.rows = f();
  } catch (const tabulo::ExcelLimitExceededException& e) {
    r.failed = true;
    r.kind = static_cast<int>(e.Kind());
    r.limit = e.LimitName();
  } catch (const tabulo::TabuloError& e) {
    r.failed = true;
    r.kind = static_cast<int>(e.Kind());
  }
  return r;
}

void Check(const Result& seq, const Result& par) {
  if (seq.failed != par.failed || seq.kind != par.kind || seq.limit != par.limit) abort();
  if (!seq.failed && seq.rows != par.rows) abort();
}

// Builds a ZIP without compression: local headers and data go to out while the matching directory
// records gather in central, which is appended at the end.
std::vector<uint8_t> StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<uint8_t> out, central;
  // Low byte first, as ZIP requires; put32 writes its low half first, so 0x04034b50 comes out as
  // 50 4B 03 04.
  auto put16 = [](std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(x & 0xFF);
    v.push_back((x >> 8) & 0xFF);
  };
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
  };
  for (const auto& [name, data] : entries) {
    const uint32_t crc = tabulo::Crc32::Update(
        0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    // Must be read before the local header is written, because the directory record points at that
    // header. With a 15-byte name and 100 data bytes, the next entry starts 30 + 15 + 100 = 145
    // bytes later.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t size = static_cast<uint32_t>(data.size());
    put32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0u}) put16(out, v);
    put32(out, crc);
    // Compressed and uncompressed size are the same for a stored entry.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(central, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint32_t>(name.size()));
    for (uint32_t v : {0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, 0);
    put32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  // Taken before central is appended, while out.size() is still where the directory begins.
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Reads the first sheet of one book twice, row by row and through the pipeline, and requires equal
// results. Opening the rows or the source happens inside Capture, so a failure there is compared
// too.
template <typename Book>
void Compare(const Book& book, int32_t header_rows, int32_t chunk) {
  const Result seq = Capture([&] {
    auto rows = book.OpenRows(0);
    Hashes out;
    for (int32_t i = 0; i < header_rows; ++i) {
      // A sheet that ends within its header rows is an empty result, not a failure.
      if (!rows->Advance()) return out;
    }
    while (rows->Advance()) out.push_back(RowHash(rows->Current()));
    return out;
  });
  const Result par = Capture([&] {
    auto source = tabulo::SheetPipelineSource::TryCreate(book.GetSheet(0), 3, 0);
    if (source == nullptr) abort();
    return tabulo::SheetPipelineRunner::Aggregate(*source, Fold(), header_rows, 3, chunk);
  });
  Check(seq, par);
}

// BIFF12 record framing: a one- or two-byte type, then the size as a varint.
void PutRecord(std::string& out, uint32_t type, const std::string& body) {
  // Type 156 takes two bytes, 9C 01; type 19 fits in one, 13.
  if (type < 0x80) {
    out += static_cast<char>(type);
  } else {
    out += static_cast<char>(0x80 | (type & 0x7F));
    out += static_cast<char>(type >> 7);
  }
  uint32_t n = static_cast<uint32_t>(body.size());
  // Seven bits at a time, low group first, the high bit meaning more follow: 200 becomes C8 01.
  // The do-while still writes a 0 byte for an empty body.
  do {
    out += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    n >>= 7;
  } while (n != 0);
  out += body;
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// Character count, then UTF-16LE: "bc" gives 02 00 00 00 62 00 63 00. The zero high byte is right
// only for ASCII input.
std::string Wide(const std::string& ascii) {
  std::string s = Le32(static_cast<uint32_t>(ascii.size()));
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

void XlsbSheet(const uint8_t* data, size_t size, int32_t header_rows, int32_t chunk) {
  std::string workbook;
  PutRecord(workbook, 156, Le32(0) + Le32(1) + Wide("rId1") + Wide("S"));  // BrtBundleSh
  // Two shared strings, so index cells hit the table and miss it.
  std::string strings;
  // The counts must agree with the two items that follow.
  PutRecord(strings, 159, Le32(2) + Le32(2));  // BrtBeginSst
  PutRecord(strings, 19, std::string(1, '\0') + Wide("a"));
  PutRecord(strings, 19, std::string(1, '\0') + Wide("bc"));
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.bin"/></Relationships>)";
  auto bytes = std::make_shared<std::vector<uint8_t>>(
      StoredZip({{"xl/workbook.bin", workbook},
                 {"xl/_rels/workbook.bin.rels", rels},
                 {"xl/sharedStrings.bin", strings},
                 {"xl/worksheets/sheet1.bin", std::string(reinterpret_cast<const char*>(data), size)}}));
  std::shared_ptr<tabulo::XlsbWorkbook> book;
  try {
    book = tabulo::XlsbWorkbook::OpenMemory(*bytes, bytes, tabulo::TabuloOptions::Default());
  } catch (const tabulo::TabuloError&) {
    abort();  // the package is well formed whatever the sheet holds
  }
  Compare(*book, header_rows, chunk);
}

void Sheet(const uint8_t* data, size_t size, int32_t header_rows, int32_t chunk) {
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  const std::string wb =
      R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
  auto bytes = std::make_shared<std::vector<uint8_t>>(
      StoredZip({{"xl/workbook.xml", wb},
                 {"xl/_rels/workbook.xml.rels", rels},
                 {"xl/worksheets/sheet1.xml", std::string(reinterpret_cast<const char*>(data), size)}}));
  std::shared_ptr<tabulo::XlsxWorkbook> book;
  try {
    book = tabulo::XlsxWorkbook::OpenMemory(*bytes, bytes, tabulo::TabuloOptions::Default());
  } catch (const tabulo::TabuloError&) {
    // Unlike the XLSB road, a refused open ends the input here, with nothing compared.
    return;
  }
  Compare(*book, header_rows, chunk);
}

// No package is needed: the reader works on the input bytes, and both roads share that reader.
void Csv(const uint8_t* data, size_t size, int32_t header_rows, int32_t chunk) {
  tabulo::CsvReader reader(std::span<const uint8_t>(data, size));
  const Result seq = Capture([&] {
    auto rows = reader.OpenRows();
    Hashes out;
    for (int32_t i = 0; i < header_rows; ++i) {
      if (!rows->Advance()) return out;
    }
    while (rows->Advance()) out.push_back(RowHash(rows->Current()));
    return out;
  });
  const Result par = Capture([&] {
    tabulo::SheetParallelOptions options;
    options.DegreeOfParallelism = 3;
    // Has to match the number of rows the sequential loop skips, or the lists would differ from
    // the first row.
    options.HeaderRow = header_rows;
    tabulo::ParallelCsvProcessor::Tuning tuning;
    tuning.min_partition_bytes = 0;
    tuning.chunk_size = chunk;
    return tabulo::ParallelCsvProcessor::Run(reader, options, Fold(), {}, tuning);
  });
  Check(seq, par);
}

}  // namespace

// Bit 0 picks CSV; otherwise bit 6 picks XLSB over XLSX. Mode 0x4A is XLSB with 37 % 3 = 1 header
// row and 16 << 1 = 32-byte chunks. The header count uses the upper seven bits, so changing the
// chunk or format bits can change it too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const int32_t header_rows = (mode >> 1) % 3;
  const int32_t chunk = 16 << (((mode >> 3) & 7) % 6);  // 16 to 512 bytes
  if ((mode & 1) == 0) {
    if ((mode & 0x40) != 0) {
      XlsbSheet(data + 1, size - 1, header_rows, chunk);
    } else {
      Sheet(data + 1, size - 1, header_rows, chunk);
    }
  } else {
    Csv(data + 1, size - 1, header_rows, chunk);
  }
  return 0;
}
