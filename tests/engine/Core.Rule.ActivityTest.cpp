// Activation of scheduled rules by validity and schedule, quota evaluation of quota rules with
// its log lines, and the expansion of a notice's query fragments.
#include "Core.Rule.Activity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core.Settings.h"
#include "UsageFixture.h"

namespace {

constexpr int64_t MiB = 1 << 20;

// A date as the database stores it.
std::string DayText(TDateTime t) {
  const TDateParts p = DecodeDateTime(t);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", p.Year, p.Month, p.Day);
  return text;
}

TEST(RuleValidity, ByTypeAndDate) {
  const auto at = [](int year, int month, int day, int hour = 12) { return EncodeDateTime(year, month, day, hour, 0, 0, 0); };
  struct {
    const char* Name;
    TRuleValidityType Type;
    TDateTime Date;
    TDateTime Now;
    bool Valid;
  } cases[] = {
      {"always", TRuleValidityType::vtAlways, TDateTime(0), at(2026, 3, 6), true},
      {"before a later date", TRuleValidityType::vtBefore, at(2026, 3, 6, 13), at(2026, 3, 6), true},
      {"before: at the date", TRuleValidityType::vtBefore, at(2026, 3, 6), at(2026, 3, 6), false},
      {"before a date past", TRuleValidityType::vtBefore, at(2026, 3, 5), at(2026, 3, 6), false},
      {"after: at the date", TRuleValidityType::vtAfter, at(2026, 3, 6), at(2026, 3, 6), true},
      {"after a later date", TRuleValidityType::vtAfter, at(2026, 3, 6, 13), at(2026, 3, 6), false},
      {"monthly 31 on 31 January", TRuleValidityType::vtMonthly, TDateTime(31), at(2026, 1, 31), true},
      {"monthly 31 on 30 January", TRuleValidityType::vtMonthly, TDateTime(31), at(2026, 1, 30), false},
      {"monthly 31 on 28 February", TRuleValidityType::vtMonthly, TDateTime(31.75), at(2026, 2, 28), true},
      {"monthly 31 on 29 February of a leap year", TRuleValidityType::vtMonthly, TDateTime(31), at(2028, 2, 29), true},
      {"monthly 31 on 28 February of a leap year", TRuleValidityType::vtMonthly, TDateTime(31), at(2028, 2, 28), false},
      {"monthly 31 on 30 April", TRuleValidityType::vtMonthly, TDateTime(31), at(2026, 4, 30), true},
      {"monthly 5 on the 5th", TRuleValidityType::vtMonthly, TDateTime(5), at(2026, 4, 5), true},
      {"monthly 5 on the 6th", TRuleValidityType::vtMonthly, TDateTime(5), at(2026, 4, 6), false},
      {"monthly 0: never", TRuleValidityType::vtMonthly, TDateTime(0), at(2026, 4, 1), false},
      {"monthly beyond any month: the last day", TRuleValidityType::vtMonthly, TDateTime(1e300), at(2026, 4, 30), true},
      {"monthly of no number", TRuleValidityType::vtMonthly, TDateTime(std::nan("")), at(2026, 4, 30), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TCommonRuleItem rule;
    rule.ValidityType = c.Type;
    rule.ValidityDate = c.Date;
    EXPECT_EQ(IsRuleValid(rule, c.Now), c.Valid);
  }
}

class RuleActivity : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    CoreSettings.Email.Enabled = false;
  }
  // A schedule active from 08:00 to 17:59 every day.
  uint32_t WorkHours() {
    auto schedule = std::make_unique<TCoreScheduleItem>();
    schedule->SetName("work");
    for (int day = 1; day <= TCommonScheduleItem::DayCount; ++day)
      schedule->SetDay(day, "000000001111111111000000");
    return CoreScheduleList.LockedAddItem(std::move(schedule))->ID();
  }
  // A per-address rule at 5 bytes/s on a fresh daily quota.
  TCoreRuleItem* QuotaRule() {
    auto rule = TestRule(0, 5, 5);
    rule->RateType = TRuleRateType::rtQuota;
    rule->QuotaID = DailyQuota()->ID();
    rule->Tracking = TRuleTracking::rtSrcIPAddr;
    return AddRule(std::move(rule));
  }
};

