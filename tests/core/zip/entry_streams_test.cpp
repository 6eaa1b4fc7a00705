/*
 * Tests the layer between a ZIP entry's decompressed data and its readers: byte budgets, a stream
 * that enforces declared size, limits and CRC-32, and small helpers for buffers, sheet indexes and
 * shared strings. A workbook-wide counter can be shared by several streams, while a stream with a
 * part limit also keeps a counter of its own. Each read is checked against the declared size
 * first, then charged to the workbook and then to the part, and the CRC is compared when the last
 * byte arrives. The tests fix this order by looking at the counters after a failure.
 */
#include "core/zip/entry_streams.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/io/errors.h"
#include "core/reader/options.h"
#include "core/zip/crc32.h"

namespace tabulo {
namespace {

// Gives a repeatable pattern 3, 10, 17, ... that wraps at 256. Neighbouring bytes differ, so
// shifted or lost data shows up in comparisons.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

uint32_t CrcOf(const std::vector<uint8_t>& v) { return Crc32::Update(0, v); }

StreamPtr Memory(const std::vector<uint8_t>& v) { return std::make_shared<MemoryStream>(v); }

// Passes only if fn throws InvalidDataError with exactly this message; returning normally is
// recorded as a failure.
template <typename Fn>
void ExpectInvalid(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected: " << message;
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Checks the three facts a limit error carries: which limit was hit, its value, and the total that
// broke it, counted with the failing addition included.
template <typename Fn>
void ExpectLimit(Fn&& fn, const std::string& name, int64_t limit, int64_t actual) {
  try {
    fn();
    ADD_FAILURE() << "expected limit " << name;
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), name);
    EXPECT_EQ(e.Limit(), limit);
    EXPECT_EQ(e.Actual(), actual);
  }
}

const char kMore[] = "The ZIP entry produced more data than its declared uncompressed size.";
const char kLess[] = "The ZIP entry produced less data than its declared uncompressed size.";
const char kCrc[] = "The ZIP entry's data does not match its CRC-32.";

// ---- DecompressedByteCounter ----

TEST(DecompressedByteCounterTest, CountsAgainstItsLimit) {
  DecompressedByteCounter c("MaxTotalDecompressedBytes", 100);
  // Zero and negative amounts are ignored, so a bad count can never give budget back.
  c.Add(0);
  c.Add(-5);
  EXPECT_EQ(c.Total(), 0);
  c.Add(60);
  // Reaching the limit exactly is allowed: 60 + 40 = 100 leaves 0. Only the next byte fails,
  // reported as 101.
  c.Add(40);
  EXPECT_EQ(c.Remaining(), 0);
  ExpectLimit([&] { c.Add(1); }, "MaxTotalDecompressedBytes", 100, 101);
}

TEST(DecompressedByteCounterTest, UnlimitedCountsNothing) {
  // A limit of zero or below means unlimited. Nothing is added up then, so two additions of
  // INT64_MAX cannot overflow.
  for (int64_t limit : {int64_t{0}, int64_t{-1}}) {
    DecompressedByteCounter c("MaxTotalDecompressedBytes", limit);
    c.Add(INT64_MAX);
    c.Add(INT64_MAX);
    EXPECT_EQ(c.Total(), 0);
    EXPECT_EQ(c.Remaining(), INT64_MAX);
  }
}

TEST(DecompressedByteCounterTest, OverflowReportsMaxAndStaysExceeded) {
  DecompressedByteCounter c("MaxTotalDecompressedBytes", INT64_MAX);
  c.Add(INT64_MAX - 10);
  // The true sum does not fit in 64 bits, so the reported total is capped at INT64_MAX. It must
  // fail even though the capped value equals the limit.
  ExpectLimit([&] { c.Add(INT64_MAX); }, "MaxTotalDecompressedBytes", INT64_MAX, INT64_MAX);
  DecompressedByteCounter d("Part", 1000);
  d.Add(999);
  ExpectLimit([&] { d.Add(INT64_MAX); }, "Part", 1000, INT64_MAX);
  // Saturated, not wrapped: the next addition still fails.
  ExpectLimit([&] { d.Add(1); }, "Part", 1000, INT64_MAX);
}

// A fork copies name, limit and current total, then counts alone: a is 300 + 50, b is 400 + 5, and
// the workbook stays at 400.
TEST(DecompressedByteCounterTest, ForksStartFromTheTotalAndStayIndependent) {
  DecompressedByteCounter workbook("MaxTotalDecompressedBytes", 1000);
  workbook.Add(300);
  auto a = workbook.Fork();
  workbook.Add(100);
  auto b = workbook.Fork();
  a->Add(50);
  b->Add(5);
  EXPECT_EQ(a->Total(), 350);
  EXPECT_EQ(b->Total(), 405);
  EXPECT_EQ(workbook.Total(), 400);
  EXPECT_EQ(a->LimitName(), "MaxTotalDecompressedBytes");
  EXPECT_EQ(a->Limit(), 1000);
  EXPECT_EQ(a->Remaining(), 650);
}

// Four threads add 3 a hundred thousand times each, so a single lost update would make the total
// differ from 1200000.
TEST(DecompressedByteCounterTest, ConcurrentAddsAreExact) {
  DecompressedByteCounter c("MaxTotalDecompressedBytes", INT64_MAX);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) c.Add(3);
    });
  }
  // Joining comes before the total is read, and before c, which the threads hold by reference,
  // goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Total(), 1200000);
}

