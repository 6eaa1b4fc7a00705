/*
 * Checks a growable byte buffer that writes little-endian values into arrays rented from its own
 * pool, then the pool itself. Writes pass a size check that may swap the array for a larger one,
 * and the array leaves the buffer by dispose, detach or move. Leaks and mixed-up pools show in the
 * pool's counters of bytes out on lease and arrays kept. The buffer's pool outlives a single test,
 * so tests on it compare with a count taken earlier or trim first, while tests with a private pool
 * can expect absolute numbers.
 */
#include "core/writer/biff_buffer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {

// Only length_ changes, while the array and its capacity stay as they were. Until a true length is
// set again, the written span would reach past the array.
struct BiffBufferTestAccess {
  // Pretends that `length` bytes were written without allocating them; the
  // guard must refuse before touching memory.
  static void FakeLength(BiffBuffer& b, int32_t length) { b.length_ = length; }
};

namespace {

std::vector<uint8_t> Bytes(const BiffBuffer& b) {
  auto s = b.WrittenSpan();
  return {s.begin(), s.end()};
}

TEST(BiffBufferTest, GrowthDoublesTheArrayOrTakesTheNeededSizeAndKeepsTheBytes) {
  struct Case {
    const char* name;
    int32_t initial;
    int32_t prefill;
    int32_t append;
    int32_t capacity_after;
  };
  // Capacity is the size class the pool hands out, not the size asked for. 16 full plus 5 needs
  // 21, and doubling gives 32. With 10 written, 40 more need 50, which is above the doubled 32, so
  // 50 is requested and its class is 64.
  const Case cases[] = {
      {"full 16, append 5: double", 16, 16, 5, 32},
      {"16 with 10, append 40: needed 50", 16, 10, 40, 64},
      {"empty buffer, append 3: the class of 3", 0, 0, 3, 16},
      {"fits: no growth", 64, 10, 54, 64},
      {"1000 rounds to a class of 1024", 1000, 1024, 1, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BiffBuffer b(c.initial);
    // The cast keeps the low byte, so a prefill of 1024 repeats 0 to 255 four times; the check
    // below casts the same way.
    for (int32_t i = 0; i < c.prefill; ++i) b.WriteByte(static_cast<uint8_t>(i));
    std::vector<uint8_t> tail(static_cast<size_t>(c.append), 0xAB);
    b.Append(tail);
    EXPECT_EQ(b.Capacity(), c.capacity_after);
    // Stops the test on a wrong length, before the loop indexes the array by it.
    ASSERT_EQ(b.Length(), c.prefill + c.append);
    for (int32_t i = 0; i < c.prefill; ++i) ASSERT_EQ(b.Data()[i], static_cast<uint8_t>(i));
    EXPECT_EQ(b.Data()[c.prefill], 0xAB);
  }
}

TEST(BiffBufferTest, FixedWidthValuesAndTextAreLittleEndian) {
  BiffBuffer b(4);
  b.WriteByte(0x01);
  b.WriteUInt16(0x0302);
  b.WriteInt32(-2);
  b.WriteDouble(1.0);
  b.WriteUtf8(u"\u00e9");
  b.WriteUtf8(std::u16string(1, u'\xD800'));     // lone high surrogate
  b.WriteUtf8(u"\U0001F600");                    // a pair: one 4-byte sequence
  b.WriteUtf16(u"A\u00e9");
  const std::vector<uint8_t> expected = {0x01, 0x02, 0x03, 0xFE, 0xFF, 0xFF, 0xFF,
                                         0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
                                         0xC3, 0xA9, 0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80,
                                         'A', 0, 0xE9, 0};
  EXPECT_EQ(Bytes(b), expected);
}

TEST(BiffBufferTest, PatchRecordLengthAtTheLimitAndOneAbove) {
  struct Case {
    int32_t payload;
    bool ok;
  };
  for (const Case c : {Case{0, true}, Case{8224, true}, Case{8225, false}}) {
    SCOPED_TRACE(c.payload);
    BiffBuffer b(16);
    b.WriteUInt16(0x00FC);
    // Placeholder for the length field at offset 2. 0xFFFF is above the accepted maximum, so a
    // field left unpatched cannot pass for a patched one.
    b.WriteUInt16(0xFFFF);
    std::vector<uint8_t> payload(static_cast<size_t>(c.payload), 7);
    b.Append(payload);
    if (c.ok) {
      b.PatchRecordLength(2);
      // The length is what follows the two-byte field: 8228 bytes written, less the 4 of header,
      // gives 8224.
      EXPECT_EQ(b.Data()[2] | (b.Data()[3] << 8), c.payload);
    } else {
      try {
        b.PatchRecordLength(2);
        FAIL() << "no failure";
      } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "BIFF record payload 8225 exceeds the 8224-byte limit.");
      }
      EXPECT_EQ(b.Data()[2], 0xFF);  // nothing patched
      EXPECT_EQ(b.Data()[3], 0xFF);
    }
  }
  BiffBuffer b(16);
  b.WriteByte(1);
  EXPECT_THROW(b.PatchRecordLength(0), ArgumentOutOfRangeError);   // field past the end
  EXPECT_THROW(b.PatchRecordLength(-1), ArgumentOutOfRangeError);
}

