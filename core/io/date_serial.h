// The one date-serial rule of the library, for readers and writers alike.
//
// Date-times are counts of 100-nanosecond ticks since 0001-01-01 00:00:00
// without time zone. An OLE Automation date counts days since 1899-12-30
// with the time of day as the fraction. A workbook serial is an OLE date
// moved to the workbook's epoch: 1904 subtracts 1462 days; 1900 subtracts one
// day before 1900-03-01, because that system counts a 29 February 1900.
#pragma once

#include <cstdint>

namespace tabulo {

struct DateSerial {
  static constexpr int64_t kTicksPerMillisecond = 10000;
  static constexpr int64_t kMillisecondsPerDay = 86400000;
  static constexpr int64_t kTicksPerDay = 864000000000;
  // 1899-12-30 00:00, day 0 of the serials.
  static constexpr int64_t kEpochTicks = 599264352000000000;
  // 0100-01-01 00:00, the first date-time with an OLE Automation date.
  static constexpr int64_t kFirstOaDateTicks = int64_t{36159} * kTicksPerDay;
  // 10000-01-01 00:00, one tick past the largest date-time.
  static constexpr int64_t kEndTicks = kEpochTicks + int64_t{2958466} * kTicksPerDay;

  // Serial -> date-time. 1904: +1462 days; 1900: +1 below 60, so serials 59
  // and 60 (the 29 February 1900 the 1900 system counts) are both 28
  // February. The adjusted serial must lie strictly inside (-657435,
  // 2958466), which also rejects NaN; milliseconds round half away from zero;
  // before the epoch whole days count backwards and the time of day forwards;
  // a result outside 0100-01-01 .. 9999-12-31 (a serial that rounds onto a
  // bound) is no date.
  [[nodiscard]] static bool TryToDateTime(double serial, bool date1904, int64_t& ticks) noexcept;
  // Date-time -> the OLE Automation date (days since the epoch, milliseconds
  // truncated, the time of day counted forwards before the epoch).
  static double ToOaDate(int64_t ticks) noexcept;
  // Date-time -> a serial of the workbook's date system.
  static double FromDateTime(int64_t ticks, bool date1904) noexcept;
  // Time of day (ticks since midnight, below one day) -> its serial: the
  // fraction of the day, 0 <= v < 1, milliseconds truncated as in ToOaDate.
  // The same in both date systems, since a time alone has no date to move.
  static double FromTimeOfDay(int64_t ticks) noexcept;

  // The writers' date-time -> OLE Automation date: a date-time under one day
  // (a time on 0001-01-01) counts as that time on 1899-12-30, and one before
  // 0100-01-01 has no OLE date: ArithmeticOverflowError.
  static double ToOaDateForWriting(int64_t ticks);
  // OLE Automation date -> serial of the workbook's date system; a serial
  // that is not >= 0 (before the epoch, or NaN) fails as ThrowIfBeforeEpoch.
  static double FromOADate(bool date1904, double oadate);
  // The serial when it is >= 0; else ArgumentOutOfRangeError for "oadate",
  // "Dates before the workbook epoch cannot be written to Excel.".
  static double ThrowIfBeforeEpoch(double serial);
};

}  // namespace tabulo
