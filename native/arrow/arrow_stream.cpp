#include "native/arrow/arrow_stream.h"

#include <cstring>
#include <new>

#include "core/io/errors.h"
#include "native/arrow/arrow_array.h"
#include "native/export_frame.h"
#include "native/handle_registry.h"

namespace tabulo::native {
namespace {

std::shared_ptr<ArrowStreamSession> Lookup(ArrowArrayStream* stream) noexcept {
  if (stream == nullptr || stream->release == nullptr) return nullptr;
  try {
    return HandleRegistry::TryGet<ArrowStreamSession>(
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stream->private_data)));
  } catch (...) {
    return nullptr;
  }
}

int StreamGetSchema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
  auto session = Lookup(stream);
  if (!session || out == nullptr) return ArrowApi::kStreamError;
  return session->GetSchema(out);
}

// The stream this thread released from inside its own get_next: its
// get_last_error tells why that get_next failed, though the stream is
// released. A released stream keeps its id in private_data for this; ids
// are never reused, so no other stream can match it.
constinit thread_local uint64_t t_released_during_get_next = 0;

uint64_t IdOf(const ArrowArrayStream* stream) noexcept {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stream->private_data));
}

int StreamGetNext(ArrowArrayStream* stream, ArrowArray* out) noexcept {
  if (stream == nullptr || stream->release == nullptr || out == nullptr) {
    return ArrowApi::kStreamError;
  }
  // A lease, not a plain reference: it tells a release from inside one of
  // this call's reads that the session is still in use here.
  auto session = HandleRegistry::Borrow<ArrowStreamSession>(IdOf(stream));
  if (!session) return ArrowApi::kStreamError;
  if (HandleRegistry::Reentered(session)) [[unlikely]] {
    // The session's own text: the outer get_next is not using it meanwhile.
    std::memset(out, 0, sizeof(*out));
    try {
      session->SetLastError(ArrowApi::kAlreadyInGetNextMessage);
    } catch (...) {
      // No room for the text: the code alone tells of the failure.
    }
    return ArrowApi::kStreamError;
  }
  return session->GetNext(out);
}

const char* StreamGetLastError(ArrowArrayStream* stream) noexcept {
  if (stream != nullptr && stream->release == nullptr && IdOf(stream) != 0 &&
      IdOf(stream) == t_released_during_get_next) {
    return ArrowApi::kReleasedDuringGetNextMessage;
  }
  auto session = Lookup(stream);
  return session ? session->LastError() : nullptr;
}

void StreamRelease(ArrowArrayStream* stream) noexcept {
  if (stream == nullptr || stream->release == nullptr) return;
  const uint64_t id = IdOf(stream);
  stream->release = nullptr;
  stream->private_data = nullptr;
  try {
    bool in_call = false;
    if (auto session = HandleRegistry::TryRemove<ArrowStreamSession>(id, in_call)) {
      if (in_call) {
        // From inside a read of this stream's own get_next: the batch is
        // still being read below us, so get_next disposes the session.
        session->ReleaseAfterCall();
        stream->private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
        t_released_during_get_next = id;
      } else {
        session->Dispose();
      }
    }
  } catch (...) {
    // Nothing may unwind into the consumer; the id is gone either way.
  }
}

}  // namespace

int ArrowStreamSession::GetSchema(ArrowSchema* out) noexcept {
  std::memset(out, 0, sizeof(*out));
  try {
    ArrowApi::BuildStructSchema(specs_, out);
    return 0;
  } catch (...) {
    SetCurrentFailure();
    std::memset(out, 0, sizeof(*out));
    return ArrowApi::kStreamError;
  }
}

int ArrowStreamSession::GetNext(ArrowArray* out) noexcept {
  std::memset(out, 0, sizeof(*out));
  // Runs on every way out of the batch source once a read released the
  // stream: the batch goes with the stream.
  const auto released = [&]() noexcept {
    if (out->release != nullptr) out->release(out);
    std::memset(out, 0, sizeof(*out));
    Dispose();
    return ArrowApi::kStreamError;
  };
  try {
    if (!source_) throw ObjectDisposedError("ArrowStreamSession");
    std::string message;
    const int32_t status = source_->Next(out, message);
    if (released_during_call_) [[unlikely]] {
      return released();
    }
    if (status == 0) return 0;
    std::memset(out, 0, sizeof(*out));
    if (status == -1) return 0;  // the end: an all-zero array, release NULL
    SetLastError(message.empty() ? std::string(ArrowApi::kStreamFaultedMessage) : message);
    return ArrowApi::kStreamError;
  } catch (...) {
    if (released_during_call_) return released();
    SetCurrentFailure();
    std::memset(out, 0, sizeof(*out));
    return ArrowApi::kStreamError;
  }
}

void ArrowStreamSession::ReleaseAfterCall() noexcept {
  released_during_call_ = true;
  if (source_) source_->StopAfterCall();
}

const char* ArrowStreamSession::LastError() const noexcept { return last_error_ptr_; }

void ArrowStreamSession::Dispose() noexcept {
  if (source_) {
    source_->Dispose();
    source_.reset();
  }
  last_error_.clear();
  last_error_.shrink_to_fit();
  last_error_ptr_ = nullptr;
}

void ArrowStreamSession::SetLastError(const std::string& message) noexcept {
  try {
    last_error_ = message;
    last_error_ptr_ = last_error_.c_str();
  } catch (...) {
    last_error_ptr_ = kOutOfMemoryMessage.data();
  }
}

void ArrowStreamSession::SetCurrentFailure() noexcept {
  try {
    throw;
  } catch (const TabuloError& e) {
    SetLastError(e.Message());
  } catch (const std::bad_alloc&) {
    last_error_ptr_ = kOutOfMemoryMessage.data();
  } catch (const std::exception& e) {
    SetLastError(e.what());
  } catch (...) {
    SetLastError("the Arrow stream failed with an unknown error.");
  }
}

namespace ArrowApi {

void InitStream(std::shared_ptr<ArrowStreamSession> session, ArrowArrayStream* out) {
  const uint64_t id = HandleRegistry::Register(std::move(session));
  out->get_schema = &StreamGetSchema;
  out->get_next = &StreamGetNext;
  out->get_last_error = &StreamGetLastError;
  out->release = &StreamRelease;
  out->private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

}  // namespace ArrowApi

}  // namespace tabulo::native
