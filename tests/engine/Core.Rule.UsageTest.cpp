// Usage accounting: the flush of pending bytes into HOUR_USAGE and DAY_USAGE, across failures
// and restarts, and the live usage of the last 30 seconds.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../shared/SharedTestUtils.h"
#include "Captures.h"
#include "Core.Main.h"
#include "Core.Rule.Notes.h"
#include "Core.Rule.Usage.h"
#include "Core.Timer.Tick.h"
#include "ReadOnlyRows.h"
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
    List->FlushUsage(EncodeDateTime(2026, 3, day, hour, minute, second, 0));
  }
  // A stream given its row by a flush.
  TCoreRuleStreamItem* StoredStreamOf(TCoreRuleItem& rule, const std::string& peer = "") {
    TCoreRuleStreamItem* stream = StreamOf(rule, peer);
    List->FlushUsage();
    EXPECT_NE(stream->ID(), 0u);
    return stream;
  }
  std::string HourTotal(const std::string& where = "") {
    return Query("SELECT COALESCE(SUM(RECV_BYTES), 0) || ' ' || COALESCE(SUM(SEND_BYTES), 0) FROM HOUR_USAGE" + where)[0];
  }
  // The received totals of the rule's streams, summed.
  uint64_t StreamTotals(uint32_t ruleID) {
    TLockGuard<TContainerLock> guard(*List);
    uint64_t total = 0;
    for (const TCoreRuleStreamItem* s : List->GetByID(ruleID)->Streams().All()) total += s->RecvBytes;
    return total;
  }
  // A rule with a stream per peer address.
  TCoreRuleItem* PerAddressRule() {
    TCoreRuleItem* rule = AddRule();
    rule->Tracking = TRuleTracking::rtSrcIPAddr;
    return rule;
  }
  // Bytes counted on the stream, as a frame counts them: under the list's lock.
  void Count(TCoreRuleStreamItem& stream, uint32_t recv, uint32_t send = 0) {
    TLockGuard<TContainerLock> guard(*List);
    if (recv != 0) stream.AddRecvBytes(recv);
    if (send != 0) stream.AddSendBytes(send);
  }
  // Seconds of the token timer for the rule's streams, under the list's lock (the running
  // timer waits meanwhile).
  void Seconds(TCoreRuleItem& rule, int n) {
    TLockGuard<TContainerLock> guard(*List);
    for (int i = 0; i < n * 100; ++i) rule.AddTokens(10);
  }
  // The live usage: its rows' stream IDs in ascending order, and the received total.
  std::pair<std::vector<uint32_t>, int64_t> Live() {
    TCoreLiveUsageList list;
    int64_t in = 0, out = 0;
    List->GetLiveUsage(list, in, out);
    std::vector<uint32_t> ids;
    for (const TCoreLiveUsageItem* item : list) ids.push_back(item->ID());
    std::sort(ids.begin(), ids.end());
    return {ids, in};
  }
};

TEST_F(UsageAccounting, FlushesOfOneHourGrowOneRowAndTheDayIsTheSumOfItsHours) {
  TCoreRuleItem* rule = AddRule();
  TCoreRuleStreamItem* stream = StoredStreamOf(*rule);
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
  TCoreRuleStreamItem* idle = StoredStreamOf(*AddRule());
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
  std::vector<TCoreRuleStreamItem*> streams = {StoredStreamOf(*first), StoredStreamOf(*second, "192.168.1.2"),
                                               StoredStreamOf(*second, "192.168.1.3")};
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
  for (const TCoreRuleStreamItem* stream : streams) EXPECT_NE(stream->UnstoredRecv(), 0);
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
  TCoreRuleStreamItem* stored = StoredStreamOf(*rule, "192.168.1.2");
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON STREAM BEGIN SELECT RAISE(ABORT, 'no room'); END");
  TCoreRuleStreamItem* unstored = StreamOf(*rule, "192.168.1.3");
  stored->AddRecvBytes(10);
  unstored->AddRecvBytes(20);
  Flush(5, 10, 0);
  EXPECT_EQ(Hours(*stored), (std::vector<std::string>{"2026-03-05|10|10|0"}));
  EXPECT_EQ(unstored->ID(), 0u);
  EXPECT_EQ(unstored->UnstoredRecv(), 20);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"Abort due to constraint violation: no room"});
  Exec("DROP TRIGGER REFUSE");
  TakeLog();
  Flush(5, 10, 30);
  ASSERT_NE(unstored->ID(), 0u);
  EXPECT_EQ(Hours(*unstored), (std::vector<std::string>{"2026-03-05|10|20|0"}));
  EXPECT_EQ(Hours(*stored), (std::vector<std::string>{"2026-03-05|10|10|0"}));
}

