// Loading the shared-string part into one UTF-8 store plus offsets.
//
// The part is scanned item by item through a buffered cursor: over the
// entry's bytes when the package is in memory, else over the entry stream
// with a window that grows only to hold one item. Searches that run out of
// window refill until the unread bytes have doubled (or the window is full)
// and resume where they stopped, so a long item arriving in short reads is
// scanned a bounded number of times. Declared counts and sizes only size
// first reservations, capped, so a tiny hostile part cannot force a large
// allocation; the store and offsets grow as real items arrive.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/io/buffered_cursor.h"
#include "core/io/byte_scan.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/reader/xlsx/cursor_window.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/reader/xml_bytes.h"
#include "core/reader/xml_prolog.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

namespace {

// First reservations from declared values are capped here; growth doubles.
constexpr int64_t kMaxFirstStore = int64_t{16} << 20;
// As int32_t entries this is at most 4 MiB up front; ParseItems doubles the vector once real items
// fill it.
constexpr int64_t kMaxFirstOffsets = int64_t{1} << 20;

struct Tokens {
  std::vector<uint8_t> table_open, item_open, item_close, run_open, run_close, phonetic_open,
      phonetic_close;
  // The fast path in ParseItems compares against literal unprefixed tags, so it may run only when
  // this is true.
  bool unprefixed = true;

  explicit Tokens(ByteView prefix) {
    auto t = [&](std::string_view head, std::string_view name) {
      return XmlBytes::Token(AsBytes(head), prefix, AsBytes(name));
    };
    table_open = t("<", "sst");
    item_open = t("<", "si");
    item_close = t("</", "si>");
    run_open = t("<", "t");
    run_close = t("</", "t>");
    phonetic_open = t("<", "rPh");
    phonetic_close = t("</", "rPh>");
    unprefixed = prefix.empty();
  }
};

bool StartsWith(ByteView bytes, std::string_view literal) {
  return bytes.size() >= literal.size() &&
         std::memcmp(bytes.data(), literal.data(), literal.size()) == 0;
}

// Append-only byte store used in a fixed rhythm: Reserve room, write into it, then Commit what was
// really written. Committing less than was reserved is normal, because decoding can shrink text. A
// pointer from Reserve lasts only until the next Reserve, which may move the buffer.
class StoreBuilder {
 public:
  // The clamp keeps the first buffer between 1 byte and 16 MiB: a declared size of 0 still gives 1
  // byte, and 100 MiB gives 16 MiB.
  StoreBuilder(int64_t declared_size, int32_t window_limit)
      : limit_(window_limit), bytes_(static_cast<size_t>(
                                  std::clamp<int64_t>(declared_size, 1, kMaxFirstStore))) {}

  uint8_t* Reserve(int64_t n) {
    // The sum is taken in 64 bits, so a large request is compared at its true size before it
    // reaches GrowSize.
    int64_t needed = static_cast<int64_t>(used_) + n;
    if (needed > static_cast<int64_t>(bytes_.size())) {
      int64_t current = static_cast<int64_t>(std::min<size_t>(bytes_.size(), ReaderLimits::kArrayMaxLength));
      int32_t length = ReaderLimits::GrowSize(limit_, "MaxSharedStringBytes", current, needed, 1);
      bytes_.Grow(static_cast<size_t>(length), used_);
    }
    return bytes_.data() + used_;
  }
  void Commit(size_t n) { used_ += n; }
  size_t Used() const { return used_; }
  PooledBytes Take() { return std::move(bytes_); }

