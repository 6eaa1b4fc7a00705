#include "native/typed/csv_table_ranges.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/csv/csv_chunk_plan.h"
#include "core/csv/parallel_csv_processor.h"
#include "core/io/errors.h"
#include "core/parallel/parallel_for.h"
#include "native/typed/native_buffer.h"

namespace tabulo::native::TypedApi {

namespace {

using Processor = ParallelCsvProcessor;

bool IsString(int32_t type) { return type == static_cast<int32_t>(ExcelColumnType::kStringColumn); }

int64_t WidthOf(int32_t type) { return static_cast<int64_t>(ColumnBuilder::ValueWidth(type)); }

// One range's builders over its windows.
struct RangeSlices {
  std::vector<ColumnBuilder> builders;
};

// Frees the table's blocks unless the table is handed out.
struct TableGuard {
  tb_table& table;
  bool keep = false;
  ~TableGuard() {
    if (!keep) FreeTable(table);
  }
};

// Shrinks a block to `bytes` (at least 1); the tail it held is given back.
void* Shrink(void* block, int64_t bytes) noexcept {
  void* p = std::realloc(block, static_cast<size_t>(std::max<int64_t>(bytes, 1)));
  return p != nullptr ? p : block;
}

}  // namespace

InPlaceOutcome ParseCsvInPlace(const CsvParallelSource& source, const CsvReaderOptions& options,
                               const std::vector<NativeColumnSpec>& specs,
                               const std::vector<int32_t>& columns, int32_t header_row,
                               int64_t chunk_size, int32_t degree,
                               const PartitionEstimate& per_range, tb_table& out,
                               int32_t& failed_spec) {
  out = tb_table{};
  failed_spec = -1;
  const size_t n = specs.size();
  if (n == 0 || per_range.rows <= 0 || per_range.text_bytes.size() != n) {
    return InPlaceOutcome::kNotPlanned;
  }
  const std::optional<CsvChunkPlan> planned =
      Processor::PlanRanges(source, options, header_row, chunk_size, degree);
  if (!planned) return InPlaceOutcome::kNotPlanned;
  const CsvChunkPlan& plan = *planned;
  const auto ranges = static_cast<size_t>(plan.ChunkCount());

  // Windows: `window` rows and text[i] string bytes per range.
  const int64_t window = per_range.rows;
  std::vector<int64_t> text(n, 0);
  constexpr int64_t kMaxBlock = INT32_MAX;
  const auto total = [&](int64_t each, int64_t width) {
    return each > kMaxBlock / width / static_cast<int64_t>(ranges) ? kMaxBlock + 1
                                                                   : each * width * static_cast<int64_t>(ranges);
  };
  for (size_t i = 0; i < n; ++i) {
    if (IsString(specs[i].Type)) {
      text[i] = std::max<int64_t>(per_range.text_bytes[i], 1);
      if (total(window, 4) + 4 > kMaxBlock || total(text[i], 1) > kMaxBlock) {
        return InPlaceOutcome::kNotPlanned;
      }
    } else if (total(window, WidthOf(specs[i].Type)) > kMaxBlock) {
      return InPlaceOutcome::kNotPlanned;
    }
  }

  tb_table table{};
  TableGuard guard{table};
  const auto column_bytes = CheckedMul(static_cast<int64_t>(n), sizeof(NativeColumn));
  table.columns = static_cast<NativeColumn*>(Alloc(column_bytes));
  std::memset(static_cast<void*>(table.columns), 0, static_cast<size_t>(column_bytes));
  table.column_count = static_cast<int32_t>(n);
  const auto ranges64 = static_cast<int64_t>(ranges);
  for (size_t i = 0; i < n; ++i) {
    NativeColumn& c = table.columns[i];
    c.type = specs[i].Type;
    int64_t usable = 0;
    if (IsString(c.type)) {
      auto* offsets = static_cast<int32_t*>(AllocBlock(window * ranges64 * 4 + 4, usable));
      offsets[0] = 0;
      c.values = offsets;
      c.data = static_cast<uint8_t*>(AllocBlock(text[i] * ranges64, usable));
    } else {
      c.values = AllocBlock(window * ranges64 * WidthOf(c.type), usable);
    }
  }

  // Range k writes its window k; a range parsed again starts it afresh.
  // String offsets are written without the bytes of earlier ranges, which
  // are known only once every range is in; the close-up adds them.
  std::vector<std::unique_ptr<RangeSlices>> slices(ranges);
  const CancellationToken token;
  const auto parse = [&](const CsvChunkRange& range, int64_t start) {
    const int64_t k = range.Index;
    auto state = std::make_unique<RangeSlices>();
    state->builders.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      ColumnBuilder& b = state->builders.emplace_back(specs[i].Type, specs[i].Nullable);
      NativeColumn& c = table.columns[i];
      if (IsString(c.type)) {
        b.BorrowSlice(static_cast<int32_t*>(c.values) + k * window + 1, window,
                      c.data + k * text[i], text[i], 0);
      } else {
        b.BorrowSlice(static_cast<uint8_t*>(c.values) + k * window * WidthOf(c.type), window,
                      nullptr, 0, 0);
      }
    }
    RangeSlices* target = state.get();
    slices[static_cast<size_t>(k)] = std::move(state);
    RowAggregation<char> writing;
    writing.Seed = [] { return char{0}; };
    writing.Accumulate = [&columns, target](char&, const Row& row) {
      const int32_t failed = AppendRow(target->builders, row, columns, false);
      if (failed >= 0) throw ConversionFailure(failed);
    };
    return Processor::ParseChunk(source, range, start, options, writing, token);
  };
  // The first failure in file order is the parse's.
  size_t used = 0;
  try {
    used = Processor::ParseRanges(source, options, plan, degree, parse, token).size();
  } catch (const ConversionFailure& failure) {
    failed_spec = failure.Spec();
    return InPlaceOutcome::kConversion;
  }