// A stream whose row went while the service ran (deleted, or its ID given to another address)
// is stored again; one whose rule has no row keeps its bytes. Neither holds up the others.
TEST_F(UsageAccounting, AStreamWhoseRowWentIsStoredAgainAndHoldsUpNoOther) {
  struct TCase {
    const char* Name;
    const char* Change;  // %s: the stream's ID, %r: its rule's ID
    bool Stored;
  };
  const TCase cases[] = {
      {"row deleted", "DELETE FROM STREAM WHERE ID = %s", true},
      {"ID taken by another address", "UPDATE STREAM SET ADDR_VALUE = '10.9.9.9' WHERE ID = %s", true},
      {"rule row deleted", "DELETE FROM RULE WHERE ID = %r", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Exec("DELETE FROM HOUR_USAGE");
    TCoreRuleItem* rule = AddRule();
    rule->Tracking = TRuleTracking::rtSrcIPAddr;
    TCoreRuleStreamItem* gone = StoredStreamOf(*rule, "192.168.1.2");
    TCoreRuleStreamItem* other = StoredStreamOf(*AddRule());
    const uint32_t formerID = gone->ID();
    std::string change = c.Change;
    if (const size_t at = change.find("%s"); at != std::string::npos) change.replace(at, 2, std::to_string(formerID));
    if (const size_t at = change.find("%r"); at != std::string::npos) change.replace(at, 2, std::to_string(rule->ID()));
    Exec(change);
    {
      TLockGuard<TContainerLock> guard(*List);
      gone->AddRecvBytes(700);
      other->AddRecvBytes(5);
    }
    ASSERT_NO_THROW(List->FlushUsage());
    EXPECT_EQ(HourTotal(" WHERE STREAM_ID = " + std::to_string(other->ID())), "5 0");
    if (c.Stored) {
      EXPECT_EQ(Query("SELECT ADDR_VALUE FROM STREAM WHERE ID = " + std::to_string(gone->ID())),
                std::vector<std::string>{"192.168.1.2"});
      EXPECT_EQ(HourTotal(" WHERE STREAM_ID = " + std::to_string(gone->ID())), "700 0");
      EXPECT_EQ(gone->UnstoredRecv(), 0);
      // A deleted row comes back under the stream's own ID.
      if (std::string(c.Name) == "row deleted") {
        EXPECT_EQ(gone->ID(), formerID);
      }
    } else {
      EXPECT_EQ(gone->UnstoredRecv(), 700);
    }
    // Later flushes go on as well.
    {
      TLockGuard<TContainerLock> guard(*List);
      other->AddRecvBytes(5);
    }
    ASSERT_NO_THROW(List->FlushUsage());
    EXPECT_EQ(HourTotal(" WHERE STREAM_ID = " + std::to_string(other->ID())), "10 0");
    List->LockedDeleteAll();
  }
}

// The reload of the rule list (as a changed database or a restore makes it) keeps what its
// streams counted, written or not, and the minute history that per-minute quotas read.
TEST_F(UsageAccounting, AReloadOfTheRulesKeepsWhatTheirStreamsCounted) {
  auto r = TestRule(0);
  r->Tracking = TRuleTracking::rtSrcIPAddr;
  r->RateType = TRuleRateType::rtQuota;
  r->QuotaID = DailyQuota()->ID();
  TCoreRuleItem* rule = AddRule(std::move(r));
  const uint32_t ruleID = rule->ID();
  TCoreRuleStreamItem* stored = StoredStreamOf(*rule, "192.168.1.2");
  TCoreRuleStreamItem* fresh = StreamOf(*rule, "192.168.1.3");
  int64_t history = 0;
  {
    TLockGuard<TContainerLock> guard(*List);
    stored->AddRecvBytes(12345);
    fresh->AddSendBytes(678);
  }
  // A flush that fails leaves bytes taken but not written; then more are counted.
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(List->FlushUsage(), ESQLiteException);
  Exec("DROP TRIGGER REFUSE");
  {
    TLockGuard<TContainerLock> guard(*List);
    stored->AddRecvBytes(5);
    history = stored->RecvHistory(0);
    ASSERT_EQ(history, 12345);
  }
  // Another connection changes the rules; the service reloads them.
  List->LoadAll();
  TakeLog();
  const TCoreRuleItem* reloaded = List->GetByID(ruleID);
  ASSERT_EQ(reloaded->Streams().Count(), 2);
  const TCoreRuleStreamItem* kept = nullptr;
  for (const TCoreRuleStreamItem* s : reloaded->Streams().All())
    if (s->GetAddrData() == "192.168.1.2") kept = s;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->RecvHistory(0), history);
  EXPECT_EQ(kept->RecvBytes, 12350u);
  List->FlushUsage();
  EXPECT_EQ(HourTotal(), "12350 678");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM STREAM")[0], "2");
}