TEST_F(RuleActivity, OnlyScheduledRulesFollowValidityAndSchedule) {
  const uint32_t work = WorkHours();
  struct {
    const char* Name;
    bool Scheduled, Enabled;
    uint32_t Schedule;
    TRuleValidityType Validity;
    int Hour;
    bool After;
  } cases[] = {
      {"unscheduled on stays on", false, true, 0, TRuleValidityType::vtBefore, 3, true},
      {"unscheduled off stays off", false, false, work, TRuleValidityType::vtAlways, 9, false},
      {"within the hours", true, false, work, TRuleValidityType::vtAlways, 9, true},
      {"outside the hours", true, true, work, TRuleValidityType::vtAlways, 18, false},
      {"validity past, within the hours", true, true, work, TRuleValidityType::vtBefore, 9, false},
      {"a schedule that is gone", true, true, work + 1, TRuleValidityType::vtAlways, 9, false},
  };
  std::vector<TCoreRuleItem*> rules;
  for (const auto& c : cases) {
    auto rule = TestRule(0);
    rule->Scheduled = c.Scheduled;
    rule->Enabled = c.Enabled;
    rule->ScheduleID = std::min(c.Schedule, work);
    rule->ValidityType = c.Validity;
    rule->ValidityDate = EncodeDateTime(2026, 3, 1, 0, 0, 0, 0);
    rules.push_back(AddRule(std::move(rule)));
    if (c.Schedule > work) rules.back()->ScheduleID = c.Schedule;  // not stored: no such row
  }
  const std::vector<std::string> stored = Query("SELECT ENABLED FROM RULE ORDER BY ID");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    List->UpdateRuleActivityAt(EncodeDateTime(2026, 3, 6, cases[i].Hour, 30, 0, 0));
    EXPECT_EQ(rules[i]->Enabled, cases[i].After);
  }
  EXPECT_EQ(Query("SELECT ENABLED FROM RULE ORDER BY ID"), stored);  // memory only
}

TEST_F(RuleActivity, QuotaEvaluationSetsTheStreamsRatesAndLogsTheChanges) {
  TCoreRuleItem* rule = QuotaRule();
  TCoreRuleStreamItem* single = StreamOf(*rule);
  TCoreRuleStreamItem* peer = StreamOf(*rule, "192.168.1.2");
  TCoreRuleStreamItem* quiet = StreamOf(*rule, "192.168.1.3");
  List->FlushUsage();  // stores the streams
  const TDateTime now = Now();
  Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(peer->ID()) +
       ", '" + DayText(now) + "', " + std::to_string(90 * MiB) + ", 0)");
  single->AddRecvBytes(50 * MiB);
  peer->AddRecvBytes(30 * MiB);  // with the stored 90 MiB: 1.2 of the quota

  List->UpdateQuotas(true, now);
  EXPECT_EQ(rule->RateValue.In(), 1000);  // the quota's initial rate
  EXPECT_EQ(single->RateValue.In(), 1000);
  EXPECT_EQ(peer->RateValue.In(), 100);
  EXPECT_EQ(quiet->RateValue.In(), 1000);
  EXPECT_EQ(single->QuotaUsage, 50u);
  EXPECT_EQ(peer->QuotaUsage, 120u);
  EXPECT_EQ(quiet->QuotaUsage, 0u);
  const auto rate = [](int32_t value) {
    TRuleRateValue r;
    r.SetIn(value);
    r.SetOut(value);
    return CoreSettings.FormatRate(r);
  };
  // New streams ran at the quota's initial rate from the start: only the exceeded one changed.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "Rate limit changed for rule 1 [192.168.1.2] from " + rate(1000) + " to " + rate(100),
                       }));
  // Nothing changed: nothing logged. Without notices the rates follow silently.
  List->UpdateQuotas(true, now);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  single->AddRecvBytes(60 * MiB);
  List->UpdateQuotas(false, now);
  EXPECT_EQ(single->RateValue.In(), 100);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});

  // The rule leaves its quota: its streams show no quota usage.
  rule->RateType = TRuleRateType::rtValue;
  List->UpdateQuotas(true, now);
  EXPECT_EQ(peer->QuotaUsage, 0u);
}

