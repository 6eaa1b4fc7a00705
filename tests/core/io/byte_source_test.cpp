/*
 * Checks the random-access byte sources over memory, files and streams, and the streams layered on
 * top of them. Two in-memory fakes stand in for real inputs: one injects short reads and failures,
 * the other logs the requests that reach a source. Tests compare returned bytes with a repeatable
 * pseudo-random pattern, then look at disposal counts, request logs or pool totals to see who
 * owned what and how the bytes travelled. Ownership is the recurring theme: a source disposes its
 * stream once unless told to leave it open, and a source handed over by a stream changes owner.
 */
#include "core/io/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/io/errors.h"
#include "core/io/file_stream.h"
#include "core/io/source_stream.h"

namespace tabulo {
namespace {

// Xorshift generator: the same n and seed give the same bytes, so a test can call it again to get
// its expected data, and a shorter result is a prefix of a longer one. The state must start
// nonzero, since shifts and xors would keep a zero state at zero; the seeds used here do.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// A stream over bytes that reports seekability as asked, hands out at most
// `max_read` bytes per Read, can fail after `fail_after` bytes, and counts
// disposals and reads.
class TestStream final : public Stream {
 public:
  TestStream(std::vector<uint8_t> bytes, bool seekable, size_t max_read = SIZE_MAX)
      : bytes_(std::move(bytes)), seekable_(seekable), max_read_(max_read) {}

  bool CanRead() const override { return true; }
  bool CanSeek() const override { return seekable_; }
  int64_t Length() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Position() override { return position_; }
  void SetPosition(int64_t value) override { position_ = value; }
  // Counts the call before anything can fail, so a throwing or end-of-data read still shows up in
  // `reads`. The failure check precedes the end check, so a `fail_after` at or below the size
  // makes the stream fail instead of ending.
  size_t Read(std::span<uint8_t> dest) override {
    ++reads;
    if (position_ >= fail_after) throw IoError("injected read failure");
    if (position_ >= static_cast<int64_t>(bytes_.size())) return 0;
    // The last term clips a read at `fail_after`, so the bytes before it are delivered and the
    // next call throws. With 10000 bytes, max_read 100 and fail_after 5000, reads of 100 bytes
    // reach 5000 and the following one fails.
    size_t n = std::min({dest.size(), max_read_, bytes_.size() - static_cast<size_t>(position_),
                         static_cast<size_t>(fail_after - position_)});
    std::memcpy(dest.data(), bytes_.data() + position_, n);
    position_ += static_cast<int64_t>(n);
    return n;
  }
  // Counts without closing: the stream stays readable, and a second disposal shows up as 2 instead
  // of passing unnoticed.
  void Dispose() override { ++disposals; }

  int64_t fail_after = INT64_MAX;
  int disposals = 0;
  int reads = 0;

 private:
  std::vector<uint8_t> bytes_;
  bool seekable_;
  size_t max_read_;
  // Neither this nor the counters are synchronised, so concurrent users must serialise their
  // calls. The concurrency test for stream sources depends on that: interleaved positioning and
  // reading would return bytes from the wrong place.
  int64_t position_ = 0;
};

// Records every ReadAt request (destination pointer and size).
class RecordingSource final : public ByteSource {
 public:
  explicit RecordingSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }
  // Logs the request before the end-of-data check, so a read that returns 0 is recorded too. A
  // test can therefore take an empty log as proof that the source was not asked for bytes.
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    CheckOffset(offset);
    requests.push_back({dest.data(), dest.size()});
    if (offset >= Length()) return 0;
    size_t n = std::min(dest.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(dest.data(), bytes_.data() + offset, n);
    return n;
  }
  struct Request {
    // Kept for comparing addresses: equal to the caller's buffer means the read went straight
    // there, anything else means an intermediate buffer. It may dangle once that buffer is gone,
    // so it must not be dereferenced.
    uint8_t* data;
    size_t size;
  };
  std::vector<Request> requests;

 private:
  std::vector<uint8_t> bytes_;
};

// Owns a file on disk for the length of a scope. The destructor unlinks the path, so opening by
// path must happen while the object lives; on POSIX a descriptor that is already open keeps
// working afterwards.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    // The process id separates test processes running side by side, and the atomic counter
    // separates files made within one process, also from several threads.
    static std::atomic<int> counter{0};
    path_ = testing::TempDir() + "tabulo_byte_source_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++);
    FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Requires the failure to carry exactly this parameter name and full message. Another exception
// type is not caught here; it leaves the helper and fails the test through the framework.
template <typename Fn>
void ExpectOutOfRange(Fn fn, const std::string& param, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no failure; expected ArgumentOutOfRangeError for " << param;
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), param);
    EXPECT_EQ(e.Message(), message);
  }
}

