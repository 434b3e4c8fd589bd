// Times of the log reader: a broken-down UTC time and its 64-bit count of
// 100-nanosecond units since 1601-01-01 (UTC), which orders the records.
#pragma once

#include <cstdint>

namespace q9logview {

struct SYSTEMTIME {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
};

// False, leaving *fileTime alone, for a time the calendar has not: years
// 1601 to 30827, months 1 to 12, the days of that month, hours below 24,
// minutes and seconds below 60, milliseconds below 1000. The day of the
// week is not looked at.
bool SystemTimeToFileTime(const SYSTEMTIME& time, std::uint64_t* fileTime);
// Fills the day of the week too; false for counts beyond the year 30827.
bool FileTimeToSystemTime(std::uint64_t fileTime, SYSTEMTIME* time);

}  // namespace q9logview
