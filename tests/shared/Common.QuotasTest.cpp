// Quotas and quota boosts: period bounds from a given day, the quota's texts, the boost sums
// and keys, and the XML forms.
#include "Common.Quotas.h"

#include <gtest/gtest.h>

#include "Common.QuotaBoosts.h"
#include "SharedTestUtils.h"
#include "XMLTestUtil.h"

namespace {

// Supplies the settings that the quota's texts depend on from a plain member, so a test can switch
// SimpleData on between two calls on the same quota.
class TTestQuota : public TCommonQuotaItem {
 public:
  const TCommonSettings& GetSettings() const override { return Settings; }
  TCommonSettings Settings;
};

std::string DateText(TDate d) { return ShortDateToStr(d); }
// Both ends belong to the period: the end is its last day, not the first day of the next one.
std::string BoundsText(const TPeriodBounds& b) { return DateText(b.Start) + ".." + DateText(b.End); }

}  // namespace

TEST(TCommonQuotaItem, WeekBoundsForEveryWeekStart) {
  TTestQuota quota;
  // Days are numbered from Monday as 1, so 3 is Wednesday. Tuesday 4 March closes the week begun
  // on 26 February, and the next day opens a new one.
  quota.WeekBeginsOn = 3;
  // 2025-03-04 is a Tuesday.
  EXPECT_EQ(BoundsText(quota.GetWeekBounds(EncodeDate(2025, 3, 4))), "2025-02-26..2025-03-04");
  EXPECT_EQ(BoundsText(quota.GetWeekBounds(EncodeDate(2025, 3, 5))), "2025-03-05..2025-03-11");

  // Across a year end, for each week start and each day: seven days, beginning on the week
  // start, holding the day.
  for (int first = 1; first <= 7; ++first) {
    quota.WeekBeginsOn = static_cast<uint8_t>(first);
    // These fifteen days hold every weekday at least twice and cross from 2024 into 2025, so each
    // week start is tried with the day before it, on it and after it.
    for (TDate day = EncodeDate(2024, 12, 25); day <= EncodeDate(2025, 1, 8); day = TDate(day.Value + 1)) {
      const TPeriodBounds b = quota.GetWeekBounds(day);
      // The end is inclusive, so seven days differ by 6.
      EXPECT_EQ(b.End.Value - b.Start.Value, 6) << first << " " << DateText(day);
      // DayOfTheWeek must use the same numbering as WeekBeginsOn, Monday 1 to Sunday 7, or this
      // comparison would mean nothing.
      EXPECT_EQ(DayOfTheWeek(b.Start), first) << first << " " << DateText(day);
      EXPECT_LE(b.Start, day);
      EXPECT_GE(b.End, day);
    }
  }
  quota.WeekBeginsOn = 1;
  EXPECT_EQ(BoundsText(quota.GetWeekBounds(EncodeDate(2025, 1, 1))), "2024-12-30..2025-01-05");
  quota.WeekBeginsOn = 7;
  // 31 December 2024 is a Tuesday. With weeks starting on Sunday the start lies two days back, on
  // the 29th.
  EXPECT_EQ(BoundsText(quota.GetWeekBounds(EncodeDate(2024, 12, 31))), "2024-12-29..2025-01-04");

  // A week start outside 1..7 counts as the nearer bound, so the week still holds the day.
  quota.WeekBeginsOn = 0;
  // 0 counts as Monday. 9 March is a Sunday, the last day of such a week, so a start taken one day
  // off would show here.
  EXPECT_EQ(BoundsText(quota.GetWeekBounds(EncodeDate(2025, 3, 9))), "2025-03-03..2025-03-09");
  quota.WeekBeginsOn = 200;
  // 200 counts as 7, Sunday. 8 March is a Saturday and so again the last day of its week.
  EXPECT_EQ(BoundsText(quota.GetWeekBounds(EncodeDate(2025, 3, 8))), "2025-03-02..2025-03-08");
}

