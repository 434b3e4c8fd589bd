/*
 * Converts between calendar fields and a 64-bit count of 100-nanosecond units since 1601-01-01,
 * applying no time zone. Both directions go through a day count whose years start in March, so a
 * leap day falls at the end of its year. Out-of-range input returns false and leaves the output
 * untouched.
 */
#include "logtime.h"

namespace q9logview {
namespace {

constexpr std::uint64_t kUnitsPerMs = 10000;
constexpr std::uint64_t kUnitsPerDay = 86400ull * 1000 * kUnitsPerMs;
// Days from 0000-03-01 of the proleptic calendar to 1601-01-01.
constexpr std::int64_t kEpochDays = 584694;

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned char kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 0000-03-01 (the civil-calendar count, March-based years).
std::int64_t DaysFromCivil(unsigned y, unsigned m, unsigned d) {
  std::int64_t yy = static_cast<std::int64_t>(y) - (m <= 2 ? 1 : 0);
  std::int64_t era = yy / 400;
  std::int64_t yoe = yy - era * 400;
  // March becomes 0 and February 11. For 1601-01-01, yy is 1600, era 4, mp 10 and doy 306, giving
  // 4 * 146097 + 306 = 584694, the value of kEpochDays.
  std::int64_t mp = (m + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

}  // namespace

bool SystemTimeToFileTime(const SYSTEMTIME& t, std::uint64_t* fileTime) {
  // The month is checked before DaysInMonth uses it as an index; wDayOfWeek is ignored.
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
      t.wMilliseconds > 999)
    return false;
  std::uint64_t days = static_cast<std::uint64_t>(DaysFromCivil(t.wYear, t.wMonth, t.wDay) - kEpochDays);
  std::uint64_t ms = ((static_cast<std::uint64_t>(t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
  *fileTime = days * kUnitsPerDay + ms * kUnitsPerMs;
  return true;
}

bool FileTimeToSystemTime(std::uint64_t fileTime, SYSTEMTIME* t) {
  if (fileTime > 0x7FFFFFFFFFFFFFFFull) return false;
  std::int64_t z = static_cast<std::int64_t>(fileTime / kUnitsPerDay) + kEpochDays;
  // What is left below a millisecond is dropped.
  std::uint64_t ms = fileTime % kUnitsPerDay / kUnitsPerMs;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing: the era's last day, 146096, gives 145999 /
  // 365 = 399, where without the last term it would give 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year.
  if (m <= 2) ++y;
  if (y > 30827) return false;
  t->wYear = static_cast<std::uint16_t>(y);
  t->wMonth = static_cast<std::uint16_t>(m);
  t->wDay = static_cast<std::uint16_t>(d);
  // 1601-01-01 was a Monday.
  t->wDayOfWeek = static_cast<std::uint16_t>((fileTime / kUnitsPerDay + 1) % 7);
  t->wHour = static_cast<std::uint16_t>(ms / 3600000);
  t->wMinute = static_cast<std::uint16_t>(ms / 60000 % 60);
  t->wSecond = static_cast<std::uint16_t>(ms / 1000 % 60);
  t->wMilliseconds = static_cast<std::uint16_t>(ms % 1000);
  return true;
}

}  // namespace q9logview