// ---- ReadAt and ReadExactly on every kind of source ----

class AnySource : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string kind = GetParam();
    if (kind == "memory") {
      // The vector is passed twice: the span tells the source what to read, and the shared pointer
      // keeps that storage alive after this local goes out of scope.
      auto bytes = std::make_shared<std::vector<uint8_t>>(data_);
      source_ = std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*bytes), bytes);
    } else if (kind == "file") {
      file_ = std::make_unique<TempFile>(data_);
      source_ = FileByteSource::Open(file_->path());
    } else {
      // The cap of 7 bytes per read forces short reads, so ReadExactly has to loop: fetching all
      // 300 bytes takes 43 reads. The `false` gives the source ownership of the stream.
      source_ = std::make_shared<StreamByteSource>(std::make_shared<TestStream>(data_, true, 7),
                                                   false);
    }
  }
  void TearDown() override { source_->Dispose(); }

  std::vector<uint8_t> data_ = Pattern(300);
  // Set for the "file" kind alone. Declared before `source_`, so it is destroyed after it and the
  // file is unlinked once the fixture has let go of the source.
  std::unique_ptr<TempFile> file_;
  ByteSourcePtr source_;
};

// ReadAt may return fewer bytes than asked, so the test demands at least one byte before the end
// and no more than what remains: at offset 290, between 1 and 10. From 300 on the answer is 0, not
// a failure.
TEST_P(AnySource, ReadAtEveryOffsetIncludingPastTheEnd) {
  ASSERT_EQ(source_->Length(), 300);
  for (int64_t offset = 0; offset <= 305; ++offset) {
    SCOPED_TRACE(offset);
    uint8_t buf[17];
    size_t n = source_->ReadAt(offset, buf);
    if (offset >= 300) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, std::min<size_t>(17, 300 - offset));
    EXPECT_EQ(0, std::memcmp(buf, data_.data() + offset, n));
  }
  // The largest offset catches an implementation that adds the request size to the offset before
  // comparing with the length, because that sum would overflow.
  uint8_t one[1];
  EXPECT_EQ(source_->ReadAt(INT64_MAX, one), 0u);
}

// ReadAt validates the offset before it looks at the destination, so an empty span does not hide a
// negative offset. ReadExactly has the opposite rule, shown in the next test.
TEST_P(AnySource, NegativeOffsetFailsEvenForEmptyDestination) {
  std::string msg =
      "The offset must not be negative; got -1. (Parameter 'offset')";
  ExpectOutOfRange([&] { source_->ReadAt(-1, {}); }, "offset", msg);
  uint8_t buf[4];
  ExpectOutOfRange([&] { source_->ReadAt(-1, buf); }, "offset", msg);
}

TEST_P(AnySource, ReadExactly) {
  // Empty destination: no read, no offset check.
  source_->ReadExactly(-5, {});
  source_->ReadExactly(1000, {});

  std::vector<uint8_t> all(300);
  source_->ReadExactly(0, all);
  EXPECT_EQ(all, data_);

  // Ends early: end-of-stream after the bytes it got.
  std::vector<uint8_t> tail(50, 0xEE);
  // Asks for 50 bytes where 20 remain (280 to 299). The 20 must be delivered before the failure,
  // and the 0xEE filler at index 20 shows that nothing was written beyond them.
  EXPECT_THROW(source_->ReadExactly(280, tail), EndOfStreamError);
  EXPECT_EQ(0, std::memcmp(tail.data(), data_.data() + 280, 20));
  EXPECT_EQ(tail[20], 0xEE);
}

// The strings select the branch in SetUp. A name other than "memory" or "file" falls through to
// the stream kind, so a new kind needs its own branch there as well as an entry here.
INSTANTIATE_TEST_SUITE_P(Kinds, AnySource, testing::Values("memory", "file", "stream"));

// ---- ByteSourceStream ----

TEST(ByteSourceStreamTest, WindowReadsAsForwardStreamInEveryChunkSize) {
  auto data = Pattern(300000);
  auto source = std::make_shared<RecordingSource>(data);
  const int64_t start = 123, length = 200000;
  // The sizes straddle 65536, where a buffered stream switches from its read-ahead buffer to
  // direct reads, and 100000 lies well beyond it. None of this may change the bytes seen through
  // the window, which covers offsets 123 to 200122 of the source.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{65535}, size_t{65536}, size_t{100000}}) {
    for (bool buffered : {true, false}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " buffered " << buffered);
      ByteSourceStream stream(source, start, length, buffered);
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(chunk);
      for (;;) {
        // A read may return less than the chunk, for instance when the read-ahead buffer runs dry,
        // so 0 is the sole end signal and the loop appends just `n` bytes.
        size_t n = stream.Read(buf);
        if (n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      // Must stop the test on a mismatch: the comparison below takes its length from `got` and
      // would run past `data` if far too many bytes had come back.
      ASSERT_EQ(got.size(), static_cast<size_t>(length));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + start));
      EXPECT_EQ(stream.Read(buf), 0u);
    }
  }
}

