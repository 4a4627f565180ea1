// Quotas: the table, the period usage, the used share and the rate that follows; quota boosts
// in memory and in QUOTA_BOOST.
#include "Core.Quotas.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../shared/XMLTestUtil.h"
#include "Core.QuotaBoosts.h"
#include "UsageFixture.h"

namespace {

// The int64_t type makes the products in the case tables 64-bit, so a byte count such as 120 * MiB
// is not computed in int.
constexpr int64_t MiB = 1 << 20;

// 2026-03-06 01:20, a Friday. (A function: the date arithmetic is not set up before main.)
TDateTime At0120() { return EncodeDateTime(2026, 3, 6, 1, 20, 0, 0); }

// Builds a quota that is in no list or table, and the caller owns it. The expected rates in the
// tests are worked out from these numbers: 1000 in and 2000 out fall to 100 and 200, with a
// threshold of 100 MiB each way. In and out rates differ so that a mix-up of directions shows.
// Minutes, WeekBeginsOn and MonthBeginsOn keep their defaults, so a test whose period depends on
// them must set them.
std::unique_ptr<TCoreQuotaItem> Quota(TQuotaPeriod period, TQuotaCountMethod method = TQuotaCountMethod::qcEither) {
  auto q = std::make_unique<TCoreQuotaItem>();
  q->SetName("quota");
  q->InitialRate.SetIn(1000);
  q->InitialRate.SetOut(2000);
  q->ReducedRate.SetIn(100);
  q->ReducedRate.SetOut(200);
  q->Threshold.SetIn(100);
  q->Threshold.SetOut(100);
  q->Period = period;
  q->Hours = 1;
  q->CountMethod = method;
  return q;
}

class Quotas : public UsageTest {
 protected:
  // One row per stream, holding the given bytes as the ones not yet written.
  static void Rows(TCoreQuotaStreamUsageList& list, const std::vector<TCoreRuleStreamItem*>& streams,
                   uint64_t recv = 0, uint64_t send = 0) {
    // A null stream is accepted and becomes a row with ID 0. The rows keep the order of the
    // streams, which is what lets the tests address them by index.
    for (TCoreRuleStreamItem* stream : streams) {
      auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
      row->SetID(stream == nullptr ? 0 : stream->ID());
      row->FStream = stream;
      row->RecvBytes = recv;
      row->SendBytes = send;
      list.Add(std::move(row));
    }
  }
  // Writes straight to the table under the stream's ID, so the streams must have been stored
  // first, as FlushUsage does. SEND_BYTES is a fixed 1, because the tests check stored usage by
  // its received bytes.
  void HourRow(const TCoreRuleStreamItem& stream, const std::string& day, int hour, int64_t recv) {
    Exec("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (" +
         std::to_string(stream.ID()) + ", '" + day + "', " + std::to_string(hour) + ", " + std::to_string(recv) +
         ", 1)");
  }
  void DayRow(const TCoreRuleStreamItem& stream, const std::string& day, int64_t recv) {
    Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(stream.ID()) +
         ", '" + day + "', " + std::to_string(recv) + ", 1)");
  }
};

// The share is rounded to the nearest tenth before it is applied to the gap between the rates:
// 0.34 counts as 0.3, so 1000 - 0.3 * 900 = 730, and 0.96 counts as 1.0, giving 100. The 0.95 case
// lands on 0.9 and gives 1000 - 810 = 190. In the last case the gap is 4294967295, which does not
// fit in 32 bits, hence the int64_t parameters.
TEST(QuotaArithmetic, SmoothRateFallsInTenthsNeverBelowTheReducedRate) {
  struct {
    int64_t Initial, Reduced;
    double Share;
    int64_t Rate;
  } cases[] = {
      {1000, 100, 0.34, 730}, {1000, 100, 0.5, 550}, {1000, 100, 0.96, 100},
      // 0.95 / 0.1 is slightly less than 9.5 in double arithmetic.
      {1000, 100, 0.95, 190}, {1000, 100, 0.0, 1000}, {1000, 100, 1.0, 100},
      // Rates are plain numbers: a reduced rate above the initial one holds the rate there.
      {100, 1000, 0.5, 1000}, {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Share);
    EXPECT_EQ(TCoreQuotaItem::SmoothRate(c.Initial, c.Reduced, c.Share), c.Rate);
  }
}

