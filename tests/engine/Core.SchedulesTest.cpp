/*
 * Checks weekly schedules, kept as one 24-character hour string per ISO weekday. One test moves a
 * clock across hour and midnight edges and reads each item's active flag; the other saves a
 * patterned week through the list and compares it with a second list loaded from the database.
 */
#include "Core.Schedules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../shared/DBFixture.h"

namespace {

class SchedulesTest : public CoreDBTest {
 protected:
  TCoreScheduleList List;
};

// 2024-12-15 is a Sunday, 2024-12-16 a Monday.
TEST_F(SchedulesTest, ActiveByISOWeekdayAndHour) {
  auto s = std::make_unique<TCoreScheduleItem>();
  s->SetName("late sunday");
  // Day 7 is Sunday and character h covers hour h, so 23 zeros and a "1" leave only 23:00 to 23:59
  // set.
  s->SetDay(7, std::string(23, '0') + "1");
  auto* late = List.AddItem(std::move(s));
  auto m = std::make_unique<TCoreScheduleItem>();
  m->SetName("monday office");
  // Eight zeros, ten ones, six zeros: hours 8 to 17, so 17:59 is active and 18:00 is not.
  m->SetDay(1, "000000001111111111000000");
  auto* office = List.AddItem(std::move(m));

  struct TCase {
    TDateTime at;
    bool late, office;
  };
  const TCase cases[] = {
      {EncodeDateTime(2024, 12, 15, 22, 59, 59, 0), false, false},
      {EncodeDateTime(2024, 12, 15, 23, 0, 0, 0), true, false},
      {EncodeDateTime(2024, 12, 15, 23, 59, 59, 0), true, false},
      {EncodeDateTime(2024, 12, 16, 0, 0, 0, 0), false, false},
      {EncodeDateTime(2024, 12, 16, 23, 30, 0, 0), false, false},
      {EncodeDateTime(2024, 12, 16, 8, 0, 0, 0), false, true},
      {EncodeDateTime(2024, 12, 16, 17, 59, 0, 0), false, true},
      {EncodeDateTime(2024, 12, 16, 18, 0, 0, 0), false, false},
      {EncodeDateTime(2024, 12, 23, 12, 0, 0, 0), false, true},
  };
  // The cases share the items, so Monday 00:00 also proves that the flag set at Sunday 23:59:59 is
  // cleared.
  for (const auto& c : cases) {
    List.UpdateAllActive(c.at);
    EXPECT_EQ(late->Active, c.late) << c.at.Value;
    EXPECT_EQ(office->Active, c.office) << c.at.Value;
  }
}

TEST_F(SchedulesTest, StoredScheduleKeepsItsHundredSixtyEightFlags) {
  auto s = std::make_unique<TCoreScheduleItem>();
  s->SetName("pattern");
  for (int day = 1; day <= 7; ++day) {
    std::string hours(24, '0');
    for (int h = 0; h < 24; ++h)
      if ((h * 7 + day * 3) % 5 < 2) hours[h] = '1';
    // Day 1 gives 3 % 5 = 3 at hour 0, clear, and 10 % 5 = 0 at hour 1, set; neighbouring days
    // differ, exposing swapped columns.
    s->SetDay(day, hours);
  }
  s->SetDay(3, std::string(24, 'x'));  // any character but "0" sets the hour
  auto* stored = List.AddItem(std::move(s));
  EXPECT_EQ(Query("SELECT WED FROM SCHEDULE"), (std::vector<std::string>{std::string(24, '1')}));

  TCoreScheduleList reloaded;
  reloaded.LoadAll();
  ASSERT_EQ(reloaded.Count(), 1);
  const TCoreScheduleItem* r = reloaded.Items(0);
  EXPECT_EQ(r->Name(), "pattern");
  EXPECT_FALSE(r->Active);
  for (int day = 1; day <= 7; ++day) EXPECT_EQ(r->GetDay(day), stored->GetDay(day)) << day;
}

}  // namespace
