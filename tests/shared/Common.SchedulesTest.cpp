// Weekly schedules: the day texts, the hour flags and the XML form.
#include "Common.Schedules.h"

#include <gtest/gtest.h>

#include "Collections.h"
#include "XMLTestUtil.h"

// Days run from 1 to 7 and hours from 0 to 23; a new schedule has every hour clear.
TEST(TCommonScheduleItem, DayTexts) {
  TCommonScheduleItem schedule;
  for (int day = 1; day <= 7; ++day) EXPECT_EQ(schedule.GetDay(day), std::string(24, '0'));

  // Only the character 0 clears an hour. Any other character in these cases sets it, even a space,
  // so "0 0" gives "010".
  struct {
    std::string text;
    std::string read;
  } cases[] = {
      {"000000001111111111000000", "000000001111111111000000"},
      {std::string(24, 'x'), std::string(24, '1')},
      {"1", "1" + std::string(23, '0')},                          // short: the rest is clear
      {"", std::string(24, '0')},
      {std::string(30, '1'), std::string(24, '1')},               // long: the rest is ignored
      {"0 0", "010" + std::string(21, '0')},
  };
  for (const auto& c : cases) {
    // All hours are set first, so the case "1" also proves that SetDay clears the 23 hours its
    // text does not mention.
    schedule.SetDay(1, std::string(24, '1'));
    schedule.SetDay(1, c.text);
    EXPECT_EQ(schedule.GetDay(1), c.read) << c.text;
  }

  schedule.SetDay(1, "000000001111111111000000");
  // The text has eight zeros and then ten ones, so the hours 8 to 17 are set.
  EXPECT_FALSE(schedule.GetHour(1, 7));
  EXPECT_TRUE(schedule.GetHour(1, 8));
  EXPECT_TRUE(schedule.GetHour(1, 17));
  EXPECT_FALSE(schedule.GetHour(1, 18));
  EXPECT_FALSE(schedule.GetHour(2, 8));
  // GetHour answers false for a day or an hour out of range, while GetDay and SetDay throw for
  // such a day.
  EXPECT_FALSE(schedule.GetHour(0, 8));
  EXPECT_FALSE(schedule.GetHour(1, 24));
  EXPECT_THROW(schedule.GetDay(8), EArgumentOutOfRangeException);
  EXPECT_THROW(schedule.SetDay(0, "1"), EArgumentOutOfRangeException);
}

TEST(TCommonScheduleItem, XMLFormAndRoundTrip) {
  TCommonScheduleItem schedule;
  schedule.SetID(2);
  schedule.SetName("Night");
  schedule.Active = true;
  // Day 7 is Sunday and the last character is hour 23; day 1 is Monday.
  schedule.SetDay(7, std::string(23, '0') + "1");
  const std::string zeros(24, '0');
  const std::string xml = "<root><item><id>2</id><name>Night</name><active>1</active><mon>" + zeros + "</mon><tue>" +
                          zeros + "</tue><wed>" + zeros + "</wed><thu>" + zeros + "</thu><fri>" + zeros +
                          "</fri><sat>" + zeros + "</sat><sun>" + std::string(23, '0') +
                          "1</sun></item></root>";
  EXPECT_EQ(ItemXML(schedule), xml);

  auto back = ReadBack<TCommonScheduleItem>(xml);
  EXPECT_TRUE(back->GetHour(7, 23));
  EXPECT_FALSE(back->GetHour(7, 22));
  EXPECT_EQ(ItemXML(*back), xml);

  TCommonScheduleItem copy;
  copy.Assign(schedule);
  EXPECT_EQ(ItemXML(copy), xml);
}