// Without SmoothDrop the reduced rate starts only above a share of 1.0, so exactly 100 of 100 MiB
// still runs at 1000. With it, a sum of 0.8 lowers both directions: 1000 - 0.8 * 900 = 280 and
// 2000 - 0.8 * 1800 = 560. Under qcEither, shares of 0.5 and 0.1 give 550 and 1820. The boost is
// added to the threshold before dividing: 120 / (100 + 50) = 0.8.
TEST_F(Quotas, TheUsedShareAndTheRateThatFollows) {
  // Thresholds and the boost are in MiB, while Recv and Send are in bytes.
  struct {
    const char* Name;
    TQuotaCountMethod Method;
    bool Smooth;
    int32_t ThresholdIn, ThresholdOut;
    int32_t BoostIn;
    uint64_t Recv, Send;
    double Used;
    int32_t RateIn, RateOut;
  } cases[] = {
      {"either: the larger share", TQuotaCountMethod::qcEither, false, 100, 100, 0, 60 * MiB, 120 * MiB, 1.2, 100, 200},
      {"sum of the shares", TQuotaCountMethod::qcSum, false, 100, 100, 0, 40 * MiB, 40 * MiB, 0.8, 1000, 2000},
      {"exactly all of it", TQuotaCountMethod::qcEither, false, 100, 100, 0, 100 * MiB, 0, 1.0, 1000, 2000},
      {"smooth sum", TQuotaCountMethod::qcSum, true, 100, 100, 0, 40 * MiB, 40 * MiB, 0.8, 280, 560},
      // Each direction falls by its own share.
      {"smooth either", TQuotaCountMethod::qcEither, true, 100, 100, 0, 50 * MiB, 10 * MiB, 0.5, 550, 1820},
      {"a boost raises the divisor", TQuotaCountMethod::qcEither, false, 100, 100, 50, 120 * MiB, 0, 0.8, 1000, 2000},
      // Thresholds beyond 32 bits of bytes.
      {"huge threshold", TQuotaCountMethod::qcEither, false, std::numeric_limits<int32_t>::max(), 1, 0, 1024 * MiB, 0,
       1024.0 / std::numeric_limits<int32_t>::max(), 1000, 2000},
      // A direction allowed no bytes is exceeded by any use of it, and never divides by zero.
      {"zero threshold unused", TQuotaCountMethod::qcSum, false, 0, 100, 0, 0, 10 * MiB, 0.1, 1000, 2000},
      {"zero threshold used", TQuotaCountMethod::qcSum, false, 0, 100, 0, 2, 0, 2.0, 100, 200},
  };
  TCoreRuleStreamItem* stream = StreamOf(*AddRule());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto quota = Quota(TQuotaPeriod::qpPerDay, c.Method);
    quota->SmoothDrop = c.Smooth;
    quota->Threshold.SetIn(c.ThresholdIn);
    quota->Threshold.SetOut(c.ThresholdOut);
    TVolumeThreshold boost;
    boost.SetIn(c.BoostIn);
    boost.SetOut(c.BoostIn);
    TCoreQuotaStreamUsageList list;
    // The bytes are given ready in the row, so the case tests the share and the rate without any
    // stored usage.
    Rows(list, {stream}, c.Recv, c.Send);
    quota->ApplyQuota(list, boost, At0120());
    // The shares are quotients and sums of doubles, so they are compared with a tolerance of a few
    // units in the last place.
    EXPECT_DOUBLE_EQ(list.Items(0)->UsedValue, c.Used);
    EXPECT_EQ(list.Items(0)->RateValue.In(), c.RateIn);
    EXPECT_EQ(list.Items(0)->RateValue.Out(), c.RateOut);
  }
}