// ---- LimitedReadStream ----

TEST(LimitedReadStreamTest, ReadsWholeAndChecksTheCrc) {
  auto data = Bytes(10000);
  // The chunks cover single bytes, a size that does not divide 10000, a common buffer size, and
  // one larger than all the data.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{20000}}) {
    SCOPED_TRACE(chunk);
    auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 1 << 20);
    LimitedReadStream s(Memory(data), 10000, counter, "", 0, CrcOf(data));
    std::vector<uint8_t> out, buf(chunk);
    // A return of 0 marks the clean end. A size or CRC mismatch would throw out of this loop
    // instead.
    for (size_t n; (n = s.Read(buf)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
    EXPECT_EQ(out, data);
    EXPECT_EQ(counter->Total(), 10000);
    EXPECT_EQ(s.Produced(), 10000);
  }
}

TEST(LimitedReadStreamTest, MoreDataFailsBeforeAnyBudgetIsCharged) {
  auto data = Bytes(101);
  auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 1 << 20);
  LimitedReadStream s(Memory(data), 100, counter, "Part", 1000, CrcOf(data));
  std::vector<uint8_t> buf(60);
  EXPECT_EQ(s.Read(buf), 60u);
  // The second read brings 41 bytes and the total to 101, one above the declared 100. Both
  // counters stay at 60, which shows that the size check runs before any charge.
  ExpectInvalid([&] { s.Read(buf); }, kMore);
  EXPECT_EQ(counter->Total(), 60);
  EXPECT_EQ(s.PartCounter()->Total(), 60);
}

TEST(LimitedReadStreamTest, LessDataFailsOnlyOnANonEmptyReadAtTheEnd) {
  auto data = Bytes(50);
  // The stream declares 51 bytes but holds 50. The shortage is certain only when a read that asked
  // for bytes gets none, so the first read succeeds.
  LimitedReadStream s(Memory(data), 51, nullptr, "", 0, std::nullopt);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(s.Read(buf), 50u);
  EXPECT_EQ(s.Read(std::span<uint8_t>()), 0u);  // empty destination: no verdict
  ExpectInvalid([&] { s.Read(buf); }, kLess);
  LimitedReadStream exact(Memory(data), 50, nullptr, "", 0, std::nullopt);
  EXPECT_EQ(exact.Read(buf), 50u);
  EXPECT_EQ(exact.Read(buf), 0u);
}

TEST(LimitedReadStreamTest, CrcIsComparedAtTheCompletingRead) {
  auto data = Bytes(300);
  // Flipping one bit of the right CRC guarantees a mismatch. It surfaces at the read that brings
  // the total to the declared 300 bytes.
  LimitedReadStream s(Memory(data), 300, nullptr, "", 0, CrcOf(data) ^ 1);
  std::vector<uint8_t> buf(200);
  EXPECT_EQ(s.Read(buf), 200u);  // not complete yet: no test
  ExpectInvalid([&] { s.Read(buf); }, kCrc);
  // Without an expected value nothing is compared; stopping early never is.
  LimitedReadStream off(Memory(data), 300, nullptr, "", 0, std::nullopt);
  EXPECT_EQ(off.Read(std::span<uint8_t>(buf.data(), 200)), 200u);
  EXPECT_EQ(off.Read(buf), 100u);
  LimitedReadStream early(Memory(data), 300, nullptr, "", 0, 12345u);
  EXPECT_EQ(early.Read(buf), 200u);
  early.Dispose();
}