// The flush writes without the rule list's lock: while another connection holds the database
// and the flush waits for it, frames still find and make their streams and count.
TEST_F(UsageAccounting, FramesGoOnWhileAFlushWaitsForTheDatabase) {
  TCoreRuleItem* rule = PerAddressRule();
  TCoreRuleStreamItem* stream = StoredStreamOf(*rule, "192.168.1.2");
  Count(*stream, 100);
  TDatabaseHolder other(Folder + "/Lumora.DB");
  std::atomic<bool> flushed{false};
  std::thread flush([&] {
    List->FlushUsage();
    flushed = true;
  });
  other.ReleaseAfter(std::chrono::milliseconds(800));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bool flushedMeanwhile = true;
  {
    TLockGuard<TContainerLock> guard(*List);
    StreamOf(*rule, "192.168.1.3")->AddRecvBytes(50);
    flushedMeanwhile = flushed;
  }
  EXPECT_FALSE(flushedMeanwhile) << "the frame waited for the flush";
  flush.join();
  EXPECT_EQ(HourTotal(), "100 0");
  List->FlushUsage();
  EXPECT_EQ(HourTotal(), "150 0");
}

// Frames counted on many streams while flushes, failed flushes and reloads of the rules run
// all the time: at the end the tables hold every byte exactly once, and so do the streams'
// totals, which each reload makes the tables' sums plus the bytes not yet written.
TEST_F(UsageAccounting, EveryByteIsWrittenOnceWhileFlushesRaceFramesAndReloads) {
  auto r = TestRule(0);
  r->Tracking = TRuleTracking::rtSrcIPAddr;
  const uint32_t ruleID = AddRule(std::move(r))->ID();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> counted{0};
  std::thread frames([&] {
    for (int i = 0; !stop; ++i) {
      TLockGuard<TContainerLock> guard(*List);
      TCoreRuleItem* r = List->FindByID(ruleID);
      TFrameInfo f{};
      f.Direction = 2;
      f.Flags.Include(TFrameFlag::ffIP);
      f.SrcAddr = StrToIPAddr("10.2.0." + std::to_string(i % 50));
      f.DstAddr = StrToIPAddr("10.0.0.1");
      r->GetStream(f)->AddRecvBytes(3);
      counted += 3;
    }
  });
  std::thread flushes([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 7 == 3) Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE BEGIN SELECT RAISE(ABORT, 'full'); END");
      try {
        List->FlushUsage();
      } catch (const ESQLiteException&) {
      }
      if (i % 7 == 3) Exec("DROP TRIGGER REFUSE");
    }
  });
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    List->LoadAll();
  }
  stop = true;
  frames.join();
  flushes.join();
  List->FlushUsage();
  EXPECT_EQ(HourTotal(), std::to_string(counted.load()) + " 0");
  EXPECT_EQ(StreamTotals(ruleID), counted.load());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM STREAM")[0], "50");
}

