// Usage accounting: the flush of pending bytes into HOUR_USAGE and DAY_USAGE, across failures
// and restarts, and the live usage of the last 30 seconds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core.Main.h"
#include "Core.Rule.Usage.h"
#include "Core.Timer.Tick.h"
#include "UsageFixture.h"

namespace {

class UsageAccounting : public UsageTest {
 protected:
  // The hour rows of a stream: "day hour recv send".
  std::vector<std::string> Hours(const TCoreRuleStreamItem& stream) {
    return Query("SELECT DAY, HOUR, RECV_BYTES, SEND_BYTES FROM HOUR_USAGE WHERE STREAM_ID = " +
                 std::to_string(stream.ID()) + " ORDER BY DAY, HOUR");
  }
  std::vector<std::string> Days(const TCoreRuleStreamItem& stream) {
    return Query("SELECT DAY, RECV_BYTES, SEND_BYTES FROM DAY_USAGE WHERE STREAM_ID = " + std::to_string(stream.ID()) +
                 " ORDER BY DAY");
  }
  void Flush(int day, int hour, int minute, int second = 0) {
    TLockGuard<TContainerLock> guard(*List);
    List->FlushUsage(EncodeDateTime(2026, 3, day, hour, minute, second, 0));
  }
};

TEST_F(UsageAccounting, FlushesOfOneHourGrowOneRowAndTheDayIsTheSumOfItsHours) {
  TCoreRuleItem* rule = AddRule();
  TCoreRuleStreamItem* stream = StreamOf(*rule);
  const std::string id = std::to_string(stream->ID());
  Exec("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (" + id + ", '2026-03-05', 9, 200, 2)");
  stream->AddRecvBytes(1000);
  stream->AddSendBytes(10);
  Flush(5, 10, 15);
  EXPECT_EQ(stream->PendingRecv(), 0);
  stream->AddRecvBytes(500);
  Flush(5, 10, 45);
  EXPECT_EQ(Hours(*stream), (std::vector<std::string>{"2026-03-05|9|200|2", "2026-03-05|10|1500|10"}));
  EXPECT_EQ(Days(*stream), (std::vector<std::string>{"2026-03-05|1700|12"}));
}

TEST_F(UsageAccounting, AnIdleStreamWritesNoHourRowYetItsDayIsRecomputed) {
  TCoreRuleStreamItem* idle = StreamOf(*AddRule());
  Exec("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(idle->ID()) +
       ", '2026-03-05', 3, 70, 7)");
  Flush(5, 11, 0);
  EXPECT_EQ(Hours(*idle).size(), 1u);
  EXPECT_EQ(Days(*idle), (std::vector<std::string>{"2026-03-05|70|7"}));
}

// Bytes counted before midnight and flushed after it belong to hour 0 of the new day.
TEST_F(UsageAccounting, AFlushJustAfterMidnightWritesIntoHourZeroOfTheNewDay) {
  TCoreRuleStreamItem* stream = StreamOf(*AddRule());
  stream->AddRecvBytes(64);
  Flush(6, 0, 0, 20);
  EXPECT_EQ(Hours(*stream), (std::vector<std::string>{"2026-03-06|0|64|0"}));
  EXPECT_EQ(Days(*stream), (std::vector<std::string>{"2026-03-06|64|0"}));
}

// A flush that fails writes nothing and keeps every pending byte, so the next one writes each
// byte exactly once; after a restart the streams' totals are what was counted.
TEST_F(UsageAccounting, NothingCountedIsLostThroughFailedFlushesAndARestart) {
  TCoreRuleItem* first = AddRule();
  TCoreRuleItem* second = AddRule();
  second->Tracking = TRuleTracking::rtSrcIPAddr;
  std::vector<TCoreRuleStreamItem*> streams = {StreamOf(*first), StreamOf(*second, "192.168.1.2"),
                                               StreamOf(*second, "192.168.1.3")};
  uint64_t counted[3] = {};
  const auto count = [&](int round) {
    for (size_t i = 0; i < streams.size(); ++i) {
      const uint32_t bytes = 1000 * (i + 1) + round;
      streams[i]->AddRecvBytes(bytes);
      streams[i]->AddSendBytes(bytes / 10);
      counted[i] += bytes;
    }
  };
  count(1);
  Flush(5, 22, 30);
  count(2);
  // The last stream's row fails after the first ones were written.
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE WHEN NEW.STREAM_ID = " + std::to_string(streams[2]->ID()) +
       " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(Flush(5, 23, 10), ESQLiteException);
  for (const TCoreRuleStreamItem* stream : streams) EXPECT_NE(stream->PendingRecv(), 0);
  Exec("DROP TRIGGER REFUSE");
  count(3);
  Flush(5, 23, 40);
  count(4);
  Flush(6, 0, 0, 10);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM (SELECT H.STREAM_ID FROM HOUR_USAGE H GROUP BY H.STREAM_ID, H.DAY "
                  "HAVING SUM(H.RECV_BYTES) <> (SELECT D.RECV_BYTES FROM DAY_USAGE D WHERE D.STREAM_ID = H.STREAM_ID "
                  "AND D.DAY = H.DAY))")[0],
            "0");
  EXPECT_EQ(Days(*streams[0]), (std::vector<std::string>{"2026-03-05|3006|300", "2026-03-06|1004|100"}));

