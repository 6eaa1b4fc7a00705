#include "core/writer/write_offload_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/io/errors.h"
#include "core/writer/biff_buffer.h"
#include "tests/core/parallel/forked_child.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo {
namespace {

using namespace std::chrono_literals;

// Records what it is given; can block each write until released and fail a
// chosen write.
class Sink final : public Stream {
 public:
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  void Write(std::span<const uint8_t> src) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return !blocking || released; });
    if (started == fail_on) throw IoError("The sink failed.");
    bytes.insert(bytes.end(), src.begin(), src.end());
  }
  void Flush() override { ++flushes; }
  void Dispose() override { ++disposals; }

  void WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> bytes;
  int started = 0;
  int fail_on = 0;
  bool blocking = false;
  bool released = false;
  std::atomic<int> flushes{0};
  std::atomic<int> disposals{0};
};

std::vector<uint8_t> Fill(uint8_t v, size_t n) { return std::vector<uint8_t>(n, v); }

struct PoolCounts {
  int64_t shared = RawArrayPool::Shared().OutstandingBytes();
  int64_t buffers = BiffBuffer::Pool().OutstandingBytes();
  void ExpectUnchanged() const {
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), shared);
    EXPECT_EQ(BiffBuffer::Pool().OutstandingBytes(), buffers);
  }
};

TEST(WriteOffloadStreamConcurrentTest, AFullQueueMakesTheNextWriteWaitForTheRunningConsumer) {
  PoolCounts counts;
  auto sink = std::make_shared<Sink>();
  sink->blocking = true;
  WorkerPool pool(2);
  {
    WriteOffloadStream s(sink, &pool);
    s.Write(Fill(1, 10));
    sink->WaitStarted(1);  // the consumer holds the first buffer
    for (uint8_t v = 2; v <= 5; ++v) s.Write(Fill(v, 10));
    EXPECT_EQ(s.QueuedBuffers(), 4u);
    // The write finds room only once the consumer, held in the sink, has
    // gone on to the second buffer: it returns after the release, however
    // late either thread gets there.
    std::atomic<bool> writing{false};
    std::atomic<bool> done{false};
    bool returned_before_release = false;
    std::thread producer([&] {
      writing = true;
      s.Write(Fill(6, 10));
      std::lock_guard<std::mutex> lock(sink->mutex);
      returned_before_release = !sink->released;
      done = true;
    });
    ASSERT_TRUE(testing::AwaitCondition([&] { return writing.load(); }));
    EXPECT_FALSE(done.load());
    sink->Release();
    producer.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(returned_before_release);
    s.Close();
    s.Close();
  }
  ASSERT_EQ(sink->bytes.size(), 60u);
  for (size_t i = 0; i < 60; ++i) ASSERT_EQ(sink->bytes[i], 1 + i / 10) << i;
  EXPECT_EQ(sink->disposals.load(), 1);
  counts.ExpectUnchanged();
}

TEST(WriteOffloadStreamConcurrentTest, AFailureOnTheSecondBufferReturnsEveryArrayAndFailsLaterCalls) {
  PoolCounts counts;
  auto sink = std::make_shared<Sink>();
  sink->blocking = true;
  sink->fail_on = 2;
  WorkerPool pool(2);
  {
    WriteOffloadStream s(sink, &pool);
    s.Write(Fill(1, 10));
    sink->WaitStarted(1);
    for (uint8_t v = 2; v <= 5; ++v) {
      BiffBuffer b(64);
      b.Append(Fill(v, 20));
      BiffBuffer::Detached d = b.DetachBuffer();
      s.EnqueueOwned(std::move(d.array), d.length);
    }
    sink->Release();
    sink->WaitStarted(2);
    // The failure reaches the producer on a call once the consumer has met
    // it, and every call after.
    const bool failed = testing::AwaitCondition([&] {
      try {
        s.Write(Fill(9, 3));
        return false;
      } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "The sink failed.");
        return true;
      }
    });
    EXPECT_TRUE(failed);
    EXPECT_THROW(s.Write(Fill(9, 3)), IoError);
    PooledBytes owned(32, BiffBuffer::Pool());
    EXPECT_THROW(s.EnqueueOwned(std::move(owned), 32), IoError);
    EXPECT_THROW(s.Flush(), IoError);
    EXPECT_THROW(s.Close(), IoError);
    s.Close();  // once only
  }
  EXPECT_EQ(sink->bytes.size(), 10u);
  EXPECT_EQ(sink->disposals.load(), 1);
  EXPECT_EQ(sink->flushes.load(), 0);
  counts.ExpectUnchanged();
}

TEST(WriteOffloadStreamConcurrentTest, AProducerOnTheOnlyWorkerCompletes) {
  PoolCounts counts;
  auto sink = std::make_shared<Sink>();
  WorkerPool pool(1);
  std::promise<void> finished;
  auto future = finished.get_future();
  pool.Post([&] {
    // The consumer task queues behind this one: the producer must write
    // itself whenever the queue is full, and at the end.
    WriteOffloadStream s(sink, &pool);
    for (int i = 0; i < 50; ++i) s.Write(Fill(static_cast<uint8_t>(i), 100));
    s.Flush();
    s.Close();
    finished.set_value();
  });
  ASSERT_EQ(future.wait_for(testing::kHandshakeLimit), std::future_status::ready);
  ASSERT_EQ(sink->bytes.size(), 5000u);
  for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(sink->bytes[i], i / 100) << i;
  EXPECT_EQ(sink->flushes.load(), 1);
  counts.ExpectUnchanged();
}

