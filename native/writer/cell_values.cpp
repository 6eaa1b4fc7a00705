/*
 * Raises the range errors for the header's inline conversions. Each function receives the caller's
 * own number, not the shifted day number or ticks, so the message quotes the value as it was
 * passed, beside limits in the same unit.
 */
#include "native/writer/cell_values.h"

#include <string>

namespace tabulo::native::CellValues {

void ThrowDateOutOfRange(int32_t days) {
  throw ArgumentOutOfRangeError(
      "days", "The date must lie from 0001-01-01 to 9999-12-31 (days -719162 to 2932896 since "
              "1970-01-01); got " + DecimalText(days) + ".");
}

void ThrowTimeOutOfRange(int64_t micros) {
  throw ArgumentOutOfRangeError(
      "micros", "The time of day must lie from 0 to 86399999999 microseconds since midnight; got " +
                    DecimalText(micros) + ".");
}

// ToTimestamp calls this only when micros times ten fits in 64 bits; a larger magnitude raises
// ArithmeticOverflowError first.
void ThrowTimestampOutOfRange(int64_t micros) {
  throw ArgumentOutOfRangeError(
      "micros", "The timestamp must lie from 0001-01-01T00:00:00 to 9999-12-31T23:59:59.999999 "
                "(microseconds -62135596800000000 to 253402300799999999 since 1970-01-01); got " +
                    DecimalText(micros) + ".");
}

}  // namespace tabulo::native::CellValues
