#include "core/io/buffered_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

// A stream that serves `data` in reads of at most `chunk` bytes and records
// every call: how much room it was given and what it returned.
class CountingStream final : public Stream {
 public:
  explicit CountingStream(std::vector<uint8_t> data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    if (fail_next_) throw IoError("The test stream failed.");
    if (ended_) ++reads_after_end_;
    requested.push_back(dest.size());
    size_t n = std::min({dest.size(), chunk_, data_.size() - pos_});
    if (n > 0) std::memcpy(dest.data(), data_.data() + pos_, n);
    pos_ += n;
    if (n == 0) ended_ = true;
    return n;
  }
  std::vector<size_t> requested;
  int reads_after_end_ = 0;
  bool fail_next_ = false;

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool ended_ = false;
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return v;
}

std::string LimitMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const ExcelLimitExceededException& e) {
    return e.Message();
  }
  return "no failure";
}

// Fills a fresh 4096-byte window with `fill` bytes and consumes `consumed`.
BufferedStreamCursor Window(CountingStream& s, int32_t fill, int32_t consumed, int32_t limit = 0) {
  BufferedStreamCursor c(4096, limit, "MaxCellBytes");
  EXPECT_EQ(c.Capacity(), 4096);
  while (c.End() < fill) c.FillFrom(s);
  EXPECT_EQ(c.End(), fill);
  c.Advance(consumed);
  return c;
}

TEST(BufferedCursorTest, CompactTable) {
  struct Case {
    const char* name;
    int32_t end, start, limit;
    int32_t capacity_after, start_after, end_after;
    int64_t base_after;
    std::string failure;
  };
  const Case cases[] = {
      {"tail under a quarter moves", 4000, 10, 0, 4096, 0, 3990, 10, ""},
      {"tail of a quarter or more stays", 3000, 10, 0, 4096, 10, 3000, 0, ""},
      {"nothing consumed, tail left: stays", 4000, 0, 0, 4096, 0, 4000, 0, ""},
      {"full and all consumed: moves nothing but resets", 4096, 4096, 0, 4096, 0, 0, 4096, ""},
      {"full of unread bytes doubles", 4096, 0, 0, 8192, 0, 4096, 0, ""},
      {"growth within the limit", 4096, 0, 8192, 8192, 0, 4096, 0, ""},
      {"growth past the limit fails", 4096, 0, 5000, 4096, 0, 4096, 0,
       "MaxCellBytes limit exceeded: 8192 exceeds 5000."},
  };
  const std::vector<uint8_t> data = Pattern(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStream s(data, static_cast<size_t>(c.end));
    BufferedStreamCursor cur = Window(s, c.end, c.start, c.limit);
    const uint8_t* before = cur.Data();
    int64_t consumed = cur.Consumed();
    EXPECT_EQ(LimitMessage([&] { cur.Compact(); }), c.failure.empty() ? "no failure" : c.failure);
    EXPECT_EQ(cur.Capacity(), c.capacity_after);
    EXPECT_EQ(cur.Start(), c.start_after);
    EXPECT_EQ(cur.End(), c.end_after);
    EXPECT_EQ(cur.BaseOffset(), c.base_after);
    EXPECT_EQ(cur.Consumed(), consumed);
    if (!c.failure.empty()) {
      EXPECT_EQ(cur.Data(), before);  // unchanged by the failed growth
    }
    auto unread = cur.Unread();
    ASSERT_EQ(unread.size(), static_cast<size_t>(c.end - c.start));
    EXPECT_TRUE(std::equal(unread.begin(), unread.end(), data.begin() + c.start));
  }
}

