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
  EXPECT_NEAR(UnixToLocalDateTime(unix).Value, now.Value, 1.0 / SecsPerDay);
  EXPECT_LE(Date().Value, now.Value);
  EXPECT_LT(TimeOf(now).Value, 1.0);
}