TEST(WriteOffloadStreamConcurrentTest, ManyWritesKeepTheirOrderAcrossTheConsumer) {
  PoolCounts counts;
  auto sink = std::make_shared<Sink>();
  {
    WriteOffloadStream s(sink, nullptr);
    for (int i = 0; i < 2000; ++i) s.Write(Fill(static_cast<uint8_t>(i), 1 + i % 7));
    s.Close();
  }
  size_t pos = 0;
  for (int i = 0; i < 2000; ++i) {
    for (int k = 0; k < 1 + i % 7; ++k) ASSERT_EQ(sink->bytes[pos++], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(pos, sink->bytes.size());
  counts.ExpectUnchanged();
}

// Close keeps the inner stream from every later writer; a flush after it
// used to wait for that claim to be let go, which never happens.
TEST(WriteOffloadStreamConcurrentTest, FlushAfterCloseReturnsInsteadOfWaitingForever) {
  auto sink = std::make_shared<Sink>();
  auto* s = new WriteOffloadStream(sink);  // left alive if the flush hangs
  s->Write(Fill(3, 10));
  s->Close();
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> future = done->get_future();
  std::thread([s, done] {
    try {
      s->Flush();
      done->set_value(true);
    } catch (...) {
      done->set_value(false);
    }
  }).detach();
  ASSERT_EQ(future.wait_for(testing::kHandshakeLimit), std::future_status::ready) << "the flush after Close hangs";
  EXPECT_TRUE(future.get());
  delete s;
  EXPECT_EQ(sink->bytes, Fill(3, 10));
  EXPECT_EQ(sink->flushes.load(), 0);
  EXPECT_EQ(sink->disposals.load(), 1);
}

// A child forked while the consumer is inside a write to the inner stream,
// with a buffer queued behind it: every call fails with the reason, an
// owned buffer handed in still goes back to its pool, and neither closing
// nor destroying the stream writes to, disposes or waits for anything.
TEST(WriteOffloadStreamConcurrentTest, AForkedChildNeitherWritesNorWaits) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  WorkerPool pool(1);
  auto sink = std::make_shared<Sink>();
  sink->blocking = true;
  auto stream = std::make_unique<WriteOffloadStream>(sink, &pool);
  stream->Write(Fill(1, 100));
  sink->WaitStarted(1);
  stream->Write(Fill(2, 100));
  const pid_t owner = getpid();
  const int child = testing::InForkedChild([&] {
    const std::string want = "The writer's write-behind queue belongs to process " + std::to_string(owner) +
                             ", which opened it; a forked child (process " + std::to_string(getpid()) +
                             ") cannot write through it. Open the writer again in the child.";
    const PoolCounts before;
    PooledBytes owned(64, BiffBuffer::Pool());
    const std::function<void()> calls[] = {
        [&] { stream->Write(Fill(3, 100)); },
        [&] { stream->EnqueueOwned(std::move(owned), 64); },
        [&] { stream->Flush(); },
        [&] { stream->Close(); },
        [&] { stream->Close(); },
    };
    for (const auto& call : calls) {
      try {
        call();
        return 1;
      } catch (const InvalidOperationError& e) {
        if (e.Message() != want) return 2;
      }
    }
    before.ExpectUnchanged();
    if (::testing::Test::HasFailure()) return 3;
    if (stream->QueuedBuffers() != 0) return 4;
    stream.reset();
    return sink->disposals.load() == 0 && sink->flushes.load() == 0 ? 0 : 5;
  });
  EXPECT_EQ(child, 0);
  sink->Release();
  stream->Close();
  std::vector<uint8_t> want = Fill(1, 100);
  const std::vector<uint8_t> second = Fill(2, 100);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(sink->bytes, want);
  EXPECT_EQ(sink->disposals.load(), 1);
}

TEST(WriteOffloadStreamTest, EmptyWritesFlushFinalityAndAbandon) {
  PoolCounts counts;
  auto sink = std::make_shared<Sink>();
  {
    WriteOffloadStream s(sink);
    EXPECT_FALSE(s.CanRead());
    EXPECT_FALSE(s.CanSeek());
    EXPECT_TRUE(s.CanWrite());
    EXPECT_THROW(s.Length(), UnsupportedError);
    uint8_t into[2];
    EXPECT_THROW(s.Read(into), UnsupportedError);
    s.Write({});
    s.EnqueueOwned(PooledBytes(16, BiffBuffer::Pool()), 0);  // returned, nothing queued
    EXPECT_EQ(s.QueuedBuffers(), 0u);
    s.Write(Fill(7, 5));
    s.Flush();
    EXPECT_EQ(sink->bytes, Fill(7, 5));
    EXPECT_EQ(sink->flushes.load(), 1);
    try {
      s.Write(Fill(8, 1));
      ADD_FAILURE() << "written after the flush";
    } catch (const InvalidOperationError& e) {
      EXPECT_STREQ(e.what(), "The channel has been closed.");
    }
    s.Close();
  }
  EXPECT_EQ(sink->disposals.load(), 1);

  // A destructor without Close() drops what is queued and disposes quietly.
  auto blocked = std::make_shared<Sink>();
  blocked->blocking = true;
  {
    WorkerPool pool(1);
    {
      WriteOffloadStream s(blocked, &pool);
      s.Write(Fill(1, 4));
      blocked->WaitStarted(1);
      s.Write(Fill(2, 4));
      blocked->Release();
    }
  }
  EXPECT_EQ(blocked->disposals.load(), 1);
  counts.ExpectUnchanged();
}

}  // namespace
}  // namespace tabulo
