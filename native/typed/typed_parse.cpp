#include "native/typed/typed_parse.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "core/csv/csv_reader.h"
#include "core/csv/parallel_csv_processor.h"
#include "core/io/errors.h"
#include "core/parallel/worker_pool.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/pipeline/sheet_pipeline_source.h"
#include "core/reader/row_model.h"
#include "native/export_frame.h"
#include "native/last_error.h"
#include "native/typed/column_builder.h"
#include "native/typed/csv_table_ranges.h"
#include "native/typed/typed_reader.h"

namespace tabulo::native {

namespace {

struct DisposeRows {
  IExcelRowEnumerator* rows;
  ~DisposeRows() {
    if (rows != nullptr) rows->Dispose();
  }
};

// The fold every parallel road hands its processor. A conversion failure is
// thrown, so that it is its range's failure and the processor raises the
// earliest one in file order, as a sequential read would meet it. Every
// partition lives in the processor's own slots and is freed by them on every
// path (a failed range, a range parsed again, a run that fails).
RowAggregation<PartitionTable> TypedAggregation(const std::vector<NativeColumnSpec>& specs,
                                                const std::vector<int32_t>& columns,
                                                bool date1904,
                                                const PartitionEstimate& estimate = {}) {
  RowAggregation<PartitionTable> aggregation;
  aggregation.Seed = [&specs, estimate] { return PartitionTable(specs, estimate); };
  aggregation.Accumulate = [&columns, date1904](PartitionTable& partition, const Row& row) {
    const int32_t failed = TypedApi::AppendRow(partition.Current(), row, columns, date1904);
    if (failed >= 0) throw ConversionFailure(failed);
  };
  aggregation.Combine = [](PartitionTable a, PartitionTable b) {
    return PartitionTable::Merge(std::move(a), std::move(b));
  };
  return aggregation;
}

template <typename Run>
int32_t RunParallel(const std::vector<NativeColumnSpec>& specs, int32_t degree, tb_table& out,
                    Run&& run) {
  try {
    PartitionTable merged = run();
    out = TypedApi::BuildTable(merged.Arrays(), degree);
    return TB_OK;
  } catch (const ConversionFailure& failure) {
    LastError::Set(TypedApi::ConversionErrorMessage(specs, failure.Spec()));
    return TB_ERROR;
  }
}

// Rows sampled after the header to size each range's partition.
constexpr int32_t kSampleRows = 256;

// What one range of `range_bytes` will hold, from the rows that follow the
// header: bytes per row are the cells' text plus one separator each, which
// misses quotes and so rather overestimates the rows. A margin covers the
// rest; a range that still outgrows it just grows its columns.
PartitionEstimate EstimateRange(IExcelRowEnumerator& rows, const std::vector<NativeColumnSpec>& specs,
                                const std::vector<int32_t>& columns, int64_t range_bytes) {
  PartitionEstimate estimate;
  int64_t sampled = 0;
  int64_t bytes = 0;
  std::vector<int64_t> text(specs.size(), 0);
  while (sampled < kSampleRows && rows.Advance()) {
    const Row& row = rows.Current();
    for (const CellDesc& cell : row.Cells) {
      bytes += static_cast<int64_t>(CellView(row, cell).Text.size()) + 1;
    }
    bytes += row.Cells.empty() ? 1 : 0;
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].Type != static_cast<int32_t>(ExcelColumnType::kStringColumn)) continue;
      for (const CellDesc& cell : row.Cells) {
        if (cell.Column == columns[i]) {
          text[i] += static_cast<int64_t>(CellView(row, cell).Text.size());
          break;
        }
      }
    }
    ++sampled;
  }
  if (sampled == 0 || bytes == 0) return estimate;
  // 1/8 over the sample's rate, plus a little for tiny ranges.
  const double per_byte = static_cast<double>(sampled) / static_cast<double>(bytes) * 1.125;
  estimate.rows = static_cast<int64_t>(static_cast<double>(range_bytes) * per_byte) + 16;
  estimate.text_bytes.resize(specs.size(), 0);
  for (size_t i = 0; i < specs.size(); ++i) {
    estimate.text_bytes[i] =
        static_cast<int64_t>(static_cast<double>(text[i]) / static_cast<double>(sampled) *
                             static_cast<double>(estimate.rows)) + 64;
  }
  return estimate;
}

// ParseCsvParallel's answer when one thread is better served by the typed
// reader (nothing read, nothing allocated); never a status code.
constexpr int32_t kTypeSequentially = INT32_MIN;