// A needed size above INT32_MAX used to be formed in 32 bits: the wrapped sum
// grew nothing and the copy ran past the array.
TEST(BiffBufferTest, NeededSizeAboveInt32MaxFailsWithOverflowAndChangesNothing) {
  BiffBuffer b(64);
  b.Append(std::string_view("abc"));
  const uint8_t* array = b.Data();
  BiffBufferTestAccess::FakeLength(b, INT32_MAX - 10);
  // One byte too many: INT32_MAX - 10 + 11 is INT32_MAX + 1.
  std::vector<uint8_t> eleven(11, 1);
  try {
    b.Append(eleven);
    FAIL() << "no failure";
  } catch (const ArithmeticOverflowError& e) {
    EXPECT_STREQ(e.what(), "Arithmetic operation resulted in an overflow.");
    EXPECT_EQ(e.Kind(), FailureKind::kArithmeticOverflow);
  }
  EXPECT_THROW(b.WriteUtf8(u"0123456789ab"), ArithmeticOverflowError);
  // Seven units take 14 bytes, so the limit is passed although the unit count alone would fit in
  // the 10 left.
  EXPECT_THROW(b.WriteUtf16(u"0123456"), ArithmeticOverflowError);
  EXPECT_EQ(b.Length(), INT32_MAX - 10);
  EXPECT_EQ(b.Data(), array);
  EXPECT_EQ(b.Capacity(), 64);
  // The three real bytes can be read only once the length matches them again.
  BiffBufferTestAccess::FakeLength(b, 3);
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{'a', 'b', 'c'}));

  // Text whose worst case alone does not fit: refused before reading a unit.
  BiffBuffer empty;
  // The views below claim far more units than this single one, which is harmless only while the
  // size check comes before the first read. 800,000,000 units at up to 3 UTF-8 bytes make 2.4
  // billion, and 1,100,000,000 at 2 bytes make 2.2 billion, both above INT32_MAX.
  const char16_t unit = u'x';
  EXPECT_THROW(empty.WriteUtf8(std::u16string_view(&unit, size_t{800'000'000})),
               ArithmeticOverflowError);
  EXPECT_THROW(empty.WriteUtf16(std::u16string_view(&unit, size_t{1'100'000'000})),
               ArithmeticOverflowError);
  EXPECT_THROW(empty.EnsureCapacity(int64_t{INT32_MAX} + 1), ArithmeticOverflowError);
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_EQ(empty.Capacity(), 0);
}

TEST(BiffBufferTest, DetachHandsOutTheArrayAndGoesOnWithOneOfTheSameLength) {
  BiffBuffer b(16);
  b.Append(std::string_view("0123456789"));
  const uint8_t* array = b.Data();
  BiffBuffer::Detached d = b.DetachBuffer();
  EXPECT_EQ(d.array.data(), array);
  EXPECT_EQ(d.length, 10);
  EXPECT_EQ(d.array.pool(), &BiffBuffer::Pool());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.array.data()), 10), "0123456789");
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.Capacity(), 16);
  // The detached lease still holds the first array, so the pool cannot have given the same one to
  // the buffer.
  EXPECT_NE(b.Data(), array);
  BiffBuffer::ReturnArray(d.array);
  EXPECT_TRUE(d.array.empty());
  BiffBuffer::ReturnArray(d.array);  // ignored once empty
}

TEST(BiffBufferTest, DisposeReturnsOnceAndTheBufferCanBeWrittenAgain) {
  RawArrayPool& pool = BiffBuffer::Pool();
  const int64_t before = pool.OutstandingBytes();
  BiffBuffer b(100);
  EXPECT_EQ(pool.OutstandingBytes(), before + 128);
  b.Dispose();
  // A second return of the same array would take the outstanding count below its starting value.
  b.Dispose();
  EXPECT_EQ(pool.OutstandingBytes(), before);
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.Capacity(), 0);
  b.Append(std::string_view("xy"));
  EXPECT_EQ(b.Capacity(), 16);
  BiffBuffer moved(std::move(b));
  EXPECT_EQ(b.Length(), 0);  // NOLINT: the moved-from buffer is empty
  EXPECT_EQ(b.Capacity(), 0);
  EXPECT_EQ(moved.Length(), 2);
  b = std::move(moved);
  EXPECT_EQ(moved.Length(), 0);
  EXPECT_EQ(b.Length(), 2);
  // 17 is one above the capacity of 16.
  EXPECT_THROW(b.SetLength(17), ArgumentOutOfRangeError);
  EXPECT_THROW(b.SetLength(-1), ArgumentOutOfRangeError);
  b.SetLength(0);
  EXPECT_EQ(b.Length(), 0);
}

