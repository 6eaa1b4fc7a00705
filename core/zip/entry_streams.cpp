/*
 * Meters a ZIP entry's decompressed bytes as they are read and stops the read when a size, budget
 * or checksum rule is broken. OpenEntryStream builds the stream chain; each Read then pulls from
 * the inner stream and passes what arrived to Account, which advances produced_ and the running
 * CRC and charges the counters. Counters can be shared between threads and update atomically,
 * while a stream's own progress is plain state for one reader. The remaining functions are
 * stateless checks and sizing rules.
 */
#include "core/zip/entry_streams.h"

#include <algorithm>

#include "core/io/errors.h"
#include "core/io/table_part.h"
#include "core/reader/options.h"
#include "core/zip/crc32.h"
#include "core/zip/prefetch_stream.h"
#include "core/zip/zip_index.h"

namespace tabulo {

DecompressedByteCounter::DecompressedByteCounter(std::string limit_name, int64_t limit)
    : DecompressedByteCounter(std::move(limit_name), limit, 0) {}

DecompressedByteCounter::DecompressedByteCounter(std::string limit_name, int64_t limit,
                                                 int64_t total)
    : limit_name_(std::move(limit_name)), limit_(limit), total_(total) {}

void DecompressedByteCounter::Add(int64_t n) {
  if (n <= 0 || limit_ <= 0) return;
  int64_t old_total = total_.load(std::memory_order_relaxed);
  int64_t new_total = 0;
  bool overflowed = false;
  // Saturate rather than wrap: a wrapped total would read as far below the
  // limit and let every later addition through.
  do {
    // A failed exchange reloads old_total, so the sum and its overflow flag are worked out afresh
    // on each pass.
    overflowed = __builtin_add_overflow(old_total, n, &new_total);
    if (overflowed) new_total = kUnlimited;
  } while (!total_.compare_exchange_weak(old_total, new_total, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  // The charge is stored before the test and stays: with limit 100 and total 90, Add(20) leaves
  // 110 and throws, and later additions throw too. The overflow flag is tested on its own because
  // a saturated total is not above a limit of INT64_MAX.
  if (overflowed || new_total > limit_) {
    throw ExcelLimitExceededException(limit_name_, limit_, new_total);
  }
}

std::shared_ptr<DecompressedByteCounter> DecompressedByteCounter::Fork() const {
  // std::make_shared cannot reach the private constructor that takes a starting total, hence the
  // plain new.
  return std::shared_ptr<DecompressedByteCounter>(
      new DecompressedByteCounter(limit_name_, limit_, total_.load(std::memory_order_acquire)));
}

int64_t DecompressedByteCounter::Remaining() const noexcept {
  if (limit_ <= 0) return kUnlimited;
  return limit_ - total_.load(std::memory_order_acquire);
}

LimitedReadStream::LimitedReadStream(StreamPtr inner, int64_t declared_size,
                                     CounterPtr workbook_counter,
                                     std::string_view part_limit_name, int64_t part_limit,
                                     std::optional<uint32_t> expected_crc)
    : inner_(std::move(inner)), workbook_counter_(std::move(workbook_counter)),
      declared_size_(declared_size), expected_crc_(expected_crc) {
  if (inner_ == nullptr) throw ArgumentNullError("inner");
  if (part_limit > 0) {
    part_counter_ = std::make_shared<DecompressedByteCounter>(std::string(part_limit_name),
                                                              part_limit);
  }
}

size_t LimitedReadStream::Read(std::span<uint8_t> dest) {
  if (disposed_) throw ObjectDisposedError("LimitedReadStream");
  size_t n = inner_->Read(dest);
  Account(dest.first(n), dest.size());
  return n;
}

void LimitedReadStream::Account(std::span<const uint8_t> bytes, size_t requested) {
  const int64_t n = static_cast<int64_t>(bytes.size());
  if (n == 0) {
    // Zero bytes mean the end only if some were requested; an empty destination proves nothing.
    // With 100 declared and 60 produced, an end here is a short entry.
    if (requested > 0 && produced_ != declared_size_) {
      throw InvalidDataError("The ZIP entry produced less data than its declared uncompressed size.");
    }
    return;
  }
  // Both are at most INT64_MAX and produced never passes declared_size, so a
  // comparison against what is left cannot overflow.
  if (n > declared_size_ - produced_) {
    throw InvalidDataError("The ZIP entry produced more data than its declared uncompressed size.");
  }
  produced_ += n;
  // The workbook budget is charged first, so when both would be exceeded its limit is the one
  // reported, and a part failure leaves the workbook already charged.
  if (workbook_counter_ != nullptr) workbook_counter_->Add(n);
  if (part_counter_ != nullptr) part_counter_->Add(n);
  if (expected_crc_.has_value()) {
    crc_ = Crc32::Update(crc_, bytes);
    // A reader that stops before the declared size never gets this comparison.
    if (produced_ == declared_size_ && crc_ != *expected_crc_) {
      throw InvalidDataError("The ZIP entry's data does not match its CRC-32.");
    }
  }
}

void LimitedReadStream::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (inner_ != nullptr) inner_->Dispose();
}

std::shared_ptr<LimitedReadStream> PackageParts::OpenEntryStream(
    StreamPtr data_stream, CounterPtr workbook_counter, const TabuloOptions& options,
    std::string_view part_limit_name, int64_t part_limit, int64_t uncompressed_size,
    std::optional<uint32_t> expected_crc) {
  if (options.PrefetchDecompression() && uncompressed_size > kPrefetchThreshold) {
    // The producer checks the CRC as it reaches the declared size, so the
    // limited stream over it only counts.
    auto prefetch =
        std::make_shared<PrefetchStream>(std::move(data_stream), uncompressed_size, expected_crc);
    // The producer is already running here, so if building the outer stream throws, for instance
    // on a failed allocation, it must be stopped and the data stream disposed.
    try {
      return std::make_shared<LimitedReadStream>(prefetch, uncompressed_size,
                                                 std::move(workbook_counter), part_limit_name,
                                                 part_limit, std::nullopt);
    } catch (...) {
      prefetch->Dispose();
      throw;
    }
  }
  return std::make_shared<LimitedReadStream>(std::move(data_stream), uncompressed_size,
                                             std::move(workbook_counter), part_limit_name,
                                             part_limit, expected_crc);
}

int32_t PackageParts::BufferSizeFor(int64_t part_size) noexcept {
  if (part_size <= 0) return 65536;
  // Clamped in 64 bits before narrowing, so huge sizes fit: 1000 gives 4096, 100000 stays,
  // 5000000000 gives 262144.
  return static_cast<int32_t>(std::clamp<int64_t>(part_size, 4096, 262144));
}

int32_t PackageParts::CompareTableParts(const TablePart& a, const TablePart& b) noexcept {
  // The sheet index decides first: sheet 1, table 9 comes before sheet 2, table 3.
  if (a.SheetIndex() != b.SheetIndex()) return a.SheetIndex() < b.SheetIndex() ? -1 : 1;
  if (a.TableId() != b.TableId()) return a.TableId() < b.TableId() ? -1 : 1;
  return 0;
}

int32_t PackageParts::CheckSheetIndex(int32_t index, int32_t count) {
  if (index < 0 || index >= count) throw ArgumentOutOfRangeError("index");
  return index;
}

std::vector<std::optional<std::string>> PackageParts::NewSharedStringCache(
    std::span<const int32_t> offsets) {
  // Boundaries {0, 5, 9} give two slots. Testing the size first keeps size() - 1 from wrapping on
  // an empty span. Callers must check for an empty result before indexing it.
  if (offsets.size() < 2 || offsets.size() > static_cast<size_t>(kMaxCachedStrings) + 1) {
    return {};
  }
  return std::vector<std::optional<std::string>>(offsets.size() - 1);
}

ZipEntryRef PackageParts::FindWorksheetEntry(const ZipIndex& index, std::string_view part_path) {
  ZipEntryRef entry;
  if (!index.TryGetEntry(part_path, entry)) {
    throw InvalidDataError("Worksheet part not found: " + std::string(part_path));
  }
  return entry;
}

int64_t CheckDecompressedBytes(int64_t declared_size, const DecompressedByteCounter* counter,
                               const TabuloOptions& options) {
  int64_t remaining = counter != nullptr ? counter->Remaining() : DecompressedByteCounter::kUnlimited;
  // Nothing is charged here. With a limit of 100 and 70 used, a part declaring 50 fails and
  // reports 30 as the limit. A null counter counts as unlimited, which no declared size can
  // exceed.
  if (remaining > 0 && remaining < declared_size) {
    throw ExcelLimitExceededException("MaxTotalDecompressedBytes", remaining, declared_size);
  }
  if (options.MaxSharedStringBytes() > 0 && declared_size > options.MaxSharedStringBytes()) {
    throw ExcelLimitExceededException("MaxSharedStringBytes", options.MaxSharedStringBytes(),
                                      declared_size);
  }
  return remaining;
}

}  // namespace tabulo
