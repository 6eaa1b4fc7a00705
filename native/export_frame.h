// The frame every C export runs in. It clears the thread's last error, runs
// the body, and turns whatever the body throws into a negative status plus a
// stored message, so that nothing ever unwinds through extern "C":
//
//   TB_API int32_t tb_sheet_count(uint64_t workbook, int32_t* out) {
//     return ExportFrame("tb_sheet_count", [&]() -> int32_t {
//       if (out == nullptr) return TB_INVALID_ARGUMENT;  // bare check: no message
//       *out = 0;
//       auto handle = HandleRegistry::TryGet<NativeHandle>(workbook);
//       if (!handle) return TB_UNKNOWN_HANDLE;
//       *out = handle->SheetCount();  // may throw: -5 with the failure's message
//       return TB_OK;
//     });
//   }
//
// Failure mapping (first match wins):
//   ArgumentCheckError                  -4, its message (checks that have one)
//   ExcelEncryptionException            open exports: -6/-7/-5 by reason;
//                                       elsewhere -5
//   ArgumentError and its subclasses    -4 under kArgumentIsInvalid, else -5
//   ArithmeticOverflowError             -5, its message
//   any other TabuloError               -5, its message
//   std::bad_alloc                      -5, a fixed out-of-memory sentence
//   other std::exception                -5, what()
//   anything else                       -5, a fixed sentence naming the export
//
// The happy path costs one store (the clear), one thread-local load and a
// zero-cost try: the mapping lives out of line in export_frame.cpp.
//
// An export called on a thread inside a run-once gate (from a host read
// callback inside a block load or the shared-string load) keeps its work on
// that thread (CallerOnlyScope): a worker would wait for the run while the
// run waits for the worker.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/io/once_gate.h"
#include "core/parallel/caller_only.h"
#include "native/last_error.h"
#include "tabulo/tabulo.h"

namespace tabulo {
class ExcelEncryptionException;
}

namespace tabulo::native {

// A check of a C argument that has its own message (option structures, format
// codes, sheet indexes, callback structures): the frame stores the message and
// returns TB_INVALID_ARGUMENT. Deliberately not a TabuloError, so no engine
// catch site (run-once gate, failure slots) mistakes it for an engine failure.
class ArgumentCheckError : public std::exception {
 public:
  explicit ArgumentCheckError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

// The non-throwing form of the same: stores the message, returns -4.
inline int32_t InvalidArgument(std::string_view message) noexcept {
  LastError::Set(message);
  return TB_INVALID_ARGUMENT;
}

// For an export whose handle a caller callback closed while the export was
// still using it (see HandleRegistry::TryRemove): stores "The <kind> was
// closed during <export>." and returns TB_ERROR.
int32_t ClosedDuringCall(std::string_view handle_kind, std::string_view export_name) noexcept;

// For an export called from inside a callback of an export still using the
// same handle (HandleRegistry::Reentered): stores "The <kind> is already in
// a call on this thread; a callback of that call cannot use it." and
// returns TB_ERROR.
int32_t AlreadyInCall(std::string_view handle_kind) noexcept;

enum class FailureMapping : uint8_t {
  kPlain,               // every engine failure is -5
  kOpen,                // the four open exports: encryption failures by reason
  kArgumentIsInvalid,   // argument failures are -4 (tb_infer_schema)
};

constexpr std::string_view kOutOfMemoryMessage = "Out of memory.";

namespace detail {
// Maps the exception in flight; call only from inside a catch block.
int32_t MapCurrentFailure(const char* export_name, FailureMapping mapping) noexcept;

// The body's status (TB_OK for a void body), or the code of the failure it
// threw, mapped and stored, after which `on_failure` runs.
template <FailureMapping kMapping, class Body, class OnFailure>
[[nodiscard]] int32_t RunBody(const char* export_name, Body& body, OnFailure& on_failure) noexcept {
  const CallerOnlyScope caller_only(OnceGate::AnyRunOnThisThread());
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return TB_OK;
    } else {
      return static_cast<int32_t>(body());
    }
  } catch (...) {
    const int32_t status = MapCurrentFailure(export_name, kMapping);
    on_failure();
    return status;
  }
}

inline constexpr auto kNothingToReset = []() noexcept {};
}  // namespace detail

// Runs `body` (returning an int32 status, or void for TB_OK) inside the frame.
template <FailureMapping kMapping = FailureMapping::kPlain, class Body>
[[nodiscard]] int32_t ExportFrame(const char* export_name, Body&& body) noexcept {
  LastError::Clear();
  return detail::RunBody<kMapping>(export_name, body, detail::kNothingToReset);
}

// As above; `on_failure` (noexcept) runs after a thrown failure has been
// mapped, to put out-parameters the body had already written back to their
// empty values.
template <FailureMapping kMapping = FailureMapping::kPlain, class Body, class OnFailure>
[[nodiscard]] int32_t ExportFrame(const char* export_name, Body&& body,
                                  OnFailure&& on_failure) noexcept {
  static_assert(std::is_nothrow_invocable_v<OnFailure&>, "on_failure must be noexcept");
  LastError::Clear();
  return detail::RunBody<kMapping>(export_name, body, on_failure);
}

// As ExportFrame, without the clear on entry: for exports whose bare pointer
// and length checks must leave an earlier message in place, and which clear
// the last error themselves (LastError::Clear()) at the point their contract
// names. Failures are mapped and stored as in ExportFrame.
template <FailureMapping kMapping = FailureMapping::kPlain, class Body>
[[nodiscard]] int32_t ExportFrameKeepingError(const char* export_name, Body&& body) noexcept {
  return detail::RunBody<kMapping>(export_name, body, detail::kNothingToReset);
}

// The frame of tb_open_file, tb_open_memory, tb_open_source, tb_open_stream.
template <class Body>
[[nodiscard]] int32_t OpenExportFrame(const char* export_name, Body&& body) noexcept {
  return ExportFrame<FailureMapping::kOpen>(export_name, std::forward<Body>(body));
}

// The frame of release exports (tb_free_rows, tb_free_schema): the last error
// is left alone unless the release itself fails, which records its message.
template <class Body>
void ReleaseFrame(const char* export_name, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    (void)detail::MapCurrentFailure(export_name, FailureMapping::kPlain);
  }
}

namespace ReaderApi {
// Stores the failure's message; -6 for reason 0 (password required), -7 for
// reason 1 (wrong password), -5 for every other reason.
int32_t MapEncryptionError(const ExcelEncryptionException& failure) noexcept;
}  // namespace ReaderApi

}  // namespace tabulo::native