TEST(BiffBufferTest, PoolRetentionAndSeparationFromTheSharedPool) {
  RawArrayPool& pool = BiffBuffer::Pool();
  RawArrayPool& shared = RawArrayPool::Shared();
  // Starts from an empty pool, since arrays kept from earlier tests would upset the exact counts
  // below.
  pool.Trim();
  const int64_t shared_before = shared.OutstandingBytes();

  struct Case {
    const char* name;
    size_t request;
    size_t class_bytes;
    int kept;
  };
  const Case cases[] = {
      {"32 MiB kept", size_t{32} << 20, size_t{32} << 20, 1},
      {"one byte more: 64 MiB class, not kept", (size_t{32} << 20) + 1, size_t{64} << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { PooledBytes a(c.request, pool); }
    EXPECT_EQ(pool.RetainedCount(c.class_bytes), c.kept);
  }

  {
    // All 17 leases are held together to force 17 separate arrays; taken one after another, they
    // could reuse a single one.
    std::vector<PooledBytes> held;
    for (int i = 0; i < 17; ++i) held.emplace_back(64, pool);
  }
  EXPECT_EQ(pool.RetainedCount(64), 16);  // the 17th dropped

  {
    BiffBuffer b(16);
    // 20,000 bytes from a start of 16 force repeated doubling up to 32768, so a growth step that
    // rented from the shared pool would show in its count.
    for (int i = 0; i < 5000; ++i) b.WriteInt32(i);
    BiffBuffer::Detached d = b.DetachBuffer();
    EXPECT_EQ(shared.OutstandingBytes(), shared_before);
    EXPECT_EQ(d.array.pool(), &pool);
  }
  EXPECT_EQ(shared.OutstandingBytes(), shared_before);
  pool.Trim();
}

TEST(BiffBufferTest, BufferSinkAppendsAndRefusesTheRest) {
  BiffBuffer b;
  BufferSink sink(b);
  EXPECT_FALSE(sink.CanRead());
  EXPECT_FALSE(sink.CanSeek());
  EXPECT_TRUE(sink.CanWrite());
  const uint8_t three[] = {1, 2, 3};
  sink.Write(three);
  sink.Flush();
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{1, 2, 3}));
  uint8_t into[4];
  EXPECT_THROW(sink.Read(into), UnsupportedError);
  EXPECT_THROW(sink.Length(), UnsupportedError);
  EXPECT_THROW(sink.Position(), UnsupportedError);
  EXPECT_THROW(sink.Seek(0, SeekOrigin::kBegin), UnsupportedError);
}

// A private pool's locks are taken across fork() too: a child forked while
// another thread rents and returns must still rent from it.
TEST(ArrayPoolTest, ForkedChildCanRentFromAPrivatePoolInUse) {
  RawArrayPool pool(RawArrayPool::Policy{size_t{1} << 20, 4});
  std::atomic<bool> stop{false};
  // Keeps the pool's locks busy so that a fork may land while one is held. The thread uses the
  // pool and the flag by reference and must be joined before they go.
  std::thread churn([&] {
    while (!stop.load()) PooledBytes a(1000, pool);
  });
  int failures = 0;
  // Whether a fork meets a held lock is a matter of timing, hence several tries.
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A lock copied in its held state would never be released, as its owner does not exist in
      // the child. The alarm then kills the child, and the parent counts a failure instead of
      // waiting forever.
      alarm(10);
      PooledBytes a(1000, pool);
      PooledBytes b(1000, BiffBuffer::Pool());
      // Leaves without running exit handlers or static destructors that belong to the parent's
      // test run.
      _exit(a.size() >= 1000 && b.size() >= 1000 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0);
}

TEST(ArrayPoolTest, LeaseGrowsWithinItsOwnPool) {
  RawArrayPool pool(RawArrayPool::Policy{size_t{1} << 20, 4});
  PooledBytes a(10, pool);
  a[0] = 42;
  a.Grow(100, 1);
  EXPECT_EQ(a.pool(), &pool);
  EXPECT_EQ(a[0], 42);
  // 100 bytes fall in the class of 128. The smaller first array has already gone back, or its
  // bytes would be counted as well.
  EXPECT_EQ(pool.OutstandingBytes(), 128);
  a.Return();
  EXPECT_EQ(pool.OutstandingBytes(), 0);
  EXPECT_EQ(pool.RetainedCount(128), 1);
}

}  // namespace
}  // namespace tabulo