 private:
  int32_t limit_;
  PooledBytes bytes_;
  size_t used_ = 0;
};

// Builds the offsets so that string k occupies store bytes offsets[k] up to offsets[k + 1]. Items
// "ab", "" and "c" give offsets 0, 2, 2, 3. `stream` is null when the cursor already covers the
// whole part in memory.
SharedStringStore ParseItems(BufferedStreamCursor& cursor, Stream* stream,
                                           int64_t size, int32_t window_limit,
                                           std::string_view part_name) {
  CursorWindow w{cursor, stream};
  w.CheckEncoding(part_name);
  // The prefix is held in its own vector, so it does not depend on the window, whose bytes move on
  // as the cursor refills.
  const std::vector<uint8_t> prefix_bytes = w.ConsumePrologFindPrefix();
  const ByteView prefix(prefix_bytes.data(), prefix_bytes.size());
  const Tokens tokens(prefix);

  int32_t unique = 0;
  int64_t table = w.Find(tokens.table_open, 0);
  if (table >= 0) {
    cursor.Advance(static_cast<int32_t>(table));
    int64_t gt = w.FindByteFrom('>', tokens.table_open.size());
    if (gt >= 0) {
      ByteView tag = w.Unread().first(static_cast<size_t>(gt) + 1);
      ByteView value = FindAttributeAnySpace(tag, "uniqueCount");
      const char* first = reinterpret_cast<const char*>(value.data());
      // Leading digits are enough, so "12x" counts as 12; a missing, unreadable or overflowing
      // value leaves 0, which means no usable count.
      auto res = std::from_chars(first, first + value.size(), unique);
      if (res.ec != std::errc() || res.ptr == first) unique = 0;
    }
  }
  ReaderLimits::CheckSharedStringCount(unique, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));

  SharedStringStore result;
  // The extra entry is the leading 0. A count of 100 reserves 101 offsets; without a count, a part
  // of 64000 bytes reserves 1000, and a small part 16.
  int64_t initial = unique > 0 ? int64_t{unique} + 1 : std::max<int64_t>(16, size / 64);
  result.offsets.assign(static_cast<size_t>(std::min(initial, kMaxFirstOffsets)), 0);
  // Index of the next offset to write. It starts at 1 because offsets[0] is already the start of
  // the first string.
  size_t i = 1;
  StoreBuilder store(size, window_limit);

  static constexpr ByteSet kSpecial = XmlBytes::TextSpecialBytes;
  // After the first underscore the run is going to be decoded anyway, so further underscores need
  // not stop the search.
  static constexpr ByteSet kSpecialNoUnderscore{'<', '&', '\r'};
  // One pass per item. An item whose start tag or close tag never arrives ends the loop and adds
  // no string.
  for (;;) {
    int64_t at = w.Find(tokens.item_open, 0);
    if (at < 0) break;
    cursor.Advance(static_cast<int32_t>(at));
    bool done = false;
    if (tokens.unprefixed) {
      ByteView u = w.Unread();
      // Fast path for a plain item that is wholly in the window: its text is copied straight to
      // the store. An entity, a carriage return, another tag or the window's end leaves `done`
      // false with the cursor still on the item, so the general path below takes it from its
      // start.
      if (StartsWith(u, "<si><t>")) {
        ByteView text = u.subspan(7);
        size_t stop = FindAny(text, kSpecial);
        bool escapes = false;
        // An underscore may begin an _xHHHH_ escape. For "a_b</t></si>" the first stop is 1,
        // `more` is 1, and the new stop is 3, the '<'.
        if (stop < text.size() && text[stop] == '_') {
          escapes = true;
          size_t more = FindAny(text.subspan(stop + 1), kSpecialNoUnderscore);
          stop = stop + 1 + more;
        }
        if (stop < text.size() && text.size() - stop > 8 && text[stop] == '<' &&
            StartsWith(text.subspan(stop), "</t></si>")) {
          uint8_t* dest = store.Reserve(static_cast<int64_t>(stop));
          std::memcpy(dest, text.data(), stop);
          size_t n = stop;
          // Decodes within the reserved bytes; only the returned length is committed, so the next
          // string starts right after the decoded text.
          if (escapes) n = static_cast<size_t>(XmlBytes::DecodeXEscapes({dest, stop}));
          store.Commit(n);
          // 7 is the length of "<si><t>" and 9 that of "</t></si>": for "<si><t>ab</t></si>" the
          // cursor moves 7 + 2 + 9 = 18 bytes.
          cursor.Advance(static_cast<int32_t>(7 + stop + 9));
          done = true;
        }
      }
    }
    if (!done) {
      int64_t gt = w.FindByteFrom('>', tokens.item_open.size());
      if (gt < 0) break;
      ByteView u = w.Unread();
      // A self-closed item has no text but still gets an offset below. Skipping it would shift the
      // index of every later string.
      if (u[static_cast<size_t>(gt) - 1] == '/') {
        cursor.Advance(static_cast<int32_t>(gt + 1));
      } else {
        int64_t close = w.Find(tokens.item_close, static_cast<size_t>(gt) + 1);
        if (close < 0) break;
        // Taken again because the search for the close tag may have refilled the window, which
        // leaves the earlier view stale. `gt` and `close` still hold, as they count from the
        // cursor.
        u = w.Unread();
        ByteView content = u.subspan(static_cast<size_t>(gt) + 1, static_cast<size_t>(close - gt - 1));
        uint8_t* dest = store.Reserve(static_cast<int64_t>(content.size()));
        int32_t written = XmlBytes::JoinTextRuns(content, {dest, content.size()}, tokens.run_open,
                                                 tokens.run_close, tokens.phonetic_open,
                                                 tokens.phonetic_close);
        store.Commit(static_cast<size_t>(written));
        cursor.Advance(static_cast<int32_t>(close + static_cast<int64_t>(tokens.item_close.size())));
      }
    }
    // The vector's size serves as capacity here and `i` as the count, so a full vector doubles,
    // for example from 16 to 32.
    if (i == result.offsets.size()) result.offsets.resize(result.offsets.size() * 2);
    // Offsets are int32_t, so the total is tested before the narrowing cast.
    if (store.Used() > static_cast<size_t>(INT32_MAX)) {
      throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength,
                                        static_cast<int64_t>(store.Used()));
    }
    result.offsets[i++] = static_cast<int32_t>(store.Used());
  }
  // Drops the unused tail, leaving one more offset than there are strings; a part without items
  // keeps the single 0.
  result.offsets.resize(i);
  result.offsets.shrink_to_fit();
  // The pooled buffer is usually larger than its text, so the used length travels with it.
  result.used = store.Used();
  result.pooled = store.Take();
  return result;
}

