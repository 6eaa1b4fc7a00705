// Whole-table writing through the C interface: 1,000,000 rows x 10 typed
// columns (the row mix of the libxlsxwriter peer, ../shared/peers/
// write_lxw.c, which 05-write.sh runs) written by tb_write_typed_to_memory
// to XLSX, XLSB, XLS and CSV (and tb_write_typed to /dev/null), and the same cells one call each through a
// writer handle to XLSX for comparison. Rows per second are reported as
// items. TABULO_BENCH_ROWS overrides the row count (XLS continues past
// 65,536 rows on further sheets).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tabulo/tabulo.h"

namespace {

// The override goes through atoll, so text that does not begin with a number, the empty string
// included, counts as 0 rows. Only an unset variable gives the default.
int64_t Rows() {
  const char* env = std::getenv("TABULO_BENCH_ROWS");
  return env != nullptr ? std::atoll(env) : 1000000;
}

// Column-major copy of the peer's rows, with the specs naming them.
struct Table {
  // Owns the bytes the columns point into. A fixed-width column takes one block, a text column
  // two: its offsets, then its characters. Moving a block within the outer vector keeps its heap
  // buffer, but a block must not be resized once its column is set.
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<NativeColumn> columns;
  std::vector<tb_column_spec> specs;
  std::vector<const char*> names;
  // The specs hold pointers to elements of names and name_lens, so neither vector may grow once
  // the specs are built.
  std::vector<int32_t> name_lens;
  tb_table table{};

  // Copies the values byte for byte into a block of their own, so the caller's vector may go away.
  // The column's length stays 0 here, because for text the values are offsets, one more than there
  // are rows; Data() sets it at the end.
  template <class T>
  void Add(const char* name, int32_t type, const std::vector<T>& v) {
    blocks.emplace_back(reinterpret_cast<const uint8_t*>(v.data()),
                        reinterpret_cast<const uint8_t*>(v.data() + v.size()));
    NativeColumn c{};
    c.type = type;
    c.values = blocks.back().data();
    columns.push_back(c);
    names.push_back(name);
  }
  // Stores the texts as one run of bytes plus offsets, text i lying between offsets i and i + 1.
  // The texts "ab", "" and "c" give the bytes "abc" and the offsets 0, 2, 2, 3. Offsets are
  // 32-bit, so the text of one column must stay below 2 GiB.
  void AddText(const char* name, const std::vector<std::string>& v) {
    std::vector<int32_t> offsets{0};
    std::vector<uint8_t> data;
    for (const std::string& s : v) {
      data.insert(data.end(), s.begin(), s.end());
      offsets.push_back(static_cast<int32_t>(data.size()));
    }
    // Add must come first: it appends the column that columns.back() refers to below.
    Add(name, TB_COLUMN_STRING, offsets);
    blocks.push_back(std::move(data));
    columns.back().data = blocks.back().data();
    columns.back().data_len = static_cast<int64_t>(blocks.back().size());
  }
};

// Builds the table on the first call and hands the same one to each benchmark. It is never freed,
// so the pointers inside it hold until the process ends. The benchmarks call it before their
// loops, which keeps the build out of the timings.
const Table& Data() {
  static Table* t = [] {
    auto* table = new Table();
    // Ten columns, three of them text, make 13 blocks, so the outer vector does not reallocate.
    table->blocks.reserve(16);
    const int64_t rows = Rows();
    // A fixed seed gives the same rows in each run. It must not be zero, since the xorshift steps
    // below would then yield nothing but zeros.
    uint64_t s = 88172645463325252ull;
    auto unif = [&s] {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      // Keeps the top 53 bits and scales them by 2^-53, which gives a double in [0, 1) without
      // rounding.
      return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    };
    std::vector<int64_t> id, big;
    std::vector<double> price, ratio, delta;
    std::vector<std::string> cat, name, region;
    std::vector<int32_t> date;
    std::vector<uint8_t> flag;
    const char* regions[] = {"north", "south", "east", "west", "centre"};
    for (int64_t r = 1; r <= rows; ++r) {
      // One draw feeds all the varying fields of a row. With x = 0.25 the price is 250.0, the name
      // ends in 250000, flag is 1, big is -500000000 and delta is 25000.0.
      const double x = unif();
      id.push_back(r);
      price.push_back(static_cast<double>(static_cast<int64_t>(x * 100000)) / 100.0);
      cat.push_back("category " + std::to_string(r % 50));
      name.push_back("item-" + std::to_string(r) + "-" + std::to_string(static_cast<int64_t>(x * 1e6)));
      date.push_back(static_cast<int32_t>(18262 + r % 3000));  // 2020-01-01 on
      flag.push_back(x < 0.5 ? 1 : 0);
      big.push_back(static_cast<int64_t>((x - 0.5) * 2e9));
      ratio.push_back(x);
      region.push_back(regions[r % 5]);
      delta.push_back(static_cast<double>(static_cast<int64_t>((0.5 - x) * 1e9)) / 1e4);
    }
    table->Add("id", TB_COLUMN_INT64, id);
    table->Add("price", TB_COLUMN_FLOAT64, price);
    table->AddText("cat", cat);
    table->AddText("name", name);
    table->Add("date", TB_COLUMN_DATE, date);
    table->Add("flag", TB_COLUMN_BOOL, flag);
    table->Add("big", TB_COLUMN_INT64, big);
    table->Add("ratio", TB_COLUMN_FLOAT64, ratio);
    table->AddText("region", region);
    table->Add("delta", TB_COLUMN_FLOAT64, delta);
    // The length is the number of rows, not of stored values: a text column holds rows + 1
    // offsets.
    for (NativeColumn& c : table->columns) c.length = rows;
    // All the lengths are in place before the next loop takes their addresses; appending them
    // there could move the earlier ones.
    for (const char* n : table->names) table->name_lens.push_back(static_cast<int32_t>(std::string(n).size()));
    for (size_t i = 0; i < table->columns.size(); ++i) {
      tb_column_spec spec{};
      spec.names = &table->names[i];
      spec.name_lens = &table->name_lens[i];
      spec.name_count = 1;
      spec.index = static_cast<int32_t>(i);
      spec.type = table->columns[i].type;
      table->specs.push_back(spec);
    }
    table->table.column_count = static_cast<int32_t>(table->columns.size());
    table->table.row_count = rows;
    // The table borrows the vector's storage, so adding a column after this would leave it with a
    // stale pointer.
    table->table.columns = table->columns.data();
    return table;
  }();
  return *t;
}

void BM_WriteTypedToMemory(benchmark::State& state) {
  const Table& t = Data();
  const auto format = static_cast<int32_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    tb_buffer out{};
    if (tb_write_typed_to_memory(format, t.specs.data(), &t.table, nullptr, &out) != TB_OK) {
      int32_t len = 0;
      const char* m = tb_last_error_ptr(&len);
      state.SkipWithError(m != nullptr ? m : "failed");
      break;
    }
    bytes = out.length;
    // Freed inside the timed loop, so one output at most is held at a time and the release is part
    // of the figure.
    tb_free_buffer(&out);
  }
  state.SetItemsProcessed(state.iterations() * t.table.row_count);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteTypedToMemory)
    ->ArgName("format")
    ->Arg(TB_FORMAT_XLSX)
    ->Arg(TB_FORMAT_XLSB)
    ->Arg(TB_FORMAT_XLS)
    ->Arg(TB_FORMAT_CSV)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tabulo::bench::WithExtremes);

