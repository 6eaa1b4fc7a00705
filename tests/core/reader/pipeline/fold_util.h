// Folds for parallel-read tests: every row becomes an order-sensitive hash
// of its cells, and a fold's state is the list of row hashes, so two folds
// are equal only when they saw the same rows in the same order.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel/cancellation.h"
#include "core/parallel/worker_pool.h"
#include "core/reader/pipeline/sheet_parallel_options.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/pipeline/sheet_pipeline_source.h"
#include "core/reader/row_model.h"

namespace tabulo::testing {

inline uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

inline std::span<const uint8_t> CellText(const Row& row, const CellDesc& c) {
  const std::span<const uint8_t> span =
      c.TextSource == 0 ? row.Text0 : c.TextSource == 1 ? row.Text1 : row.Text2;
  return span.subspan(static_cast<size_t>(c.TextOffset), static_cast<size_t>(c.TextLength));
}

inline uint64_t RowHash(const Row& row) {
  uint64_t h = Mix(0, row.Cells.size());
  for (const CellDesc& c : row.Cells) {
    h = Mix(h, static_cast<uint64_t>(c.Column));
    h = Mix(h, c.Kind);
    h = Mix(h, static_cast<uint64_t>(c.Style));
    uint64_t bits = 0;
    if (c.HasNumber) std::memcpy(&bits, &c.Number, sizeof bits);
    h = Mix(h, bits);
    for (uint8_t b : CellText(row, c)) h = Mix(h, b);
  }
  return h;
}

inline std::string FirstCellText(const Row& row) {
  if (row.Cells.empty()) return {};
  auto t = CellText(row, row.Cells[0]);
  return std::string(t.begin(), t.end());
}

using Hashes = std::vector<uint64_t>;

inline RowAggregation<Hashes> HashFold() {
  RowAggregation<Hashes> a;
  a.Seed = [] { return Hashes{}; };
  a.Accumulate = [](Hashes& s, const Row& row) { s.push_back(RowHash(row)); };
  a.Combine = [](Hashes earlier, Hashes later) {
    earlier.insert(earlier.end(), later.begin(), later.end());
    return earlier;
  };
  return a;
}

// The sequential reader's fold of a sheet's data rows, for any workbook.
template <typename Workbook>
Hashes SequentialFold(const Workbook& wb, int32_t sheet, int32_t header_rows) {
  auto rows = wb.OpenRows(sheet);
  Hashes out;
  for (int32_t i = 0; i < header_rows; ++i) {
    if (!rows->Advance()) return out;
  }
  while (rows->Advance()) out.push_back(RowHash(rows->Current()));
  return out;
}

// The pipeline's fold of the same rows; the size gate is off, so small
// sheets take the parallel road too.
template <typename Workbook, typename T>
T ParallelFold(const Workbook& wb, int32_t sheet, const RowAggregation<T>& fold, int32_t header_rows,
               int32_t degree, int32_t chunk, const CancellationToken& token = {},
               WorkerPool* pool = nullptr) {
  auto source = SheetPipelineSource::TryCreate(wb.GetSheet(sheet), degree, 0);
  if (source == nullptr) throw std::logic_error("no pipeline source");
  return SheetPipelineRunner::Aggregate(*source, fold, header_rows, degree, chunk, token, pool);
}

// A move-only state that counts how many states were made and released, and
// how often Combine ran; rows whose first cell has a text in `fail_on`
// throw a std::runtime_error carrying that text.
struct Counters {
  std::atomic<int64_t> made{0};
  std::atomic<int64_t> released{0};
  std::atomic<int64_t> combines{0};
  std::atomic<int64_t> accumulating{0};
  std::atomic<int64_t> accumulated{0};
};

class CountedState {
 public:
  CountedState() = default;
  explicit CountedState(Counters* c) : counters_(c) { counters_->made.fetch_add(1); }
  CountedState(CountedState&& o) noexcept
      : counters_(std::exchange(o.counters_, nullptr)), hashes(std::move(o.hashes)) {}
  CountedState& operator=(CountedState&& o) noexcept {
    if (this != &o) {
      Release();
      counters_ = std::exchange(o.counters_, nullptr);
      hashes = std::move(o.hashes);
    }
    return *this;
  }
  ~CountedState() { Release(); }

  Counters* counters_ = nullptr;
  Hashes hashes;

 private:
  void Release() {
    if (counters_ != nullptr) counters_->released.fetch_add(1);
    counters_ = nullptr;
  }
};

inline RowAggregation<CountedState> CountedFold(Counters& c, std::vector<std::string> fail_on,
                                                std::function<void()> on_row = nullptr) {
  RowAggregation<CountedState> a;
  a.Seed = [&c] { return CountedState(&c); };
  a.Accumulate = [&c, fail_on = std::move(fail_on), on_row](CountedState& s, const Row& row) {
    c.accumulating.fetch_add(1);
    struct Leave {
      Counters& c;
      ~Leave() { c.accumulating.fetch_sub(1); }
    } leave{c};
    c.accumulated.fetch_add(1);
    if (on_row) on_row();
    const std::string first = FirstCellText(row);
    for (const std::string& f : fail_on) {
      if (first == f) throw std::runtime_error(f);
    }
    s.hashes.push_back(RowHash(row));
  };
  a.Combine = [&c](CountedState earlier, CountedState later) {
    c.combines.fetch_add(1);
    earlier.hashes.insert(earlier.hashes.end(), later.hashes.begin(), later.hashes.end());
    return earlier;
  };
  return a;
}

}  // namespace tabulo::testing