  auto restarted = Reload();
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    const TCoreRuleItem* rule = restarted->GetByID(streams[i]->Rule()->ID());
    const TCoreRuleStreamItem* loaded = nullptr;
    for (const TCoreRuleStreamItem* s : rule->Streams().All())
      if (s->ID() == streams[i]->ID()) loaded = s;
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->RecvBytes, counted[i]);
    EXPECT_EQ(loaded->RecvBytes, streams[i]->RecvBytes);
    EXPECT_EQ(loaded->SendBytes, streams[i]->SendBytes);
  }
}

// A stream whose row could not be stored is stored at the flush; while it still cannot be,
// it keeps its bytes and the other streams are written.
TEST_F(UsageAccounting, AStreamWithoutARowHoldsUpNoOtherStream) {
  TCoreRuleItem* rule = AddRule();
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleStreamItem* stored = StreamOf(*rule, "192.168.1.2");
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON STREAM BEGIN SELECT RAISE(ABORT, 'no room'); END");
  TCoreRuleStreamItem* unstored = StreamOf(*rule, "192.168.1.3");
  ASSERT_EQ(unstored->ID(), 0u);
  stored->AddRecvBytes(10);
  unstored->AddRecvBytes(20);
  Flush(5, 10, 0);
  EXPECT_EQ(Hours(*stored), (std::vector<std::string>{"2026-03-05|10|10|0"}));
  EXPECT_EQ(unstored->PendingRecv(), 20);
  Exec("DROP TRIGGER REFUSE");
  TakeLog();
  Flush(5, 10, 30);
  ASSERT_NE(unstored->ID(), 0u);
  EXPECT_EQ(Hours(*unstored), (std::vector<std::string>{"2026-03-05|10|20|0"}));
  EXPECT_EQ(Hours(*stored), (std::vector<std::string>{"2026-03-05|10|10|0"}));
}

// The flush that the timer, the stop and maintenance call takes the rule list's lock itself.
TEST_F(UsageAccounting, TheLockedFlushWritesTheCurrentHour) {
  TCoreRuleStreamItem* stream = StreamOf(*AddRule());
  stream->AddSendBytes(5);
  const TDateTime before = Now();
  List->FlushUsageLocked();
  const std::vector<std::string> rows = Hours(*stream);
  ASSERT_EQ(rows.size(), 1u);
  const int hour = DecodeDateTime(before).Hour;
  EXPECT_TRUE(rows[0].find("|" + std::to_string(hour) + "|0|5") != std::string::npos ||
              rows[0].find("|" + std::to_string((hour + 1) % 24) + "|0|5") != std::string::npos)
      << rows[0];
}

TEST_F(UsageAccounting, LiveUsageHoldsTheStreamsActiveInTheLast30Seconds) {
  TCoreRuleItem* rule = AddRule();
  rule->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleStreamItem* busy = StreamOf(*rule, "192.168.1.2");
  TCoreRuleStreamItem* gone = StreamOf(*rule, "192.168.1.3");
  StreamOf(*rule, "192.168.1.4");  // never counted anything
  // The token timer ticks the samples too: it waits while the test holds the lock.
  TLockGuard<TContainerLock> guard(*List);
  const auto seconds = [&](int n) {
    for (int i = 0; i < n * 100; ++i) rule->AddTokens(10);
  };
  gone->AddRecvBytes(9000);
  seconds(1);
  gone->AddRecvBytes(9000);
  seconds(31);  // its bytes have left the 30 samples
  busy->AddRecvBytes(3000);
  busy->AddSendBytes(600);
  seconds(1);

  SetCoreTimerTick(4242);
  TCoreLiveUsageList live;
  int64_t in = -1, out = -1;
  List->GetLiveUsage(live, in, out);
  ASSERT_EQ(live.Count(), 1);
  EXPECT_EQ(live.Items(0)->ID(), busy->ID());
  EXPECT_EQ(live.Items(0)->RecvSamples.Samples(), busy->RecvSamples->Samples());
  EXPECT_EQ(busy->RecvSamples->Samples().back(), 3000);  // the newest sample
  EXPECT_EQ(in, busy->RecvSamples->GetAverage());
  EXPECT_EQ(out, busy->SendSamples->GetAverage());
  EXPECT_EQ(Core::Main::LastRealTimeUsageTick.load(), 4242u);
}

}  // namespace