// The same through tb_write_typed to /dev/null: the writers and the file
// buffer without the growing memory block and its copy.
void BM_WriteTypedToDevNull(benchmark::State& state) {
  const Table& t = Data();
  const auto format = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // The path is passed with its length in bytes, 9 for "/dev/null".
    if (tb_write_typed("/dev/null", 9, format, t.specs.data(), &t.table, nullptr) != TB_OK) {
      state.SkipWithError("tb_write_typed failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * t.table.row_count);
}
BENCHMARK(BM_WriteTypedToDevNull)
    ->ArgName("format")
    ->Arg(TB_FORMAT_XLSX)
    ->Arg(TB_FORMAT_CSV)
    ->Unit(benchmark::kMillisecond)
    ->Apply(tabulo::bench::WithExtremes);

// The same cells through a writer handle, one export call per cell.
void BM_WriteHandleCellsToXlsx(benchmark::State& state) {
  const Table& t = Data();
  for (auto _ : state) {
    uint64_t h = 0;
    // The calls nest: the sheet is opened before its rows, each row is closed before the next, and
    // the bytes are fetched after the sheet ends and before the handle is closed.
    tb_open_write_handle_to_memory(TB_FORMAT_XLSX, nullptr, &h);
    tb_start_sheet(h, "Sheet1", 6);
    tb_start_row(h);
    for (size_t c = 0; c < t.names.size(); ++c) tb_write_string(h, t.names[c], t.name_lens[c]);
    tb_end_row(h);
    // The indexes and casts below repeat the column order and types set up in Data(). Reordering
    // or retyping a column there means changing them here too, as the void pointers let the
    // compiler catch nothing.
    const auto* cols = t.columns.data();
    for (int64_t r = 0; r < t.table.row_count; ++r) {
      tb_start_row(h);
      tb_write_int64(h, static_cast<const int64_t*>(cols[0].values)[r]);
      tb_write_float64(h, static_cast<const double*>(cols[1].values)[r]);
      for (int c : {2, 3}) {
        const auto* o = static_cast<const int32_t*>(cols[c].values);
        tb_write_string(h, reinterpret_cast<const char*>(cols[c].data) + o[r], o[r + 1] - o[r]);
      }
      tb_write_date(h, static_cast<const int32_t*>(cols[4].values)[r]);
      tb_write_bool(h, static_cast<const uint8_t*>(cols[5].values)[r]);
      tb_write_int64(h, static_cast<const int64_t*>(cols[6].values)[r]);
      tb_write_float64(h, static_cast<const double*>(cols[7].values)[r]);
      const auto* o = static_cast<const int32_t*>(cols[8].values);
      tb_write_string(h, reinterpret_cast<const char*>(cols[8].data) + o[r], o[r + 1] - o[r]);
      tb_write_float64(h, static_cast<const double*>(cols[9].values)[r]);
      tb_end_row(h);
    }
    tb_end_sheet(h);
    tb_buffer out{};
    tb_write_handle_bytes(h, &out);
    tb_free_buffer(&out);
    tb_close_write_handle(h);
  }
  // The header row is written and timed but not counted as an item.
  state.SetItemsProcessed(state.iterations() * t.table.row_count);
}
BENCHMARK(BM_WriteHandleCellsToXlsx)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);

}  // namespace

BENCHMARK_MAIN();
