/*
 * Wraps the caller's C read and close callbacks as engine sources, checks what they return, and
 * gathers a whole stream into one buffer under a size limit. Each read enters the object's
 * CloseGate, calls back, and leaves the gate through a scope guard, while closing shuts the gate,
 * waits for the reads inside, and only then runs the close callback. A callback explains a failure
 * by storing a message with tb_set_source_error; the readers clear that message before calling
 * back, and SourceErrors takes it when the result is invalid.
 */
#include "native/callback_source.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/fork_owner.h"
#include "native/export_frame.h"
#include "native/last_error.h"

namespace tabulo::native {

namespace detail {

// The shift drops the upper half of the generation and leaves the low 32 bits of the word free for
// the count.
uint64_t CloseGate::Tag() noexcept { return ForkOwner::CurrentGeneration() << 32; }

bool CloseGate::Enter() noexcept {
  // Counted before the flag is tested: a close that sets the flag after this
  // increment sees the count and waits; one that set it before is seen here.
  // A count left by an ancestor's reads, which never leave, starts over.
  const uint64_t tag = Tag();
  uint64_t seen = in_flight_.load();
  // With generation 2, a word holding generation 2 and count 3 becomes count 4, while one holding
  // generation 1 and count 3 becomes generation 2 with count 1. A failed exchange reloads seen, so
  // the choice is made again on the current value.
  while (!in_flight_.compare_exchange_weak(seen, (seen & ~kCountMask) == tag ? seen + 1 : tag | 1)) {
  }
  if (closed_.load()) {
    // The increment has to be taken back, or a closer would wait for a read that never runs.
    Leave();
    return false;
  }
  return true;
}

void CloseGate::Leave() noexcept {
  // fetch_sub returns the value before the decrement, so 1 means the last read has left. The
  // wake-up is skipped while the gate is open, because only BeginClose waits.
  if ((in_flight_.fetch_sub(1) & kCountMask) == 1 && closed_.load()) in_flight_.notify_all();
}

bool CloseGate::BeginClose() noexcept {
  // Later callers return at once, without waiting for the first closer to finish.
  if (closed_.exchange(true)) return false;
  const uint64_t tag = Tag();
  // The count is read again after each wake-up, since a late Enter may raise it briefly before
  // backing out. A word with another generation's tag ends the loop, as those reads cannot leave
  // in this process.
  for (uint64_t n = in_flight_.load(); (n & ~kCountMask) == tag && (n & kCountMask) != 0; n = in_flight_.load()) {
    in_flight_.wait(n);
  }
  return true;
}

}  // namespace detail

namespace {

// Leaves the gate on every exit of a read.
struct InFlight {
  detail::CloseGate& gate;
  ~InFlight() { gate.Leave(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// CallbackByteSource

std::shared_ptr<CallbackByteSource> CallbackByteSource::TryCreate(const tb_source* source,
                                                                  const uint64_t* out_handle) {
  // A refused structure throws before any object exists, so no destructor runs the caller's close
  // callback for it.
  if (source == nullptr || out_handle == nullptr || source->struct_size != sizeof(tb_source) ||
      source->read_at == nullptr || source->length < 0) {
    throw ArgumentCheckError(std::string(kInvalidMessage));
  }
  return std::make_shared<CallbackByteSource>(*source);
}

CallbackByteSource::CallbackByteSource(const tb_source& source) noexcept
    : user_(source.user), length_(source.length), read_at_(source.read_at), close_(source.close) {}

size_t CallbackByteSource::ReadAt(int64_t offset, std::span<uint8_t> dest) {
  CheckOffset(offset);
  if (!gate_.Enter()) throw ObjectDisposedError("CallbackByteSource");
  InFlight leave{gate_};
  // A read at or past the end returns 0 without calling back, which leaves 0 from the callback
  // itself to mean a source shorter than declared.
  if (offset >= length_ || dest.empty()) return 0;
  // Clears any older message on this thread, so a failure below cannot be reported with the text
  // of an earlier one.
  LastError::ClearSourceError();
  // With length 100, offset 90 and room for 64 bytes, the callback is asked for 10. A shorter
  // positive result is accepted and returned as it is.
  const int64_t count =
      std::min<int64_t>(length_ - offset, static_cast<int64_t>(std::min<size_t>(dest.size(), INT64_MAX)));
  const int64_t r = read_at_(user_, offset, dest.data(), count);
  if (r < 0 || r > count) {
    throw SourceErrors::CreateReadFailure("tb_source.read_at at offset " + DecimalText(offset), r,
                                          count);
  }
  if (r == 0) {
    throw IoError("The source ended at offset " + DecimalText(offset) +
                  ", before its declared length of " + DecimalText(length_) + " bytes.");
  }
  return static_cast<size_t>(r);
}

void CallbackByteSource::Close() noexcept {
  // BeginClose comes first in the test, so the gate shuts and reads drain even when the caller
  // gave no close callback.
  if (gate_.BeginClose() && close_ != nullptr) close_(user_);
}

// ---------------------------------------------------------------------------
// CallbackReadStream

std::shared_ptr<CallbackReadStream> CallbackReadStream::TryCreate(const tb_stream* stream,
                                                                  const uint64_t* out_handle) {
  if (stream == nullptr || out_handle == nullptr || stream->struct_size != sizeof(tb_stream) ||
      stream->read == nullptr) {
    throw ArgumentCheckError(std::string(kInvalidMessage));
  }
  return std::make_shared<CallbackReadStream>(*stream);
}

CallbackReadStream::CallbackReadStream(const tb_stream& stream) noexcept
    : user_(stream.user), read_(stream.read), close_(stream.close) {}

size_t CallbackReadStream::ReadCallback(std::span<uint8_t> dest) {
  LastError::ClearSourceError();
  const auto requested = static_cast<int64_t>(std::min<size_t>(dest.size(), INT64_MAX));
  const int64_t r = read_(user_, dest.data(), requested);
  // One unsigned comparison covers both bad cases: a negative r turns into a value above any
  // possible request. Zero passes and means the end of the stream.
  if (static_cast<uint64_t>(r) > static_cast<uint64_t>(requested)) {
    throw SourceErrors::CreateReadFailure("tb_stream.read", r, requested);
  }
  return static_cast<size_t>(r);
}

size_t CallbackReadStream::Read(std::span<uint8_t> dest) {
  if (!gate_.Enter()) throw ObjectDisposedError("CallbackReadStream");
  InFlight leave{gate_};
  if (dest.empty()) return 0;
  // Replay bytes are served alone, even if dest has room for more: with 4 waiting and room for 10,
  // this returns 4 and the next read goes to the callback.
  if (replay_position_ < replay_.size()) {
    const size_t k = std::min(replay_.size() - replay_position_, dest.size());
    std::memcpy(dest.data(), replay_.data() + replay_position_, k);
    replay_position_ += k;
    if (replay_position_ == replay_.size()) {
      replay_.clear();
      replay_position_ = 0;
    }
    return k;
  }
  return ReadCallback(dest);
}

std::span<const uint8_t> CallbackReadStream::Prefill(size_t n) {
  if (!gate_.Enter()) throw ObjectDisposedError("CallbackReadStream");
  InFlight leave{gate_};
  // Bytes still waiting for replay come first, so nothing is reordered.
  std::vector<uint8_t> ahead(replay_.begin() + static_cast<ptrdiff_t>(replay_position_), replay_.end());
  size_t have = ahead.size();
  ahead.resize(std::max(n, have));
  // Callbacks may return short, so this repeats until n bytes are there or the stream ends. With n
  // 8 and 3 bytes waiting, the first request is for 5; with n or more waiting, nothing is read and
  // the view holds them all.
  while (have < n) {
    const size_t got = ReadCallback(std::span<uint8_t>(ahead).subspan(have, n - have));
    if (got == 0) break;
    have += got;
  }
  ahead.resize(have);
  replay_ = std::move(ahead);
  replay_position_ = 0;
  return replay_;
}

void CallbackReadStream::Close() noexcept {
  if (gate_.BeginClose() && close_ != nullptr) close_(user_);
}

// ---------------------------------------------------------------------------
// SourceErrors

IoError SourceErrors::CreateReadFailure(std::string_view prefix, int64_t r, int64_t requested) {
  // Taken before r is examined, so the stored message is cleared whichever failure is built.
  std::string source_error = LastError::TakeSourceError();
  if (r == -1) {
    if (!source_error.empty()) return IoError(std::move(source_error));
    return IoError(std::string(prefix) + " failed.");
  }
  return IoError(std::string(prefix) + " returned " + DecimalText(r) + " for a request of " +
                 DecimalText(requested) + " bytes, which is not a valid result.");
}

std::vector<uint8_t> SourceErrors::ReadAllWithLimit(Stream& stream, int64_t requested_limit) {
  constexpr int64_t kMaxBuffered = 2147483591;
  constexpr size_t kFirstChunk = size_t{1} << 20;
  constexpr size_t kMaxChunk = size_t{64} << 20;
  const int64_t limit = std::min(requested_limit, kMaxBuffered);
  std::vector<std::vector<uint8_t>> full;
  std::vector<uint8_t> chunk;
  chunk.resize(kFirstChunk);
  size_t used = 0;
  int64_t total = 0;
  for (;;) {
    // A chunk is set aside only when completely filled, so full needs no lengths and used
    // describes the current chunk alone. Sizes run 1, 2, 4 MiB and so on, then stay at 64.
    if (used == chunk.size()) {
      const size_t next = std::min(chunk.size() * 2, kMaxChunk);
      full.push_back(std::move(chunk));
      chunk = std::vector<uint8_t>();
      chunk.resize(next);
      used = 0;
    }
    const size_t n = stream.Read(std::span<uint8_t>(chunk).subspan(used));
    if (n < 1) break;
    used += n;
    total += static_cast<int64_t>(n);
    // Checked after every read, before more is buffered; a total equal to the limit still passes.
    if (total > limit) throw ExcelLimitExceededException("MaxBufferedBytes", limit, total);
  }
  std::vector<uint8_t> all;
  all.reserve(static_cast<size_t>(total));
  for (const auto& c : full) all.insert(all.end(), c.begin(), c.end());
  // The last chunk is usually part empty, so only its first used bytes are copied.
  all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(used));
  return all;
}

}  // namespace tabulo::native

using namespace tabulo;
using namespace tabulo::native;

extern "C" {

// Meant to be called on the thread running the read callback, before it returns -1, as the message
// is kept per thread. NULL or a length of 0 or less clears it.
TB_API void tb_set_source_error(const char* message, int32_t len) {
  if (message == nullptr || len <= 0) {
    LastError::ClearSourceError();
    return;
  }
  // Invalid UTF-8 becomes U+FFFD as it is stored.
  LastError::SetSourceError(std::string_view(message, static_cast<size_t>(len)));
}

}  // extern "C"
