// Budgets and checks around one ZIP entry's data.
//
// Every byte a reader takes out of a package is counted as it is delivered:
// DecompressedByteCounter is the budget (one per workbook, plus one per part
// with its own limit), LimitedReadStream is the stream every reader gets for
// an entry (declared size, budgets, CRC-32), and PackageParts builds that
// chain and holds the small shared services of the package readers.
//
// Budget model: the workbook counter is charged directly by whole-part reads
// and the shared-strings part; each sheet's row reader charges a Fork taken
// when the sheet is opened, which starts from the workbook's total at that
// moment and then counts on its own. So every sheet may use what remained of
// the workbook budget when it was opened, and sheets read in parallel never
// contend on one atomic; the sum over sheets is not capped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/stream.h"

namespace tabulo {

class TabuloOptions;
class TablePart;
class ZipIndex;
struct ZipEntryRef;

// A thread-safe budget of decompressed bytes. Shared by reference.
class DecompressedByteCounter {
 public:
  static constexpr int64_t kUnlimited = INT64_MAX;

  // A limit of 0 or less means unlimited (nothing is counted).
  DecompressedByteCounter(std::string limit_name, int64_t limit);

  // Adds n (> 0) and fails with ExcelLimitExceededException(name, limit, new
  // total) when the total passes the limit. The total saturates at INT64_MAX
  // instead of wrapping, and that value is the one reported.
  void Add(int64_t n);
  // A new counter with this name and limit, starting from this total.
  [[nodiscard]] std::shared_ptr<DecompressedByteCounter> Fork() const;
  // INT64_MAX when unlimited, else limit - total (negative once exceeded).
  int64_t Remaining() const noexcept;

  const std::string& LimitName() const noexcept { return limit_name_; }
  int64_t Limit() const noexcept { return limit_; }
  int64_t Total() const noexcept { return total_.load(std::memory_order_acquire); }

 private:
  DecompressedByteCounter(std::string limit_name, int64_t limit, int64_t total);

  std::string limit_name_;
  int64_t limit_;
  std::atomic<int64_t> total_;
};

using CounterPtr = std::shared_ptr<DecompressedByteCounter>;

// The read-only, forward-only stream over one entry's decompressed data. It
// owns the inner stream (inflate, stored data or prefetch) and checks, after
// every read, the declared size, the workbook and part budgets and, at the
// read that completes the declared size, the CRC-32. Read by one thread at a
// time; after a failure it is not usable but disposes normally.
class LimitedReadStream final : public Stream {
 public:
  // `workbook_counter` may be null. A part counter is created only when
  // `part_limit` > 0.
  LimitedReadStream(StreamPtr inner, int64_t declared_size, CounterPtr workbook_counter,
                    std::string_view part_limit_name, int64_t part_limit,
                    std::optional<uint32_t> expected_crc);
  ~LimitedReadStream() override { Dispose(); }

  bool CanRead() const override { return inner_ != nullptr && inner_->CanRead(); }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override;
  void Flush() override {
    if (inner_ != nullptr) inner_->Flush();
  }
  // Disposes the inner stream; idempotent.
  void Dispose() override;

  // For readers that fill their own buffers straight from the inner stream:
  // `bytes` are what one inner read of `requested` bytes delivered. Same
  // checks and failures as Read.
  void Account(std::span<const uint8_t> bytes, size_t requested);
  Stream& Inner() const noexcept { return *inner_; }

  int64_t DeclaredSize() const noexcept { return declared_size_; }
  int64_t Produced() const noexcept { return produced_; }
  const CounterPtr& PartCounter() const noexcept { return part_counter_; }

 private:
  StreamPtr inner_;
  CounterPtr workbook_counter_;
  CounterPtr part_counter_;
  int64_t declared_size_;
  int64_t produced_ = 0;
  uint32_t crc_ = 0;
  std::optional<uint32_t> expected_crc_;
  bool disposed_ = false;
};

// The range of one shared string inside the strings' byte array. Index -1
// (with start and length 0) for an index outside the table.
struct SharedStringRange {
  int32_t Start = 0;
  int32_t Length = 0;
  int32_t Index = -1;
  bool operator==(const SharedStringRange&) const = default;
};

struct PackageParts {
  // Entries larger than this are decompressed ahead when prefetch is on.
  static constexpr int64_t kPrefetchThreshold = 0x3FFFF;
  static constexpr int32_t kMaxCachedStrings = 4000000;

  // The limited stream over an entry's data stream (prefetching large
  // entries when the options ask for it; the producer then checks the CRC).
  static std::shared_ptr<LimitedReadStream> OpenEntryStream(
      StreamPtr data_stream, CounterPtr workbook_counter, const TabuloOptions& options,
      std::string_view part_limit_name, int64_t part_limit, int64_t uncompressed_size,
      std::optional<uint32_t> expected_crc);

  // Initial cursor size for a part: 65536 for an unknown (<= 0) size, else
  // the size clamped to [4096, 262144].
  static int32_t BufferSizeFor(int64_t part_size) noexcept;
  // Fails with ArgumentOutOfRangeError("index") unless 0 <= index < count.
  static int32_t CheckSheetIndex(int32_t index, int32_t count);
  // count empty slots for offsets of count + 1 boundaries; no slots (no
  // caching) below 1 or above 4,000,000 strings.
  static std::vector<std::optional<std::string>> NewSharedStringCache(
      std::span<const int32_t> offsets);
  // The string's range; any index outside [0, count) — including indices
  // that do not fit 32 bits — gives {0, 0, -1}.
  // Inline: the row readers ask it of every shared-string cell.
  static SharedStringRange GetSharedStringRange(std::span<const int32_t> offsets,
                                                int64_t index) noexcept {
    // Unsigned comparison in 64 bits: negative and too-large indices both
    // land outside, and nothing is narrowed before the test.
    if (offsets.size() < 2 || static_cast<uint64_t>(index) >= offsets.size() - 1) return {};
    const size_t i = static_cast<size_t>(index);
    return {offsets[i], offsets[i + 1] - offsets[i], static_cast<int32_t>(index)};
  }
  // The entry of a worksheet part (UTF-8 path, looked up exactly); absent:
  // InvalidDataError "Worksheet part not found: " + path.
  static ZipEntryRef FindWorksheetEntry(const ZipIndex& index, std::string_view part_path);
  // Orders tables by sheet index, then by table id: -1, 0 or 1.
  static int32_t CompareTableParts(const TablePart& a, const TablePart& b) noexcept;
};

// Up-front test of a part's declared size (shared-strings loaders): fails
// with "MaxTotalDecompressedBytes" (limit = the counter's remaining budget)
// when 0 < remaining < size, then with "MaxSharedStringBytes" when that limit
// is on and the size exceeds it. Returns the remaining budget.
int64_t CheckDecompressedBytes(int64_t declared_size, const DecompressedByteCounter* counter,
                               const TabuloOptions& options);

}  // namespace tabulo
