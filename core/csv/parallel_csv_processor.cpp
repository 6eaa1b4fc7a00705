#include "core/csv/parallel_csv_processor.h"

#include <algorithm>

#include "core/csv/csv_sniffer.h"
#include "core/io/array_pool.h"
#include "core/io/ranged_file_stream.h"

namespace tabulo {

std::atomic<int64_t> ParallelCsvProcessor::reparses_{0};

namespace {

// Positional reads until `dest` is full or the file ends.
size_t ReadFully(const FileHandle& handle, int64_t offset, std::span<uint8_t> dest) {
  size_t have = 0;
  while (have < dest.size()) {
    const size_t n = handle.ReadAt(offset + static_cast<int64_t>(have), dest.subspan(have));
    if (n == 0) break;
    have += n;
  }
  return have;
}

}  // namespace

bool ParallelCsvProcessor::ShouldPartition(int32_t degree, int64_t length,
                                           const CsvReaderOptions& options, int64_t min_length) {
  return degree >= 2 && length >= min_length && options.IsUtf8();
}

int64_t ParallelCsvProcessor::DefaultChunkSize(int64_t data_length, int32_t degree) {
  const int64_t share = data_length / (4 * static_cast<int64_t>(std::max(degree, 1)));
  return std::clamp(share, kMinChunkSize, kMaxChunkSize);
}

std::unique_ptr<CsvReader> ParallelCsvProcessor::OpenReader(const CsvParallelSource& source,
                                                            const CsvReaderOptions& options) {
  if (source.FileHandle != nullptr) {
    StreamPtr stream = std::make_shared<RangedFileStream>(source.FileHandle, source.Start);
    const CsvReaderOptions resolved = CsvDialectResolver::Resolve(stream, options);
    return std::make_unique<CsvReader>(stream, false, &resolved);
  }
  const CsvReaderOptions resolved = CsvDialectResolver::Resolve(source.Memory, options);
  return std::make_unique<CsvReader>(source.Memory, &resolved);
}

std::unique_ptr<CsvRowEnumerator> ParallelCsvProcessor::OpenRange(const CsvParallelSource& source,
                                                                  int64_t start,
                                                                  const CsvReaderOptions& options) {
  // Only data that starts at the very beginning may hold a byte-order mark.
  const CsvReaderOptions range_options = options.WithDetectEncodingFromByteOrderMark(
      options.DetectEncodingFromByteOrderMark() && start == 0);
  if (source.FileHandle != nullptr) {
    StreamPtr stream = std::make_shared<RangedFileStream>(source.FileHandle, source.Start + start);
    return std::make_unique<CsvRowEnumerator>(stream, range_options, true,
                                              ReaderLifetime::Reference());
  }
  const size_t from = static_cast<size_t>(std::min<int64_t>(start, source.Length));
  return std::make_unique<CsvRowEnumerator>(
      source.Memory.subspan(from, static_cast<size_t>(source.Length) - from), range_options,
      ReaderLifetime::Reference());
}

std::optional<CsvChunkPlan> ParallelCsvProcessor::PlanRanges(const CsvParallelSource& source,
                                                             const CsvReaderOptions& options,
                                                             int32_t header_rows,
                                                             int64_t chunk_size, int32_t degree,
                                                             const CancellationToken& token) {
  const int64_t first =
      header_rows == 0 ? 0 : RecordStartAfter(source, options, header_rows, token);
  if (first >= source.Length) return std::nullopt;
  if (chunk_size < 1) chunk_size = DefaultChunkSize(source.Length - first, degree);
  return std::optional<CsvChunkPlan>(std::in_place, first, source.Length - first, degree,
                                     chunk_size);
}

int64_t ParallelCsvProcessor::RecordStartAfter(const CsvParallelSource& source,
                                               const CsvReaderOptions& options,
                                               int32_t header_rows,
                                               const CancellationToken& token) {
  std::unique_ptr<CsvRowEnumerator> rows = OpenRange(source, 0, options);
  Disposer disposer{*rows};
  // The header records and the first data record.
  for (int64_t i = 0; i <= header_rows; ++i) {
    if ((i + 1) % kCancelCheckRecords == 0) token.ThrowIfCancellationRequested();
    if (!rows->Advance()) return kNone;
  }
  return rows->RecordOffset();
}

bool ParallelCsvProcessor::IsRecordStart(const CsvParallelSource& source, int64_t position) {
  if (position < 1 || position >= source.Length) return false;
  uint8_t pair[2];
  if (source.FileHandle != nullptr) {
    if (ReadFully(*source.FileHandle, source.Start + position - 1, pair) < 2) return false;
  } else {
    pair[0] = source.Memory[static_cast<size_t>(position - 1)];
    pair[1] = source.Memory[static_cast<size_t>(position)];
  }
  return CsvRecordBoundary::EndsLine(pair[0], pair[1]);
}

int64_t ParallelCsvProcessor::FindRecordStart(const CsvParallelSource& source,
                                              const CsvChunkRange& range, uint8_t quote) {
  const int64_t len = range.End - range.Start;
  if (len <= 0) return kNone;
  if (range.Start > 0 && IsRecordStart(source, range.Start)) return range.Start;
  const int64_t rest = source.Length - range.Start;
  const int64_t limit = std::min(rest, len);
  if (limit <= 0) return kNone;

  // The bytes from the cut on, `want` of them (fewer only when a file ended
  // early). A file's window keeps what it already read when it widens, so
  // every byte is read once.
  PooledBytes buffer;
  size_t have = 0;
  auto window = [&](int64_t want) -> std::span<const uint8_t> {
    if (source.FileHandle == nullptr) {
      return source.Memory.subspan(static_cast<size_t>(range.Start), static_cast<size_t>(want));
    }
    if (static_cast<size_t>(want) > have) {
      if (static_cast<size_t>(want) > buffer.size()) buffer.Grow(static_cast<size_t>(want), have);
      have += ReadFully(*source.FileHandle, source.Start + range.Start + static_cast<int64_t>(have),
                        buffer.span().subspan(have, static_cast<size_t>(want) - have));
    }
    return {buffer.data(), std::min(have, static_cast<size_t>(want))};
  };

  // The scan cannot know whether the cut fell inside a quoted field. It first
  // assumes not. When that finds no line end in a window that surely holds
  // several records, the cut most likely fell inside quotes: the scan then
  // sees every later quote the wrong way round and would find nothing until
  // the range ends, so the first line end under the other reading is taken
  // instead. A wrong guess only costs the merge a re-parse; scanning (and,
  // from a file, reading) the whole range for nothing costs as much again.
  // Windows: 4 KiB, 64 KiB, then eightfold; never more than the range plus
  // one byte (to tell a CR on its last byte from CR LF).
  int64_t w = std::min(limit, kFirstScanWindow);
  for (;;) {
    const int64_t want = std::min(w == limit ? w + 1 : w, rest);
    const std::span<const uint8_t> bytes = window(want);
    if (bytes.empty()) return kNone;
    const int64_t h = CsvRecordBoundary::NextRecordStart(bytes, quote, false);
    if (h >= 0) return range.Start + h;
    const bool last = w >= limit || static_cast<int64_t>(bytes.size()) < want;
    if (last || w >= kQuoteGuessWindow) {
      const int64_t g = CsvRecordBoundary::NextRecordStart(bytes, quote, true);
      if (g >= 0) return range.Start + g;
    }
    if (last) return kNone;
    w = w < kQuoteGuessWindow ? std::min(limit, kQuoteGuessWindow) : (w > limit / 8 ? limit : w * 8);
  }
}

}  // namespace tabulo