// A reload that starts while a flush has committed its counts but not yet settled them (the
// flush waits for the list's lock, which the test holds) waits for the flush: the streams'
// totals then hold the flushed bytes once.
TEST_F(UsageAccounting, AReloadDuringAFlushCountsTheFlushedBytesOnce) {
  TCoreRuleItem* rule = AddRule();
  const uint32_t ruleID = rule->ID();
  TCoreRuleStreamItem* stream = StoredStreamOf(*rule);
  {
    TLockGuard<TContainerLock> guard(*List);
    stream->AddRecvBytes(1000);
  }
  List->FlushUsage();
  {
    TLockGuard<TContainerLock> guard(*List);
    stream->AddRecvBytes(500);
  }
  std::thread flush, reload;
  {
    TDatabaseHolder other(Folder + "/Lumora.DB");
    flush = std::thread([&] { List->FlushUsage(); });
    // The flush has taken the 500 bytes and waits for the database.
    ASSERT_TRUE(Eventually([&] {
      TLockGuard<TContainerLock> guard(*List);
      return stream->PendingRecv() == 0;
    }));
    TLockGuard<TContainerLock> guard(*List);
    other.Release();
    ASSERT_TRUE(Eventually([&] { return Query("SELECT SUM(RECV_BYTES) FROM DAY_USAGE")[0] == "1500"; }));
    // Committed, not settled: the reload starts now.
    reload = std::thread([&] { List->LoadAll(); });
  }
  flush.join();
  reload.join();
  EXPECT_EQ(StreamTotals(ruleID), 1500u);
  List->FlushUsage();
  EXPECT_EQ(HourTotal(), "1500 0");
}

// A reload whose reading fails, for another program's lock or for a row that cannot be read,
// changes nothing: the rules keep their streams and the bytes not yet written, which the next
// flush stores.
TEST_F(UsageAccounting, AReloadThatCannotReadKeepsTheRulesAndWhatTheyCounted) {
  auto r = TestRule(0);
  r->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem* rule = AddRule(std::move(r));
  const uint32_t ruleID = rule->ID();
  const std::string name = rule->Name();
  TCoreRuleStreamItem* stream = StoredStreamOf(*rule, "192.168.1.2");
  {
    TLockGuard<TContainerLock> guard(*List);
    stream->AddRecvBytes(1234);
  }
  Exec("UPDATE RULE SET NAME = 'renamed'");
  const auto unchanged = [&] {
    TLockGuard<TContainerLock> guard(*List);
    ASSERT_EQ(List->Count(), 1);
    EXPECT_EQ(List->Items(0), rule);
    EXPECT_EQ(rule->Name(), name);
    ASSERT_EQ(rule->Streams().Count(), 1);
    EXPECT_EQ(rule->Streams().Values(0), stream);
    EXPECT_EQ(stream->UnstoredRecv(), 1234);
  };
  {
    TDBLockGuard lock(*DB);
    DB->SetBusyTimeout(100);
  }
  {
    TDatabaseHolder other(Folder + "/Lumora.DB");
    EXPECT_THROW(List->LoadAll(), ESQLiteException);
  }
  unchanged();
  // A rule row that cannot be read.
  const std::string srcAddr = Query("SELECT SRC_ADDR_TYPE || '|' || IFNULL(SRC_ADDR_VALUE, '') FROM RULE")[0];
  Exec("UPDATE RULE SET SRC_ADDR_TYPE = 2, SRC_ADDR_VALUE = 'nonsense'");
  EXPECT_ANY_THROW(List->LoadAll());
  unchanged();

  Exec("UPDATE RULE SET SRC_ADDR_TYPE = 0, SRC_ADDR_VALUE = NULL");
  ASSERT_EQ(srcAddr, "0|");
  List->LoadAll();
  EXPECT_EQ(List->GetByID(ruleID)->Name(), "renamed");
  List->FlushUsage();
  EXPECT_EQ(HourTotal(), "1234 0");
  EXPECT_EQ(StreamTotals(ruleID), 1234u);
}

