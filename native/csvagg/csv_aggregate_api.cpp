/*
 * Folds the records of a CSV through the caller's C callbacks, range by range in parallel. An
 * export rejects bad pointers, then validates and copies the caller's structs; the body behind it
 * parses the options, settles the degree and opens a reader, and Finish runs the processor. The
 * processor's callbacks lead back to a CsvAggregateContext that lives for that one call and
 * records its states under a mutex, since workers may seed at the same time. After the run Finish
 * frees the states that are not the result, then returns TB_OK or a callback's own code, or lets
 * another exception through.
 */
#include "native/csvagg/csv_aggregate_api.h"

#include <string>

#include "core/csv/csv_reader.h"
#include "core/io/errors.h"
#include "core/io/file_stream.h"
#include "native/export_frame.h"
#include "native/last_error.h"
#include "native/open_options.h"

namespace tabulo::native {

// The cells live in this state's own buffer, so states in use on different threads do not
// overwrite each other's views.
NativeRow CsvAggregateState::RowToView(const Row& row) {
  // CSV gives an empty line one empty cell, so only a row built elsewhere
  // reaches the {0, NULL} form; it is kept so the view means one thing.
  if (row.Cells.empty()) return NativeRow{0, 0, nullptr};
  const int32_t count = view_.FillFromRow(row);
  return NativeRow{count, 0, view_.Cells()};
}

// The lambdas hold a bare pointer to this context, so it must outlive the run. Accumulate receives
// the state pointer by reference but never replaces it.
RowAggregation<CsvAggregateState*> CsvAggregateContext::CreateCallbacks() {
  RowAggregation<CsvAggregateState*> fold;
  fold.Seed = [this] { return Seed(); };
  fold.Accumulate = [this](CsvAggregateState*& state, const Row& row) { Accumulate(state, row); };
  fold.Combine = [this](CsvAggregateState* into, CsvAggregateState* from) {
    return Combine(into, from);
  };
  return fold;
}

// The lock covers only the registration, so one thread's seed callback does not hold up another's.
// The bare pointer stays valid while states_ grows, because growth moves the unique_ptrs and not
// the states they own.
CsvAggregateState* CsvAggregateContext::Seed() {
  CsvAggregateState* state;
  {
    // Registered before seed runs: a pointer seed stores and then fails
    // over must still reach free_state.
    auto owned = std::make_unique<CsvAggregateState>();
    state = owned.get();
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(std::move(owned));
  }
  void* c_state = nullptr;
  const int result = callbacks_.seed(&c_state, callbacks_.user);
  // Stored before the result is looked at. If seed stores p and returns 7, the exception carries 7
  // out of the run and FreeStates still finds p here.
  state->c_state = c_state;
  if (result != 0) throw CsvAggregateAbortException(result);
  return state;
}

void CsvAggregateContext::Accumulate(CsvAggregateState* state, const Row& row) {
  const NativeRow view = state->RowToView(row);
  // The view is a local and its cells are overwritten by the state's next row, so a callback must
  // copy whatever it wants to keep.
  const int result = callbacks_.accumulate(state->c_state, &view, callbacks_.user);
  if (result != 0) throw CsvAggregateAbortException(result);
}

// Only the C states are merged. The one behind from stays registered and goes to free_state after
// the run, so the combine callback must not free it itself.
CsvAggregateState* CsvAggregateContext::Combine(CsvAggregateState* into, CsvAggregateState* from) {
  const int result = callbacks_.combine(into->c_state, from->c_state, callbacks_.user);
  if (result != 0) throw CsvAggregateAbortException(result);
  return into;
}

// With states A, B and C seeded and A the result, B and C are freed and A's pointer is left for
// the caller. Each pointer is cleared before its callback runs, so a second call does not free it
// again.
void CsvAggregateContext::FreeStates(const CsvAggregateState* result) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::unique_ptr<CsvAggregateState>& s : states_) {
    if (s.get() != result && s->c_state != nullptr) {
      void* c_state = s->c_state;
      s->c_state = nullptr;
      callbacks_.free_state(c_state, callbacks_.user);
    }
  }
}

// Counts the states ever seeded, since FreeStates clears their pointers but removes no entry.
size_t CsvAggregateContext::StateCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_.size();
}