// An empty window answers without asking the source at all. A window reaching past the source ends
// where the source ends: 90 plus 1000 over 100 bytes yields 10 bytes and then 0, with no failure.
TEST(ByteSourceStreamTest, EmptyWindowAndWindowPastTheSourceEnd) {
  auto source = std::make_shared<RecordingSource>(Pattern(100));
  uint8_t buf[16];
  ByteSourceStream empty(source, 50, 0, true);
  EXPECT_EQ(empty.Read(buf), 0u);
  EXPECT_TRUE(source->requests.empty());
  ByteSourceStream beyond(source, 90, 1000, true);
  size_t total = 0;
  while (size_t n = beyond.Read(buf)) total += n;
  EXPECT_EQ(total, 10u);
}

// Fixes the threshold exactly. A request of 65535 bytes is served through the read-ahead buffer,
// which asks the source for 65536; requests of 65536 and 65537 reach the source unchanged, with
// the caller's own pointer.
TEST(ByteSourceStreamTest, ReadAheadBypassBoundary) {
  struct Case {
    size_t request;
    bool bypass;
  } cases[] = {{65535, false}, {65536, true}, {65537, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto source = std::make_shared<RecordingSource>(Pattern(200000));
    ByteSourceStream stream(source, 0, 200000, true);
    std::vector<uint8_t> buf(c.request);
    EXPECT_EQ(stream.Read(buf), c.request);
    ASSERT_EQ(source->requests.size(), 1u);
    // The recorded destination equals the caller's buffer precisely when the read-ahead was
    // bypassed.
    EXPECT_EQ(source->requests[0].data == buf.data(), c.bypass);
    EXPECT_EQ(source->requests[0].size, c.bypass ? c.request : size_t{65536});
  }
}

TEST(ByteSourceStreamTest, SmallReadFillsReadAheadAndNextReadReturnsOnlyBufferedBytes) {
  auto data = Pattern(100000);
  auto source = std::make_shared<RecordingSource>(data);
  ByteSourceStream stream(source, 0, 100000, true);
  // 65530 is below the bypass threshold, yet more than the 65526 bytes left after the first read
  // takes 10 of 65536. The second read must hand out those leftovers and stop, not go back to the
  // source to fill the request.
  std::vector<uint8_t> buf(65530);
  EXPECT_EQ(stream.Read(std::span<uint8_t>(buf).first(10)), 10u);
  ASSERT_EQ(source->requests.size(), 1u);
  EXPECT_EQ(source->requests[0].size, 65536u);
  EXPECT_EQ(stream.Read(buf), 65526u);
  EXPECT_EQ(source->requests.size(), 1u);
  EXPECT_EQ(0, std::memcmp(buf.data(), data.data() + 10, 65526));
}

TEST(ByteSourceStreamTest, DisposeReturnsReadAheadOnceAndLaterReadsFail) {
  // The pool is shared by the whole process, so the checks compare with this starting figure
  // instead of zero.
  int64_t before = RawArrayPool::Shared().OutstandingBytes();
  auto source = std::make_shared<RecordingSource>(Pattern(1000));
  {
    ByteSourceStream stream(source, 0, 1000, true);
    uint8_t buf[10];
    stream.Read(buf);
    // The whole 65536-byte buffer is counted although the window holds just 1000 bytes.
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), before + 65536);
    stream.Dispose();
    // A repeated Dispose must not return the buffer again, which would push the outstanding total
    // below `before`. The check after the scope covers the destructor in the same way.
    stream.Dispose();
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), before);
    try {
      stream.Read(buf);
      ADD_FAILURE();
    } catch (const ObjectDisposedError& e) {
      EXPECT_EQ(e.Message(), "Cannot access a disposed object. Object name: 'ByteSourceStream'.");
    }
  }
  EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), before);
  // Undisposed streams give the buffer back on destruction.
  {
    ByteSourceStream stream(source, 0, 1000, true);
    uint8_t buf[10];
    stream.Read(buf);
  }
  EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), before);
}

