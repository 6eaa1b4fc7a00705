// Batches as an Arrow C stream (ArrowArrayStream).
//
// The stream's private_data holds the HandleRegistry id of its
// ArrowStreamSession (as an integer, never a pointer): ids are never reused
// and a lookup of any other value, or of another kind, finds nothing, so a
// released, moved-from or garbage stream can never lead a callback to a
// stale object. Every callback tests the stream's own release member first
// (a moved-from copy keeps private_data with release NULL) and finds its
// state through private_data only, never through the structure's address,
// which the consumer may move.
//
// Callbacks catch everything themselves; the stream's error channel is 5
// (EIO) plus get_last_error's text, which is the session's own copy and
// stays valid until the next failing call or the release. The calling
// thread's last error is not touched by the callbacks themselves (reading a
// batch may set it, as every read does).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/column_spec.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// Where the batches come from. Next fills *out (zeroed by the caller) with
// the next struct array and returns 0, returns -1 at the end (every later
// call too), or another code after a failure, with `message` set to the
// failure's text when it has one. It may also throw. Dispose is final and
// idempotent.
class IArrowBatchSource {
 public:
  virtual ~IArrowBatchSource() = default;
  virtual int32_t Next(ArrowArray* out, std::string& message) = 0;
  virtual void Dispose() noexcept = 0;
  // The stream was released from inside a callback of the running Next:
  // Next may stop early; Dispose follows once it has returned.
  virtual void StopAfterCall() noexcept {}
};

class ArrowStreamSession {
 public:
  ArrowStreamSession(std::vector<NativeColumnSpec> specs, std::unique_ptr<IArrowBatchSource> source)
      : specs_(std::move(specs)), source_(std::move(source)) {}
  ~ArrowStreamSession() { Dispose(); }
  ArrowStreamSession(const ArrowStreamSession&) = delete;
  ArrowStreamSession& operator=(const ArrowStreamSession&) = delete;

  int GetSchema(ArrowSchema* out) noexcept;
  int GetNext(ArrowArray* out) noexcept;
  // NULL until a call failed.
  const char* LastError() const noexcept;
  void Dispose() noexcept;
  void SetLastError(const std::string& message) noexcept;
  // A release from inside a callback of the running GetNext (on its
  // thread): GetNext disposes the session and fails once the batch source
  // has returned.
  void ReleaseAfterCall() noexcept;

 private:
  void SetCurrentFailure() noexcept;  // from inside a catch block

  std::vector<NativeColumnSpec> specs_;
  std::unique_ptr<IArrowBatchSource> source_;
  std::string last_error_;
  const char* last_error_ptr_ = nullptr;
  bool released_during_call_ = false;
};

namespace ArrowApi {

constexpr int kStreamError = 5;  // EIO, the only code a stream reports
constexpr const char* kStreamFaultedMessage = "the Arrow stream's underlying read has faulted.";
constexpr const char* kReleasedDuringGetNextMessage =
    "The Arrow stream was released during get_next.";
constexpr const char* kAlreadyInGetNextMessage =
    "The Arrow stream is already in a get_next call on this thread; a callback of that call "
    "cannot use it.";

// Registers the session and fills *out (zeroed by the caller) with the four
// callbacks and the session's id. Throws std::bad_alloc when the registry
// cannot take it; *out is then untouched.
void InitStream(std::shared_ptr<ArrowStreamSession> session, ArrowArrayStream* out);

}  // namespace ArrowApi

}  // namespace tabulo::native