void CsvParallelOptions::Parse(const csv_parallel_options* options, CsvReaderOptions& reader,
                               SheetParallelOptions& parallel) {
  reader = CsvReaderOptions::Default();
  parallel = SheetParallelOptions{};
  if (options == nullptr) return;
  const std::string_view s = CsvAggregateApi::kOptionsName;
  const std::string prefix(s);
  // Checked before the other fields are read, because a struct of another size may not hold them.
  if (options->struct_size != static_cast<int32_t>(sizeof(csv_parallel_options))) {
    throw ArgumentCheckError(prefix + ".struct_size must be exactly " +
                             DecimalText(sizeof(csv_parallel_options)) + "; got " +
                             DecimalText(options->struct_size) +
                             ". Pass NULL for defaults, not a zeroed struct.");
  }
  const csv_parallel_options o = *options;
  if (o.degree_of_parallelism < 0) {
    throw ArgumentCheckError(prefix +
                             ".degree_of_parallelism must be 0 (processor count) or positive; got " +
                             DecimalText(o.degree_of_parallelism) + ".");
  }
  if (o.header_row < 0) {
    throw ArgumentCheckError(prefix +
                             ".header_row must be 0 (no header) or a 1-based record number; got " +
                             DecimalText(o.header_row) + ".");
  }
  if (o.max_cell_bytes < 0) {
    throw ArgumentCheckError(prefix + ".max_cell_bytes must be 0 (default) or positive; got " +
                             DecimalText(o.max_cell_bytes) + ".");
  }
  const std::optional<uint8_t> delimiter =
      NativeOpenOptionsRaw::ParseByteOption(o.delimiter, s, "delimiter");
  const std::optional<uint8_t> quote = NativeOpenOptionsRaw::ParseByteOption(o.quote, s, "quote");
  const std::optional<bool> detect_bom =
      NativeOpenOptionsRaw::ParseTriState(o.detect_bom, s, "detect_bom");
  // Applied only after every check has passed, so a rejected field leaves both outputs at their
  // defaults. An option without a value keeps the reader's default.
  if (delimiter) reader = reader.WithDelimiter(*delimiter);
  if (quote) reader = reader.WithQuote(*quote);
  if (detect_bom) reader = reader.WithDetectEncodingFromByteOrderMark(*detect_bom);
  if (o.max_cell_bytes > 0) reader = reader.WithMaxCellBytes(o.max_cell_bytes);
  parallel.DegreeOfParallelism = o.degree_of_parallelism;
  parallel.HeaderRow = o.header_row;
}

int32_t Exports::ValidateAggregation(const csv_aggregation* aggregation) {
  const std::string name(CsvAggregateApi::kAggregationName);
  if (aggregation == nullptr) return InvalidArgument(name + " must not be NULL.");
  if (aggregation->struct_size != static_cast<int32_t>(sizeof(csv_aggregation))) {
    return InvalidArgument(name + ".struct_size must be exactly " +
                           DecimalText(sizeof(csv_aggregation)) + "; got " +
                           DecimalText(aggregation->struct_size) + ".");
  }
  std::string missing;
  // Gathers every absent callback into one message: with seed and combine NULL it reads
  // "csv_aggregation.seed, csv_aggregation.combine must not be NULL."
  auto note = [&](bool absent, std::string_view field) {
    if (!absent) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
    missing += '.';
    missing += field;
  };
  note(aggregation->seed == nullptr, "seed");
  note(aggregation->accumulate == nullptr, "accumulate");
  note(aggregation->combine == nullptr, "combine");
  note(aggregation->free_state == nullptr, "free_state");
  if (!missing.empty()) return InvalidArgument(missing + " must not be NULL.");
  return TB_OK;
}