TEST(BufferedCursorTest, ReadPattern) {
  struct Case {
    const char* name;
    size_t stream_bytes, chunk;
    int32_t window;
    int64_t ensure;
    std::vector<size_t> requested;  // room offered to each read, in order
    int32_t available, capacity;
    bool end_of_data;
  };
  const Case cases[] = {
      {"one read fills the tail", 10000, SIZE_MAX, 4096, 1, {4096}, 4096, 4096, false},
      {"growth doubles while full", 20000, SIZE_MAX, 4096, 10000, {4096, 4096, 8192}, 16384, 16384, false},
      {"short reads continue into the tail", 100, 7, 64, 20, {64, 57, 50}, 21, 64, false},
      {"end of data: one read of 0, then none", 4, SIZE_MAX, 4096, 10, {4096, 4092}, 4, 4096, true},
      {"empty stream", 0, SIZE_MAX, 16, 1, {16}, 0, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStream s(Pattern(c.stream_bytes), c.chunk);
    BufferedStreamCursor cur(c.window, 0, "MaxCellBytes");
    cur.Ensure(s, c.ensure);
    EXPECT_EQ(s.requested, c.requested);
    EXPECT_EQ(cur.Available(), c.available);
    EXPECT_EQ(cur.Capacity(), c.capacity);
    EXPECT_EQ(cur.EndOfData(), c.end_of_data);
    // Satisfied or ended: no further read.
    size_t reads = s.requested.size();
    cur.Ensure(s, std::min<int64_t>(c.ensure, cur.Available()));
    if (cur.EndOfData()) {
      cur.Ensure(s, 1 << 20);
      EXPECT_EQ(cur.FillFrom(s), 0u);
      cur.Refill(s, 1 << 20);
    }
    EXPECT_EQ(s.requested.size(), reads);
    EXPECT_EQ(s.reads_after_end_, 0);
  }
}

TEST(BufferedCursorTest, CompactionDuringStreaming) {
  // Consume 1000 of 4096, refill: the tail is empty, so 3096 bytes move to
  // the front and the next read gets the 1000 freed bytes.
  CountingStream s(Pattern(10000));
  BufferedStreamCursor cur(4096, 0, "MaxCellBytes");
  cur.FillFrom(s);
  cur.Advance(1000);
  cur.FillFrom(s);
  EXPECT_EQ(s.requested, (std::vector<size_t>{4096, 1000}));
  EXPECT_EQ(cur.Start(), 0);
  EXPECT_EQ(cur.End(), 4096);
  EXPECT_EQ(cur.BaseOffset(), 1000);
  EXPECT_EQ(cur.Data()[0], Pattern(1001)[1000]);
}

TEST(BufferedCursorTest, EnsureAtEndAndRefill) {
  // 4 unread bytes at the end of the stream: Ensure(10) gives 4 and the end mark.
  CountingStream s(Pattern(4100));
  BufferedStreamCursor cur(4096, 0, "MaxCellBytes");
  cur.FillFrom(s);
  cur.Advance(4096);
  cur.Ensure(s, 10);
  EXPECT_EQ(cur.Available(), 4);
  EXPECT_TRUE(cur.EndOfData());
  EXPECT_EQ(cur.Consumed(), 4096);

  // Refill stops when the tail is used up, without growing a second time.
  CountingStream t(Pattern(100000), 1000);
  BufferedStreamCursor r(4096, 0, "MaxCellBytes");
  r.Refill(t, 100000);
  EXPECT_EQ(r.Available(), 4096);
  EXPECT_EQ(r.Capacity(), 4096);
  EXPECT_EQ(t.requested.size(), 5u);  // 1000 x4, then 96
  r.Refill(t, 2 * int64_t{r.Available()});  // full of unread bytes: doubles once
  EXPECT_EQ(r.Capacity(), 8192);
  EXPECT_EQ(r.Available(), 8192);
  // Target reached before the tail is full.
  r.Advance(8192);
  r.Refill(t, 1500);
  EXPECT_EQ(r.Available(), 2000);
}

TEST(BufferedCursorTest, MaxCellBytesWindowFailure) {
  // A token longer than the limit: the window grows to the limit's doubling
  // step and fails with the doubled size; bytes read so far stay unread.
  CountingStream s(Pattern(20000));
  BufferedStreamCursor cur(4096, 5000, "MaxCellBytes");
  try {
    cur.Ensure(s, 6000);
    FAIL() << "no failure";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxCellBytes");
    EXPECT_EQ(e.Limit(), 5000);
    EXPECT_EQ(e.Actual(), 8192);
    EXPECT_EQ(e.Message(), "MaxCellBytes limit exceeded: 8192 exceeds 5000.");
  }
  EXPECT_EQ(cur.Available(), 4096);
  EXPECT_EQ(cur.Capacity(), 4096);
  // The limit is not compared at creation: a window larger than it is rented.
  BufferedStreamCursor big(65536, 5000, "MaxCellBytes");
  EXPECT_EQ(big.Capacity(), 65536);
  // A cursor under another name reports that name.
  BufferedStreamCursor other(16, 20, "MaxRecordBytes");
  CountingStream t(Pattern(100));
  EXPECT_EQ(LimitMessage([&] { other.Ensure(t, 40); }), "MaxRecordBytes limit exceeded: 32 exceeds 20.");
}

TEST(BufferedCursorTest, StreamFailurePassesThroughAndKeepsBytes) {
  CountingStream s(Pattern(10000), 100);
  BufferedStreamCursor cur(4096, 0, "MaxCellBytes");
  cur.Ensure(s, 300);
  s.fail_next_ = true;
  EXPECT_THROW(cur.Ensure(s, 1000), IoError);
  EXPECT_EQ(cur.Available(), 300);
  EXPECT_FALSE(cur.EndOfData());
  s.fail_next_ = false;
  cur.Ensure(s, 400);
  EXPECT_EQ(cur.Available(), 400);
  EXPECT_TRUE(std::equal(cur.Unread().begin(), cur.Unread().end(), Pattern(400).begin()));
}

TEST(BufferedCursorTest, DrainReadsTheRestThroughTheWindow) {
  // 100 unread bytes in a part-filled window, 30,000 bytes still in the
  // stream: every read offers the whole window, which never grows, and the
  // last one is the read of 0 that ends the data.
  CountingStream s(Pattern(31000), 1000);
  BufferedStreamCursor cur(4096, 4096, "MaxCellBytes");
  cur.Ensure(s, 1000);
  cur.Advance(900);
  s.requested.clear();
  EXPECT_EQ(cur.Drain(s), 30000);
  EXPECT_TRUE(cur.EndOfData());
  EXPECT_EQ(cur.Available(), 0);
  EXPECT_EQ(cur.Capacity(), 4096);
  EXPECT_EQ(cur.Consumed(), 31000);
  EXPECT_EQ(s.requested.size(), 31u);
  EXPECT_TRUE(std::all_of(s.requested.begin(), s.requested.end(), [](size_t n) { return n == 4096; }));
  // At the end, and over memory, there is nothing to read.
  EXPECT_EQ(cur.Drain(s), 0);
  EXPECT_EQ(s.reads_after_end_, 0);
  std::vector<uint8_t> bytes = Pattern(50);
  BufferedStreamCursor memory = BufferedStreamCursor::OverMemory(bytes, 0, "MaxCellBytes");
  s.requested.clear();
  EXPECT_EQ(memory.Drain(s), 0);
  EXPECT_TRUE(s.requested.empty());
  EXPECT_EQ(memory.Available(), 50);
  // A failing read passes through and leaves the cursor consistent.
  CountingStream f(Pattern(20000), 1000);
  BufferedStreamCursor failing(4096, 0, "MaxCellBytes");
  failing.FillFrom(f);
  f.fail_next_ = true;
  EXPECT_THROW(failing.Drain(f), IoError);
  EXPECT_FALSE(failing.EndOfData());
  EXPECT_EQ(failing.Available(), 0);
  EXPECT_EQ(failing.Consumed(), 1000);
}

TEST(BufferedCursorTest, MemoryModeScansCallerBytes) {
  std::vector<uint8_t> bytes = Pattern(300);
  std::span<const uint8_t> slice(bytes.data() + 100, 150);
  BufferedStreamCursor cur = BufferedStreamCursor::OverMemory(slice, 10, "MaxCellBytes");
  EXPECT_EQ(cur.Data(), bytes.data() + 100);  // no copy
  EXPECT_FALSE(cur.IsPooled());
  EXPECT_TRUE(cur.EndOfData());
  EXPECT_EQ(cur.Consumed(), 0);
  EXPECT_EQ(cur.Available(), 150);
  EXPECT_EQ(cur.Capacity(), 150);  // no padding past the caller's end
  CountingStream s(Pattern(10));
  cur.Advance(140);
  cur.Ensure(s, 100);  // past the limit, but nothing is read or grown
  cur.Compact();
  cur.Refill(s, 100);
  EXPECT_EQ(cur.FillFrom(s), 0u);
  EXPECT_TRUE(s.requested.empty());
  EXPECT_EQ(cur.Data(), bytes.data() + 100);
  EXPECT_EQ(cur.Consumed(), 140);
  BufferedStreamCursor empty = BufferedStreamCursor::OverMemory({}, 0, "MaxCellBytes");
  EXPECT_EQ(empty.Available(), 0);
  EXPECT_TRUE(empty.EndOfData());
}

TEST(BufferedCursorTest, DisposeReturnsTheWindow) {
  int64_t outstanding = RawArrayPool::Shared().OutstandingBytes();
  CountingStream s(Pattern(10000));
  {
    BufferedStreamCursor cur(4096, 0, "MaxCellBytes");
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), outstanding + 4096);
    cur.FillFrom(s);
    cur.Dispose();
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), outstanding);
    EXPECT_TRUE(cur.EndOfData());
    EXPECT_EQ(cur.Capacity(), 0);
    EXPECT_EQ(cur.Available(), 0);
    cur.Ensure(s, 10);
    EXPECT_EQ(cur.FillFrom(s), 0u);
    EXPECT_EQ(s.requested.size(), 1u);
    cur.Dispose();
    BufferedStreamCursor moved(4096, 0, "MaxCellBytes");
    BufferedStreamCursor target(std::move(moved));
    EXPECT_TRUE(moved.EndOfData());  // NOLINT(bugprone-use-after-move): defined empty
    EXPECT_EQ(moved.Capacity(), 0);
  }
  EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), outstanding);
  EXPECT_THROW(BufferedStreamCursor(0, 0, "MaxCellBytes"), ArgumentOutOfRangeError);
}

