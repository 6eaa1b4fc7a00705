#include "native/export_frame.h"

#include <new>
#include <string>

#include "core/io/errors.h"

namespace tabulo::native {

int32_t ReaderApi::MapEncryptionError(const ExcelEncryptionException& failure) noexcept {
  LastError::Set(failure.Message());
  switch (failure.Reason()) {
    case 0: return TB_PASSWORD_REQUIRED;
    case 1: return TB_WRONG_PASSWORD;
    default: return TB_ERROR;
  }
}

int32_t ClosedDuringCall(std::string_view handle_kind, std::string_view export_name) noexcept {
  try {
    std::string message = "The ";
    message.append(handle_kind).append(" was closed during ").append(export_name).append(".");
    LastError::Set(message);
  } catch (...) {
    LastError::Set("The handle was closed during the call.");
  }
  return TB_ERROR;
}

int32_t AlreadyInCall(std::string_view handle_kind) noexcept {
  try {
    std::string message = "The ";
    message.append(handle_kind)
        .append(" is already in a call on this thread; a callback of that call cannot use it.");
    LastError::Set(message);
  } catch (...) {
    LastError::Set("The handle is already in a call on this thread.");
  }
  return TB_ERROR;
}

int32_t detail::MapCurrentFailure(const char* export_name, FailureMapping mapping) noexcept {
  // Rethrowing is the portable way to learn the type of the exception in
  // flight; it costs only on the failure path. Each handler is noexcept in
  // effect: LastError::Set never throws.
  try {
    throw;
  } catch (const ArgumentCheckError& e) {
    LastError::Set(e.Message());
    return TB_INVALID_ARGUMENT;
  } catch (const ExcelEncryptionException& e) {
    if (mapping == FailureMapping::kOpen) return ReaderApi::MapEncryptionError(e);
    LastError::Set(e.Message());
    return TB_ERROR;
  } catch (const ArgumentError& e) {
    LastError::Set(e.Message());
    return mapping == FailureMapping::kArgumentIsInvalid ? TB_INVALID_ARGUMENT : TB_ERROR;
  } catch (const ArithmeticOverflowError& e) {
    // A size that does not fit is a failure of the call, never of its
    // arguments, whatever the mapping.
    LastError::Set(e.Message());
    return TB_ERROR;
  } catch (const TabuloError& e) {
    LastError::Set(e.Message());
    return TB_ERROR;
  } catch (const std::bad_alloc&) {
    LastError::Set(kOutOfMemoryMessage);
    return TB_ERROR;
  } catch (const std::exception& e) {
    const char* what = e.what();
    if (what != nullptr && *what != '\0') {
      LastError::Set(what);
    } else {
      LastError::Set("An unexpected failure occurred.");
    }
    return TB_ERROR;
  } catch (...) {
    // Building this text may itself fail; then the plain sentence is kept.
    try {
      std::string message = "An unknown failure occurred in ";
      message += export_name != nullptr ? export_name : "an export";
      message += '.';
      LastError::Set(message);
    } catch (...) {
      LastError::Set("An unknown failure occurred.");
    }
    return TB_ERROR;
  }
}

}  // namespace tabulo::native
