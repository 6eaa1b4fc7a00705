/*
 * Assembles the full messages of the argument, disposed-object and limit failures during
 * construction, so the base class only stores a finished string.
 */
#include "core/io/errors.h"

#include <charconv>

namespace tabulo {

namespace {

std::string WithParam(std::string_view sentence, std::string_view param_name) {
  std::string message(sentence);
  if (!param_name.empty()) {
    message += " (Parameter '";
    message += param_name;
    message += "')";
  }
  return message;
}

}  // namespace

std::string DecimalText(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room; it writes no NUL, so the text ends at res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

ArgumentError::ArgumentError(std::string_view sentence, std::string_view param_name)
    : TabuloError(WithParam(sentence, param_name)), param_name_(param_name) {}

// The int is ignored and only selects this overload, which the derived types call.
ArgumentError::ArgumentError(std::string_view sentence, std::string_view param_name, int)
    : ArgumentError(sentence, param_name) {}

ArgumentNullError::ArgumentNullError(std::string_view param_name)
    : ArgumentError("Value cannot be null.", param_name, 0) {}

ArgumentOutOfRangeError::ArgumentOutOfRangeError(std::string_view param_name)
    : ArgumentError("Specified argument was out of the range of valid values.", param_name, 0) {}

// The name comes first here, the reverse of ArgumentError; swapped arguments would still compile.
ArgumentOutOfRangeError::ArgumentOutOfRangeError(std::string_view param_name,
                                                 std::string_view sentence)
    : ArgumentError(sentence, param_name, 0) {}

ObjectDisposedError::ObjectDisposedError(std::string_view object_name)
    : TabuloError("Cannot access a disposed object. Object name: '" + std::string(object_name) +
                  "'.") {}

// Bases are initialized before members, so the message reads limit_name before it is moved from.
// "Columns", 16384, 16385 gives "Columns limit exceeded: 16385 exceeds 16384."
ExcelLimitExceededException::ExcelLimitExceededException(std::string limit_name, int64_t limit,
                                                         int64_t actual)
    : TabuloError(limit_name + " limit exceeded: " + DecimalText(actual) + " exceeds " +
                  DecimalText(limit) + "."),
      limit_name_(std::move(limit_name)),
      limit_(limit),
      actual_(actual) {}

}  // namespace tabulo