TEST(ByteSourceStreamTest, UnsupportedOperationsAndBadWindows) {
  auto source = std::make_shared<RecordingSource>(Pattern(10));
  ByteSourceStream stream(source, 0, 10, true);
  EXPECT_FALSE(stream.CanSeek());
  EXPECT_THROW(stream.Length(), UnsupportedError);
  EXPECT_THROW(stream.Position(), UnsupportedError);
  EXPECT_THROW(stream.SetPosition(0), UnsupportedError);
  EXPECT_THROW(stream.Seek(0, SeekOrigin::kBegin), UnsupportedError);
  EXPECT_THROW(stream.SetLength(0), UnsupportedError);
  uint8_t b[1] = {0};
  EXPECT_THROW(stream.Write(b), UnsupportedError);
  ExpectOutOfRange([&] { ByteSourceStream(source, -1, 10, true); }, "start",
                   "The window start must not be negative; got -1. (Parameter 'start')");
  ExpectOutOfRange([&] { ByteSourceStream(source, 0, -2, true); }, "length",
                   "The window length must not be negative; got -2. (Parameter 'length')");
  // INT64_MAX is a valid start by itself and 1 a valid length; their sum is what does not fit. The
  // failure is reported against the length.
  ExpectOutOfRange([&] { ByteSourceStream(source, INT64_MAX, 1, true); }, "length",
                   "The window end overflows a 64-bit offset; got length 1. (Parameter 'length')");
}

// ---- Concurrency ----

TEST(FileByteSourceTest, ConcurrentReadsAtRandomOffsetsGetTheRightBytes) {
  auto data = Pattern(1 << 20, 7);
  TempFile file(data);
  auto source = FileByteSource::Open(file.path());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::vector<uint8_t> buf(5000);
      for (int i = 0; i < 2000; ++i) {
        // Offsets run up to 99 bytes past the end, so the end-of-data path is exercised under
        // contention too.
        int64_t offset = static_cast<int64_t>(rng() % (data.size() + 100));
        size_t len = 1 + rng() % buf.size();
        std::span<uint8_t> dest(buf.data(), len);
        // The bytes that really exist at this offset. With 1048576 bytes in the file, offset
        // 1048570 and len 100 give 6. ReadExactly throws when data runs out early, so it is asked
        // for `want` bytes, not `len`.
        size_t want = offset >= static_cast<int64_t>(data.size())
                          ? 0
                          : std::min(len, data.size() - static_cast<size_t>(offset));
        // Uses ReadAt here because ReadExactly with an empty destination returns without reading
        // and would prove nothing.
        if (want == 0) {
          if (source->ReadAt(offset, dest) != 0) ++mismatches;
          continue;
        }
        source->ReadExactly(offset, dest.first(want));
        if (std::memcmp(buf.data(), data.data() + offset, want) != 0) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  source->Dispose();
}

TEST(StreamByteSourceTest, ConcurrentReadersTakeTurnsOnTheStream) {
  auto data = Pattern(100000, 3);
  auto source = std::make_shared<StreamByteSource>(std::make_shared<TestStream>(data, true), false);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      uint8_t buf[333];
      for (int i = 0; i < 500; ++i) {
        // The modulus keeps the full 333 bytes inside the data: the largest offset is 99666, so a
        // read ends at 99999 at the latest.
        int64_t offset = rng() % (data.size() - sizeof buf);
        source->ReadExactly(offset, buf);
        if (std::memcmp(buf, data.data() + offset, sizeof buf) != 0) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(StreamByteSourceTest, FailingReadReleasesTheLockAndPassesThrough) {
  auto stream = std::make_shared<TestStream>(Pattern(100), true);
  // Offset 60 lies beyond the failure point and offset 0 before it, so one stream can both fail
  // and then succeed. The second read runs on another thread, which would block for good if the
  // failed one had kept the mutex.
  stream->fail_after = 50;
  StreamByteSource source(stream, true);
  uint8_t buf[10];
  try {
    source.ReadAt(60, buf);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.Message(), "injected read failure");
  }
  // The mutex was released: another read (from another thread too) proceeds.
  std::thread([&] { EXPECT_EQ(source.ReadAt(0, buf), 10u); }).join();
  source.Dispose();
  EXPECT_EQ(stream->disposals, 0);  // left open
}

// ---- TryCreate and FromStream ----

TEST(TryCreateTest, ReadOnlyMemoryStreamIsReadInPlace) {
  for (bool leave_open : {false, true}) {
    SCOPED_TRACE(leave_open);
    // `false` makes the memory stream read-only, the condition for reading its bytes in place; the
    // next test passes `true` and gets a stream wrapper instead.
    auto stream = std::make_shared<MemoryStream>(Pattern(1000), false);
    auto source = ByteSource::TryCreate(stream, leave_open);
    ASSERT_NE(dynamic_cast<MemoryByteSource*>(source.get()), nullptr);
    std::span<const uint8_t> view;
    ASSERT_TRUE(source->TryGetMemory(view));
    EXPECT_EQ(view.data(), stream->Bytes().data());  // no copy
    EXPECT_EQ(view.size(), 1000u);
    source->Dispose();
    // Disposing the source closes the stream unless it was left open, even though the bytes were
    // read without going through the stream.
    EXPECT_EQ(stream->CanRead(), leave_open);
    // The view outlives disposal (the source holds the storage).
    EXPECT_EQ(view[999], Pattern(1000)[999]);
  }
}

TEST(TryCreateTest, WritableMemoryStreamIsReadThroughTheStream) {
  auto stream = std::make_shared<MemoryStream>(Pattern(100), true);
  auto source = ByteSource::TryCreate(stream, true);
  EXPECT_NE(dynamic_cast<StreamByteSource*>(source.get()), nullptr);
}

TEST(TryCreateTest, FileStreamBecomesPositionalReadsOnItsDescriptor) {
  auto data = Pattern(5000);
  TempFile file(data);
  for (bool leave_open : {false, true}) {
    SCOPED_TRACE(leave_open);
    auto stream = FileStream::Open(file.path());
    // An arbitrary position that serves as a marker: positional reads must leave it alone, and
    // with leave_open the caller's next read has to continue from byte 17.
    stream->SetPosition(17);
    auto source = ByteSource::TryCreate(stream, leave_open);
    ASSERT_NE(dynamic_cast<FileByteSource*>(source.get()), nullptr);
    EXPECT_EQ(source->Length(), 5000);
    uint8_t buf[100];
    source->ReadExactly(4900, buf);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 4900, 100));
    EXPECT_EQ(stream->Position(), 17);  // never moved
    source->Dispose();
    EXPECT_EQ(stream->CanRead(), leave_open);
    if (leave_open) {
      // The caller keeps the stream; its reads still work.
      EXPECT_EQ(stream->Read(buf), 100u);
      EXPECT_EQ(0, std::memcmp(buf, data.data() + 17, 100));
      stream->Dispose();
    }
  }
}

