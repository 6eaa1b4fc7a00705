// CSV writer round trip: random rows with a random delimiter, quote, line
// end and target encoding are written and read back by our CSV reader; the
// fields must come back as written (repaired UTF-8). Header: delimiter,
// quote, flags (bit 0 LF line ends, bits 1-3 encoding), then rows of cells:
// 0xFF ends a cell, 0xFE ends a row. Option choices the writer refuses
// must be refused before anything is written.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/csv/csv_reader.h"
#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/reader/row_model.h"
#include "core/writer/csv/csv_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulo;
  if (size < 3) return 0;
  CsvWriterOptions o;
  o.Delimiter = data[0];
  o.Quote = data[1];
  o.NewLine = (data[2] & 1) ? CsvNewLine::kLineFeed : CsvNewLine::kCarriageReturnLineFeed;
  static constexpr std::optional<TextEncoding> kEncodings[] = {
      std::nullopt, TextEncoding::kUtf8, TextEncoding::kUtf16Le, TextEncoding::kUtf16Be,
      TextEncoding::kUtf32Le, TextEncoding::kUtf32Be, std::nullopt, std::nullopt};
  o.Encoding = kEncodings[(data[2] >> 1) & 7];
  o.WriteByteOrderMark = (data[2] & 0x10) != 0;

  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  for (size_t i = 3; i < size; ++i) {
    if (data[i] == 0xFF) {
      rows.back().push_back(cell);
      cell.clear();
    } else if (data[i] == 0xFE) {
      rows.back().push_back(cell);
      cell.clear();
      rows.emplace_back();
    } else {
      cell += static_cast<char>(data[i]);
    }
  }
  rows.back().push_back(cell);

  auto out = std::make_shared<MemoryStream>();
  std::unique_ptr<CsvWriter> writer;
  try {
    writer = CsvWriter::Create(out, true, &o);
  } catch (const ArgumentError&) {
    if (!out->Bytes().empty()) std::abort();
    return 0;
  }
  for (const auto& row : rows) {
    CsvRowWriter& r = writer->StartRow();
    for (const auto& c : row) r.Write(std::string_view(c));
    r.Close();
  }
  writer->Close();

  // Without a mark the bytes may begin like one (an empty first field, then
  // the delimiter 0xFE and the quote 0xFF, read as UTF-16BE's mark): the
  // reader is told not to look for one, as a caller who knows the file is.
  CsvReaderOptions ro = CsvReaderOptions::Default()
                            .WithDelimiter(o.Delimiter)
                            .WithQuote(o.Quote)
                            .WithDetectEncodingFromByteOrderMark(o.WriteByteOrderMark);
  if (o.Encoding.has_value()) ro = ro.WithEncoding(o.Encoding);
  std::vector<uint8_t> bytes(out->Bytes().begin(), out->Bytes().end());
  std::unique_ptr<CsvReader> reader;
  try {
    reader = std::make_unique<CsvReader>(std::span<const uint8_t>(bytes), &ro);
  } catch (const ArgumentError&) {
    return 0;  // a dialect our reader does not take
  }
  auto e = reader->OpenRows();
  size_t r = 0;
  while (e->Advance()) {
    if (r >= rows.size()) std::abort();
    const Row& row = e->Current();
    if (row.Cells.size() != rows[r].size()) std::abort();
    for (size_t c = 0; c < row.Cells.size(); ++c) {
      const CellDesc& d = row.Cells[c];
      auto src = d.TextSource == 0 ? row.Text0 : row.Text1;
      std::string got(reinterpret_cast<const char*>(src.data()) + d.TextOffset, static_cast<size_t>(d.TextLength));
      const auto& want = rows[r][c];
      if (got != DecodeUtf8({reinterpret_cast<const uint8_t*>(want.data()), want.size()})) std::abort();
    }
    ++r;
  }
  if (r != rows.size()) std::abort();
  return 0;
}