  // Where each used range's rows and string bytes go.
  std::vector<int64_t> row_at(used + 1, 0);
  std::vector<std::vector<int64_t>> byte_at(n, std::vector<int64_t>(used + 1, 0));
  for (size_t k = 0; k < used; ++k) {
    row_at[k + 1] = row_at[k] + slices[k]->builders[0].RowCount();
    for (size_t i = 0; i < n; ++i) {
      byte_at[i][k + 1] = byte_at[i][k] + slices[k]->builders[i].bytes.Length();
    }
  }
  const int64_t rows = row_at[used];
  for (size_t i = 0; i < n; ++i) {
    if (IsString(specs[i].Type)) {
      (void)CheckedMul(CheckedAdd(rows, 1), 4);
      (void)CheckedAdd(byte_at[i][used], 0);
    } else {
      (void)CheckedMul(rows, WidthOf(specs[i].Type));
    }
  }
  table.row_count = rows;

  // The close-up, one task per column: ranges move down in order into the
  // place the rows before them leave. A window that was outgrown (its rows
  // live in the builder's own block) could land over a later range's
  // window, so such a column is instead copied into exact new blocks.
  std::vector<std::exception_ptr> failures(n);
  const auto close_up = [&](int64_t ci) {
    const auto i = static_cast<size_t>(ci);
    NativeColumn& c = table.columns[i];
    c.length = rows;
    const bool strings = IsString(c.type);
    const int64_t width = WidthOf(c.type);
    bool in_place = true;
    for (size_t k = 0; k < used && in_place; ++k) in_place = slices[k]->builders[i].Borrowed();
    uint8_t* values = static_cast<uint8_t*>(c.values);
    uint8_t* data = c.data;
    if (!in_place) {
      try {
        values = static_cast<uint8_t*>(AllocResult(strings ? (rows + 1) * 4 : rows * width));
        if (strings) {
          reinterpret_cast<int32_t*>(values)[0] = 0;
          data = static_cast<uint8_t*>(AllocResult(byte_at[i][used]));
        }
      } catch (...) {
        if (values != c.values) Free(values);
        failures[i] = std::current_exception();
        return;
      }
    }
    for (size_t k = 0; k < used; ++k) {
      const ColumnBuilder& b = slices[k]->builders[i];
      const int64_t count = b.RowCount();
      if (strings) {
        // A range's offsets hold the end of each of its rows, no leading 0.
        const auto* src = static_cast<const int32_t*>(b.Values().data);
        int32_t* dst = reinterpret_cast<int32_t*>(values) + row_at[k] + 1;
        const auto base = static_cast<int32_t>(byte_at[i][k]);
        // dst never passes src, so a forward walk reads each entry first.
        for (int64_t r = 0; r < count; ++r) dst[r] = base + src[r];
        if (b.bytes.Length() > 0) {
          std::memmove(data + byte_at[i][k], b.bytes.Data(), static_cast<size_t>(b.bytes.Length()));
        }
      } else if (count > 0) {
        std::memmove(values + row_at[k] * width, b.Values().data, static_cast<size_t>(count * width));
      }
    }
    if (!in_place) {
      Free(c.values);
      Free(c.data);
    }
    c.values = Shrink(values, strings ? (rows + 1) * 4 : rows * width);
    if (strings) {
      c.data = static_cast<uint8_t*>(Shrink(data, byte_at[i][used]));
      c.data_len = byte_at[i][used];
    } else {
      c.data = nullptr;
    }
    std::vector<ColumnBuilder*> builders(used);
    bool bitmap = false;
    for (size_t k = 0; k < used; ++k) {
      builders[k] = &slices[k]->builders[i];
      bitmap = bitmap || builders[k]->HasBitmap();
    }
    if (!bitmap) return;
    try {
      c.validity = static_cast<uint8_t*>(AllocResult(std::max<int64_t>((rows + 7) / 8, 1)));
    } catch (...) {
      failures[i] = std::current_exception();
      return;
    }
    FillValidity(builders, std::span<const int64_t>(row_at).first(used), c);
  };
  if (degree <= 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) close_up(static_cast<int64_t>(i));
  } else {
    ParallelFor(static_cast<int64_t>(n), degree, close_up);
  }
  for (std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  guard.keep = true;
  out = table;
  return InPlaceOutcome::kBuilt;
}

}  // namespace tabulo::native::TypedApi
