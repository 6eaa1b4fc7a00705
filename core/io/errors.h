// The engine's one failure hierarchy. Every failure carries a complete
// English sentence; each type builds its message from its parts so that the
// C export frame can store it unchanged. The frame maps types to return
// codes (argument -> -4 only where an export says so, encryption -> -6/-7 in
// the open exports, everything else -> -5).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tabulo {

enum class FailureKind : uint8_t {
  kArgument,
  kArgumentNull,
  kArgumentOutOfRange,
  kInvalidData,
  kUnsupported,
  kInvalidOperation,
  kObjectDisposed,
  kIo,
  kEndOfStream,
  kCancelled,
  kInternal,
  kLimitExceeded,
  kEncryption,
  kArithmeticOverflow,
};

class TabuloError : public std::exception {
 public:
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  // The failure that led to this one, or null.
  const std::exception_ptr& Cause() const noexcept { return cause_; }
  virtual FailureKind Kind() const noexcept = 0;

 protected:
  explicit TabuloError(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// A bad parameter. The message is the sentence followed by
// " (Parameter 'name')" when a parameter is named.
class ArgumentError : public TabuloError {
 public:
  ArgumentError(std::string_view sentence, std::string_view param_name = {});
  const std::string& ParamName() const noexcept { return param_name_; }
  FailureKind Kind() const noexcept override { return FailureKind::kArgument; }

 protected:
  ArgumentError(std::string_view sentence, std::string_view param_name, int /*tag*/);

 private:
  std::string param_name_;
};

class ArgumentNullError : public ArgumentError {
 public:
  // "Value cannot be null. (Parameter 'name')"
  explicit ArgumentNullError(std::string_view param_name);
  FailureKind Kind() const noexcept override { return FailureKind::kArgumentNull; }
};

class ArgumentOutOfRangeError : public ArgumentError {
 public:
  // "Specified argument was out of the range of valid values. (Parameter 'name')"
  explicit ArgumentOutOfRangeError(std::string_view param_name);
  ArgumentOutOfRangeError(std::string_view param_name, std::string_view sentence);
  FailureKind Kind() const noexcept override { return FailureKind::kArgumentOutOfRange; }
};

// Corrupt or malformed input. The sentence names the structure that failed.
class InvalidDataError : public TabuloError {
 public:
  explicit InvalidDataError(std::string message, std::exception_ptr cause = nullptr)
      : TabuloError(std::move(message), std::move(cause)) {}
  FailureKind Kind() const noexcept override { return FailureKind::kInvalidData; }
};

// A feature outside the library's scope, or an operation a type does not offer.
class UnsupportedError : public TabuloError {
 public:
  explicit UnsupportedError(std::string message) : TabuloError(std::move(message)) {}
  FailureKind Kind() const noexcept override { return FailureKind::kUnsupported; }
};

// A call made in a state that does not allow it.
class InvalidOperationError : public TabuloError {
 public:
  explicit InvalidOperationError(std::string message, std::exception_ptr cause = nullptr)
      : TabuloError(std::move(message), std::move(cause)) {}
  FailureKind Kind() const noexcept override { return FailureKind::kInvalidOperation; }
};

class ObjectDisposedError : public TabuloError {
 public:
  // "Cannot access a disposed object. Object name: 'name'."
  explicit ObjectDisposedError(std::string_view object_name);
  FailureKind Kind() const noexcept override { return FailureKind::kObjectDisposed; }
};

// File system, callback and stream failures.
class IoError : public TabuloError {
 public:
  explicit IoError(std::string message, std::exception_ptr cause = nullptr)
      : TabuloError(std::move(message), std::move(cause)) {}
  FailureKind Kind() const noexcept override { return FailureKind::kIo; }
};

class EndOfStreamError : public IoError {
 public:
  EndOfStreamError() : IoError("Unable to read beyond the end of the stream.") {}
  explicit EndOfStreamError(std::string message) : IoError(std::move(message)) {}
  FailureKind Kind() const noexcept override { return FailureKind::kEndOfStream; }
};

// Raised where a cancellation token is observed. Never stored as a result.
class OperationCancelledError : public TabuloError {
 public:
  OperationCancelledError() : TabuloError("The operation was canceled.") {}
  FailureKind Kind() const noexcept override { return FailureKind::kCancelled; }
};

// A state that no input can reach: a bug of ours, reported instead of
// corrupting memory.
class InternalError : public TabuloError {
 public:
  explicit InternalError(std::string message) : TabuloError(std::move(message)) {}
  FailureKind Kind() const noexcept override { return FailureKind::kInternal; }
};

// A size or count that does not fit the 32-bit field or array that must
// hold it. Raised before anything changes.
class ArithmeticOverflowError : public TabuloError {
 public:
  ArithmeticOverflowError() : TabuloError("Arithmetic operation resulted in an overflow.") {}
  FailureKind Kind() const noexcept override { return FailureKind::kArithmeticOverflow; }
};

// A named limit was exceeded. Message: "<name> limit exceeded: <actual>
// exceeds <limit>."
class ExcelLimitExceededException : public TabuloError {
 public:
  ExcelLimitExceededException(std::string limit_name, int64_t limit, int64_t actual);
  const std::string& LimitName() const noexcept { return limit_name_; }
  int64_t Limit() const noexcept { return limit_; }
  int64_t Actual() const noexcept { return actual_; }
  FailureKind Kind() const noexcept override { return FailureKind::kLimitExceeded; }

 private:
  std::string limit_name_;
  int64_t limit_;
  int64_t actual_;
};

// Opening an encrypted package failed. Reason: 0 password required, 1 wrong
// password, 2 unsupported scheme, 3 integrity failure.
class ExcelEncryptionException : public IoError {
 public:
  ExcelEncryptionException(int32_t reason, std::string message)
      : IoError(std::move(message)), reason_(reason) {}
  int32_t Reason() const noexcept { return reason_; }
  FailureKind Kind() const noexcept override { return FailureKind::kEncryption; }

 private:
  int32_t reason_;
};

// Invariant decimal text of an integer (no locale).
std::string DecimalText(int64_t value);

}  // namespace tabulo
