// The two shared-string parsers: over a part held in memory and over its
// entry stream. Both feed one builder, so they agree byte for byte.
//
// A declared unique count only presizes the offsets when the part is big
// enough to hold that many items (7 bytes each at least), so a hostile count
// cannot force a large allocation. The text store grows by doubling as the
// items' UTF-8 arrives, each growth checked against MaxSharedStringBytes.
#include <algorithm>
#include <cstdint>

#include "core/io/buffered_cursor.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/reader/options.h"
#include "core/reader/xlsb/xlsb_records.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

namespace {

constexpr std::string_view kLimitName = "MaxSharedStringBytes";
// The smallest BrtSSTItem: a 2-byte header, the flags byte and the count.
constexpr int64_t kMinItemBytes = 7;

int32_t ClampedLimit(const TabuloOptions& options) {
  if (options.MaxSharedStringBytes() <= 0) return 0;
  return static_cast<int32_t>(
      std::min<int64_t>(options.MaxSharedStringBytes(), ReaderLimits::kArrayMaxLength));
}

class TableBuilder {
 public:
  TableBuilder(size_t initial_bytes, const TabuloOptions& options)
      : options_(options),
        limit_(ClampedLimit(options)),
        max_bytes_(options.MaxSharedStringBytes() > 0 ? options.MaxSharedStringBytes() : INT64_MAX),
        out_(initial_bytes) {}

  void Handle(const XlsbRecord& record, int64_t part_size) {
    if (record.type == XlsbRecordType::kSstItem) {
      Item(record.body);
    } else if (record.type == XlsbRecordType::kBeginSst) {
      Begin(record.body, part_size);
    }
  }

  PooledBytes& Out() noexcept { return out_; }
  size_t Used() const noexcept { return used_; }
  std::vector<int32_t>& Offsets() noexcept { return offsets_; }

 private:
  void Begin(std::span<const uint8_t> body, int64_t part_size) {
    if (body.size() < 8) return;
    const uint32_t unique = LoadLeUnchecked<uint32_t>(body.data() + 4);
    if (unique == 0 || part_size < 1 || unique > part_size / kMinItemBytes ||
        unique >= ReaderLimits::kArrayMaxLength) {
      return;
    }
    // A table that starts again drops what came before it, text and
    // offsets together: keeping the text would make string 0 span every
    // string read before.
    offsets_.clear();
    offsets_.reserve(static_cast<size_t>(unique) + 1);
    offsets_.push_back(0);
    used_ = 0;
  }

  void Item(std::span<const uint8_t> body) {
    XlsbWideString text;
    if (body.size() >= 5 && XlsbRecords::ReadWideString(body, 1, text) && !text.is_null) {
      // With room for the longest form the text is converted at once and its
      // length checked after: the store only grows in the branch below,
      // which measures the text first, so the limit sees the same totals.
      const size_t units = text.Units();
      if (Utf16Text::MaxUtf8Bytes(units) <= out_.size() - used_) {
        const size_t written =
            Utf16Text::AppendUtf8(text.characters.data(), units, out_.data() + used_);
        // Tested here, thrown by the shared check: one call per item cost a
        // tenth of the table's parse.
        if (static_cast<int64_t>(used_ + written) > max_bytes_) [[unlikely]] {
          ReaderLimits::CheckSharedStringBytes(options_, static_cast<int64_t>(used_ + written));
        }
        used_ += written;
        PushOffset();
        return;
      }
      const int64_t total = static_cast<int64_t>(used_) +
                            static_cast<int64_t>(XlsbRecords::Utf8Length(text.characters));
      ReaderLimits::CheckSharedStringBytes(options_, total);
      if (total > static_cast<int64_t>(out_.size())) {
        const int64_t current =
            std::min<int64_t>(static_cast<int64_t>(out_.size()), ReaderLimits::kArrayMaxLength);
        const int32_t length = ReaderLimits::GrowSize(limit_, kLimitName, current, total, 1);
        out_.Grow(static_cast<size_t>(length), used_);
      }
      used_ += XlsbRecords::AppendUtf8(text.characters, out_.span(), used_);
    }
    PushOffset();
  }

  void PushOffset() {
    if (offsets_.size() >= static_cast<size_t>(ReaderLimits::kArrayMaxLength)) {
      throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength,
                                        static_cast<int64_t>(offsets_.size()) + 1);
    }
    // GrowSize keeps the store within kArrayMaxLength, so used_ fits.
    offsets_.push_back(static_cast<int32_t>(used_));
  }

  const TabuloOptions& options_;
  int32_t limit_;
  int64_t max_bytes_;  // MaxSharedStringBytes, or no limit
  PooledBytes out_;
  size_t used_ = 0;
  std::vector<int32_t> offsets_{0};
};

}  // namespace

SharedStringStore XlsbRecords::ParseSharedStrings(std::span<const uint8_t> part,
                                                  const TabuloOptions& options) {
  SharedStringStore result;
  if (part.empty()) return result;
  ReaderLimits::CheckSharedStringBytes(options, static_cast<int64_t>(part.size()));
  TableBuilder builder(std::max<size_t>(16, part.size()), options);
  const int64_t part_size = static_cast<int64_t>(part.size());
  XlsbRecord record;
  size_t pos = 0;
  // A record cut by the end of the part ends the table; what came before stands.
  while (TryReadRecord(part, pos, record)) {
    builder.Handle(record, part_size);
    pos = record.next;
  }
  result.used = builder.Used();
  result.owned.assign(builder.Out().data(), builder.Out().data() + builder.Used());
  result.offsets = std::move(builder.Offsets());
  result.offsets.shrink_to_fit();
  return result;
}

SharedStringStore XlsbRecords::ParseSharedStringsStream(Stream& part, int64_t declared_size,
                                                        const TabuloOptions& options) {
  BufferedStreamCursor cursor(PackageParts::BufferSizeFor(declared_size), ClampedLimit(options),
                              kLimitName);
  struct Release {
    BufferedStreamCursor& c;
    ~Release() { c.Dispose(); }
  } release{cursor};
  TableBuilder builder(256, options);
  XlsbRecord record;
  for (;;) {
    const std::span<const uint8_t> unread = cursor.Unread();
    size_t pos = 0;
    while (TryReadRecord(unread, pos, record)) {
      builder.Handle(record, declared_size);
      pos = record.next;
    }
    cursor.Advance(static_cast<int32_t>(pos));
    // A partial record at the end of the part is ignored.
    if (cursor.EndOfData()) break;
    cursor.FillFrom(part);
  }
  SharedStringStore result;
  result.used = builder.Used();
  if (result.used > 0) result.pooled = std::move(builder.Out());
  result.offsets = std::move(builder.Offsets());
  result.offsets.shrink_to_fit();
  return result;
}

}  // namespace tabulo