TEST(TCommonQuotaItem, MonthBounds) {
  TTestQuota quota;
  // The start day is cut to the length of each month separately, and the end is the day before the
  // next start. For day 31 and 29 April, April's start would be the 30th, which is still ahead, so
  // the period runs from 31 March to 29 April. One day later a new period begins on 30 April and
  // lasts until 30 May, the day before May's own start on the 31st.
  struct {
    int first;
    TDate today;
    const char* bounds;
  } cases[] = {
      {31, EncodeDate(2025, 4, 30), "2025-04-30..2025-05-30"},
      {31, EncodeDate(2025, 4, 29), "2025-03-31..2025-04-29"},
      {31, EncodeDate(2025, 5, 1), "2025-04-30..2025-05-30"},
      {30, EncodeDate(2025, 2, 28), "2025-02-28..2025-03-29"},
      {30, EncodeDate(2025, 2, 27), "2025-01-30..2025-02-27"},
      // A leap February.
      {30, EncodeDate(2024, 2, 29), "2024-02-29..2024-03-29"},
      {30, EncodeDate(2024, 2, 28), "2024-01-30..2024-02-28"},
      {31, EncodeDate(2024, 3, 1), "2024-02-29..2024-03-30"},
      // The calendar month.
      {1, EncodeDate(2025, 2, 1), "2025-02-01..2025-02-28"},
      {1, EncodeDate(2024, 2, 29), "2024-02-01..2024-02-29"},
      {1, EncodeDate(2025, 12, 31), "2025-12-01..2025-12-31"},
      // Across a year end.
      {15, EncodeDate(2024, 12, 20), "2024-12-15..2025-01-14"},
      {15, EncodeDate(2025, 1, 10), "2024-12-15..2025-01-14"},
      {15, EncodeDate(2025, 1, 15), "2025-01-15..2025-02-14"},
      // Day 0 counts as 1; any day above the month's length as its last day.
      {0, EncodeDate(2025, 6, 10), "2025-06-01..2025-06-30"},
      {255, EncodeDate(2025, 6, 10), "2025-05-31..2025-06-29"},
  };
  for (const auto& c : cases) {
    // The table keeps the day as an int because a uint8_t sent to the failure message would print
    // as a character.
    quota.MonthBeginsOn = static_cast<uint8_t>(c.first);
    EXPECT_EQ(BoundsText(quota.GetMonthBounds(c.today)), c.bounds) << c.first << " " << DateText(c.today);
  }
}

TEST(TCommonQuotaItem, Texts) {
  TTestQuota quota;
  quota.Threshold.SetAsString("500");
  quota.Period = TQuotaPeriod::qpPerDay;
  EXPECT_EQ(quota.GetThresholdText(), "500 MB");
  EXPECT_EQ(quota.ToString(), "500 MB per day");
  struct {
    TQuotaPeriod period;
    uint32_t count;
    const char* text;
  } cases[] = {
      {TQuotaPeriod::qpPerHour, 1, "500 MB per 1 hour"},     {TQuotaPeriod::qpPerHour, 3, "500 MB per 3 hours"},
      {TQuotaPeriod::qpPerWeek, 0, "500 MB per week"},       {TQuotaPeriod::qpPerMonth, 0, "500 MB per month"},
      {TQuotaPeriod::qpIndefinite, 0, "500 MB indefinitely"}, {TQuotaPeriod::qpPerMin, 1, "500 MB per 1 minute"},
      {TQuotaPeriod::qpPerMin, 15, "500 MB per 15 minutes"},
  };
  for (const auto& c : cases) {
    quota.Period = c.period;
    // Both counts are set, and the period decides which one is used. Day, week, month and
    // indefinite periods show no count.
    quota.Hours = quota.Minutes = c.count;
    EXPECT_EQ(quota.ToString(), c.text);
  }

  TVolumeThreshold boost;
  // A fresh threshold is empty and adds nothing to the text.
  EXPECT_EQ(quota.BoostedToString(boost), quota.ToString());
  boost.SetAsString("100:200");
  // The quota still has the last period of the table, 15 minutes. A pair with different directions
  // is shown with both values.
  EXPECT_EQ(quota.BoostedToString(boost), "500 MB per 15 minutes +100 MB : 200 MB");
  quota.Threshold.SetAsString("1024:2048");
  quota.Settings.SimpleData = true;
  // With SimpleData the values are plain bytes without a unit: 1024 MB is 1024 * 1048576 =
  // 1073741824. The second value, 2147483648, no longer fits a signed 32-bit integer.
  EXPECT_EQ(quota.GetThresholdText(), "1073741824 : 2147483648");

  // A boost threshold read from 0 is refused.
  EXPECT_EQ(MessageOf<ESoftException>([&] { boost.SetAsString("0"); }), "Value(s) must be greater than zero");
}

