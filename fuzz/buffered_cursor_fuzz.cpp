// The buffered cursor and the cell accumulator against the plain bytes:
// whatever the window, the stream's read sizes and the token sizes (all
// drawn from the input's first bytes), the tokens reassemble the input, the
// memory-mode cursor sees the same, and a row built from the tokens holds
// them at its recorded offsets, sorted stably when the columns are shuffled.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/io/buffered_cursor.h"
#include "core/io/cell_accumulator.h"
#include "core/io/errors.h"

namespace {

class ChunkStream final : public tabulo::Stream {
 public:
  ChunkStream(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    if (ended_) __builtin_trap();  // no read after the end was reported
    size_t n = std::min({dest.size(), chunk_, data_.size() - pos_});
    if (n > 0) std::memcpy(dest.data(), data_.data() + pos_, n);
    pos_ += n;
    ended_ = n == 0;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulo;
  if (size < 4) return 0;
  const int32_t window = 1 + data[0] % 64;
  const size_t chunk = 1 + data[1] % 97;
  const int32_t max_token = 1 + data[2] % 200;
  const int32_t limit = data[3] < 128 ? 0 : 64 + data[3];
  std::span<const uint8_t> body(data + 4, size - 4);

  ChunkStream stream(body, chunk);
  BufferedStreamCursor cur(window, limit, "MaxCellBytes");
  BufferedStreamCursor mem = BufferedStreamCursor::OverMemory(body, limit, "MaxCellBytes");
  CellAccumulator acc(0, "MaxCellBytes");
  std::vector<uint8_t> seen;
  size_t k = 0;
  try {
    for (;;) {
      int32_t want = 1 + (body.empty() ? 0 : body[k % body.size()]) % max_token;
      ++k;
      cur.Ensure(stream, want);
      int32_t take = std::min(want, cur.Available());
      if (take == 0) break;
      if (cur.Consumed() != static_cast<int64_t>(seen.size())) __builtin_trap();
      if (mem.Available() < take || std::memcmp(mem.Data() + mem.Start(), cur.Data() + cur.Start(), take) != 0) {
        __builtin_trap();
      }
      const uint8_t* token = cur.Data() + cur.Start();
      seen.insert(seen.end(), token, token + take);
      int32_t offset = acc.TextLength();
      acc.AppendText({token, static_cast<size_t>(take)});
      int32_t column = static_cast<int32_t>(token[0] % 40);
      acc.AddCell(column) = CellDesc{0, column, offset, take, static_cast<int32_t>(k), -1, 1, 0, false};
      cur.Advance(take);
      mem.Advance(take);
    }
  } catch (const ExcelLimitExceededException& e) {
    // Only a token longer than the limit can fail, and only under its name.
    if (limit == 0 || e.LimitName() != "MaxCellBytes") __builtin_trap();
    return 0;
  }
  if (!cur.EndOfData() || seen.size() != body.size() || !std::equal(seen.begin(), seen.end(), body.begin())) {
    __builtin_trap();
  }
  acc.SortByColumn();
  auto cells = acc.Cells();
  for (size_t i = 0; i < cells.size(); ++i) {
    const CellDesc& c = cells[i];
    const uint8_t* text = acc.Text().data() + c.TextOffset;
    if (static_cast<int32_t>(text[0] % 40) != c.Column) __builtin_trap();
    if (i > 0 && (cells[i - 1].Column > c.Column ||
                  (cells[i - 1].Column == c.Column && cells[i - 1].Style > c.Style))) {
      __builtin_trap();
    }
  }
  return 0;
}
