// Typed CSV tables written in place. Every byte range of the data gets a
// window of each column block, sized from an estimate of its rows, and
// converts straight into it; once the ranges are known to meet, the windows
// are closed up in the same blocks, which become the table's. So column
// data lands once in memory that is handed out, and no partition buffer is
// grown, kept or copied. The parallel CSV processor's own range walk cuts,
// checks and parses again where a guessed start was wrong, and raises the
// first failure in file order, so the table and any failure equal a
// sequential parse.
#pragma once

#include <cstdint>
#include <vector>

#include "core/csv/csv_reader.h"
#include "native/column_spec.h"
#include "native/typed/column_builder.h"
#include "tabulo/tabulo.h"

namespace tabulo::native::TypedApi {

enum class InPlaceOutcome {
  kBuilt,       // `out` holds the table
  kConversion,  // a non-nullable column failed to convert; `failed_spec` names it
  kNotPlanned,  // no estimate, or windows too large for a block: nothing was read
};

// `per_range`: what one range of `chunk_size` bytes is expected to hold.
// Read failures are thrown, as the processor throws them.
InPlaceOutcome ParseCsvInPlace(const CsvParallelSource& source, const CsvReaderOptions& options,
                               const std::vector<NativeColumnSpec>& specs,
                               const std::vector<int32_t>& columns, int32_t header_row,
                               int64_t chunk_size, int32_t degree,
                               const PartitionEstimate& per_range, tb_table& out,
                               int32_t& failed_spec);

}  // namespace tabulo::native::TypedApi