// A stream made for a quota rule runs at once at the rate that its quota gives a stream that
// has used nothing, not at the rule's own rate until the next evaluation; a changed quota
// gives new streams its new rate.
TEST_F(RuleActivity, ANewStreamOfAQuotaRuleRunsAtItsQuotasRateAtOnce) {
  TCoreRuleItem* rule = QuotaRule();
  ASSERT_EQ(rule->RateValue.In(), 5);  // not evaluated yet
  TCoreRuleStreamItem* first = StreamOf(*rule, "192.168.1.2");
  EXPECT_EQ(first->GetRate().In(), 1000);
  EXPECT_EQ(first->GetRate().Out(), 1000);
  TCoreQuotaItem* quota = CoreQuotaList.Items(0);
  {
    std::unique_ptr<TCoreQuotaItem> edited = CoreQuotaList.CopyOf(quota->ID());
    edited->InitialRate.SetIn(3000);
    CoreQuotaList.UpdateItems({edited.get()});
  }
  EXPECT_EQ(StreamOf(*rule, "192.168.1.3")->GetRate().In(), 3000);
  // A quota that the list no longer holds leaves the rule's own rate.
  {
    TLockGuard<TContainerLock> guard(CoreQuotaList);
    CoreQuotaList.Clear();
  }
  EXPECT_EQ(StreamOf(*rule, "192.168.1.4")->GetRate().In(), 5);
}

// A rule whose quota is gone is logged and keeps its rates; the others are still evaluated.
TEST_F(RuleActivity, AFailingRuleDoesNotStopTheEvaluation) {
  TCoreRuleItem* lost = QuotaRule();
  lost->QuotaID = 999;
  TCoreRuleStreamItem* lostStream = StreamOf(*lost);
  TCoreRuleItem* kept = QuotaRule();
  TCoreRuleStreamItem* keptStream = StreamOf(*kept);
  List->UpdateQuotas(false);
  EXPECT_EQ(lostStream->RateValue.In(), 5);
  EXPECT_EQ(keptStream->RateValue.In(), 1000);
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("rule 1"), std::string::npos) << log[0];
}

// Another connection holds the database while the evaluation reads the stored usage: a frame
// still takes the rule list's lock at once, makes a stream and counts, and a stream goes. Once
// the read is done the streams that are still there get their rates; the one made meanwhile
// keeps the rate its quota gave it until the next evaluation.
TEST_F(RuleActivity, FramesGoOnWhileTheEvaluationWaitsForTheDatabase) {
  TCoreRuleItem* rule = QuotaRule();
  TCoreRuleStreamItem* peer = StreamOf(*rule, "192.168.1.2");
  TCoreRuleStreamItem* gone = StreamOf(*rule, "192.168.1.3");
  List->FlushUsage();  // stores the streams
  Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(peer->ID()) +
       ", '" + DayText(Now()) + "', " + std::to_string(90 * MiB) + ", 0)");
  peer->AddRecvBytes(30 * MiB);  // with the stored 90 MiB: 1.2 of the quota
  gone->AddRecvBytes(120 * MiB);

  TDatabaseHolder other(Folder + "/Lumora.DB");
  std::atomic<bool> evaluated{false};
  std::thread evaluation([&] {
    List->UpdateQuotas(true);
    evaluated = true;
  });
  other.ReleaseAfter(std::chrono::milliseconds(800));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool evaluatedMeanwhile = true;
  TCoreRuleStreamItem* made = nullptr;
  {
    TLockGuard<TContainerLock> guard(*List);
    made = StreamOf(*rule, "192.168.1.4");
    made->AddRecvBytes(120 * MiB);
    rule->Streams().RemoveAt(rule->Streams().IndexOf(gone->GetHash()));
    evaluatedMeanwhile = evaluated;
  }
  EXPECT_FALSE(evaluatedMeanwhile) << "the frame waited for the evaluation";
  evaluation.join();

  EXPECT_EQ(peer->RateValue.In(), 100);
  EXPECT_EQ(peer->QuotaUsage, 120u);
  EXPECT_EQ(made->RateValue.In(), 1000);
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_NE(log[0].find("[192.168.1.2]"), std::string::npos) << log[0];
  List->UpdateQuotas(true);
  EXPECT_EQ(made->RateValue.In(), 100);
}

