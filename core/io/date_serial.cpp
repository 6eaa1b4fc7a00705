#include "core/io/date_serial.h"

#include <cmath>

#include "core/io/errors.h"

namespace tabulo {

bool DateSerial::TryToDateTime(double serial, bool date1904, int64_t& ticks) noexcept {
  ticks = 0;
  double adjusted = date1904 ? serial + 1462 : (serial < 60 ? serial + 1 : serial);
  // Written so that NaN fails both comparisons' complement.
  if (!(adjusted > -657435.0 && adjusted < 2958466.0)) return false;
  auto ms = static_cast<int64_t>(std::round(adjusted * static_cast<double>(kMillisecondsPerDay)));
  // C++'s remainder takes the dividend's sign, as the rule wants.
  if (ms < 0) ms -= 2 * (ms % kMillisecondsPerDay);
  // A serial within half a millisecond of either bound rounds onto it: a
  // whole day -657435 (the last of the year 99) or 2958466 (the first of the
  // year 10000, past the largest date-time). Those are no date either.
  const int64_t result = kEpochTicks + ms * kTicksPerMillisecond;
  if (result < kFirstOaDateTicks || result >= kEndTicks) return false;
  ticks = result;
  return true;
}

double DateSerial::ToOaDate(int64_t ticks) noexcept {
  int64_t ms = (ticks - kEpochTicks) / kTicksPerMillisecond;  // truncates towards zero
  if (ms < 0) {
    int64_t frac = ms % kMillisecondsPerDay;
    if (frac != 0) ms -= (kMillisecondsPerDay + frac) * 2;
  }
  return static_cast<double>(ms) / static_cast<double>(kMillisecondsPerDay);
}

double DateSerial::FromDateTime(int64_t ticks, bool date1904) noexcept {
  double d = ToOaDate(ticks);
  if (date1904) return d - 1462;
  return d < 61 ? d - 1 : d;
}

double DateSerial::FromTimeOfDay(int64_t ticks) noexcept {
  return static_cast<double>(ticks / kTicksPerMillisecond) /
         static_cast<double>(kMillisecondsPerDay);
}

double DateSerial::ToOaDateForWriting(int64_t ticks) {
  // Negative ticks are no date-time at all.
  if (ticks < 0) throw ArithmeticOverflowError();
  if (ticks < kTicksPerDay) ticks += kEpochTicks;
  if (ticks < kFirstOaDateTicks) throw ArithmeticOverflowError();
  return ToOaDate(ticks);
}

double DateSerial::FromOADate(bool date1904, double oadate) {
  const double serial = date1904 ? oadate - 1462 : (oadate < 61 ? oadate - 1 : oadate);
  return ThrowIfBeforeEpoch(serial);
}

double DateSerial::ThrowIfBeforeEpoch(double serial) {
  // Written so that NaN fails too.
  if (!(serial >= 0)) {
    throw ArgumentOutOfRangeError("oadate", "Dates before the workbook epoch cannot be written to Excel.");
  }
  return serial;
}

}  // namespace tabulo