TEST(LimitedReadStreamTest, PartLimit) {
  auto data = Bytes(1500);
  // A part limit of 0 means no part counter is created at all, so callers must expect a null
  // pointer here.
  LimitedReadStream none(Memory(data), 1500, nullptr, "MaxSharedStringBytes", 0, std::nullopt);
  EXPECT_EQ(none.PartCounter(), nullptr);
  auto workbook = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 1 << 20);
  LimitedReadStream s(Memory(data), 1500, workbook, "MaxSharedStringBytes", 1000, std::nullopt);
  std::vector<uint8_t> buf(600);
  EXPECT_EQ(s.Read(buf), 600u);
  // The second read raises the part total to 1200, above 1000. The whole read is charged before
  // the failure.
  ExpectLimit([&] { s.Read(buf); }, "MaxSharedStringBytes", 1000, 1200);
  EXPECT_EQ(workbook->Total(), 1200);  // the workbook is charged first
}

TEST(LimitedReadStreamTest, WorkbookBudget) {
  auto data = Bytes(5000);
  auto workbook = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 4096);
  LimitedReadStream s(Memory(data), 5000, workbook, "", 0, std::nullopt);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(s.Read(buf), 4096u);
  // The first read uses up the budget of 4096 exactly and passes; the remaining 904 bytes bring
  // the total to 5000.
  ExpectLimit([&] { s.Read(buf); }, "MaxTotalDecompressedBytes", 4096, 5000);
}

// A caller may read from the inner stream itself and report the bytes through Account, passing the
// data and the size it asked for. Size, budget and CRC are then tracked as in Read: 400 + 600
// completes the entry and triggers the CRC check.
TEST(LimitedReadStreamTest, AccountMatchesRead) {
  auto data = Bytes(1000);
  auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 1 << 20);
  LimitedReadStream s(Memory(data), 1000, counter, "", 0, CrcOf(data));
  std::vector<uint8_t> buf(1000);
  size_t n = s.Inner().Read(std::span<uint8_t>(buf.data(), 400));
  s.Account(std::span<const uint8_t>(buf.data(), n), 400);
  n = s.Inner().Read(std::span<uint8_t>(buf.data() + 400, 600));
  s.Account(std::span<const uint8_t>(buf.data() + 400, n), 600);
  EXPECT_EQ(buf, data);
  EXPECT_EQ(counter->Total(), 1000);
  s.Account({}, 10);  // at the declared size: a clean end
}

TEST(LimitedReadStreamTest, IsForwardOnly) {
  auto inner = std::make_shared<MemoryStream>(Bytes(10));
  LimitedReadStream s(inner, 10, nullptr, "", 0, std::nullopt);
  EXPECT_TRUE(s.CanRead());
  EXPECT_FALSE(s.CanSeek());
  EXPECT_FALSE(s.CanWrite());
  EXPECT_THROW(s.Length(), UnsupportedError);
  EXPECT_THROW(s.Position(), UnsupportedError);
  EXPECT_THROW(s.Seek(0, SeekOrigin::kBegin), UnsupportedError);
  EXPECT_THROW(s.SetLength(0), UnsupportedError);
  EXPECT_THROW(s.Write(std::vector<uint8_t>(1)), UnsupportedError);
  // Disposing twice is allowed, and the first call also closes the inner stream.
  s.Dispose();
  s.Dispose();
  EXPECT_FALSE(inner->CanRead());  // the inner stream is owned
  std::vector<uint8_t> buf(4);
  EXPECT_THROW(s.Read(buf), ObjectDisposedError);
}

// ---- PackageParts ----

TEST(PackagePartsTest, BufferSizeFor) {
  const std::pair<int64_t, int32_t> cases[] = {
      {0, 65536}, {-1, 65536}, {INT64_MIN, 65536}, {1, 4096}, {4096, 4096}, {100000, 100000},
      {262144, 262144}, {262145, 262144}, {INT64_MAX, 262144}};
  for (auto [size, want] : cases) EXPECT_EQ(PackageParts::BufferSizeFor(size), want) << size;
}

TEST(PackagePartsTest, CheckSheetIndex) {
  EXPECT_EQ(PackageParts::CheckSheetIndex(0, 1), 0);
  EXPECT_EQ(PackageParts::CheckSheetIndex(2, 3), 2);
  // The pairs are index and count: below zero, one past the end, an empty workbook, and the
  // smallest integer.
  for (auto [index, count] : {std::pair{-1, 3}, {3, 3}, {0, 0}, {INT32_MIN, 1}}) {
    try {
      PackageParts::CheckSheetIndex(index, count);
      ADD_FAILURE() << index;
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "index");
    }
  }
}