// A read that fails (the database stays busy beyond its time-out) leaves its rule's rates as
// they were and is logged; a rule whose quota needs no read is still evaluated.
TEST_F(RuleActivity, AFailedReadKeepsItsRulesRates) {
  DB->SetBusyTimeout(200);
  TCoreRuleItem* daily = QuotaRule();
  TCoreRuleStreamItem* dailyStream = StreamOf(*daily);
  dailyStream->AddRecvBytes(120 * MiB);
  TCoreRuleItem* perMinute = QuotaRule();
  {
    TLockGuard<TContainerLock> guard(CoreQuotaList);
    TCoreQuotaItem* quota = CoreQuotaList.GetByID(perMinute->QuotaID);
    quota->Period = TQuotaPeriod::qpPerMin;
    quota->Minutes = 10;
  }
  TCoreRuleStreamItem* perMinuteStream = StreamOf(*perMinute);
  perMinuteStream->AddRecvBytes(120 * MiB);

  {
    TDatabaseHolder other(Folder + "/Lumora.DB");
    List->UpdateQuotas(true);
  }

  EXPECT_EQ(dailyStream->RateValue.In(), 1000);
  EXPECT_EQ(perMinuteStream->RateValue.In(), 100);
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0].rfind("Quota evaluation of rule \"rule 1\" failed: ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find("locked"), std::string::npos) << log[0];
  EXPECT_EQ(log[1].rfind("Rate limit changed for rule 2 from", 0), 0u) << log[1];

  // The timer's run raises the outage once the others are evaluated, for the timer to tell
  // once, and logs nothing of its own.
  dailyStream->AddRecvBytes(1);
  {
    TDatabaseHolder other(Folder + "/Lumora.DB");
    try {
      List->UpdateQuotasWithNotices();
      ADD_FAILURE() << "no outage raised";
    } catch (const std::exception& e) {
      EXPECT_TRUE(IsDatabaseOutage(e)) << e.what();
    }
  }
  EXPECT_EQ(dailyStream->RateValue.In(), 1000);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
}

class NoticeQueries : public UsageTest {};

TEST_F(NoticeQueries, FragmentsAreReplacedByTheirRowsOrTheirError) {
  Exec("CREATE TABLE T (A TEXT, B INTEGER)");
  Exec("INSERT INTO T VALUES ('x', 1), ('y `SELECT 1`', NULL)");
  struct {
    const char* Name;
    std::string Body;
    std::string Expanded;
  } cases[] = {
      {"rows and columns", "<`SELECT A, B FROM T ORDER BY A`>", "<A x\r\nB 1\r\n\r\nA y `SELECT 1`\r\nB \r\n\r\n>"},
      {"no rows", "<`SELECT A FROM T WHERE 0`>", "<>"},
      {"no fragment", "plain {RULE_NAME}", "plain {RULE_NAME}"},
      {"an unclosed last fragment stays", "a `SELECT 1 AS N` b `SELECT", "a N 1\r\n\r\n b `SELECT"},
      {"a missing table", "`SELECT * FROM MISSING`", "~no such table: MISSING"},
      {"writing is refused", "`DELETE FROM T`", "!"},
      {"a second statement never runs", "`SELECT 1 AS N; DELETE FROM T`", "N 1\r\n\r\n"},
      {"and changing the connection", "`ATTACH DATABASE ':memory:' AS M`", "!"},
      {"and a pragma", "`PRAGMA foreign_keys = OFF`", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string body = c.Body;
    ExpandQueries(body);
    if (c.Expanded[0] == '~') {
      EXPECT_NE(body.find(c.Expanded.substr(1)), std::string::npos) << body;
    } else if (c.Expanded == "!") {
      EXPECT_EQ(body.find('`'), std::string::npos) << body;
      EXPECT_FALSE(body.empty());
    } else {
      EXPECT_EQ(body, c.Expanded);
    }
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM T")[0], "2");
  EXPECT_EQ(Query("PRAGMA foreign_keys")[0], "1");
}

// The same fragment twice runs once: both places get the same rows.
TEST_F(NoticeQueries, AFragmentTwiceRunsOnce) {
  std::string body = "`SELECT random() AS R`|`SELECT random() AS R`";
  ExpandQueries(body);
  const size_t bar = body.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(body.substr(0, bar), body.substr(bar + 1));
  EXPECT_EQ(body.rfind("R ", 0), 0u);
}

}  // namespace
