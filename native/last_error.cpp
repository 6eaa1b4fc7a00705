#include "native/last_error.h"

#include <cstdlib>
#include <cstring>

#include "core/io/utf8_text.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

namespace {

// Stored when not even a buffer for the message can be had.
constexpr std::string_view kOutOfMemoryText = "Out of memory while storing the failure message.";

// Trivially destructible on purpose (see the header): constant-initialised,
// no destructor registered with the C++ runtime.
struct ThreadErrorState {
  char* buffer;
  int32_t capacity;
  int32_t length;
  const char* data;  // buffer, or kOutOfMemoryText when no buffer could be had
  char* source;
  int32_t source_capacity;
  int32_t source_length;
  bool releaser_armed;  // the thread's releaser exists
};

constinit thread_local ThreadErrorState t_state{};

void FreeThreadState(ThreadErrorState* s) noexcept {
  std::free(s->buffer);
  std::free(s->source);
  *s = ThreadErrorState{};
}

// Frees the thread's buffers when the thread ends. It is a separate object so
// that t_state itself stays trivially destructible: an export called after
// this ran (from a later thread_local destructor, or from the host's atexit
// handlers on the main thread) finds a valid, empty state; whatever it then
// stores is simply reclaimed with the process. A C++ thread_local rather than
// a pthread key: the C++ runtime keeps the library mapped while a thread still
// owes it a destructor call, so a dlclose() before the thread ends cannot
// leave a dangling destructor behind.
struct ThreadStateReleaser {
  ~ThreadStateReleaser() { FreeThreadState(&t_state); }
};

// Ties the thread's buffers to the releaser the first time it owns one.
void RegisterForThreadExit(ThreadErrorState& s) noexcept {
  if (s.releaser_armed) return;
  static thread_local ThreadStateReleaser releaser;
  (void)releaser;
  s.releaser_armed = true;
}

// The bytes the sequence at text[i] takes from the input and what it gives:
// itself when well formed, else one U+FFFD for its maximal ill-formed
// subpart, as every text of the library reads (no allocation: Set runs where
// memory may be exhausted).
struct Sequence {
  size_t in_bytes;
  bool replaced;
};

Sequence NextSequence(std::string_view text, size_t i) noexcept {
  const std::span<const uint8_t> bytes = Utf8Text::Bytes(text);
  size_t bad = 0;
  const size_t n = Utf8Text::SequenceLength(bytes.data() + i, bytes.data() + bytes.size(), bad);
  return n == 0 ? Sequence{bad, true} : Sequence{n, false};
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Bytes of `text` once invalid bytes become U+FFFD, and how many input bytes
// fit within `limit` output bytes without splitting a sequence.
struct Measure {
  size_t out_bytes = 0;
  size_t in_bytes = 0;
};

Measure MeasureUtf8(std::string_view text, size_t limit) {
  Measure m;
  size_t i = 0;
  while (i < text.size()) {
    const Sequence q = NextSequence(text, i);
    const size_t produced = q.replaced ? 3 : q.in_bytes;
    if (m.out_bytes + produced > limit) break;
    m.out_bytes += produced;
    i += q.in_bytes;
  }
  m.in_bytes = i;
  return m;
}

void WriteUtf8(std::string_view text, char* out) {
  size_t i = 0;
  while (i < text.size()) {
    const Sequence q = NextSequence(text, i);
    if (q.replaced) {
      std::memcpy(out, kReplacement, 3);
      out += 3;
    } else {
      std::memcpy(out, text.data() + i, q.in_bytes);
      out += q.in_bytes;
    }
    i += q.in_bytes;
  }
}

// Encodes `text` (sanitised and cut to the limit) into *buffer, replacing the
// buffer with one of max(min_capacity, n) bytes when it is too small. Returns
// the stored length, or -1 when no buffer could be allocated (the old buffer
// is then kept unchanged).
int32_t StoreUtf8(std::string_view text, char** buffer, int32_t* capacity, int32_t min_capacity) {
  const Measure m = MeasureUtf8(text, static_cast<size_t>(LastError::kMaxMessageBytes));
  const auto n = static_cast<int32_t>(m.out_bytes);
  if (*buffer == nullptr || *capacity < n) {
    const int32_t new_capacity = n > min_capacity ? n : min_capacity;
    char* fresh = static_cast<char*>(std::malloc(static_cast<size_t>(new_capacity)));
    if (fresh == nullptr) return -1;
    std::free(*buffer);
    *buffer = fresh;
    *capacity = new_capacity;
  }
  WriteUtf8(text.substr(0, m.in_bytes), *buffer);
  return n;
}

}  // namespace

void LastError::Set(std::string_view message) noexcept {
  ThreadErrorState& s = t_state;
  if (message.empty()) {  // an empty message reads as none; no buffer needed
    Clear();
    return;
  }
  // A message that views the thread's own buffer (a caller re-storing
  // View()) would be read after that buffer is replaced or while it is
  // rewritten in place.
  if (s.buffer != nullptr && message.data() < s.buffer + s.capacity &&
      s.buffer < message.data() + message.size()) {
    if (message.data() == s.data && message.size() == static_cast<size_t>(s.length)) return;
    try {
      const std::string copy(message);
      Set(copy);
    } catch (...) {
      Set(kOutOfMemoryText);
    }
    return;
  }
  RegisterForThreadExit(s);
  const int32_t n = StoreUtf8(message, &s.buffer, &s.capacity, kMinBufferBytes);
  if (n >= 0) {
    s.data = s.buffer;
    s.length = n;
    return;
  }
  // The fixed sentence is shorter than kMinBufferBytes, so any buffer holds it.
  if (s.buffer != nullptr) {
    std::memcpy(s.buffer, kOutOfMemoryText.data(), kOutOfMemoryText.size());
    s.data = s.buffer;
  } else {
    s.data = kOutOfMemoryText.data();
  }
  s.length = static_cast<int32_t>(kOutOfMemoryText.size());
}

void LastError::Clear() noexcept {
  ThreadErrorState& s = t_state;
  s.length = 0;
  s.data = s.buffer;
}

std::string_view LastError::View() noexcept {
  const ThreadErrorState& s = t_state;
  if (s.length == 0) return {};
  return {s.data, static_cast<size_t>(s.length)};
}

int32_t LastError::CopyTo(char* buf, int32_t cap, int32_t* out_len) noexcept {
  if (out_len == nullptr) return TB_INVALID_ARGUMENT;
  *out_len = 0;
  if (cap < 0 || (buf == nullptr && cap != 0)) return TB_INVALID_ARGUMENT;
  const ThreadErrorState& s = t_state;
  if (s.length == 0) return TB_OK;
  *out_len = s.length;
  if (cap < s.length) return TB_BUFFER_TOO_SMALL;
  std::memcpy(buf, s.data, static_cast<size_t>(s.length));
  return TB_OK;
}

const char* LastError::GetPointer(int32_t* out_len) noexcept {
  if (out_len == nullptr) return nullptr;
  const ThreadErrorState& s = t_state;
  *out_len = s.length;
  return s.length != 0 ? s.data : nullptr;
}

void LastError::SetSourceError(std::string_view message) noexcept {
  ThreadErrorState& s = t_state;
  if (message.empty()) {
    s.source_length = 0;
    return;
  }
  RegisterForThreadExit(s);
  // A message that cannot be stored is dropped: the read then reports its
  // own generic failure, which is still correct.
  const int32_t n = StoreUtf8(message, &s.source, &s.source_capacity, 0);
  s.source_length = n > 0 ? n : 0;
}

void LastError::ClearSourceError() noexcept { t_state.source_length = 0; }

std::string LastError::TakeSourceError() {
  ThreadErrorState& s = t_state;
  const int32_t n = s.source_length;
  s.source_length = 0;  // consumed even if the copy below fails
  std::string result;
  if (n > 0) result.assign(s.source, static_cast<size_t>(n));
  return result;
}

int32_t LastError::CapacityForTesting() noexcept { return t_state.capacity; }

}  // namespace tabulo::native