// N strings are described by N + 1 offsets, so 0 or 1 offsets mean no strings. Above 4000000
// strings the cache is left empty altogether and not merely capped.
TEST(PackagePartsTest, SharedStringCacheSize) {
  EXPECT_TRUE(PackageParts::NewSharedStringCache(std::vector<int32_t>{}).empty());
  EXPECT_TRUE(PackageParts::NewSharedStringCache(std::vector<int32_t>(1)).empty());
  EXPECT_EQ(PackageParts::NewSharedStringCache(std::vector<int32_t>(2)).size(), 1u);
  EXPECT_EQ(PackageParts::NewSharedStringCache(std::vector<int32_t>(4000001)).size(), 4000000u);
  EXPECT_TRUE(PackageParts::NewSharedStringCache(std::vector<int32_t>(4000002)).empty());
}

TEST(PackagePartsTest, SharedStringRange) {
  // String i runs from offsets[i] to offsets[i + 1], and the result holds start, length and index.
  // String 1 is empty yet valid, so only an index of -1 marks a missing string, not a length of 0.
  const std::vector<int32_t> offsets = {0, 5, 5, 12};
  EXPECT_EQ(PackageParts::GetSharedStringRange(offsets, 0), (SharedStringRange{0, 5, 0}));
  EXPECT_EQ(PackageParts::GetSharedStringRange(offsets, 1), (SharedStringRange{5, 0, 1}));
  EXPECT_EQ(PackageParts::GetSharedStringRange(offsets, 2), (SharedStringRange{5, 7, 2}));
  for (int64_t bad : {int64_t{3}, int64_t{-1}, int64_t{INT32_MIN}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(PackageParts::GetSharedStringRange(offsets, bad), (SharedStringRange{0, 0, -1})) << bad;
  }
  // A single offset describes no string, so even index 0 is out of range.
  EXPECT_EQ(PackageParts::GetSharedStringRange(std::vector<int32_t>{0}, 0), (SharedStringRange{}));
}

TEST(PackagePartsTest, SharedStringIndexBeyond32BitsReadsAsOutOfRange) {
  // The fault: an index such as 2^32 + 1, narrowed to 32 bits first, would
  // name string 1.
  const std::vector<int32_t> offsets = {0, 5, 9};
  EXPECT_EQ(PackageParts::GetSharedStringRange(offsets, (int64_t{1} << 32) + 1), (SharedStringRange{}));
  // Narrowed to 32 bits this index would become 0 and name the first string.
  EXPECT_EQ(PackageParts::GetSharedStringRange(offsets, (int64_t{1} << 32)), (SharedStringRange{}));
}

TEST(PackagePartsTest, OpenEntryStreamWithoutPrefetch) {
  auto data = Bytes(300000);
  auto options = TabuloOptions::Default();
  // A null counter and a part limit of 0 leave only the declared size and the CRC to be enforced.
  // The entry is larger than the biggest buffer, 262144 bytes.
  auto s = PackageParts::OpenEntryStream(Memory(data), nullptr, options, "", 0, 300000, CrcOf(data));
  std::vector<uint8_t> out(300000);
  EXPECT_EQ(s->ReadAtMost(out), 300000u);
  EXPECT_EQ(out, data);
}

TEST(CheckDecompressedBytesTest, DeclaredSizeAgainstBothLimits) {
  auto options = TabuloOptions::Default().WithMaxSharedStringBytes(1000);
  DecompressedByteCounter counter("MaxTotalDecompressedBytes", 5000);
  counter.Add(1000);
  // Returns the workbook budget still open, 5000 - 1000 = 4000, and charges nothing; the later
  // calls still see 4000.
  EXPECT_EQ(CheckDecompressedBytes(1000, &counter, options), 4000);
  ExpectLimit([&] { CheckDecompressedBytes(1001, &counter, options); }, "MaxSharedStringBytes", 1000, 1001);
  // 4001 breaks both limits, but the error names the workbook, so that one is tested first. The
  // reported limit is the remaining 4000, not the full 5000.
  ExpectLimit([&] { CheckDecompressedBytes(4001, &counter, options); }, "MaxTotalDecompressedBytes", 4000, 4001);
  auto off = TabuloOptions::Default().WithMaxSharedStringBytes(0);
  DecompressedByteCounter unlimited("MaxTotalDecompressedBytes", 0);
  EXPECT_EQ(CheckDecompressedBytes(INT64_MAX, &unlimited, off), INT64_MAX);
  EXPECT_EQ(CheckDecompressedBytes(INT64_MAX, nullptr, off), INT64_MAX);
  // An exhausted budget (remaining 0 or less) is left to the charge.
  counter.Add(4000);
  // The total is now 5000 and nothing remains. The declared size passes this check, and the
  // failure comes when bytes are actually added to the counter.
  EXPECT_EQ(CheckDecompressedBytes(10, &counter, options), 0);
}

}  // namespace
}  // namespace tabulo