TEST(TCommonQuotaItem, ResetTexts) {
  TTestQuota quota;
  quota.WeekBeginsOn = 1;
  quota.MonthBeginsOn = 1;
  // Used by the per-minute period only; the other periods end at calendar bounds.
  quota.Minutes = 90;
  // From 14:17:30 to the end of the hour are 42 whole minutes, and to the end of the day 9 whole
  // hours; the remainder is cut off. As the hour ends at its last millisecond, 14:58:59.999 leaves
  // exactly one minute, which must not drop to 0 through floating-point rounding. The per-minute
  // period instead counts from the given time: 14:17:30 plus 90 minutes is 15:47, and 23:30 plus
  // 90 minutes falls on the next day.
  const TDateTime now = EncodeDateTime(2025, 3, 9, 14, 17, 30, 0);  // a Sunday
  struct {
    TQuotaPeriod period;
    TDateTime now;
    const char* text;
  } cases[] = {
      {TQuotaPeriod::qpPerHour, now, "42 minutes \u2014 Today 14:59"},
      {TQuotaPeriod::qpPerHour, EncodeDateTime(2025, 3, 9, 14, 59, 59, 999), "0 minutes \u2014 Today 14:59"},
      {TQuotaPeriod::qpPerHour, EncodeDateTime(2025, 3, 9, 14, 58, 59, 999), "1 minute \u2014 Today 14:59"},
      {TQuotaPeriod::qpPerDay, now, "9 hours \u2014 Today 23:59"},
      {TQuotaPeriod::qpPerWeek, now, "0 days \u2014 Today"},
      {TQuotaPeriod::qpPerWeek, EncodeDateTime(2025, 3, 8, 10, 0, 0, 0), "1 day \u2014 Tomorrow"},
      {TQuotaPeriod::qpPerWeek, EncodeDateTime(2025, 3, 3, 10, 0, 0, 0), "6 days \u2014 2025-03-09"},
      {TQuotaPeriod::qpPerMonth, now, "22 days \u2014 2025-03-31"},
      {TQuotaPeriod::qpPerMin, now, "90 minutes \u2014 Today 15:47"},
      {TQuotaPeriod::qpPerMin, EncodeDateTime(2025, 3, 9, 23, 30, 0, 0), "90 minutes \u2014 Tomorrow 01:00"},
      {TQuotaPeriod::qpIndefinite, now, "Never"},
  };
  for (const auto& c : cases) {
    quota.Period = c.period;
    EXPECT_EQ(quota.GetResetText(c.now), c.text) << static_cast<int>(c.period);
  }
  quota.Settings.SimpleData = true;
  quota.Period = TQuotaPeriod::qpPerDay;
  // SimpleData replaces the word Today with the date, while the count stays as it was.
  EXPECT_EQ(quota.GetResetText(now), "9 hours \u2014 2025-03-09 23:59");
}

TEST(TCommonQuotaItem, XMLFormAndRoundTrip) {
  TTestQuota quota;
  quota.SetID(3);
  quota.SetName("Daily");
  // Keywords are read in any of the cases used here but written with a capital, so the XML holds
  // Unlimited for this input, and Blocked for the row's rate further down.
  quota.InitialRate.SetAsString("unlimited");
  quota.ReducedRate.SetAsString("1000:500");
  quota.SmoothDrop = true;
  quota.Threshold.SetAsString("500");
  quota.Period = TQuotaPeriod::qpPerMin;
  // Hours does not matter to a per-minute quota but is still written and read, so switching the
  // period later keeps the value.
  quota.Hours = 2;
  quota.Minutes = 15;
  quota.WeekBeginsOn = 7;
  quota.MonthBeginsOn = 31;
  quota.CountMethod = TQuotaCountMethod::qcSum;
  const std::string xml =
      "<root><item><id>3</id><name>Daily</name><initialrate><asstring>Unlimited</asstring></initialrate>"
      "<reducedrate><asstring>1000:500</asstring></reducedrate><smoothdrop>1</smoothdrop>"
      "<threshold><asstring>500</asstring></threshold><period>5</period><hours>2</hours><minutes>15</minutes>"
      "<weekbeginson>7</weekbeginson><monthbeginson>31</monthbeginson><countmethod>1</countmethod></item></root>";
  EXPECT_EQ(ItemXML(quota), xml);
  auto back = ReadBack<TTestQuota>(xml);
  // Comparing the second document with the first covers all properties at once.
  EXPECT_EQ(ItemXML(*back), xml);
  EXPECT_EQ(back->Period, TQuotaPeriod::qpPerMin);

  TCommonQuotaStreamUsageList<TCommonQuotaStreamUsageItem> rows;
  auto row = std::make_unique<TCommonQuotaStreamUsageItem>();
  row->SetID(11);
  row->RecvBytes = 1048576;
  row->SendBytes = 5;
  // One half is exact in binary, so the value can be compared for equality after the trip through
  // text.
  row->UsedValue = 0.5;
  row->RateValue.SetAsString("blocked");
  EXPECT_EQ(row->GetTotalBytes(), 1048581u);
  // The list takes ownership; row is empty afterwards and the entry is reached through the list.
  rows.Add(std::move(row));
  const std::string rowsXML =
      "<root><items><item><id>11</id><recvbytes>1048576</recvbytes><sendbytes>5</sendbytes>"
      "<usedvalue>0.5</usedvalue><ratevalue><asstring>Blocked</asstring></ratevalue></item></items></root>";
  EXPECT_EQ(ListXML(rows, "items"), rowsXML);
  TCommonQuotaStreamUsageList<TCommonQuotaStreamUsageItem> rowsBack;
  TTestReader reader(rowsXML);
  rowsBack.LoadFromXML(*reader, "items");
  EXPECT_EQ(rowsBack.GetByID(11)->UsedValue, 0.5);
  EXPECT_EQ(ListXML(rowsBack, "items"), rowsXML);
}

