#include "native/typed/typed_parse.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/csv/csv_reader.h"
#include "core/csv/parallel_csv_processor.h"
#include "core/io/errors.h"
#include "core/parallel/worker_pool.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/pipeline/sheet_pipeline_source.h"
#include "native/export_frame.h"
#include "native/last_error.h"
#include "native/typed/column_builder.h"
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
                                                bool date1904) {
  RowAggregation<PartitionTable> aggregation;
  aggregation.Seed = [&specs] { return PartitionTable(specs); };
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

int32_t ParseCsvParallel(const CsvParallelSource& source, const CsvReaderOptions& options,
                         const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                         int32_t degree, tb_table& out, const TypedParseTuning& tuning) {
  std::string message;
  if (!TypedApi::ValidateReadSpecs(specs, header_row, message)) return InvalidArgument(message);
  LastError::Clear();
  std::vector<int32_t> columns;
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
  }
  const RowAggregation<PartitionTable> aggregation = TypedAggregation(specs, columns, false);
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
  if (degree > 1) {
    if (const auto* csv = dynamic_cast<const CsvReader*>(handle->workbook.get())) {
      ReaderLifetime::Reference lifetime = csv->TakeLifetimeReference();
      CsvParallelSource source;
      if (sheet == 0 && csv->TryGetParallelSource(source) &&
          ParallelCsvProcessor::ShouldPartition(degree, source.Length, csv->Options(),
                                                tuning.min_parallel_bytes)) {
        return ParseCsvParallel(source, csv->Options(), specs, header_row, degree, out, tuning);
      }
    } else if (sheet >= 0 && sheet < handle->workbook->SheetCount()) {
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
