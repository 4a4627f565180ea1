// Database maintenance against a core database of its own: the cut-off days, the dated
// deletions, streams left without usage, group entries that no stream carries, the reloads
// and the log line.
#include "Core.Maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../engine/RuleListDBFixture.h"
#include "../engine/RuleTestUtil.h"
#include "Core.Groups.h"
#include "Core.Rule.h"
#include "Core.Settings.h"

namespace {

TEST(MaintenanceCutOffTest, CalendarMonthsAreClippedAndShortPeriodsCountDays) {
  using K = TDBKeepRecords;
  struct {
    K keep;
    TDate today;
    TDate cutOff;
  } cases[] = {
      {K::krThreeMonths, EncodeDate(2024, 5, 31), EncodeDate(2024, 2, 29)},  // leap year
      {K::krThreeMonths, EncodeDate(2023, 5, 31), EncodeDate(2023, 2, 28)},
      {K::krOneMonth, EncodeDate(2024, 3, 31), EncodeDate(2024, 2, 29)},
      {K::krOneMonth, EncodeDate(2024, 1, 15), EncodeDate(2023, 12, 15)},
      {K::krSixMonths, EncodeDate(2023, 8, 31), EncodeDate(2023, 2, 28)},
      {K::krOneYear, EncodeDate(2024, 2, 29), EncodeDate(2023, 2, 28)},
      {K::krOneWeek, EncodeDate(2024, 3, 3), EncodeDate(2024, 2, 25)},
      {K::krOneDay, EncodeDate(2024, 3, 1), EncodeDate(2024, 2, 29)},
      {K::krOneDay, EncodeDate(2024, 1, 1), EncodeDate(2023, 12, 31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.keep));
    SCOPED_TRACE(ShortDateToStr(c.today));
    const std::optional<TDate> cutOff = MaintenanceCutOff(c.keep, c.today);
    ASSERT_TRUE(cutOff.has_value());
    EXPECT_EQ(ShortDateToStr(*cutOff), ShortDateToStr(c.cutOff));
  }
  EXPECT_FALSE(MaintenanceCutOff(K::krIndefinitely, EncodeDate(2024, 3, 1)));
  EXPECT_FALSE(MaintenanceCutOff(static_cast<K>(7), EncodeDate(2024, 3, 1)));
}

// Today is 10 March 2024; with one day kept, rows of the 9th and 10th stay, the 8th's go.
class MaintenanceTest : public RuleListDBTest {
 protected:
  void SetUp() override {
    RuleListDBTest::SetUp();
    CoreSettings.DBKeepRecords = TDBKeepRecords::krOneDay;
    Rule = List->LockedAddItem(TestRule(0));
    Exec(
        "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
        "THRESHOLD_IN, THRESHOLD_OUT, SMOOTH_DROP, PERIOD, COUNT_METHOD) VALUES (1, 'q', 0, 0, 0, 0, 0, 0, 0, 0, 0)");
  }
  void TearDown() override {
    CoreGroupList.Clear();
    CoreSettings.DBKeepRecords = TDBKeepRecords::krSixMonths;
    RuleListDBTest::TearDown();
  }

  // A stream row of the rule (kind 0: address, 1: MAC), then the streams loaded anew; its ID.
  std::string AddStream(const std::string& value, int kind = 0) {
    Exec("INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (" + std::to_string(Rule->ID()) + ", " +
         std::to_string(kind) + ", '" + value + "')");
    const std::string id = Query("SELECT last_insert_rowid()")[0];
    List->ReloadStreams();
    return id;
  }
  // An hour row and its day row of a stream on a day of March 2024.
  void AddUsage(const std::string& stream, int day) {
    const std::string values = " VALUES (" + stream + ", '2024-03-" + (day < 10 ? "0" : "") + std::to_string(day);
    Exec("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES)" + values + "', 5, 100, 10)");
    Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES)" + values + "', 100, 10)");
  }
  static TDateTime Today() { return EncodeDateTime(2024, 3, 10, 12, 0, 0, 0); }
  void Run() { MaintainCoreDatabaseAt(Today()); }
  TCoreRuleStreamItem* Find(const std::string& addr) {
    for (TCoreRuleStreamItem* stream : Rule->Streams().All())
      if (stream->GetAddrData() == addr) return stream;
    return nullptr;
  }
  // The stream of frames received from addr, made when the rule has none; the caller holds the
  // rule list's lock.
  TCoreRuleStreamItem* StreamOf(const std::string& addr) {
    TFrameInfo f{};
    f.Flags.Include(TFrameFlag::ffIP);
    f.Direction = 2;
    f.SrcAddr = StrToIPAddr(addr);
    f.DstAddr = StrToIPAddr("10.0.0.254");
    return Rule->GetStream(f);
  }
  // The maintenance lines logged so far.
  std::vector<std::string> Logged() {
    Logger.Flush();
    return Query("SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE 'Database maintenance%'");
  }

