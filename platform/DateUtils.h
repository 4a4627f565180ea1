// Dates and date-times as the system counts them: days since 1899-12-30, the time of day as
// the fraction, local time. TDate and TDateTime are distinct types; a date is a date-time at
// midnight, a date-time becomes a date only through DateOf.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

struct TDateTime {
  double Value = 0;
  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double v) : Value(v) {}
  friend constexpr auto operator<=>(TDateTime a, TDateTime b) = default;
};

struct TDate {
  double Value = 0;
  constexpr TDate() = default;
  constexpr explicit TDate(double v) : Value(v) {}
  constexpr operator TDateTime() const { return TDateTime(Value); }
  friend constexpr auto operator<=>(TDate a, TDate b) = default;
};

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
constexpr double UnixDateDelta = 25569.0;  // days from 1899-12-30 to 1970-01-01

struct TDateParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

bool IsValidDate(int year, int month, int day);
// The days of a month (1..12) of a year of the proleptic Gregorian calendar.
int DaysInMonth(int year, int month);
bool IsValidTime(int hour, int minute, int second, int milliSecond);
// Raise EConvertError for values out of range.
TDate EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int milliSecond);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond);
bool TryEncodeDateTime(const TDateParts& parts, TDateTime& result);
// Splits a value into calendar date and time of day (milliseconds rounded).
TDateParts DecodeDateTime(TDateTime value);

TDateTime Now();   // local time
TDate Date();      // today, local
TDate DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);
int DayOfTheWeek(TDateTime value);  // ISO: Monday 1 .. Sunday 7
// The same day and time months later (or earlier, for a negative count); a day beyond the end
// of the target month becomes its last day (31 January + 1 month: 28 or 29 February). Raises
// EConvertError when the result lies outside the years 1..9999.
TDateTime IncMonth(TDateTime value, int months = 1);

// The machine's short date and time texts, on every machine the ISO forms: "2025-03-09" and
// "14:05" (24-hour clock).
std::string ShortDateToStr(TDateTime value);
std::string ShortTimeToStr(TDateTime value);

// Seconds since 1970-01-01 UTC and back, through the local time zone.
TDateTime UnixToLocalDateTime(int64_t unixSeconds);
int64_t LocalDateTimeToUnix(TDateTime value);
