#include "Core.Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "DBFixture.h"
#include "EventLog.h"

namespace {

class Logger : public CoreDBTest {
 protected:
  // What would go to syslog goes to a file of the test.
  void SetUp() override {
    CoreDBTest::SetUp();
    SystemLog = Folder + "/system.log";
    SetEventLogFile(SystemLog);
  }
  void TearDown() override {
    SetEventLogFile("");
    CoreDBTest::TearDown();
  }
  std::string SystemLog;

  std::vector<std::string> Events() { return Query("SELECT ID, MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID"); }
  std::vector<std::string> Texts(TCoreLogList& list) {
    std::vector<std::string> texts;
    for (TCoreLogItem* item : list) texts.push_back(item->Msg);
    return texts;
  }
};

}  // namespace

TEST_F(Logger, FlushWritesTheQueueInOrderWithTheTimesOfLogging) {
  TCoreLogger logger;
  logger.LogInfo("one");
  logger.LogWarning("two");
  logger.LogError("three");
  logger.LogInfoFmt("Database maintenance complete (%d records deleted)", 5);
  const TDateTime logged = Now();
  EXPECT_TRUE(Events().empty());
  // The flush runs in a later second than the logging.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  logger.Flush();
  EXPECT_EQ(Events(), (std::vector<std::string>{"1|one|2", "2|two|1", "3|three|0",
                                                 "4|Database maintenance complete (5 records deleted)|2"}));
  EXPECT_EQ(Query("SELECT DISTINCT MESSAGE_TIME FROM EVENT"), std::vector<std::string>{DateToText(logged, true)});
  EXPECT_EQ(logger.QueuedCount(), 0);
}

TEST_F(Logger, GetLogFlushesFirstAndSelectsByMask) {
  TCoreLogger logger;
  logger.LogError("e");
  logger.LogWarning("w");
  logger.LogInfo("i");
  struct {
    uint8_t mask;
    std::vector<std::string> texts;
  } cases[] = {{0, {"e", "w", "i"}}, {1, {"e"}}, {6, {"w", "i"}}, {8, {}}, {255, {"e", "w", "i"}}};
  for (const auto& c : cases) {
    TCoreLogList list;
    logger.GetLog(list, c.mask);
    EXPECT_EQ(Texts(list), c.texts) << int(c.mask);
  }
  TCoreLogList list;
  logger.GetLog(list, 2);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0]->ID(), 2u);
  EXPECT_EQ(list[0]->Severity, TLogItemSeverity::isWarning);
  EXPECT_GT(list[0]->TimeStamp.Value, 0);
}

TEST_F(Logger, EraseLogKeepsWhatIsStillQueued) {
  TCoreLogger logger;
  logger.LogInfo("stored");
  logger.Flush();
  logger.LogInfo("queued");
  logger.EraseLog();
  logger.LogInfo("later");
  TCoreLogList list;
  logger.GetLog(list, 0);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"queued", "later"}));
}

TEST_F(Logger, EmptyTextIsStoredAndDoesNotFailTheFlush) {
  TCoreLogger logger;
  logger.LogWarning("");
  logger.LogInfo("next");
  EXPECT_NO_THROW(logger.Flush());
  EXPECT_EQ(Events(), (std::vector<std::string>{"1||1", "2|next|2"}));
  // Other statements keep binding empty strings as NULL.
  EXPECT_TRUE(DB->NullEmptyStrings());
}

TEST_F(Logger, FailedFlushLosesNothingAndKeepsTheOrder) {
  TCoreLogger logger;
  logger.LogInfo("a");
  logger.LogInfo("b");
  Exec("ALTER TABLE EVENT RENAME TO EVENT_AWAY");
  EXPECT_THROW(logger.Flush(), ESQLiteException);
  logger.LogInfo("c");
  Exec("ALTER TABLE EVENT_AWAY RENAME TO EVENT");
  logger.Flush();
  EXPECT_EQ(Events(), (std::vector<std::string>{"1|a|2", "2|b|2", "3|c|2"}));
}