  TCoreRuleItem* Rule = nullptr;
};

TEST_F(MaintenanceTest, RowsBeforeTheCutOffDayGoAndStreamsWithoutUsageWithThem) {
  const std::string old = AddStream("10.0.0.1"), recent = AddStream("10.0.0.2"), today = AddStream("10.0.0.3");
  AddUsage(old, 8);
  AddUsage(recent, 8);
  AddUsage(recent, 9);
  AddUsage(today, 10);
  const std::string boost = "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE) VALUES (" +
                            std::to_string(Rule->ID()) + ", 1, 0, 0, ";
  Exec(boost + "'2024-03-08 23:59:59')");
  Exec(boost + "'2024-03-09 00:00:00')");
  Exec("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES ('old', '2024-03-08 23:00:00', 4), "
       "('kept', '2024-03-09 00:00:01', 4)");
  ASSERT_EQ(Rule->Streams().Count(), 3);

  Run();
  EXPECT_EQ(Query("SELECT STREAM_ID || ' ' || DAY FROM HOUR_USAGE ORDER BY STREAM_ID, DAY"),
            (std::vector<std::string>{recent + " 2024-03-09", today + " 2024-03-10"}));
  EXPECT_EQ(Query("SELECT STREAM_ID || ' ' || DAY FROM DAY_USAGE ORDER BY STREAM_ID, DAY"),
            (std::vector<std::string>{recent + " 2024-03-09", today + " 2024-03-10"}));
  EXPECT_EQ(Query("SELECT ADDR_VALUE FROM STREAM ORDER BY ID"), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(Query("SELECT EFFECTIVE FROM QUOTA_BOOST"), std::vector<std::string>{"2024-03-09 00:00:00"});
  EXPECT_EQ(Query("SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT IN ('old', 'kept')"),
            std::vector<std::string>{"kept"});
  // The rule's streams are the table's again, with the totals of their remaining rows.
  ASSERT_EQ(Rule->Streams().Count(), 2);
  for (const TCoreRuleStreamItem* stream : Rule->Streams().All()) EXPECT_EQ(stream->RecvBytes, 100u);
  // Two hour rows, two day rows, one stream, one boost, one event.
  EXPECT_EQ(Logged(), std::vector<std::string>{"Database maintenance complete (7 records deleted)"});
}

// Counts not yet written are flushed before streams are removed and made anew: a stream whose
// stored usage all expired, and one that has stored none yet, keep their rows and their bytes.
TEST_F(MaintenanceTest, CountsNotYetWrittenSurviveTheStreamReload) {
  const std::string old = AddStream("10.0.0.1"), fresh = AddStream("10.0.0.2"), idle = AddStream("10.0.0.3");
  AddUsage(old, 8);
  AddUsage(idle, 8);
  {
    TLockGuard<TContainerLock> guard(*List);
    Find("10.0.0.1")->AddRecvBytes(500);
    Find("10.0.0.2")->AddSendBytes(300);
  }
  Run();
  EXPECT_EQ(Query("SELECT STREAM_ID || ' ' || DAY || ' ' || RECV_BYTES || ' ' || SEND_BYTES FROM DAY_USAGE ORDER BY "
                  "STREAM_ID"),
            (std::vector<std::string>{old + " 2024-03-10 500 0", fresh + " 2024-03-10 0 300"}));
  EXPECT_EQ(Query("SELECT ADDR_VALUE FROM STREAM ORDER BY ID"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  ASSERT_EQ(Rule->Streams().Count(), 2);
  EXPECT_EQ(Find("10.0.0.1")->RecvBytes, 500u);
  EXPECT_EQ(Find("10.0.0.2")->SendBytes, 300u);
  EXPECT_EQ(Find("10.0.0.2")->PendingSend(), 0);
}

// Frames that make streams and count bytes while maintenance deletes and reloads them: every
// byte ends up in the usage tables.
TEST_F(MaintenanceTest, NothingCountedWhileItRunsIsLost) {
  Rule->Tracking = TRuleTracking::rtSrcIPAddr;
  const std::string expired = AddStream("10.0.0.1");
  constexpr int Frames = 20000;
  std::atomic<bool> started{false};
  std::thread frames([&] {
    for (int i = 0; i < Frames; ++i) {
      TLockGuard<TContainerLock> guard(*List);
      StreamOf("10.1." + std::to_string(i % 400 / 200) + "." + std::to_string(i % 200))->AddRecvBytes(1);
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  for (int run = 0; run < 20; ++run) {
    // An expired row, so that every run deletes, flushes and reloads.
    Exec("INSERT OR IGNORE INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (" + expired + ", " +
         std::to_string(Rule->ID()) + ", 0, '10.0.0.1')");
    AddUsage(expired, 1);
    Run();
  }
  frames.join();
  List->FlushUsage(Today());
  EXPECT_EQ(Query("SELECT SUM(RECV_BYTES) FROM DAY_USAGE WHERE DAY = '2024-03-10'")[0], std::to_string(Frames));
  EXPECT_EQ(Query("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE WHERE DAY = '2024-03-10'")[0], std::to_string(Frames));
}

TEST_F(MaintenanceTest, NothingExpiredOrKeptForEverChangesAndLogsNothing) {
  const std::string stream = AddStream("10.0.0.1");
  AddUsage(stream, 3);
  TCoreRuleStreamItem* before = Rule->Streams().Values(0);
  before->HostName = "kept.test";
  const auto unchanged = [&] {
    EXPECT_EQ(Query("SELECT COUNT(*) FROM HOUR_USAGE")[0], "1");
    // No reload: the stream in memory is the same one.
    ASSERT_EQ(Rule->Streams().Count(), 1);
    EXPECT_EQ(Rule->Streams().Values(0), before);
    EXPECT_EQ(before->HostName, "kept.test");
    EXPECT_TRUE(Logged().empty());
  };
  // Kept for ever: old rows of every kind stay.
  Exec("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES ('old', '2020-01-01 00:00:00', 4)");
  CoreSettings.DBKeepRecords = TDBKeepRecords::krIndefinitely;
  Run();
  unchanged();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'old'")[0], "1");
  // A week kept: the cut-off day is the 3rd, whose rows stay.
  Exec("DELETE FROM EVENT");
  CoreSettings.DBKeepRecords = TDBKeepRecords::krOneWeek;
  Run();
  unchanged();
}

TEST_F(MaintenanceTest, OnlyExpiredEventsAreDeletedAndCountedWithoutAStreamReload) {
  const std::string stream = AddStream("10.0.0.1");
  AddUsage(stream, 9);
  TCoreRuleStreamItem* before = Rule->Streams().Values(0);
  Exec("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES ('a', '2024-03-01 10:00:00', 4), "
       "('b', '2024-03-08 23:59:59', 2)");
  Run();
  EXPECT_EQ(Rule->Streams().Values(0), before);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT IN ('a', 'b')")[0], "0");
  EXPECT_EQ(Logged(), std::vector<std::string>{"Database maintenance complete (2 records deleted)"});
}

TEST_F(MaintenanceTest, GroupsThatAskForItLoseSingleAddressesThatNoStreamCarries) {
  AddStream("10.0.0.1");
  AddStream("fd00::1");
  AddStream("020000000001", 1);
  Exec("INSERT INTO ADDR_GROUP (ID, NAME, CLEANUP_ENABLED) VALUES (1, 'clean', 1), (2, 'kept', 0)");
  for (const char* group : {"1", "2"})
    Exec(std::string("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES ") +
         "(2, '10.0.0.1', 0, " + group + "), (2, '10.0.0.2', 0, " + group + "), (3, 'fd00::1', 0, " + group +
         "), (3, 'fd00::2', 0, " + group + "), (6, '020000000001', 0, " + group +
         "), (6, '020000000002', 0, " + group + "), (4, '10.1.0.0,10.1.0.9', 0, " + group + "), (7, '2', 0, " +
         group + "), (8, 'x.test', 0, " + group + "), (1, NULL, 0, " + group + ")");
  CoreGroupList.LoadAll();
  ASSERT_EQ(CoreGroupList.Count(), 2);
  TCoreRuleStreamItem* before = Rule->Streams().Values(0);

  Run();
  EXPECT_EQ(Query("SELECT ADDR_TYPE || ' ' || IFNULL(ADDR_VALUE, '-') FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = 1 "
                  "ORDER BY ADDR_TYPE, ADDR_VALUE"),
            (std::vector<std::string>{"1 -", "2 10.0.0.1", "3 fd00::1", "4 10.1.0.0,10.1.0.9", "6 020000000001",
                                      "7 2", "8 x.test"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = 2")[0], "10");
  // The list was read anew.
  EXPECT_EQ(CoreGroupList.GetByID(1)->Items.Count(), 7);
  EXPECT_EQ(CoreGroupList.GetByID(2)->Items.Count(), 10);
  // Group entries are not counted: no log line, no stream reload.
  EXPECT_TRUE(Logged().empty());
  EXPECT_EQ(Rule->Streams().Values(0), before);
}

// A peer whose stream row a run has just deleted sends a frame before the run reloads the
// streams (the group clean-up between is held up here): the run completes, the stream stays
// with its bytes, and this flush and every later one write usage again.
TEST_F(MaintenanceTest, APeerWhoseRowWentDuringTheRunStopsNoFlush) {
  Rule->Tracking = TRuleTracking::rtSrcIPAddr;
  const std::string expired = AddStream("10.0.0.1");
  AddUsage(expired, 1);
  std::exception_ptr failure;
  std::thread run;
  {
    TLockGuard<TContainerLock> groups(CoreGroupList);
    run = std::thread([&] {
      try {
        Run();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Query("SELECT COUNT(*) FROM STREAM")[0] != "0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Query("SELECT COUNT(*) FROM STREAM")[0], "0");
    // The frame comes from a packet thread, which holds no group list.
    std::thread([&] {
      TLockGuard<TContainerLock> guard(*List);
      StreamOf("10.0.0.1")->AddRecvBytes(444);
    }).join();
  }
  run.join();
  EXPECT_FALSE(failure);
  EXPECT_EQ(Logged(), std::vector<std::string>{"Database maintenance complete (3 records deleted)"});
  ASSERT_NO_THROW(List->FlushUsage(Today()));
  EXPECT_EQ(Query("SELECT S.ADDR_VALUE, H.RECV_BYTES FROM STREAM S JOIN HOUR_USAGE H ON H.STREAM_ID = S.ID"),
            std::vector<std::string>{"10.0.0.1|444"});
  {
    TLockGuard<TContainerLock> guard(*List);
    StreamOf("10.0.0.1")->AddRecvBytes(6);
    StreamOf("10.0.0.2")->AddRecvBytes(1);
  }
  ASSERT_NO_THROW(List->FlushUsage(Today()));
  EXPECT_EQ(Query("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE")[0], "451");
}

TEST_F(MaintenanceTest, ADatabaseErrorEndsTheRunAndReleasesEveryLock) {
  const std::string stream = AddStream("10.0.0.1");
  AddUsage(stream, 8);
  Exec("DROP TABLE QUOTA_BOOST");
  EXPECT_THROW(Run(), std::exception);
  // The rows deleted before the failure stay deleted; nothing after it ran.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM HOUR_USAGE")[0], "0");
  EXPECT_TRUE(Logged().empty());
  EXPECT_EQ(CoreSettings.LockCount(), 0);
  EXPECT_EQ(List->LockCount(), 0);
  EXPECT_EQ(CoreGroupList.LockCount(), 0);
}

}  // namespace