TEST(TryCreateTest, LeftOpenFileStreamDisposedByCallerLeavesSourceReadable) {
  // Regression: a source over a left-open file stream must not read a
  // descriptor number the caller closed (it could belong to another file).
  auto data = Pattern(4096);
  TempFile file(data);
  auto stream = FileStream::Open(file.path());
  auto source = ByteSource::TryCreate(stream, true);
  stream->Dispose();
  // POSIX hands out the lowest free descriptor number, so this open may receive one just released.
  // The different seed gives the second file other contents, which makes a read through a recycled
  // number show up as a mismatch.
  TempFile other(Pattern(4096, 99));
  auto other_stream = FileStream::Open(other.path());  // may reuse a freed number
  uint8_t buf[64];
  source->ReadExactly(1000, buf);
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 1000, 64));
}

TEST(TryCreateTest, OtherSeekableStreamIsWrappedWithoutCopy) {
  for (bool leave_open : {false, true}) {
    SCOPED_TRACE(leave_open);
    auto data = Pattern(3000);
    auto stream = std::make_shared<TestStream>(data, true);
    auto source = ByteSource::TryCreate(stream, leave_open);
    ASSERT_NE(dynamic_cast<StreamByteSource*>(source.get()), nullptr);
    // Creating the source must not read. After the 10-byte ReadExactly the count is 1, so just the
    // requested range was fetched.
    EXPECT_EQ(stream->reads, 0);  // nothing copied up front
    uint8_t buf[10];
    source->ReadExactly(2990, buf);
    EXPECT_EQ(0, std::memcmp(buf, data.data() + 2990, 10));
    EXPECT_EQ(stream->reads, 1);
    source->Dispose();
    // The second call must have no effect: an owned stream is disposed once in total, a left-open
    // one not at all.
    source->Dispose();
    EXPECT_EQ(stream->disposals, leave_open ? 0 : 1);
  }
}

TEST(TryCreateTest, NonSeekableStreamGivesNoSourceAndNullFails) {
  auto stream = std::make_shared<TestStream>(Pattern(10), false);
  // A null result means the stream was not taken over: it is neither read nor disposed, even with
  // leave_open false, so the caller still owns it and can try FromStream.
  EXPECT_EQ(ByteSource::TryCreate(stream, false), nullptr);
  EXPECT_EQ(stream->disposals, 0);
  EXPECT_EQ(stream->reads, 0);
  try {
    ByteSource::TryCreate(nullptr, false);
    ADD_FAILURE();
  } catch (const ArgumentNullError& e) {
    EXPECT_EQ(e.ParamName(), "stream");
  }
}