// Real traffic through a per-address rule, both ways, with flushes, failed flushes and reloads
// of the rules between the frames: the tables end with every byte counted, once, and a row
// for every stream.
TEST_F(UsageAccounting, RealCapturesReachTheTablesWholeAcrossReloadsAndFailures) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  auto r = TestRule(0);
  r->Tracking = TRuleTracking::rtSrcIPAddr;
  AddRule(std::move(r));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(captures::Folder() / "pcap")) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  files.resize(std::min<size_t>(files.size(), 40));
  uint64_t recv = 0, send = 0;
  int frames = 0;
  INTERMEDIATE_BUFFER b{};
  for (const std::string& file : files) {
    captures::ForEachFrame(file, [&](const uint8_t* frame, uint32_t n) {
      std::memcpy(b.Frame, frame, n);
      b.Length = n;
      b.Direction = frames % 3 == 0 ? 1 : 2;
      const TFrameInfo info = ParseFrame(b);
      {
        TLockGuard<TContainerLock> guard(*List);
        TCoreRuleStreamItem* stream = nullptr;
        if (List->FindRule(info, b, stream) < 0 || stream == nullptr) return;
        if (b.Direction == 2) {
          stream->AddRecvBytes(n);
          recv += n;
        } else {
          stream->AddSendBytes(n);
          send += n;
        }
      }
      ++frames;
      if (frames % 997 == 0) List->FlushUsage();
      if (frames % 2999 == 0) {
        Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE BEGIN SELECT RAISE(ABORT, 'full'); END");
        EXPECT_THROW(List->FlushUsage(), ESQLiteException);
        Exec("DROP TRIGGER REFUSE");
      }
      if (frames % 4001 == 0) List->LoadAll();
    });
  }
  ASSERT_GT(frames, 10000);
  List->FlushUsage();
  EXPECT_EQ(HourTotal(), std::to_string(recv) + " " + std::to_string(send));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM STREAM")[0], std::to_string(List->Items(0)->Streams().Count()));
}

// The timer's flush writes into the hour of now.
TEST_F(UsageAccounting, TheTimersFlushWritesTheCurrentHour) {
  TCoreRuleStreamItem* stream = StreamOf(*AddRule());
  stream->AddSendBytes(5);
  const TDateTime before = Now();
  List->FlushUsageNow();
  const std::vector<std::string> rows = Hours(*stream);
  ASSERT_EQ(rows.size(), 1u);
  const int hour = DecodeDateTime(before).Hour;
  EXPECT_TRUE(rows[0].find("|" + std::to_string(hour) + "|0|5") != std::string::npos ||
              rows[0].find("|" + std::to_string((hour + 1) % 24) + "|0|5") != std::string::npos)
      << rows[0];
}

TEST_F(UsageAccounting, LiveUsageHoldsTheStreamsActiveInTheLast30Seconds) {
  TCoreRuleItem* rule = PerAddressRule();
  TCoreRuleStreamItem* busy = StoredStreamOf(*rule, "192.168.1.2");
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

// Every live-usage row carries the ID of its stream's row: a busy stream that has none yet is
// stored first (its counts are not written then). One that cannot be stored is left out of the
// rows, its traffic still in the totals; while the database is known to be unavailable the
// live usage does not wait for it again, and the stream is shown once a write has worked.
TEST_F(UsageAccounting, LiveUsageRowsCarryTheirStreamsRowIDs) {
  TCoreRuleItem* rule = PerAddressRule();
  TCoreRuleStreamItem* stored = StoredStreamOf(*rule, "192.168.1.2");
  TCoreRuleStreamItem* fresh = StreamOf(*rule, "192.168.1.3");
  Seconds(*rule, 1);  // the first second only starts the samples
  {
    TLockGuard<TContainerLock> guard(*List);
    stored->AddRecvBytes(3000);
    fresh->AddRecvBytes(6000);
  }
  Seconds(*rule, 1);
  DB->SetBusyTimeout(100);
  {
    TDatabaseHolder other(Folder + "/Lumora.DB");
    EXPECT_EQ(Live(), std::make_pair(std::vector<uint32_t>{stored->ID()}, int64_t(300)));
  }
  EXPECT_EQ(Live(), std::make_pair(std::vector<uint32_t>{stored->ID()}, int64_t(300)));
  EXPECT_EQ(fresh->ID(), 0u) << "stored while the database was known to be unavailable";
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0].rfind("New streams could not be stored: The database file is locked", 0), 0u) << log[0];

  List->FlushUsage();
  TCoreRuleStreamItem* later = StreamOf(*rule, "192.168.1.4");
  Seconds(*rule, 1);
  Count(*later, 0, 900);
  Seconds(*rule, 1);
  const auto [ids, in] = Live();
  ASSERT_NE(later->ID(), 0u);
  EXPECT_EQ(ids, (std::vector<uint32_t>{stored->ID(), fresh->ID(), later->ID()}));
  EXPECT_EQ(Query("SELECT ADDR_VALUE FROM STREAM WHERE ID = " + std::to_string(later->ID())),
            std::vector<std::string>{"192.168.1.4"});
  EXPECT_EQ(later->UnstoredSend(), 900) << "the light step wrote counts";
  EXPECT_EQ(HourTotal(), "9000 0");
}

