/*
 * Converts between calendar fields, Unix seconds and day-count values whose fraction is the time
 * of day. Encoding numbers the days of the calendar and subtracts the number of 1899-12-30;
 * decoding splits the value and runs the reverse calculation from 1970. For days before the epoch
 * the time is subtracted from the day instead of added, and the functions that split a value
 * depend on that convention. The rest, from the current time to month arithmetic and texts, goes
 * through this pair.
 */
#include "DateUtils.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "SysUtils.h"

namespace {

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 0001-01-01 (day 1) of the proleptic Gregorian calendar.
int64_t DayNumber(int y, int m, int d) {
  int64_t n = d;
  for (int i = 1; i < m; ++i) n += DaysInMonth(y, i);
  // Counts the leap days of the full years before y: every fourth year, less the centuries, plus
  // every fourth century.
  int64_t py = y - 1;
  return n + py * 365 + py / 4 - py / 100 + py / 400;
}

// This is 693594, so that 1970-01-01, day 719163, encodes as 25569.
const int64_t Epoch = DayNumber(1899, 12, 30);

// Counts from 1 March of year 0, so that the leap day ends a year and month lengths follow one
// formula. Day 0 becomes 719468: era 4, year 369 of it, day 306, month index 10, which is 1
// January, and the final step adds 1 to the year for 1970.
void CivilFromDays(int64_t days, int& y, int& m, int& d) {
  // days since 1970-01-01 -> civil date (H. Hinnant's algorithm).
  days += 719468;
  // Subtracting 146096 first turns truncation into rounding down for negative days.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

}  // namespace

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

bool IsValidTime(int hour, int minute, int second, int milliSecond) {
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && milliSecond >= 0 &&
         milliSecond < 1000;
}

TDate EncodeDate(int year, int month, int day) {
  if (!IsValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode");
  return TDate(static_cast<double>(DayNumber(year, month, day) - Epoch));
}

TDateTime EncodeTime(int hour, int minute, int second, int milliSecond) {
  if (!IsValidTime(hour, minute, second, milliSecond)) throw EConvertError("Invalid argument to time encode");
  return TDateTime((((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + milliSecond) / MSecsPerDay);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond) {
  double d = EncodeDate(year, month, day).Value;
  double t = EncodeTime(hour, minute, second, milliSecond).Value;
  // Six in the morning of 1899-12-29 is day -1 and time 0.25, stored as -1.25, not -0.75. DateOf
  // and TimeOf recover both parts by truncating and dropping the sign.
  return TDateTime(d >= 0 ? d + t : d - t);
}

bool TryEncodeDateTime(const TDateParts& p, TDateTime& result) {
  // Checking first avoids the exception of EncodeDateTime and leaves result untouched on failure.
  if (!IsValidDate(p.Year, p.Month, p.Day) || !IsValidTime(p.Hour, p.Minute, p.Second, p.MilliSecond)) return false;
  result = EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MilliSecond);
  return true;
}

TDateParts DecodeDateTime(TDateTime value) {
  // Work in whole milliseconds; before 1899-12-30 the fraction still counts forward in time.
  double v = value.Value;
  double days = std::trunc(v);
  double frac = std::fabs(v - days);
  // Most times have no exact binary fraction, so cutting off instead of rounding could turn 14:05
  // into 14:04:59.999.
  int64_t ms = static_cast<int64_t>(std::llround(frac * MSecsPerDay));
  int64_t day = static_cast<int64_t>(days);
  if (ms >= static_cast<int64_t>(MSecsPerDay)) {
    ms -= static_cast<int64_t>(MSecsPerDay);
    day += v >= 0 ? 1 : -1;
  }
  TDateParts p;
  CivilFromDays(day - 25569, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  p.Minute = static_cast<int>(ms / 60000 % 60);
  p.Second = static_cast<int>(ms / 1000 % 60);
  p.MilliSecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime UnixToLocalDateTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  localtime_r(&t, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, 0);
}

int64_t LocalDateTimeToUnix(TDateTime value) {
  TDateParts p = DecodeDateTime(value);
  tm local{};
  local.tm_year = p.Year - 1900;
  local.tm_mon = p.Month - 1;
  local.tm_mday = p.Day;
  local.tm_hour = p.Hour;
  local.tm_min = p.Minute;
  local.tm_sec = p.Second;
  // A negative value lets mktime find out whether summer time applies; 0 would claim standard time
  // and shift summer values by an hour. The milliseconds are dropped.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // Cutting the nanoseconds down keeps the milliseconds within 0..999; rounding could give 1000,
  // which EncodeTime refuses.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

TDate Date() { return DateOf(Now()); }

TDate DateOf(TDateTime value) { return TDate(std::trunc(value.Value)); }

TDateTime TimeOf(TDateTime value) { return TDateTime(std::fabs(value.Value - std::trunc(value.Value))); }

int DayOfTheWeek(TDateTime value) {
  // 1899-12-30 was a Saturday (ISO 6).
  int64_t d = static_cast<int64_t>(std::floor(DateOf(value).Value));
  // Adding 7 after the first remainder repairs negative days: day -6 gives -1, then 6, a Sunday.
  // Day 2, 1900-01-01, gives 0, a Monday.
  int64_t r = ((d + 5) % 7 + 7) % 7;  // Monday = 0
  return static_cast<int>(r + 1);
}

TDateTime IncMonth(TDateTime value, int months) {
  const TDateParts p = DecodeDateTime(value);
  // Months are numbered through from year 0: January 2025 plus one is 24301, which splits into
  // year 2025 and month 2.
  const int64_t index = int64_t(p.Year) * 12 + (p.Month - 1) + months;
  const int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
  const int month = static_cast<int>(index - year * 12) + 1;
  if (year < 1 || year > 9999) throw EConvertError("Invalid argument to date encode");
  const int y = static_cast<int>(year);
  // The shortened day is not remembered: 31 January plus one month and minus one again ends on the
  // 28th or 29th.
  const int day = std::min(p.Day, DaysInMonth(y, month));
  return EncodeDateTime(y, month, day, p.Hour, p.Minute, p.Second, p.MilliSecond);
}

std::string ShortDateToStr(TDateTime value) {
  const TDateParts p = DecodeDateTime(value);
  return Format("%.4d-%.2d-%.2d", p.Year, p.Month, p.Day);
}

std::string ShortTimeToStr(TDateTime value) {
  const TDateParts p = DecodeDateTime(value);
  return Format("%.2d:%.2d", p.Hour, p.Minute);
}