// The one limit serves both the cursor's window and the store. Zero or a negative option becomes
// 0, and larger values are cut to kArrayMaxLength, which keeps the cast in range.
int32_t WindowLimit(const TabuloOptions& options) {
  if (options.MaxSharedStringBytes() <= 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(options.MaxSharedStringBytes(), ReaderLimits::kArrayMaxLength));
}

void CheckArraySize(int64_t size) {
  if (size > ReaderLimits::kArrayMaxLength) {
    throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, size);
  }
}

}  // namespace

SharedStringStore XlsxWorkbook::ParseSharedStrings(ByteView part,
                                                                 int64_t declared_size,
                                                                 const TabuloOptions& options,
                                                                 std::string_view part_name) {
  // Runs before any buffer is sized from the declared value.
  CheckArraySize(declared_size);
  const int32_t limit = WindowLimit(options);
  BufferedStreamCursor cursor = BufferedStreamCursor::OverMemory(part, limit, "MaxSharedStringBytes");
  return ParseItems(cursor, nullptr, declared_size, limit, part_name);
}

SharedStringStore XlsxWorkbook::ParseSharedStrings(Stream& part,
                                                                 int64_t declared_size,
                                                                 const TabuloOptions& options,
                                                                 std::string_view part_name) {
  CheckArraySize(declared_size);
  const int32_t limit = WindowLimit(options);
  BufferedStreamCursor cursor(PackageParts::BufferSizeFor(declared_size), limit,
                              "MaxSharedStringBytes");
  // Disposes the cursor on every way out, including an exception from parsing; the returned store
  // has its own buffer and is unaffected.
  struct Release {
    BufferedStreamCursor& c;
    ~Release() { c.Dispose(); }
  } release{cursor};
  // Asks for the first bytes now, because ParseItems begins by checking the encoding.
  cursor.Ensure(part, 256);
  return ParseItems(cursor, &part, declared_size, limit, part_name);
}

}  // namespace tabulo