// Each period adds the stored usage of its window to the bytes not yet written; a stream
// without rows adds nothing.
TEST_F(Quotas, PeriodUsageCountsTheWindowOfThePeriod) {
  TCoreRuleItem* rule = AddRule();
  // Tracking by source address is what gives the one rule a separate stream for each of the two
  // addresses.
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleStreamItem* stream = StreamOf(*rule, "192.168.1.2");
  TCoreRuleStreamItem* unused = StreamOf(*rule, "192.168.1.3");
  List->FlushUsage();  // stores the streams
  // The % binds tighter than the <<, so hour 21 gives 1 << 5 = 32. Every hour has its own amount,
  // so a wrong window shows in the sum.
  for (int hour : {21, 22, 23}) HourRow(*stream, "2026-03-05", hour, 1 << hour % 8);  // 32, 64, 128
  // The row for hour 2 lies after 01:20 and must not be counted by any of the hourly cases.
  for (int hour : {0, 1, 2}) HourRow(*stream, "2026-03-06", hour, 1000 << hour);     // 1000, 2000, 4000
  // Each day holds twice the amount of the one before it, so a total tells which days were
  // counted. The 1600000 of 6 March deliberately differs from that day's hourly rows, which shows
  // that hourly periods are summed from HOUR_USAGE and the longer ones from DAY_USAGE.
  DayRow(*stream, "2026-02-28", 100000);
  DayRow(*stream, "2026-03-01", 200000);  // Sunday
  DayRow(*stream, "2026-03-02", 400000);  // Monday
  DayRow(*stream, "2026-03-05", 800000);
  DayRow(*stream, "2026-03-06", 1600000);
  struct {
    const char* Name;
    TQuotaPeriod Period;
    uint32_t Hours;
    // The bytes expected from the tables alone, without the 7 that are still unwritten.
    uint64_t Stored;
  } cases[] = {
      {"three hours at 01:20: 23 of yesterday, 0 and 1", TQuotaPeriod::qpPerHour, 3, 128 + 1000 + 2000},
      {"one hour", TQuotaPeriod::qpPerHour, 1, 2000},
      {"two hours within today", TQuotaPeriod::qpPerHour, 2, 3000},
      {"no hours count as one", TQuotaPeriod::qpPerHour, 0, 2000},
      {"beyond a day: one day of hours", TQuotaPeriod::qpPerHour, 100, 32 + 64 + 128 + 1000 + 2000},
      {"today", TQuotaPeriod::qpPerDay, 1, 1600000},
      {"the week from Monday", TQuotaPeriod::qpPerWeek, 1, 400000 + 800000 + 1600000},
      {"the month", TQuotaPeriod::qpPerMonth, 1, 200000 + 400000 + 800000 + 1600000},
      {"every day", TQuotaPeriod::qpIndefinite, 1, 3100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto quota = Quota(c.Period);
    quota->Hours = c.Hours;
    quota->WeekBeginsOn = 1;  // Monday, as GetWeekBounds numbers the days
    quota->MonthBeginsOn = 1;
    TCoreQuotaStreamUsageList list;
    // Both rows start with 7 unwritten bytes, which GetPeriodUsage must add to and not replace.
    Rows(list, {stream, unused}, 7, 0);
    quota->GetPeriodUsage(list, At0120());
    EXPECT_EQ(list.Items(0)->RecvBytes, 7 + c.Stored);
    EXPECT_EQ(list.Items(1)->RecvBytes, 7u);
    EXPECT_EQ(list.Items(1)->SendBytes, 0u);
  }
}

TEST_F(Quotas, PerMinuteQuotasCountAtMostAnHourOfHistory) {
  TCoreRuleItem* rule = AddRule();
  // Must be set before the stream receives its minutes, or there would be no history to count.
  rule->RateType = TRuleRateType::rtQuota;  // only quota streams keep a minute history
  TCoreRuleStreamItem* stream = StreamOf(*rule);
  // 70 minutes, each a byte more than the one before it (nothing is flushed): the newest
  // minute holds 70 bytes, the one before 69, and so on.
  for (int i = 0; i < 70; ++i) {
    stream->AddRecvBytes(1);
    // The argument alternates between 0 and 1, so it differs from the previous call's each time.
    stream->UpdateMinuteHistory(i % 2);  // every call a new minute
  }
  // The newest 60 of the 70 minutes hold 70 down to 11 bytes: 81 * 60 / 2 = 2430.
  const uint64_t hour = (70 + 11) * 60 / 2;
  // 90 minutes are cut to 60, and 5 minutes give 340. Zero minutes count nothing, unlike zero
  // hours, which count as one.
  for (const auto& [minutes, counted] : std::vector<std::pair<uint32_t, uint64_t>>{
           {90, hour}, {60, hour}, {5, 70 + 69 + 68 + 67 + 66}, {0, 0}}) {
    SCOPED_TRACE(minutes);
    auto quota = Quota(TQuotaPeriod::qpPerMin);
    quota->Minutes = minutes;
    TCoreQuotaStreamUsageList list;
    // The row starts with no bytes, so the whole result comes from the stream's minute history.
    Rows(list, {stream});
    quota->GetPeriodUsage(list, At0120());
    EXPECT_EQ(list.Items(0)->RecvBytes, counted);
  }
}

// Hourly windows follow the clock: three hours at 01:20 run from 23:00, included, to 02:00,
// excluded, so the rest of the current hour belongs to them. Minute windows are measured back from
// the given time instead: ten minutes reach to exactly 01:10:00, and a moment after 01:20 is
// outside.
TEST_F(Quotas, WhatLiesInTheCurrentPeriod) {
  const auto at = [](int day, int hour, int minute, int second = 0) {
    return EncodeDateTime(2026, 3, day, hour, minute, second, 0);
  };
  struct {
    const char* Name;
    TQuotaPeriod Period;
    uint32_t HoursOrMinutes;
    TDateTime T;
    bool In;
  } cases[] = {
      {"boost of yesterday 23:10, three hours", TQuotaPeriod::qpPerHour, 3, at(5, 23, 10), true},
      {"yesterday 23:00 is the first moment", TQuotaPeriod::qpPerHour, 3, at(5, 23, 0), true},
      {"yesterday 22:59:59", TQuotaPeriod::qpPerHour, 3, at(5, 22, 59, 59), false},
      {"the current hour's last second", TQuotaPeriod::qpPerHour, 3, at(6, 1, 59, 59), true},
      {"the next hour", TQuotaPeriod::qpPerHour, 3, at(6, 2, 0), false},
      {"today", TQuotaPeriod::qpPerDay, 0, at(6, 0, 0), true},
      {"yesterday", TQuotaPeriod::qpPerDay, 0, at(5, 23, 59, 59), false},
      {"the week's Monday", TQuotaPeriod::qpPerWeek, 0, at(2, 0, 0), true},
      {"the Sunday before", TQuotaPeriod::qpPerWeek, 0, at(1, 23, 0), false},
      {"the month's first", TQuotaPeriod::qpPerMonth, 0, at(1, 0, 0), true},
      {"February", TQuotaPeriod::qpPerMonth, 0, EncodeDateTime(2026, 2, 28, 12, 0, 0, 0), false},
      {"any time", TQuotaPeriod::qpIndefinite, 0, TDateTime(0), true},
      {"ten minutes ago", TQuotaPeriod::qpPerMin, 10, at(6, 1, 10), true},
      {"a second more", TQuotaPeriod::qpPerMin, 10, at(6, 1, 9, 59), false},
      {"later than now", TQuotaPeriod::qpPerMin, 10, at(6, 1, 20, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto quota = Quota(c.Period);
    // One column of the table serves both fields, since each period looks at no more than one of
    // them.
    quota->Hours = quota->Minutes = c.HoursOrMinutes;
    quota->WeekBeginsOn = 1;
    quota->MonthBeginsOn = 1;
    EXPECT_EQ(quota->IsInPeriod(c.T, At0120()), c.In);
  }
}

// Boosts are found by rule and quota together, so the quota needs an ID even though it is never
// stored, and the rule can be a bare number.
TEST_F(Quotas, TheBoostThresholdSumsTheBoostsOfTheCurrentPeriod) {
  auto quota = Quota(TQuotaPeriod::qpPerHour);
  quota->SetID(4);
  quota->Hours = 3;
  // This is a reference to the dictionary's own list, so the boosts added to it below are the ones
  // that GetBoostThreshold finds.
  TQuotaBoostList& boosts = CoreQuotaBoostDict.GetList(MakeQuotaBoostKey(9, 4));
  // With three hours at 01:20 the window opens at 23:00, so the boost of 23:10 counts and the one
  // of 20:00 does not.
  for (const auto& [effective, mib] :
       {std::pair{EncodeDateTime(2026, 3, 5, 23, 10, 0, 0), 50}, {EncodeDateTime(2026, 3, 5, 20, 0, 0, 0), 1000}}) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Effective = effective;
    boost->Threshold.SetIn(mib);
    boost->Threshold.SetOut(mib);
    boosts.Add(std::move(boost));
  }
  TVolumeThreshold threshold;
  // The starting -1 shows that the result is overwritten and not added to: the sum must be 50, not
  // 49.
  threshold.SetIn(-1);
  // Besides filling the threshold, the call marks each boost of the list as active or not, which
  // is checked below.
  quota->GetBoostThreshold(9, threshold, At0120());
  EXPECT_EQ(threshold.In(), 50);
  EXPECT_EQ(threshold.Out(), 50);
  EXPECT_TRUE(boosts.Items(0)->Active);
  EXPECT_FALSE(boosts.Items(1)->Active);
  // Another rule on the same quota has no boost.
  quota->GetBoostThreshold(10, threshold, At0120());
  // The 50 left from the previous call must be cleared even when there is nothing to sum.
  EXPECT_EQ(threshold.In(), 0);
}

TEST_F(Quotas, EveryColumnRoundTripsThroughTheTable) {
  auto quota = Quota(TQuotaPeriod::qpPerMin, TQuotaCountMethod::qcSum);
  // Negative rates must survive the table as well, so one is set in each of the two pairs.
  quota->InitialRate.SetIn(-2);
  quota->ReducedRate.SetOut(-1);
  quota->SmoothDrop = true;
  quota->Hours = 5;
  quota->Minutes = 45;
  quota->WeekBeginsOn = 3;
  quota->MonthBeginsOn = 15;
  // The list takes over the quota, so the ID is read from the stored item and the local pointer is
  // not used again.
  const uint32_t id = CoreQuotaList.LockedAddItem(std::move(quota))->ID();
  EXPECT_EQ(Query("SELECT INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, THRESHOLD_IN, "
                  "THRESHOLD_OUT, SMOOTH_DROP, PERIOD, HOURS, MINUTES, WEEK_BEGINS, MONTH_BEGINS, COUNT_METHOD FROM QUOTA"),
            (std::vector<std::string>{"-2|2000|100|-1|100|100|1|5|5|45|3|15|1"}));
  // A second list, filled only from the table, can be compared with the one in memory. The XML
  // comparison also covers values that the query above does not select, as far as they are written
  // to XML.
  TCoreQuotaList loaded;
  loaded.LoadAll();
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_EQ(loaded.Items(0)->ID(), id);
  EXPECT_EQ(ItemXML(*loaded.Items(0)), ItemXML(*CoreQuotaList.Items(0)));
}

// ---- Boosts ------------------------------------------------------------------------------------

class QuotaBoosts : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    // The rules and quotas that the rows belong to.
    for (int i = 0; i < 2; ++i) {
      Rule[i] = AddRule()->ID();
      // The leading :: is needed because the member array Quota hides the function of the same
      // name.
      Quota[i] = CoreQuotaList.LockedAddItem(::Quota(TQuotaPeriod::qpPerDay))->ID();
    }
  }
  // Effective is left unset: AddBoost stamps the time itself, and a test that adds to a list
  // directly must set it.
  static std::unique_ptr<TQuotaBoostItem> Boost(int32_t mib, const std::string& comment = "") {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold.SetIn(mib);
    boost->Threshold.SetOut(mib);
    boost->Comment = comment;
    return boost;
  }
  // Returns the comments in list order, so one comparison checks both which boosts are there and
  // how they are sorted.
  static std::vector<std::string> Comments(uint64_t key) {
    std::vector<std::string> comments;
    for (const TQuotaBoostItem* boost : CoreQuotaBoostDict.GetList(key)) comments.push_back(boost->Comment);
    return comments;
  }
  // Takes indexes into Rule and Quota, not IDs. It bypasses the dictionary, so the row is not seen
  // there until LoadBoostsLocked runs.
  void Insert(int rule, int quota, const std::string& effective, const std::string& comment) {
    Exec("INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT) VALUES (" +
         std::to_string(Rule[rule]) + ", " + std::to_string(Quota[quota]) + ", 1, 1, '" + effective + "', '" + comment +
         "')");
  }
  uint64_t Key(int rule, int quota) const { return MakeQuotaBoostKey(Rule[rule], Quota[quota]); }

  uint32_t Rule[2] = {}, Quota[2] = {};
};

