// The C interface's date and time values turned into the writers' own:
// days since 1970-01-01, microseconds since midnight, microseconds since
// 1970-01-01T00:00:00 UTC. Each is range-tested here, so every format
// receives only values of 0001-01-01 to 9999-12-31; whether a format can
// hold the value (an epoch, a cell limit) is the format writer's test.
#pragma once

#include <cstdint>

#include "core/io/errors.h"
#include "core/writer/writer_interfaces.h"

namespace tabulo::native::CellValues {

constexpr int32_t kUnixEpochDayNumber = 719162;    // 1970-01-01 counted from 0001-01-01
constexpr int32_t kMaxDayNumber = 3652058;         // 9999-12-31
constexpr int64_t kUnixEpochTicks = 621355968000000000;
constexpr int64_t kMaxDateTimeTicks = 3155378975999999999;  // 9999-12-31T23:59:59.9999999
constexpr int64_t kTicksPerDay = 864000000000;

[[noreturn]] void ThrowDateOutOfRange(int32_t days);
[[noreturn]] void ThrowTimeOutOfRange(int64_t micros);
[[noreturn]] void ThrowTimestampOutOfRange(int64_t micros);

inline DateValue ToDate(int32_t days) {
  const int64_t day_number = static_cast<int64_t>(days) + kUnixEpochDayNumber;
  if (day_number < 0 || day_number > kMaxDayNumber) ThrowDateOutOfRange(days);
  return DateValue{static_cast<int32_t>(day_number)};
}

inline TimeSpanValue ToTime(int64_t micros) {
  int64_t ticks;
  if (__builtin_mul_overflow(micros, int64_t{10}, &ticks)) throw ArithmeticOverflowError();
  if (ticks < 0 || ticks >= kTicksPerDay) ThrowTimeOutOfRange(micros);
  return TimeSpanValue{ticks};
}

inline DateTimeValue ToTimestamp(int64_t micros) {
  int64_t ticks;
  if (__builtin_mul_overflow(micros, int64_t{10}, &ticks)) throw ArithmeticOverflowError();
  int64_t at;
  if (__builtin_add_overflow(ticks, kUnixEpochTicks, &at) || at < 0 || at > kMaxDateTimeTicks) {
    ThrowTimestampOutOfRange(micros);
  }
  return DateTimeValue{at, true};
}

// A missing string. A format may treat it apart from other missing values
// (XLS only advances the column, even past its last one).
template <class TRow>
inline void WriteAbsentText(TRow& row) {
  if constexpr (requires { row.WriteAbsentText(); }) {
    row.WriteAbsentText();
  } else {
    row.WriteEmpty();
  }
}

// An empty cell for a column of `type`: a missing string for 0, the empty
// cell of a missing value for every other code, known or not.
template <class TRow>
inline void WriteNullCell(TRow& row, int32_t type) {
  if (type == 0) {
    WriteAbsentText(row);
  } else {
    row.WriteEmpty();
  }
}

}  // namespace tabulo::native::CellValues