namespace CsvAggregateApi {

namespace {

std::atomic<const ParallelCsvTuning*> g_tuning{nullptr};

// Returns a copy, so a run does not depend on the ScopedTuning once it has started.
ParallelCsvTuning CurrentTuning() {
  const ParallelCsvTuning* t = g_tuning.load(std::memory_order_acquire);
  return t != nullptr ? *t : ParallelCsvTuning{};
}

// Runs the fold over `reader` and hands the result over: every state but the
// result goes to free_state here, on the calling thread, once the processor
// has returned (so once every callback has).
int32_t Finish(CsvAggregateContext& context, const CsvReader& reader,
               const SheetParallelOptions& parallel, void** out_state) {
  CsvAggregateState* result = nullptr;
  std::exception_ptr failure;
  try {
    result = ParallelCsvProcessor::Run(reader, parallel, context.CreateCallbacks(), {},
                                       CurrentTuning());
  } catch (...) {
    // Kept rather than handled here, so that the states are freed at one point for success and
    // failure alike, before any exception leaves.
    failure = std::current_exception();
  }
  context.FreeStates(failure ? nullptr : result);
  if (!failure) {
    *out_state = result->c_state;
    return TB_OK;
  }
  try {
    // Only a callback's abort becomes a return value: a callback that returned 5 makes this return
    // 5. Any other exception passes on to the caller.
    std::rethrow_exception(failure);
  } catch (const CsvAggregateAbortException& abort) {
    // A callback's own code carries no message, whatever a callback may
    // have left in this thread's last error.
    LastError::Clear();
    return abort.Code();
  }
}

// Degree 0 is the processor count, settled here so that every later step
// sees the same degree.
void ResolveDegree(SheetParallelOptions& parallel) {
  parallel.DegreeOfParallelism = parallel.ResolvedDegree();
}

}  // namespace

// The published pointer is to this object's own copy, which is initialized first because tuning_
// is declared before previous_.
ScopedTuning::ScopedTuning(const ParallelCsvTuning& tuning) noexcept
    : tuning_(tuning), previous_(g_tuning.exchange(&tuning_, std::memory_order_acq_rel)) {}

// Puts back what the constructor replaced, so nested scopes must end in reverse order; otherwise a
// pointer to a destroyed tuning could be restored.
ScopedTuning::~ScopedTuning() { g_tuning.store(previous_, std::memory_order_release); }

// Options are parsed before the path is checked or opened, so a bad option is reported even when
// the file does not exist.
int32_t AggregateFile(std::string_view path, const csv_aggregation& aggregation,
                      const csv_parallel_options* options, void** out_state) {
  LastError::Clear();
  CsvReaderOptions reader_options;
  SheetParallelOptions parallel;
  CsvParallelOptions::Parse(options, reader_options, parallel);
  ResolveDegree(parallel);
  CsvAggregateContext context(aggregation);
  // The path's bytes go to the operating system as they are (any Linux file
  // name), so only a NUL, which no file name holds, is refused.
  if (path.find('\0') != std::string_view::npos) {
    throw IoError("The path passed to tb_csv_aggregate_file contains a NUL byte; got a path of " +
                  DecimalText(static_cast<int64_t>(path.size())) + " bytes.");
  }
  CsvReader reader(FileStream::Open(path), false, &reader_options);
  return Finish(context, reader, parallel, out_state);
}

int32_t AggregateMemory(std::span<const uint8_t> data, const csv_aggregation& aggregation,
                        const csv_parallel_options* options, void** out_state) {
  LastError::Clear();
  CsvReaderOptions reader_options;
  SheetParallelOptions parallel;
  CsvParallelOptions::Parse(options, reader_options, parallel);
  ResolveDegree(parallel);
  CsvAggregateContext context(aggregation);
  // Read in place: the caller's buffer outlives the call.
  CsvReader reader(data, &reader_options);
  return Finish(context, reader, parallel, out_state);
}

}  // namespace CsvAggregateApi

}  // namespace tabulo::native

using namespace tabulo;
using namespace tabulo::native;

namespace {

// A copy of the caller's options. Only struct_size
// is read until it has been found to be this layout's; a copy of another size
// keeps just that field, for Parse to refuse with the size it got.
csv_parallel_options CopyOptions(const csv_parallel_options* options) {
  csv_parallel_options copy{};
  if (options == nullptr) return copy;
  copy.struct_size = options->struct_size;
  if (copy.struct_size == static_cast<int32_t>(sizeof(csv_parallel_options))) copy = *options;
  return copy;
}

}  // namespace

extern "C" {

TB_API int32_t tb_csv_aggregate_file(const char* path, int32_t path_len,
                                     const csv_aggregation* aggregation,
                                     const csv_parallel_options* options, void** out_state) {
  // The bare checks keep an earlier message; the body clears it.
  return ExportFrameKeepingError("tb_csv_aggregate_file", [&]() -> int32_t {
    // Tested first because the next line writes through it; from then on a failure leaves the
    // caller with NULL.
    if (out_state == nullptr) return TB_INVALID_ARGUMENT;
    *out_state = nullptr;
    if (path == nullptr || path_len <= 0) return TB_INVALID_ARGUMENT;
    if (const int32_t status = Exports::ValidateAggregation(aggregation); status != TB_OK) {
      return status;
    }
    const csv_aggregation copy = *aggregation;
    const csv_parallel_options options_copy = CopyOptions(options);
    // NULL options must stay NULL here: the zeroed copy has struct_size 0, which Parse would
    // refuse.
    return CsvAggregateApi::AggregateFile(std::string_view(path, static_cast<size_t>(path_len)),
                                          copy, options != nullptr ? &options_copy : nullptr,
                                          out_state);
  });
}

TB_API int32_t tb_csv_aggregate_memory(const uint8_t* data, int32_t len,
                                       const csv_aggregation* aggregation,
                                       const csv_parallel_options* options, void** out_state) {
  return ExportFrameKeepingError("tb_csv_aggregate_memory", [&]() -> int32_t {
    if (out_state == nullptr) return TB_INVALID_ARGUMENT;
    *out_state = nullptr;
    // Unlike an empty path, empty data is accepted: NULL with a length of 0 becomes an empty span.
    if (len < 0 || (data == nullptr && len > 0)) return TB_INVALID_ARGUMENT;
    if (const int32_t status = Exports::ValidateAggregation(aggregation); status != TB_OK) {
      return status;
    }
    const csv_aggregation copy = *aggregation;
    const csv_parallel_options options_copy = CopyOptions(options);
    return CsvAggregateApi::AggregateMemory(
        std::span<const uint8_t>(data, static_cast<size_t>(len)), copy,
        options != nullptr ? &options_copy : nullptr, out_state);
  });
}

}  // extern "C"
