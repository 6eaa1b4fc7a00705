// A whole sheet into one typed table. Large CSV data is cut into byte
// ranges by the parallel CSV processor, large XLSX sheets into chunks of
// rows by the sheet pipeline; each range fills its own partition and the
// partitions are joined in document order. Everything else is read by a
// typed reader on the calling thread. Every road gives the same table, and
// the same failure: the first one in row order.
#pragma once

#include <cstdint>
#include <vector>

#include "native/column_spec.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// Knobs for tests and the fuzzer: smaller thresholds and chunks reach the
// parallel roads with small inputs.
struct TypedParseTuning {
  int64_t min_parallel_bytes = 262144;
  int64_t csv_chunk_size = 0;  // 0: the CSV processor's default
  int32_t sheet_chunk_size = 262144;
};

namespace TypedApi {

// -3, -4 (with or without a message), -5 or 0; *out is zero unless 0.
int32_t ParseTyped(const NativeHandle* handle, int32_t sheet,
                   const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                   int32_t degree_of_parallelism, tb_table& out,
                   const TypedParseTuning& tuning = {});

}  // namespace TypedApi

}  // namespace tabulo::native