// Follows ownership through three calls on one SourceStream: wrapped while left open, handed over
// when not, and wrapped again once there is nothing left to hand over. The disposal count of the
// innermost stream shows who was responsible at each point.
TEST(TryCreateTest, SourceStreamHandsItsSourceBackOnce) {
  auto inner_stream = std::make_shared<TestStream>(Pattern(100), true);
  auto inner = std::make_shared<StreamByteSource>(inner_stream, false);
  auto source_stream = std::make_shared<SourceStream>(inner);

  // leave_open: the source is not taken; the stream is wrapped instead.
  auto wrapped = ByteSource::TryCreate(source_stream, true);
  EXPECT_NE(wrapped.get(), inner.get());
  EXPECT_NE(dynamic_cast<StreamByteSource*>(wrapped.get()), nullptr);

  // Taking it: the very same source; the SourceStream keeps reading it but
  // no longer disposes it.
  auto taken = ByteSource::TryCreate(source_stream, false);
  EXPECT_EQ(taken.get(), inner.get());
  uint8_t buf[5];
  EXPECT_EQ(source_stream->Read(buf), 5u);
  source_stream->Dispose();
  EXPECT_EQ(inner_stream->disposals, 0);

  // Already taken: the stream itself gets wrapped.
  auto again = ByteSource::TryCreate(source_stream, false);
  EXPECT_NE(again.get(), inner.get());
  EXPECT_NE(dynamic_cast<StreamByteSource*>(again.get()), nullptr);

  // Whoever took the source now has to dispose it; until this call the innermost stream has seen
  // no disposal, even though the SourceStream was disposed earlier.
  taken->Dispose();
  EXPECT_EQ(inner_stream->disposals, 1);
}

// Races the hand-over against disposal for 200 rounds, so that different interleavings get a
// chance to occur. The source must end up either with the taker, undisposed, or disposed once by
// the stream, never both.
TEST(TryCreateTest, ConcurrentTakeAndDisposeHandTheSourceToExactlyOne) {
  for (int round = 0; round < 200; ++round) {
    auto inner_stream = std::make_shared<TestStream>(Pattern(10), true);
    auto inner = std::make_shared<StreamByteSource>(inner_stream, false);
    auto source_stream = std::make_shared<SourceStream>(inner);
    ByteSourcePtr taken;
    std::thread a([&] { taken = ByteSource::TryCreate(source_stream, false); });
    std::thread b([&] { source_stream->Dispose(); });
    a.join();
    b.join();
    // Read after both joins, so `taken` needs no synchronisation of its own. Pointer identity
    // tells which side won.
    bool got_inner = taken.get() == inner.get();
    // Either the dispose won (inner disposed, TryCreate wrapped the stream)
    // or the take won (inner not disposed by the stream).
    EXPECT_EQ(inner_stream->disposals, got_inner ? 0 : 1);
  }
}

// Covers an empty stream, which still yields a valid source of length 0, and one of 200000 bytes
// that arrives at most 1000 at a time, so the copy must loop.
TEST(FromStreamTest, NonSeekableStreamsAreCopiedAndDisposedUnlessLeftOpen) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{200000}}) {
    for (bool leave_open : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << " " << leave_open);
      auto data = Pattern(size);
      auto stream = std::make_shared<TestStream>(data, false, 1000);
      auto source = ByteSource::FromStream(stream, leave_open);
      ASSERT_NE(dynamic_cast<MemoryByteSource*>(source.get()), nullptr);
      EXPECT_EQ(source->Length(), static_cast<int64_t>(size));
      // The stream is finished with as soon as it has been copied, so an owned one is disposed
      // inside FromStream. The same check after the source's Dispose shows that it is not disposed
      // a second time.
      EXPECT_EQ(stream->disposals, leave_open ? 0 : 1);
      std::vector<uint8_t> got(size);
      source->ReadExactly(0, got);
      EXPECT_EQ(got, data);
      source->Dispose();
      EXPECT_EQ(stream->disposals, leave_open ? 0 : 1);
    }
  }
}

TEST(FromStreamTest, FailingCopyStillDisposesTheStreamUnlessLeftOpen) {
  for (bool leave_open : {false, true}) {
    SCOPED_TRACE(leave_open);
    auto stream = std::make_shared<TestStream>(Pattern(10000), false, 100);
    // Lets the copy get halfway before it fails. No source comes back to take responsibility for
    // the stream, so FromStream itself must dispose an owned one while letting the original error
    // through.
    stream->fail_after = 5000;
    try {
      ByteSource::FromStream(stream, leave_open);
      ADD_FAILURE();
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), "injected read failure");
    }
    EXPECT_EQ(stream->disposals, leave_open ? 0 : 1);
  }
}

TEST(FromStreamTest, SeekableStreamsAreNotCopied) {
  auto stream = std::make_shared<TestStream>(Pattern(100), true);
  auto source = ByteSource::FromStream(stream, false);
  EXPECT_NE(dynamic_cast<StreamByteSource*>(source.get()), nullptr);
  EXPECT_EQ(stream->reads, 0);
  // Unlike the copied case, the source still needs the stream, so ownership passes to it and
  // disposal waits until the source is disposed.
  EXPECT_EQ(stream->disposals, 0);
}

