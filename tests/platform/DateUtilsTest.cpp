/*
 * Checks dates held as a count of days whose fraction is the time of day, with 1899-12-30 as day
 * 0. Parts are encoded to such a value and decoded back, moved by months, turned into Unix time
 * and written as short texts. Parts that form no valid date or time raise EConvertError, as does a
 * month step that leaves the years 1 to 9999.
 */
#include "DateUtils.h"

#include <gtest/gtest.h>

#include "SysUtils.h"

TEST(DateUtils, EncodeDecode) {
  EXPECT_EQ(EncodeDate(1899, 12, 30).Value, 0);
  EXPECT_EQ(EncodeDate(1900, 1, 1).Value, 2);
  EXPECT_EQ(EncodeDate(2024, 5, 1).Value, 45413);
  TDateTime t = EncodeDateTime(2024, 5, 1, 9, 5, 7, 250);
  TDateParts p = DecodeDateTime(t);
  EXPECT_EQ(p.Year, 2024);
  EXPECT_EQ(p.Month, 5);
  EXPECT_EQ(p.Day, 1);
  EXPECT_EQ(p.Hour, 9);
  EXPECT_EQ(p.Minute, 5);
  EXPECT_EQ(p.Second, 7);
  EXPECT_EQ(p.MilliSecond, 250);
  // 23:59:59.9999 rounds into the next day, not to second 60.
  p = DecodeDateTime(TDateTime(EncodeDate(2024, 2, 29).Value + 0.99999999999));
  EXPECT_EQ(p.Month, 3);
  EXPECT_EQ(p.Day, 1);
  EXPECT_EQ(p.Hour, 0);
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
}

TEST(DateUtils, WeekDaysAndUnixTime) {
  EXPECT_EQ(DayOfTheWeek(EncodeDate(2024, 5, 1)), 3);  // a Wednesday
  EXPECT_EQ(DayOfTheWeek(EncodeDate(2024, 5, 5)), 7);
  EXPECT_EQ(DayOfTheWeek(EncodeDate(1899, 12, 30)), 6);
  TDateTime now = Now();
  int64_t unix = LocalDateTimeToUnix(now);
  // Unix time counts whole seconds here, so the way there and back may lose up to one second of a
  // day.
  EXPECT_NEAR(UnixToLocalDateTime(unix).Value, now.Value, 1.0 / SecsPerDay);
  EXPECT_LE(Date().Value, now.Value);
  EXPECT_LT(TimeOf(now).Value, 1.0);
}

TEST(DateUtils, DaysInMonthAndIncMonth) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2025, 4), 30);
  EXPECT_EQ(DaysInMonth(2025, 12), 31);
  EXPECT_EQ(DaysInMonth(2025, 13), 0);

  // A day the target month lacks becomes its last day: January 31 plus one month is February 29 in
  // 2024 and February 28 in 2023. The time of day stays, and -13 from January 2025 crosses two
  // year ends to December 2023.
  struct {
    TDateTime from;
    int months;
    TDateTime to;
  } cases[] = {
      {EncodeDate(2024, 1, 31), 1, EncodeDate(2024, 2, 29)},
      {EncodeDate(2023, 1, 31), 1, EncodeDate(2023, 2, 28)},
      {EncodeDate(2024, 3, 31), -1, EncodeDate(2024, 2, 29)},
      {EncodeDate(2024, 12, 15), 1, EncodeDate(2025, 1, 15)},
      {EncodeDate(2025, 1, 15), -1, EncodeDate(2024, 12, 15)},
      {EncodeDate(2025, 1, 15), -13, EncodeDate(2023, 12, 15)},
      {EncodeDate(2025, 5, 31), 0, EncodeDate(2025, 5, 31)},
      {EncodeDate(2024, 2, 29), 12, EncodeDate(2025, 2, 28)},
      {EncodeDateTime(2025, 3, 31, 14, 5, 6, 7), 1, EncodeDateTime(2025, 4, 30, 14, 5, 6, 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(IncMonth(c.from, c.months), c.to) << c.from.Value << " " << c.months;
  EXPECT_EQ(IncMonth(EncodeDate(2025, 6, 1)), EncodeDate(2025, 7, 1));
  EXPECT_THROW(IncMonth(EncodeDate(9999, 12, 1), 1), EConvertError);
  EXPECT_THROW(IncMonth(EncodeDate(1, 1, 1), -1), EConvertError);
}

TEST(DateUtils, ShortDateAndTimeTexts) {
  const TDateTime t = EncodeDateTime(2025, 3, 9, 4, 5, 59, 999);
  EXPECT_EQ(ShortDateToStr(t), "2025-03-09");
  // Seconds are cut off, not rounded: 04:05:59.999 stays 04:05.
  EXPECT_EQ(ShortTimeToStr(t), "04:05");
  EXPECT_EQ(ShortTimeToStr(EncodeDateTime(2025, 3, 9, 23, 59, 59, 999)), "23:59");
  EXPECT_EQ(ShortDateToStr(EncodeDate(1, 1, 1)), "0001-01-01");
}