TEST_F(QuotaBoosts, BoostsLoadNewestFirstAndAnAddedOneComesFirst) {
  // The older boost is inserted first, so the expected order can only come from sorting by time.
  Insert(0, 0, "2020-01-02 10:00:00", "b");
  Insert(0, 0, "2021-01-02 10:00:00", "a");
  Insert(1, 0, "2020-01-02 10:00:00", "other rule");
  CoreQuotaBoostDict.LoadBoostsLocked();
  EXPECT_EQ(Comments(Key(0, 0)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Comments(Key(1, 0)), (std::vector<std::string>{"other rule"}));
  // Loading leaves Active unset, even for a listed boost.
  EXPECT_FALSE(CoreQuotaBoostDict.GetList(Key(0, 0)).Items(0)->Active);
  EXPECT_EQ(CoreQuotaBoostDict.GetList(Key(0, 0)).Items(0)->Effective.Value,
            EncodeDateTime(2021, 1, 2, 10, 0, 0, 0).Value);

  // Taken before the call, as the lower bound for the time that AddBoost gives the boost.
  const TDateTime before = Now();
  CoreQuotaBoostDict.AddBoost(Key(0, 0), Boost(20, "new"));
  EXPECT_EQ(Comments(Key(0, 0)), (std::vector<std::string>{"new", "a", "b"}));
  EXPECT_GE(CoreQuotaBoostDict.GetList(Key(0, 0)).Items(0)->Effective, before);
  EXPECT_EQ(Query("SELECT THRESHOLD_IN, THRESHOLD_OUT FROM QUOTA_BOOST WHERE COMMENT = 'new'"),
            (std::vector<std::string>{"20|20"}));
  // Reloading shows that the order in memory after AddBoost is the same as the one read from the
  // table.
  CoreQuotaBoostDict.LoadBoostsLocked();
  EXPECT_EQ(Comments(Key(0, 0)), (std::vector<std::string>{"new", "a", "b"}));
  // A key without boosts lists none.
  EXPECT_EQ(CoreQuotaBoostDict.GetList(Key(1, 1)).Count(), 0);
}

TEST_F(QuotaBoosts, AFailedInsertLeavesTheBoostWithTheCaller) {
  // The trigger makes SQLite abort each insert into the table, which stands for any failing write.
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON QUOTA_BOOST BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto boost = Boost(10, "kept");
  // std::move only offers the pointer. AddBoost must take it over after the insert has succeeded,
  // or the boost would be lost with the exception and the check below would find null.
  EXPECT_THROW(CoreQuotaBoostDict.AddBoost(Key(0, 0), std::move(boost)), ESQLiteException);
  ASSERT_NE(boost, nullptr);
  EXPECT_EQ(boost->Comment, "kept");
  EXPECT_EQ(CoreQuotaBoostDict.GetList(Key(0, 0)).Count(), 0);
}

// The table loses the rows of the boost's stored text; the list every boost within a second.
TEST_F(QuotaBoosts, RemovingTakesTheBoostsOfTheSameSecond) {
  CoreQuotaBoostDict.AddBoost(Key(0, 0), Boost(10, "removed"));
  // A separate item with nothing but the time set is enough, so removal goes by key and time and
  // not by the object's identity.
  TQuotaBoostItem given;
  given.Effective = CoreQuotaBoostDict.GetList(Key(0, 0)).Items(0)->Effective;
  // TDateTime counts in days, so a second is 1/86400.
  const double second = 1.0 / 86400;
  // Half a second away falls within the limit and is removed, while 1.5 seconds either way is
  // kept.
  for (const auto& [offset, comment] : {std::pair{0.5, "same second"}, {-1.5, "earlier"}, {1.5, "later"}}) {
    auto boost = Boost(1, comment);
    boost->Effective = TDateTime(given.Effective.Value + offset * second);
    // These go into the list only, so the table holds just the row of "removed" at this point.
    CoreQuotaBoostDict.GetList(Key(0, 0)).Add(std::move(boost));
  }
  // Copies the exact stored time to another rule. That row must survive, which shows that the
  // delete also matches the rule.
  Exec("INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT) SELECT " +
       std::to_string(Rule[1]) + ", QUOTA_ID, 1, 1, EFFECTIVE, 'other rule' FROM QUOTA_BOOST");
  CoreQuotaBoostDict.RemoveBoost(Key(0, 0), given);
  EXPECT_EQ(Comments(Key(0, 0)), (std::vector<std::string>{"earlier", "later"}));
  EXPECT_EQ(Query("SELECT COMMENT FROM QUOTA_BOOST"), (std::vector<std::string>{"other rule"}));
}

TEST_F(QuotaBoosts, DeletingARuleOrAQuotaDeletesItsBoostsAndReloads) {
  for (int rule : {0, 1})
    for (int quota : {0, 1}) Insert(rule, quota, "2026-01-01 00:00:00", "r" + std::to_string(rule) + "q" + std::to_string(quota));
  // Fills the lists first, as the empty counts below would otherwise hold without any deletion.
  CoreQuotaBoostDict.LoadBoostsLocked();
  CoreQuotaBoostDict.DeleteBoostsOfLocked(TQuotaBoostOwner::boRule, Rule[0]);
  EXPECT_EQ(Query("SELECT COMMENT FROM QUOTA_BOOST ORDER BY COMMENT"), (std::vector<std::string>{"r1q0", "r1q1"}));
  // There is no load call in between: the deletion itself brings the lists in line with the table.
  EXPECT_EQ(CoreQuotaBoostDict.GetList(Key(0, 0)).Count(), 0);
  // Of the two rows left, r1q1 belongs to this quota and goes, while r1q0 has the same rule but
  // another quota and stays.
  CoreQuotaBoostDict.DeleteBoostsOf(TQuotaBoostOwner::boQuota, Quota[1]);
  EXPECT_EQ(Query("SELECT COMMENT FROM QUOTA_BOOST"), (std::vector<std::string>{"r1q0"}));
  EXPECT_EQ(Comments(Key(1, 0)), (std::vector<std::string>{"r1q0"}));
  EXPECT_EQ(CoreQuotaBoostDict.GetList(Key(1, 1)).Count(), 0);
}

}  // namespace