// ---- SourceStream ----

TEST(SourceStreamTest, SeekRules) {
  // Builds a fresh 100-byte stream for each case, so a position left by one case cannot affect the
  // next.
  auto make = [] {
    auto bytes = std::make_shared<std::vector<uint8_t>>(Pattern(100));
    return std::make_shared<SourceStream>(
        std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*bytes), bytes));
  };
  // One seek per row, starting from `start`. Targets past the end are allowed (100 + 5 gives 105),
  // while a negative target fails under the name "value", with the same message SetPosition gives.
  // A sum that does not fit 64 bits is blamed on the offset instead.
  struct Case {
    const char* name;
    int64_t start;
    int64_t offset;
    SeekOrigin origin;
    int64_t result;  // -1: fails
    const char* param;
    const char* message;
  } cases[] = {
      {"begin", 40, 10, SeekOrigin::kBegin, 10, "", ""},
      {"current", 40, 10, SeekOrigin::kCurrent, 50, "", ""},
      {"current back", 40, -40, SeekOrigin::kCurrent, 0, "", ""},
      {"end", 40, -1, SeekOrigin::kEnd, 99, "", ""},
      {"past end", 0, 5, SeekOrigin::kEnd, 105, "", ""},
      {"before start", 40, -41, SeekOrigin::kCurrent, -1, "value",
       "The position must not be negative; got -1. (Parameter 'value')"},
      {"negative begin", 0, -3, SeekOrigin::kBegin, -1, "value",
       "The position must not be negative; got -3. (Parameter 'value')"},
      {"bad origin", 0, 0, static_cast<SeekOrigin>(7), -1, "origin",
       "The seek origin is not one of Begin, Current or End; got 7. (Parameter 'origin')"},
      {"overflow", 40, INT64_MAX, SeekOrigin::kCurrent, -1, "offset",
       "The seek offset overflows the position; got 9223372036854775807. (Parameter 'offset')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    s->SetPosition(c.start);
    if (c.result >= 0) {
      EXPECT_EQ(s->Seek(c.offset, c.origin), c.result);
      EXPECT_EQ(s->Position(), c.result);
    } else {
      ExpectOutOfRange([&] { s->Seek(c.offset, c.origin); }, c.param, c.message);
      // A refused seek must leave the position where it was.
      EXPECT_EQ(s->Position(), c.start);
    }
  }
}

TEST(SourceStreamTest, ReadsFollowThePositionAndPastTheEndGivesZero) {
  auto data = Pattern(100);
  auto bytes = std::make_shared<std::vector<uint8_t>>(data);
  auto inner = std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*bytes), bytes);
  SourceStream s(inner);
  EXPECT_TRUE(s.CanRead());
  EXPECT_TRUE(s.CanSeek());
  EXPECT_FALSE(s.CanWrite());
  EXPECT_EQ(s.Length(), 100);
  uint8_t buf[30];
  EXPECT_EQ(s.Read(buf), 30u);
  EXPECT_EQ(s.Position(), 30);
  s.SetPosition(90);
  EXPECT_EQ(s.Read(buf), 10u);
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 90, 10));
  // Positions beyond the end are legal. Reading there gives 0 and leaves the position at 1000
  // instead of pulling it back to the length.
  s.SetPosition(1000);
  EXPECT_EQ(s.Read(buf), 0u);
  EXPECT_EQ(s.Position(), 1000);
  ExpectOutOfRange([&] { s.SetPosition(-1); }, "value",
                   "The position must not be negative; got -1. (Parameter 'value')");
  EXPECT_THROW(s.SetLength(5), UnsupportedError);
  EXPECT_THROW(s.Write(std::span<const uint8_t>(buf, 1)), UnsupportedError);
  s.Flush();
}

TEST(SourceStreamTest, DisposeDisposesTheOwnedSourceOnce) {
  auto inner_stream = std::make_shared<TestStream>(Pattern(10), true);
  auto s = std::make_shared<SourceStream>(std::make_shared<StreamByteSource>(inner_stream, false));
  s->Dispose();
  s->Dispose();
  EXPECT_EQ(inner_stream->disposals, 1);
  // After disposal there is nothing left to hand over, so a later taker gets null and not a
  // disposed source.
  EXPECT_EQ(s->TakeOwnedSource(), nullptr);
}

// ---- FileStream ----