TEST(TQuotaBoostList, XMLFormAndActiveThreshold) {
  TQuotaBoostList list;
  auto add = [&](const char* threshold, bool active) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold.SetAsString(threshold);
    boost->Active = active;
    list.Add(std::move(boost));
  };
  add("100:200", true);
  add("1000", false);
  add("5", true);
  TVolumeThreshold sum;
  // The old value must be overwritten, not added to. The result is 100 + 5 and 200 + 5: a single
  // number counts for both directions, and the inactive 1000 is left out.
  sum.SetAsString("77");
  list.GetActiveThreshold(sum);
  EXPECT_EQ(sum.GetAsString(), "105:205");

  // Sums beyond 32 bits are held at the bound, not wrapped.
  add("2147483647", true);
  list.GetActiveThreshold(sum);
  // The new boost is already INT32_MAX, so adding the earlier 105 and 205 would overflow in both
  // directions.
  EXPECT_EQ(sum.In(), INT32_MAX);
  EXPECT_EQ(sum.Out(), INT32_MAX);
  for (TQuotaBoostItem* boost : list) boost->Active = false;
  list.GetActiveThreshold(sum);
  // With no active boost the sum is an empty threshold. It is written as 0, a text that
  // SetAsString itself refuses.
  EXPECT_EQ(sum.GetAsString(), "0");

  list[0]->Effective = EncodeDateTime(2025, 3, 9, 14, 5, 6, 0);
  list[0]->Comment = "exam week";
  list[0]->Active = true;
  const std::string xml =
      "<root><items><item><effective>2025-03-09T14:05:06</effective><threshold><asstring>100:200</asstring>"
      "</threshold><comment>exam week</comment><active>1</active></item></items></root>";
  while (list.Count() > 1) list.Delete(1);
  // Only the first boost is left, because the loop deletes position 1 until a single entry
  // remains.
  EXPECT_EQ(ListXML(list, "items"), xml);
  TQuotaBoostList back;
  TTestReader reader(xml);
  back.LoadFromXML(*reader, "items");
  EXPECT_EQ(ListXML(back, "items"), xml);
}

TEST(QuotaBoostKey, MakeAndParse) {
  // The first number fills the low half of the key and the second the high half: 3 * 4294967296 +
  // 7 = 12884901895.
  EXPECT_EQ(MakeQuotaBoostKey(7, 3), 12884901895u);
  // The second number must be widened to 64 bits before it is shifted, or the high half would be
  // lost.
  EXPECT_EQ(MakeQuotaBoostKey(0xFFFFFFFF, 0xFFFFFFFF), UINT64_MAX);
  struct {
    const char* text;
    uint64_t key;
  } cases[] = {
      {"7,3", 12884901895u},
      {" 7 , 3 ", 12884901895u},
      {"4294967297,1", MakeQuotaBoostKey(1, 1)},  // cut to the low 32 bits
      {"7,3,9", 12884901895u},
  };
  // Blanks around the numbers are ignored, and so is a third field. 4294967297 is 2^32 + 1, which
  // leaves 1.
  for (const auto& c : cases) EXPECT_EQ(ParseQuotaBoostKey(c.text), c.key) << c.text;
  struct {
    const char* text;
    const char* error;
  } errors[] = {
      {"7", "'' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      {"a,3", "'a' is not a valid integer value"},
      {"7,-3", "'-3' is not a valid integer value"},
  };
  // A text without a comma fails on its missing second number, which is why the message for "7"
  // quotes an empty text.
  for (const auto& e : errors)
    EXPECT_EQ(MessageOf<EConvertError>([&] { ParseQuotaBoostKey(e.text); }), e.error) << e.text;
}