// Streams that came while the database could not be written get their rows at the next tick
// of the timer's job once it works again, not at the next flush; while it stays unavailable
// the job waits for nothing and changes nothing.
TEST_F(UsageAccounting, StreamsThatCameDuringAnOutageGetTheirRowsAtTheNextTickAfterIt) {
  TCoreRuleItem* rule = PerAddressRule();
  TCoreRuleStreamItem* fresh = nullptr;
  DB->SetBusyTimeout(100);
  {
    TDatabaseHolder other(Folder + "/Lumora.DB");
    fresh = StreamOf(*rule, "192.168.1.3");
    {
      TLockGuard<TContainerLock> guard(*List);
      fresh->AddRecvBytes(500);
    }
    EXPECT_FALSE(List->FlushUsageLogged());
    ASSERT_TRUE(List->DatabaseDown());
    List->RecoverFromOutage();
    EXPECT_TRUE(List->DatabaseDown());
    EXPECT_EQ(fresh->ID(), 0u);
  }
  List->RecoverFromOutage();
  EXPECT_FALSE(List->DatabaseDown());
  ASSERT_NE(fresh->ID(), 0u);
  EXPECT_EQ(Query("SELECT ADDR_VALUE FROM STREAM WHERE ID = " + std::to_string(fresh->ID())),
            std::vector<std::string>{"192.168.1.3"});
  EXPECT_EQ(fresh->UnstoredRecv(), 500) << "the light step wrote counts";
  // Nothing more to do: the job is idle until the next outage.
  List->RecoverFromOutage();
  TakeLog();
}

// A reset holds flushes off from the deletion of its rows to the freeing of its streams: a
// flush asked for meanwhile waits, and takes its counts only once the streams are gone, so the
// bytes counted after the reset go to a new row, every one of them.
TEST_F(UsageAccounting, BytesCountedAfterAResetGoToANewRow) {
  TCoreRuleItem* rule = PerAddressRule();
  TCoreRuleStreamItem* stream = StoredStreamOf(*rule, "192.168.1.2");
  Count(*stream, 500);
  List->FlushUsage();
  {
    TLockGuard<TContainerLock> guard(*List);
    stream->AddRecvBytes(300);  // not written yet: goes with the reset
  }

  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> steps;
  bool flushWaits = false;
  const auto step = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(m);
    steps.push_back(what);
    changed.notify_all();
  };
  TCoreRuleList::Seams.ResetRowsDeleted = [&] {
    step("rows deleted");
    // Parked until the flush asked for now is seen waiting for the hold.
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return flushWaits; }))
        << "the flush did not wait for the reset";
  };
  TCoreRuleList::Seams.HoldWaits = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      flushWaits = true;
    }
    step("flush waits");
  };
  TCoreRuleList::Seams.Taken = [&] {
    TLockGuard<TContainerLock> guard(*List);
    step(rule->Streams().Count() == 0 ? "flush took, streams gone" : "flush took, streams there");
  };
  std::thread reset([&] { List->ResetRuleStreams(rule->ID()); });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return !steps.empty(); });
  }
  std::thread flush([&] { List->FlushUsage(); });
  reset.join();
  flush.join();
  TCoreRuleList::Seams = {};
  EXPECT_EQ(steps, (std::vector<std::string>{"rows deleted", "flush waits", "flush took, streams gone"}));

  TCoreRuleStreamItem* again = StreamOf(*rule, "192.168.1.2");
  Count(*again, 777);
  List->FlushUsage();
  EXPECT_EQ(HourTotal(), "777 0");
  EXPECT_EQ(Query("SELECT ID FROM STREAM"), std::vector<std::string>{std::to_string(again->ID())});
}