TEST(FileStreamTest, OpenFailuresNameThePath) {
  std::string missing = testing::TempDir() + "tabulo_no_such_file";
  try {
    FileStream::Open(missing);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.Message(), "Could not open the file '" + missing + "': No such file or directory.");
  }
  std::string dir = testing::TempDir();
  // The message is expected to quote the path as it was passed, so the trailing slash is dropped
  // before both the call and the comparison.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  try {
    FileStream::Open(dir);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.Message(), "Could not open the file '" + dir + "': it is a directory.");
  }
  try {
    // The explicit length keeps the NUL inside the view; built from the bare literal, it would
    // stop after "a". System calls end a path at the first NUL too, so without the refusal a
    // different file would be named.
    FileStream::Open(std::string_view("a\0b", 3));
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "The path contains a NUL byte. (Parameter 'path')");
  }
}

TEST(FileStreamTest, ReadsSeeksAndClosesOnExec) {
  auto data = Pattern(1000);
  TempFile file(data);
  auto s = FileStream::Open(file.path());
  EXPECT_EQ(s->Kind(), StreamKind::kFile);
  EXPECT_TRUE(s->CanSeek());
  EXPECT_EQ(s->Length(), 1000);
  // Close-on-exec keeps the descriptor from leaking into programs that the process later starts.
  int flags = ::fcntl(s->Handle()->Fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_EQ(s->Seek(-10, SeekOrigin::kEnd), 990);
  uint8_t buf[64];
  EXPECT_EQ(s->Read(buf), 10u);
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 990, 10));
  EXPECT_EQ(s->Read(buf), 0u);
  // A negative target raises IoError here, whereas SourceStream reports it as an out-of-range
  // argument. Callers that handle both kinds of stream have to expect either.
  EXPECT_THROW(s->Seek(-1, SeekOrigin::kBegin), IoError);
  s->Dispose();
  EXPECT_FALSE(s->CanRead());
  EXPECT_THROW(s->Read(buf), ObjectDisposedError);
}

// A seek forwards past the largest position used to wrap around in the
// memory stream (undefined behaviour, then "before the beginning"); every
// seekable stream now refuses it, and a bad origin, with the same argument
// failures, and keeps its own refusal of a negative target.
TEST(StreamSeekTest, OverflowAndBadOriginAreRefusedAlikeByEveryStream) {
  auto data = Pattern(100);
  TempFile file(data);
  struct Case {
    const char* name;
    std::function<StreamPtr()> make;
  } cases[] = {
      {"memory", [&] { return std::make_shared<MemoryStream>(data); }},
      {"file", [&] { return StreamPtr(FileStream::Open(file.path())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr s = c.make();
    s->SetPosition(40);
    ExpectOutOfRange([&] { s->Seek(INT64_MAX, SeekOrigin::kCurrent); }, "offset",
                     "The seek offset overflows the position; got 9223372036854775807. (Parameter 'offset')");
    // Measured from the end, the sum is 100 + INT64_MAX - 50, which is 50 too large, so the
    // overflow check must use the length as its base and not just the current position.
    ExpectOutOfRange([&] { s->Seek(INT64_MAX - 50, SeekOrigin::kEnd); }, "offset",
                     "The seek offset overflows the position; got 9223372036854775757. (Parameter 'offset')");
    ExpectOutOfRange([&] { s->Seek(0, static_cast<SeekOrigin>(3)); }, "origin",
                     "The seek origin is not one of Begin, Current or End; got 3. (Parameter 'origin')");
    EXPECT_EQ(s->Position(), 40);
    try {
      s->Seek(-41, SeekOrigin::kCurrent);
      ADD_FAILURE() << "a seek before the beginning was accepted";
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), "An attempt was made to move the position before the beginning of the stream.");
    }
    EXPECT_EQ(s->Position(), 40);
    // The exact upper limit: 40 + (INT64_MAX - 40) is INT64_MAX, which still fits and must be
    // accepted.
    EXPECT_EQ(s->Seek(INT64_MAX - 40, SeekOrigin::kCurrent), INT64_MAX);
  }
}

TEST(FileStreamTest, PipeIsReadInOrderAndCopiedByFromStream) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto data = Pattern(3000);
  // Written before anything reads, so the data has to fit in the pipe's buffer or this call would
  // block. The write end is closed next, because the reader sees the end of the data only when no
  // writer remains.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), 3000);
  ::close(fds[1]);
  auto s = FileStream::Adopt(fds[0]);
  EXPECT_FALSE(s->CanSeek());
  // The attempt must not consume anything: a pipe cannot be rewound, and the copy below still
  // expects all 3000 bytes.
  EXPECT_EQ(ByteSource::TryCreate(s, true), nullptr);
  auto source = ByteSource::FromStream(s, false);
  EXPECT_EQ(source->Length(), 3000);
  EXPECT_FALSE(s->CanRead());  // disposed after the copy
  std::vector<uint8_t> got(3000);
  source->ReadExactly(0, got);
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace tabulo
