// The CSV row parser over arbitrary bytes: the records (texts, columns,
// offsets) are the same whole in memory, through the scalar path alone, and
// fed through a stream in pieces of sizes taken from the input.
//
// Input: byte 0 picks delimiter and quote, byte-order-mark stripping and the
// cell-byte limit (none, 4096, or 40 so that short inputs meet it), byte 1 the
// first piece size, byte 2 the second; the rest is the CSV data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/csv/csv_row_parser.h"
#include "core/io/errors.h"

namespace {

using namespace tabulo;

class PieceStream final : public Stream {
 public:
  PieceStream(std::vector<uint8_t> bytes, size_t a, size_t b) : bytes_(std::move(bytes)), a_(a), b_(b) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    size_t limit = (reads_++ % 2) ? b_ : a_;
    size_t n = std::min({dest.size(), limit, bytes_.size() - pos_});
    if (n) std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t a_, b_, pos_ = 0, reads_ = 0;
};

struct Result {
  std::vector<std::string> cells;  // column and text of every cell, records separated
  std::string failure;
  bool operator==(const Result&) const = default;
};

Result Run(CsvRowEnumerator& e) {
  Result r;
  try {
    while (e.Advance()) {
      const Row& row = e.Current();
      std::string mark(1, '@');
      mark += std::to_string(e.RecordOffset());
      r.cells.push_back(std::move(mark));
      for (const CellDesc& c : row.Cells) {
        std::span<const uint8_t> src = c.TextSource == 0 ? row.Text0 : row.Text1;
        if (c.TextOffset < 0 || c.TextLength < 0 ||
            static_cast<size_t>(c.TextOffset) + static_cast<size_t>(c.TextLength) > src.size()) {
          __builtin_trap();
        }
        if ((c.Kind == 0) != (c.TextLength == 0)) __builtin_trap();
        std::string cell = std::to_string(c.Column);
        cell += ':';
        cell.append(reinterpret_cast<const char*>(src.data()) + c.TextOffset,
                    static_cast<size_t>(c.TextLength));
        r.cells.push_back(std::move(cell));
      }
    }
  } catch (const TabuloError& ex) {
    r.failure = ex.what();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint8_t kDelims[] = {',', ';', '\t', '|'};
  static const uint8_t kQuotes[] = {'"', '\''};
  auto options = CsvReaderOptions::Default()
                     .WithDelimiter(kDelims[data[0] & 3])
                     .WithQuote(kQuotes[(data[0] >> 2) & 1])
                     .WithDetectEncodingFromByteOrderMark((data[0] & 8) == 0)
                     .WithMaxCellBytes((data[0] & 16) ? ((data[0] & 32) ? 40 : 4096) : 0);
  const size_t a = 1 + data[1] % 70;
  const size_t b = 1 + data[2] % 70;
  std::vector<uint8_t> bytes(data + 3, data + size);

  CsvRowEnumerator whole(std::span<const uint8_t>(bytes), options, {});
  const Result expected = Run(whole);
  CsvParserTuning scalar;
  scalar.allow_batch = false;
  CsvRowEnumerator alone(std::span<const uint8_t>(bytes), options, {}, scalar);
  if (!(Run(alone) == expected)) __builtin_trap();
  for (CsvKernel k : AvailableCsvKernels()) {
    CsvParserTuning t;
    t.kernel = k;
    t.initial_window = 64;
    CsvRowEnumerator pieces(std::make_shared<PieceStream>(bytes, a, b), options, true, {}, t);
    Result got = Run(pieces);
    // A small window meets the MaxCellBytes limit where memory never does.
    if (got.failure.rfind("MaxCellBytes", 0) == 0 && options.MaxCellBytes() > 0) continue;
    if (!(got == expected)) __builtin_trap();
  }
  return 0;
}