int32_t ParseCsvParallel(const CsvParallelSource& source, const CsvReaderOptions& options,
                         const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                         int32_t degree, tb_table& out, const TypedParseTuning& tuning) {
  std::string message;
  if (!TypedApi::ValidateReadSpecs(specs, header_row, message)) return InvalidArgument(message);
  LastError::Clear();
  std::vector<int32_t> columns;
  PartitionEstimate estimate;
  // One thread reads the data as one range, so that its columns too are
  // sized once and written in place.
  const int64_t chunk = tuning.csv_chunk_size > 0 ? tuning.csv_chunk_size
                        : degree == 1             ? source.Length
                                      : ParallelCsvProcessor::DefaultChunkSize(source.Length, degree);
  {
    std::unique_ptr<CsvReader> reader = ParallelCsvProcessor::OpenReader(source, options);
    struct DisposeReader {
      CsvReader& reader;
      ~DisposeReader() { reader.Dispose(); }
    } dispose_reader{*reader};
    std::unique_ptr<IExcelRowEnumerator> rows = reader->GetSheet(0).OpenRowEnumerator();
    DisposeRows dispose_rows{rows.get()};
    if (!TypedApi::MatchHeaders(*rows, specs, header_row, columns, message)) {
      return InvalidArgument(message);
    }
    // Only a size hint: a failure here is met again, in its place, by the
    // range that owns the row.
    try {
      estimate = EstimateRange(*rows, specs, columns, chunk);
    } catch (const std::exception&) {
      estimate = PartitionEstimate{};
    }
  }
  int32_t failed_spec = -1;
  switch (TypedApi::ParseCsvInPlace(source, options, specs, columns, header_row, chunk, degree,
                                    estimate, out, failed_spec)) {
    case TypedApi::InPlaceOutcome::kBuilt:
      return TB_OK;
    case TypedApi::InPlaceOutcome::kConversion:
      LastError::Set(TypedApi::ConversionErrorMessage(specs, failed_spec));
      return TB_ERROR;
    case TypedApi::InPlaceOutcome::kNotPlanned:
      break;
  }
  if (degree < 2) return kTypeSequentially;
  const RowAggregation<PartitionTable> aggregation =
      TypedAggregation(specs, columns, false, estimate);
  return RunParallel(specs, degree, out, [&] {
    return ParallelCsvProcessor::Partitioned(source, options, aggregation, header_row,
                                             tuning.csv_chunk_size, degree);
  });
}

int32_t ParseSheetPipeline(SheetPipelineSource& source, const NativeHandle& handle, int32_t sheet,
                           const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                           int32_t degree, tb_table& out, const TypedParseTuning& tuning) {
  std::string message;
  if (!TypedApi::ValidateReadSpecs(specs, header_row, message)) return InvalidArgument(message);
  LastError::Clear();
  std::vector<int32_t> columns;
  {
    std::unique_ptr<IExcelRowEnumerator> rows =
        handle.workbook->GetSheet(sheet).OpenRowEnumerator();
    DisposeRows dispose_rows{rows.get()};
    if (!TypedApi::MatchHeaders(*rows, specs, header_row, columns, message)) {
      return InvalidArgument(message);
    }
  }
  const RowAggregation<PartitionTable> aggregation =
      TypedAggregation(specs, columns, handle.workbook->IsDate1904());
  return RunParallel(specs, degree, out, [&] {
    return SheetPipelineRunner::Aggregate(source, aggregation, header_row, degree,
                                          tuning.sheet_chunk_size);
  });
}

int32_t ParseSequential(const NativeHandle& handle, int32_t sheet,
                        const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                        tb_table& out) {
  std::shared_ptr<TypedParseSession> session;
  const int32_t status = TypedParseSession::Create(&handle, sheet, specs, header_row, 0, session);
  if (status != TB_OK) return status;
  const int32_t next = session->Next(out);
  session->Dispose();
  if (next == TB_END) {
    out = TypedApi::BuildEmptyTable(specs);
    return TB_OK;
  }
  return next;
}

}  // namespace

namespace TypedApi {

int32_t ParseTyped(const NativeHandle* handle, int32_t sheet,
                   const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                   int32_t degree_of_parallelism, tb_table& out, const TypedParseTuning& tuning) {
  out = tb_table{};
  if (handle == nullptr) return TB_UNKNOWN_HANDLE;
  if (degree_of_parallelism < 0) {
    return InvalidArgument(
        "degree_of_parallelism must be 0 (processor count) or positive; got " +
        DecimalText(degree_of_parallelism) + ".");
  }
  // Resolved once, before any road: the processors divide by it.
  const int32_t degree = degree_of_parallelism != 0
                             ? degree_of_parallelism
                             : static_cast<int32_t>(std::max<size_t>(WorkerPool::AvailableCpus(), 1));
  if (const CsvReader* csv = handle->workbook->AsCsvReader()) {
    // Large plain UTF-8 data is read in byte ranges, at degree 1 too.
    ReaderLifetime::Reference lifetime = csv->TakeLifetimeReference();
    CsvParallelSource source;
    if (sheet == 0 && csv->TryGetParallelSource(source) &&
        ParallelCsvProcessor::ShouldPartition(std::max(degree, 2), source.Length, csv->Options(),
                                              tuning.min_parallel_bytes)) {
      const int32_t status =
          ParseCsvParallel(source, csv->Options(), specs, header_row, degree, out, tuning);
      if (status != kTypeSequentially) return status;
    }
  } else if (degree > 1) {
    if (sheet >= 0 && sheet < handle->workbook->SheetCount()) {
      std::unique_ptr<SheetPipelineSource> source = SheetPipelineSource::TryCreate(
          handle->workbook->GetSheet(sheet), degree, tuning.min_parallel_bytes);
      if (source != nullptr) {
        return ParseSheetPipeline(*source, *handle, sheet, specs, header_row, degree, out, tuning);
      }
    }
  }
  return ParseSequential(*handle, sheet, specs, header_row, out);
}

}  // namespace TypedApi

}  // namespace tabulo::native
