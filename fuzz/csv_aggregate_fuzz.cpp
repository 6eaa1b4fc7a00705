// CSV aggregation through the C callbacks: random bytes and options folded
// at degree 3 over small ranges must give the sequential fold's in-order
// cell hash, or the same failure (code and message).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/csv/parallel_csv_processor.h"
#include "native/csvagg/csv_aggregate_api.h"
#include "tabulo/tabulo.h"

namespace {

// An order-sensitive hash that two states combine into exactly.
struct State {
  uint64_t hash = 0;
  // kBase to the power of the number of values mixed in; 1 for an empty state, which makes
  // combining with one change nothing.
  uint64_t pow = 1;
  int64_t records = 0;
};

constexpr uint64_t kBase = 1099511628211ull;

void Mix(State& s, uint64_t v) {
  // The added 1 makes a zero value count even at the start, where the hash is 0. Unsigned
  // wraparound is harmless, as Combine works in the same modular arithmetic.
  s.hash = s.hash * kBase + v + 1;
  s.pow *= kBase;
}

int Seed(void** out, void*) {
  *out = new State();
  return 0;
}

int Accumulate(void* state, const NativeRow* row, void*) {
  State& s = *static_cast<State*>(state);
  ++s.records;
  // A row without cells must carry a null pointer, and a row with cells must not.
  if ((row->cell_count == 0) != (row->cells == nullptr)) abort();
  for (int32_t i = 0; i < row->cell_count; ++i) {
    const tb_cell_view& c = row->cells[i];
    // Text must be non-null even when empty, with a terminator just past its counted length.
    if (c.text == nullptr || c.text_len < 0 || c.text[c.text_len] != '\0') abort();
    Mix(s, static_cast<uint32_t>(c.column));
    Mix(s, static_cast<uint32_t>(c.kind));
    for (int32_t j = 0; j < c.text_len; ++j) Mix(s, static_cast<uint8_t>(c.text[j]));
    // Above any byte value, so it can't pass for text: "ab","c" and "a","bc" hash differently.
    // 0x101 closes the record likewise.
    Mix(s, 0x100);
  }
  Mix(s, 0x101);
  return 0;
}

int Combine(void* into, void* from, void*) {
  State& a = *static_cast<State*>(into);
  const State& b = *static_cast<const State*>(from);
  // Shifts the earlier state past the later one's values, so `into` must hold the earlier rows.
  // With 1 mixed into one state and 2 into the other, the hashes are 2 and 3, and the result 2 *
  // kBase + 3 is what mixing 1 then 2 gives.
  a.hash = a.hash * b.pow + b.hash;
  a.pow *= b.pow;
  a.records += b.records;
  return 0;
}

void Free(void* state, void*) { delete static_cast<State*>(state); }

struct Outcome {
  int32_t status = 0;
  State state;
  std::string error;
};

Outcome Run(const uint8_t* data, size_t size, csv_parallel_options options) {
  const csv_aggregation a{48, 0, Seed, Accumulate, Combine, Free, nullptr};
  void* out = nullptr;
  Outcome o;
  o.status = tb_csv_aggregate_memory(size == 0 ? nullptr : data, static_cast<int32_t>(size), &a,
                                     &options, &out);
  // A run that hands back no state keeps the default one, so two such runs compare equal. A
  // returned state belongs to this function, which copies and then frees it.
  if (out != nullptr) {
    o.state = *static_cast<State*>(out);
    Free(out, nullptr);
  }
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  if (p != nullptr) o.error.assign(p, static_cast<size_t>(n));
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Header: delimiter, quote, header row, BOM setting, cell limit, chunk size.
  if (size < 6 || size > (1u << 20)) return 0;
  static const uint8_t kBytes[] = {0, ',', ';', '\t', '|', '"', '\'', 'x'};
  // Delimiter and quote come from the same table and may coincide; both runs must then react
  // alike. The last field is nonzero only when its byte is a multiple of 4: 8 gives 9, while 9
  // gives 0.
  csv_parallel_options o{28, 1, data[2] % 4, kBytes[data[0] % 8], kBytes[(data[1] >> 3) % 8],
                         data[3] % 3, data[4] % 4 == 0 ? 1 + data[4] : 0};
  tabulo::ParallelCsvTuning tuning;
  tuning.min_partition_bytes = 0;
  tuning.chunk_size = 1 + data[5] % 64;
  const Outcome sequential = Run(data + 6, size - 6, o);
  o.degree_of_parallelism = 3;
  Outcome partitioned;
  {
    // Declared after the sequential run and in its own block, so the tuning covers the partitioned
    // run alone.
    tabulo::native::CsvAggregateApi::ScopedTuning scoped(tuning);
    partitioned = Run(data + 6, size - 6, o);
  }
  if (sequential.status != partitioned.status || sequential.error != partitioned.error) abort();
  if (sequential.state.hash != partitioned.state.hash ||
      sequential.state.records != partitioned.state.records) {
    abort();
  }
  return 0;
}