// While the database cannot be written the queue keeps the newest entries only; the count of
// those dropped is stored first once writing works again, once.
TEST_F(Logger, QueueIsCappedWhileTheDatabaseCannotBeWritten) {
  TCoreLogger logger;
  const int cap = TCoreLogger::MaxQueuedItems;
  Exec("ALTER TABLE EVENT RENAME TO EVENT_AWAY");
  for (int i = 0; i < cap + 250; ++i) {
    logger.LogInfo("entry " + std::to_string(i));
    if (i % 4000 == 0) {
      EXPECT_THROW(logger.Flush(), ESQLiteException);
    }
  }
  EXPECT_EQ(logger.QueuedCount(), cap);
  Exec("ALTER TABLE EVENT_AWAY RENAME TO EVENT");
  logger.Flush();
  const auto rows = Events();
  ASSERT_EQ(rows.size(), static_cast<size_t>(cap) + 1);
  EXPECT_EQ(rows.front(), "1|250 log entries were dropped while the event log could not be written|1");
  EXPECT_EQ(rows[1], "2|entry 250|2");
  EXPECT_EQ(rows.back(), std::to_string(cap + 1) + "|entry " + std::to_string(cap + 249) + "|2");
  logger.LogInfo("later");
  logger.Flush();
  EXPECT_EQ(Events().back(), std::to_string(cap + 2) + "|later|2");
}

// A critical entry is not dropped with the oldest: once writing works it still ends the process.
TEST_F(Logger, CriticalEntrySurvivesTheCap) {
  const std::string path = DB->FileName();
  EXPECT_EXIT(
      {
        TChildEngine engine(path);
        TCoreLogger& logger = engine.Logger;
        TDBLockGuard lock(*CoreDB);
        CoreDB->ExecSQL("ALTER TABLE EVENT RENAME TO EVENT_AWAY");
        logger.LogCritical("fatal");
        for (int i = 0; i < TCoreLogger::MaxQueuedItems + 10; ++i) logger.LogInfo("entry");
        if (logger.QueuedCount() != TCoreLogger::MaxQueuedItems) std::exit(1);
        CoreDB->ExecSQL("ALTER TABLE EVENT_AWAY RENAME TO EVENT");
        logger.Flush();
        std::exit(0);
      },
      ::testing::ExitedWithCode(31), "");
  EXPECT_EQ(Query("SELECT count(*) FROM EVENT WHERE MESSAGE_TEXT = 'fatal'"), std::vector<std::string>{"1"});
}

TEST_F(Logger, LoggingDoesNotWaitForAFlushThatWaitsForTheDatabase) {
  TCoreLogger logger;
  logger.LogInfo("first");
  DB->Lock();
  std::thread flusher([&] { logger.Flush(); });
  // The flush has taken the queue out and now waits for the database lock.
  while (logger.QueuedCount() != 0) std::this_thread::yield();
  logger.LogInfo("second");
  EXPECT_EQ(logger.QueuedCount(), 1);
  DB->Unlock();
  flusher.join();
  logger.Flush();
  EXPECT_EQ(Events(), (std::vector<std::string>{"1|first|2", "2|second|2"}));
}

TEST_F(Logger, DestructionFlushes) {
  {
    TCoreLogger logger;
    logger.LogInfo("last words");
  }
  EXPECT_EQ(Events(), std::vector<std::string>{"1|last words|2"});
}

TEST_F(Logger, CriticalEntryEndsTheProcessAfterItsBatch) {
  const std::string path = DB->FileName();
  EXPECT_EXIT(
      {
        TChildEngine engine(path);
        TCoreLogger& logger = engine.Logger;
        logger.LogCritical("EAccessViolation Access violation");
        logger.LogInfo("after");
        logger.LogCritical("again");
        logger.Flush();
        std::exit(0);
      },
      ::testing::ExitedWithCode(31), "");
  EXPECT_EQ(Events(), (std::vector<std::string>{"1|EAccessViolation Access violation|0",
                                                 "2|Internal error occured and service will be restarted|0",
                                                 "3|after|2", "4|again|0",
                                                 "5|Internal error occured and service will be restarted|0"}));
}

