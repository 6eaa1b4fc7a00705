#include "native/last_error.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "native/exports.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

// Runs `f` on a fresh thread, whose error state has never been touched.
template <class F>
void OnFreshThread(F&& f) {
  std::thread t(std::forward<F>(f));
  t.join();
}

std::string ReadLastError() {
  int32_t n = -1;
  const int32_t status = tb_last_error(nullptr, 0, &n);
  EXPECT_EQ(status, n == 0 ? TB_OK : TB_BUFFER_TOO_SMALL);
  std::string s(static_cast<size_t>(n), '\0');
  int32_t m = -1;
  EXPECT_EQ(tb_last_error(s.data(), n, &m), TB_OK);
  EXPECT_EQ(m, n);
  return s;
}

TEST(LastErrorTest, EmptyStoreReadsAsNoMessage) {
  OnFreshThread([] {
    int32_t n = 99;
    EXPECT_EQ(tb_last_error(nullptr, 0, &n), TB_OK);
    EXPECT_EQ(n, 0);
    n = 99;
    EXPECT_EQ(tb_last_error_ptr(&n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tb_abi_version(), 6);
    EXPECT_EQ(LastError::CapacityForTesting(), 0);
  });
}

TEST(LastErrorTest, CopyRulesForSizeQueryExactAndShortBuffers) {
  const std::string msg = "The supplied password does not match this workbook.";
  const auto n = static_cast<int32_t>(msg.size());
  LastError::Set(msg);

  int32_t len = -1;
  EXPECT_EQ(tb_last_error(nullptr, 0, &len), TB_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, n);

  // Exact length: n bytes copied, no NUL written after them.
  std::vector<char> buf(static_cast<size_t>(n) + 1, '#');
  len = -1;
  EXPECT_EQ(tb_last_error(buf.data(), n, &len), TB_OK);
  EXPECT_EQ(len, n);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), msg);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '#');

  // One byte short: -2 with the needed length, nothing copied.
  std::fill(buf.begin(), buf.end(), '#');
  len = -1;
  EXPECT_EQ(tb_last_error(buf.data(), n - 1, &len), TB_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, n);
  EXPECT_EQ(buf[0], '#');

  // Reading never consumes the message.
  EXPECT_EQ(ReadLastError(), msg);
  const char* p = tb_last_error_ptr(&len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, static_cast<size_t>(len)), msg);

  LastError::Clear();
  EXPECT_EQ(tb_last_error_ptr(&len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(ReadLastError(), "");
}

TEST(LastErrorTest, BadArgumentsReturnInvalidArgumentAndZeroLength) {
  LastError::Set("kept");
  char buf[8];
  struct Case {
    const char* name;
    char* buf;
    int32_t cap;
  };
  const Case cases[] = {
      {"negative capacity", buf, -1},
      {"null buffer with capacity", nullptr, 5},
      {"minimum capacity", buf, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t len = 77;
    EXPECT_EQ(tb_last_error(c.buf, c.cap, &len), TB_INVALID_ARGUMENT);
    EXPECT_EQ(len, 0);
  }
  EXPECT_EQ(tb_last_error(buf, 8, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_last_error_ptr(nullptr), nullptr);
  // None of these changed the message.
  EXPECT_EQ(ReadLastError(), "kept");
}

TEST(LastErrorTest, BufferGrowsToExactLengthAndIsReusedInPlace) {
  OnFreshThread([] {
    int32_t len = 0;
    LastError::Set(std::string(20, 'a'));
    EXPECT_EQ(LastError::CapacityForTesting(), 256);
    const char* first = tb_last_error_ptr(&len);
    EXPECT_EQ(len, 20);

    // Up to the capacity the bytes are rewritten in place.
    LastError::Set(std::string(256, 'b'));
    EXPECT_EQ(tb_last_error_ptr(&len), first);
    EXPECT_EQ(len, 256);

    // A longer message gets a buffer of exactly its length (no doubling).
    LastError::Set(std::string(300, 'c'));
    EXPECT_EQ(LastError::CapacityForTesting(), 300);
    const char* grown = tb_last_error_ptr(&len);
    EXPECT_EQ(len, 300);
    EXPECT_EQ(std::string(grown, 300), std::string(300, 'c'));

    // A shorter message reuses the 300-byte buffer; clearing keeps it too.
    LastError::Set(std::string(20, 'd'));
    EXPECT_EQ(tb_last_error_ptr(&len), grown);
    EXPECT_EQ(std::string(grown, static_cast<size_t>(len)), std::string(20, 'd'));
    LastError::Clear();
    LastError::Set("e");
    EXPECT_EQ(tb_last_error_ptr(&len), grown);
    EXPECT_EQ(LastError::CapacityForTesting(), 300);
  });
}

TEST(LastErrorTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "plain", "plain"},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"stray byte", "a\xFF" "b", "a" + r + "b"},
      {"lone continuation", "\x80", r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at end", "x\xE2\x82", "x" + r},
      {"truncated inside", "a\xE2\x82" "b\xF0\x9F\x98", "a" + r + "b" + r},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LastError::Set(c.in);
    EXPECT_EQ(ReadLastError(), c.out);
  }
}

TEST(LastErrorTest, OversizedMessageIsCutAtASequenceBoundary) {
  OnFreshThread([] {
    const size_t limit = LastError::kMaxMessageBytes;
    LastError::Set(std::string(limit + 5, 'a'));
    EXPECT_EQ(LastError::View().size(), limit);
    // Three-byte sequences do not divide the limit: the cut drops the
    // sequence that would straddle it.
    std::string euros;
    for (size_t i = 0; i < limit / 3 + 2; ++i) euros += "\xE2\x82\xAC";
    LastError::Set(euros);
    EXPECT_EQ(LastError::View().size(), limit / 3 * 3);
    EXPECT_EQ(LastError::View(), std::string_view(euros).substr(0, limit / 3 * 3));
  });
}

TEST(LastErrorTest, StoringAViewOfTheCurrentMessageIsSafe) {
  OnFreshThread([] {
    LastError::Set("abc\xFF");  // stored as 6 bytes: the U+FFFD grows it
    LastError::Set(LastError::View());
    EXPECT_EQ(LastError::View(), "abc\xEF\xBF\xBD");
    // A part of it, rewritten in place.
    LastError::Set(LastError::View().substr(1, 2));
    EXPECT_EQ(LastError::View(), "bc");
    // A longer view of it, past the minimum buffer: stays intact.
    LastError::Set(std::string(200, '\xFF'));
    EXPECT_EQ(LastError::View().size(), 600u);
    LastError::Set(LastError::View().substr(3, 90));
    EXPECT_EQ(LastError::View().size(), 90u);
    EXPECT_EQ(LastError::View().substr(0, 3), "\xEF\xBF\xBD");
  });
}

TEST(LastErrorTest, SourceErrorIsSeparateFromTheLastErrorAndConsumedOnce) {
  LastError::Set("last");
  LastError::SetSourceError("disk \xFF gone");
  EXPECT_EQ(ReadLastError(), "last");
  EXPECT_EQ(LastError::TakeSourceError(), "disk \xEF\xBF\xBD gone");
  EXPECT_EQ(LastError::TakeSourceError(), "");
  LastError::SetSourceError("stale");
  LastError::SetSourceError("");  // empty text clears it
  EXPECT_EQ(LastError::TakeSourceError(), "");
  LastError::SetSourceError("stale");
  LastError::ClearSourceError();
  EXPECT_EQ(LastError::TakeSourceError(), "");
}

TEST(LastErrorTest, ConcurrentThreadsSeeOnlyTheirOwnMessage) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Lengths differ per thread and round so buffers grow at different times.
        const std::string mine = "thread " + std::to_string(t) + " round " +
                                 std::to_string(round) + std::string(static_cast<size_t>(t * 97 + round), 'x');
        LastError::Set(mine);
        sync.arrive_and_wait();  // every thread has set its message
        int32_t len = 0;
        const char* p = tb_last_error_ptr(&len);
        if (p == nullptr || std::string(p, static_cast<size_t>(len)) != mine) ++failures[t];
        sync.arrive_and_wait();
      }
      // Ends holding a buffer: the thread-exit release runs (LSan checks it).
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(NativeBufferTest, CopyAndFreeRules) {
  LastError::Set("unrelated failure");

  tb_buffer b{};
  Exports::CopyToNativeBuffer({}, &b);  // empty: untouched
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0);

  const uint8_t bytes[] = {1, 2, 3, 0, 5};
  Exports::CopyToNativeBuffer(bytes, &b);
  ASSERT_NE(b.data, nullptr);
  EXPECT_NE(b.data, bytes);
  EXPECT_EQ(b.length, 5);
  EXPECT_EQ(std::memcmp(b.data, bytes, 5), 0);

  tb_free_buffer(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 0);
  tb_free_buffer(&b);  // second call sees NULL data: no double free
  tb_free_buffer(nullptr);

  // NULL data with a stale length is left exactly as it was.
  tb_buffer stale{nullptr, 42};
  tb_free_buffer(&stale);
  EXPECT_EQ(stale.length, 42);

  // Memory from plain malloc is the documented contract.
  tb_buffer own{static_cast<uint8_t*>(std::malloc(3)), 3};
  tb_free_buffer(&own);
  EXPECT_EQ(own.data, nullptr);

  // None of the buffer exports touched the last error.
  EXPECT_EQ(ReadLastError(), "unrelated failure");
}

}  // namespace
}  // namespace tabulo::native