// Whole equals chunked: whatever the window, read sizes and token sizes,
// the consumer sees the stream's bytes in order at the right offsets.
TEST(BufferedCursorTest, TokensReassembleTheStream) {
  std::mt19937 rng(11);
  const std::vector<uint8_t> data = Pattern(50000);
  for (int32_t window : {1, 16, 4096}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, SIZE_MAX}) {
      for (int32_t max_token : {1, 7, 64, 3000}) {
        SCOPED_TRACE(testing::Message() << window << "/" << chunk << "/" << max_token);
        CountingStream s(data, chunk);
        BufferedStreamCursor cur(window, 0, "MaxCellBytes");
        std::vector<uint8_t> seen;
        for (;;) {
          int32_t want = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(max_token));
          cur.Ensure(s, want);
          int32_t take = std::min(want, cur.Available());
          if (take == 0) break;
          ASSERT_EQ(cur.Consumed(), static_cast<int64_t>(seen.size()));
          seen.insert(seen.end(), cur.Data() + cur.Start(), cur.Data() + cur.Start() + take);
          cur.Advance(take);
        }
        EXPECT_TRUE(cur.EndOfData());
        EXPECT_EQ(seen, data);
        EXPECT_EQ(s.reads_after_end_, 0);
      }
    }
  }
}

}  // namespace
}  // namespace tabulo