// While the database cannot be written, every entry stays queued; each is in the system log
// once, as it is at any time; none is lost for the failure of its batch, and the table gets
// them all, in order, once writing works again.
TEST_F(Logger, AnOutageKeepsEveryEntryAndCopiesEachToTheSystemLogOnce) {
  TCoreLogger logger;
  logger.LogError("a");
  logger.LogWarning("b");
  Exec("PRAGMA query_only = 1");
  EXPECT_THROW(logger.Flush(), ESQLiteException);
  logger.LogInfo("c");
  EXPECT_THROW(logger.Flush(), ESQLiteException);
  EXPECT_THROW(logger.Flush(), ESQLiteException);
  EXPECT_EQ(logger.QueuedCount(), 3);
  ASSERT_TRUE(logger.FlushSystemLog());
  EXPECT_EQ(ReadFile(SystemLog),
            "LMService|1|0|0x00000000|a\nLMService|2|0|0x00000000|b\nLMService|4|0|0x00000000|c\n");
  Exec("PRAGMA query_only = 0");
  logger.Flush();
  EXPECT_EQ(Events(), (std::vector<std::string>{"1|a|0", "2|b|1", "3|c|2"}));
}

// An entry whose own row the working database refuses is the one entry dropped, after its copy
// in the system log; the entries around it are stored.
TEST_F(Logger, AnEntryThatTheDatabaseRefusesIsDroppedAfterItsCopyInTheSystemLog) {
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON EVENT WHEN NEW.MESSAGE_TEXT = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  TCoreLogger logger;
  logger.LogInfo("before");
  logger.LogWarning("refused");
  logger.LogInfo("after");
  EXPECT_THROW(logger.Flush(), ESQLiteException);
  logger.Flush();
  EXPECT_EQ(Events(), (std::vector<std::string>{"1|before|2", "2|after|2"}));
  ASSERT_TRUE(logger.FlushSystemLog());
  EXPECT_EQ(ReadFile(SystemLog),
            "LMService|4|0|0x00000000|before\nLMService|2|0|0x00000000|refused\nLMService|4|0|0x00000000|after\n");
}

// The copies reach the system log while a flush holds the engine's database lock and waits
// for a database that another connection holds: they wait for neither.
TEST_F(Logger, EntriesReachTheSystemLogWhileAFlushWaitsForTheDatabase) {
  TCoreLogger logger;
  std::optional<TDatabaseHolder> other(std::in_place, DB->FileName());
  logger.LogWarning("Connection to network driver lost; waiting for it to return");
  std::thread flusher([&] { logger.Flush(); });
  // The flush has taken the queue out and waits for the database.
  while (logger.QueuedCount() != 0) std::this_thread::yield();
  logger.LogInfo("Connection to network driver restored; filtering resumed");
  ASSERT_TRUE(logger.FlushSystemLog());
  EXPECT_EQ(ReadFile(SystemLog), "LMService|2|0|0x00000000|Connection to network driver lost; waiting for it to return\n"
                                 "LMService|4|0|0x00000000|Connection to network driver restored; filtering resumed\n");
  other.reset();
  flusher.join();
  logger.Flush();
  EXPECT_EQ(Events().size(), 2u);
}

// A system log that takes nothing (here a pipe that no one reads yet) holds up neither the
// logging nor the logger's end, which waits a bounded time for the copies and leaves them to
// their thread: they reach the system log, in order, once it takes them again.
TEST_F(Logger, ItsEndDoesNotWaitForASystemLogThatTakesNothing) {
  const std::string pipe = Folder + "/stuck.log";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  SetEventLogFile(pipe);
  {
    TCoreLogger logger;
    logger.LogInfo("held");
    logger.LogWarning("behind");
    EXPECT_FALSE(logger.FlushSystemLog(50));
  }
  EXPECT_EQ(Events(), (std::vector<std::string>{"1|held|2", "2|behind|1"}));

  // Opened for reading and writing, the pipe has a reader from now on and never ends.
  const int fd = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string expected = "LMService|4|0|0x00000000|held\nLMService|2|0|0x00000000|behind\n";
  std::string copied;
  pollfd readable{fd, POLLIN, 0};
  while (copied.size() < expected.size() && poll(&readable, 1, 30000) == 1) {
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    copied.append(buffer, size_t(n));
  }
  close(fd);
  EXPECT_EQ(copied, expected);
}