// Rule IDs are used again. A rule deleted while a flush holds its counts is deleted only once
// the flush has written them (and its rows then go with it): a rule added afterwards under the
// same ID starts with no stream and no usage.
TEST_F(UsageAccounting, ADeletedRulesCountsNeverReachTheRuleThatGetsItsID) {
  TCoreRuleItem* rule = PerAddressRule();
  const uint32_t id = rule->ID();
  Count(*StreamOf(*rule, "192.168.1.2"), 4242);

  std::mutex m;
  std::condition_variable changed;
  bool taken = false, deleteWaits = false, released = false;
  TCoreRuleList::Seams.Taken = [&] {
    std::unique_lock<std::mutex> lock(m);
    taken = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  TCoreRuleList::Seams.HoldWaits = [&] {
    std::lock_guard<std::mutex> lock(m);
    deleteWaits = true;
    changed.notify_all();
  };
  std::thread flush([&] { List->FlushUsage(); });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return taken; });
  }
  std::atomic<bool> deleted{false};
  std::thread removal([&] {
    List->DeleteByID(id);
    deleted = true;
    std::lock_guard<std::mutex> lock(m);
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return deleteWaits || deleted; });
  }
  // Had the deletion not waited, the new rule would take the ID while the flush holds the counts.
  TCoreRuleItem* next = deleted ? AddRule() : nullptr;
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    changed.notify_all();
  }
  flush.join();
  removal.join();
  TCoreRuleList::Seams = {};
  EXPECT_TRUE(deleteWaits) << "the deletion did not wait for the flush";
  if (next == nullptr) next = AddRule();
  EXPECT_EQ(next->ID(), id);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM STREAM"), std::vector<std::string>{"0"});
  EXPECT_EQ(HourTotal(), "0 0");
}

// A reset whose rows cannot be deleted (another program holds the database) leaves every
// stream as it was; one that works frees the stream named and no other.
TEST_F(UsageAccounting, AResetWhoseRowsCannotBeDeletedChangesNothing) {
  TCoreRuleItem* rule = PerAddressRule();
  TCoreRuleStreamItem* named = StoredStreamOf(*rule, "192.168.1.2");
  TCoreRuleStreamItem* other = StoredStreamOf(*rule, "192.168.1.3");
  Count(*named, 100);
  DB->SetBusyTimeout(100);
  {
    TDatabaseHolder holder(Folder + "/Lumora.DB");
    EXPECT_THROW(List->ResetStream(named->ID()), ESQLiteException);
    EXPECT_THROW(List->ResetRuleStreams(0), ESQLiteException);
  }
  EXPECT_EQ(rule->Streams().Count(), 2);
  EXPECT_EQ(named->UnstoredRecv(), 100);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM STREAM")[0], "2");

  List->ResetStream(named->ID());
  ASSERT_EQ(rule->Streams().Count(), 1);
  EXPECT_EQ(rule->Streams().All().front(), other);
  EXPECT_EQ(Query("SELECT ID FROM STREAM"), std::vector<std::string>{std::to_string(other->ID())});
}

// Another file put in place of the database (a copy of it, as a restore by another program
// leaves it), before a flush or while it writes: the counts reach the file at the path, once,
// and the poll that watches the file learns of the replacement. A file deleted while a flush
// writes is written anew from the open database, with the counts once.
TEST_F(UsageAccounting, CountsReachTheFileAtThePathWhenItIsReplacedOrDeleted) {
  using R = TSQLiteDB::TFileReplacement;
  const struct {
    const char* Name;
    bool WhileWriting;
    bool Deleted;
    R Reported;
  } cases[] = {
      {"replaced before the flush", false, false, R::frOpened},
      {"replaced while it writes", true, false, R::frOpened},
      {"deleted while it writes", true, true, R::frRecreated},
  };
  const std::string path = Folder + "/Lumora.DB";
  const std::string copy = Folder + "/copy.db";
  TCoreRuleItem* rule = AddRule();
  TCoreRuleStreamItem* stream = StoredStreamOf(*rule);
  int64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(copy);
    DB->CreateBackup(copy, false);
    {
      TLockGuard<TContainerLock> guard(*List);
      stream->AddRecvBytes(1000);
    }
    const auto change = [&] {
      if (c.Deleted)
        ASSERT_EQ(unlink(path.c_str()), 0);
      else
        ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
    };
    if (c.WhileWriting) {
      TCoreRuleList::Seams.Written = [&, done = false]() mutable {
        if (!std::exchange(done, true)) change();
      };
    } else {
      change();
    }
    List->FlushUsage();
    TCoreRuleList::Seams = {};
    expected += 1000;
    EXPECT_EQ(stream->UnstoredRecv(), 0);
    {
      TDBLockGuard lock(*DB);
      EXPECT_EQ(DB->ReopenIfReplaced(), c.Reported);
      EXPECT_EQ(DB->ReopenIfReplaced(), R::frNone);
    }
    EXPECT_EQ(ReadOnlyRows(path, "SELECT SUM(RECV_BYTES) FROM HOUR_USAGE"), std::vector<std::string>{std::to_string(expected)});
  }
}

// A reader that reads the usage tables without holding flushes off (the usage page) learns
// whether a flush has moved counts from the streams into the tables since it noted them,
// also a flush that had taken its counts and not yet settled them when it noted.
TEST_F(UsageAccounting, AReaderLearnsWhetherAFlushMovedCountsSinceItsNotes) {
  TCoreRuleItem* rule = AddRule();
  TCoreRuleStreamItem* stream = StoredStreamOf(*rule);
  using TNotes = TStreamNotes<int>;
  const auto noted = [&] {
    auto notes = std::make_unique<TNotes>();
    TLockGuard<TContainerLock> guard(*List);
    notes->Note(*List, *rule, *stream);
    return notes;
  };
  const auto unmoved = [&](const TNotes& notes) {
    TLockGuard<TContainerLock> guard(*List);
    return notes.TablesUnmoved(*List);
  };
  const auto countAndFlush = [&] {
    {
      TLockGuard<TContainerLock> guard(*List);
      stream->AddRecvBytes(10);
    }
    List->FlushUsage();
  };
  const std::unique_ptr<TNotes> before = noted();
  EXPECT_TRUE(unmoved(*before));
  countAndFlush();
  EXPECT_FALSE(unmoved(*before));

  std::unique_ptr<TNotes> during;
  TCoreRuleList::Seams.Taken = [&] {
    during = noted();
    EXPECT_FALSE(unmoved(*during));
  };
  countAndFlush();
  TCoreRuleList::Seams = {};
  ASSERT_NE(during, nullptr);
  EXPECT_FALSE(unmoved(*during));
  EXPECT_TRUE(unmoved(*noted()));
}

#ifndef NDEBUG
using UsageAccountingDeathTest = UsageAccounting;

// A settle done twice, and a hold on flushes taken under the rule list's lock (which a flush
// under way needs in order to settle), stop a debug build at once.
TEST_F(UsageAccountingDeathTest, ASettleDoneTwiceAndAHoldUnderTheListsLockAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TCoreRuleStreamItem* stream = StreamOf(*AddRule());
  EXPECT_DEATH(
      {
        TLockGuard<TContainerLock> guard(*List);
        stream->AddRecvBytes(100);
        stream->TakePending();
        stream->Written(100, 0);
        stream->Written(100, 0);
      },
      "settled");
  EXPECT_DEATH(
      {
        TLockGuard<TContainerLock> guard(*List);
        List->HoldFlushes();
      },
      "rule list's lock");
}
#endif

}  // namespace
