/*
 * Drives a real timer thread with very short or very long periods and checks which jobs ran on
 * which ticks. The jobs write "name@tick" entries to a mutex-guarded journal from the timer's
 * thread, while the test polls it from its own. Most tests free the timer before they judge the
 * journal, so that the entries no longer grow. Cases in which the process may end run in a
 * death-test child on the fixture's database file, and the parent then reads the EVENT rows that
 * the child left.
 */
#include "Core.Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <atomic>
#include <mutex>
#include <thread>

#include "Core.Logger.h"
#include "DBFixture.h"
#include "SharedTestUtils.h"

namespace {

using namespace std::chrono;

// Jobs that record the ticks on which they ran, in one shared journal.
class TJournal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(FLock);
    FEntries.push_back(entry);
  }
  // Returns a copy made under the lock, so callers can iterate while jobs go on adding.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(FLock);
    return FEntries;
  }
  bool Has(const std::string& entry) {
    std::lock_guard<std::mutex> guard(FLock);
    return std::find(FEntries.begin(), FEntries.end(), entry) != FEntries.end();
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FEntries;
};

class TJob {
 public:
  TJob(std::string name, TJournal& journal) : FName(std::move(name)), FJournal(journal) {}
  // The tick is read while the job runs, so the entry shows the tick that triggered it.
  void Run() { FJournal.Add(FName + "@" + std::to_string(CoreTimerTick())); }

 private:
  std::string FName;
  // Not owned: the journal has to outlive the job and the timer that calls it.
  TJournal& FJournal;
};

class TFoo {
 public:
  void Fail() { throw EConvertError("M"); }
};

// The entries of one job, in order.
std::vector<std::string> Of(const std::vector<std::string>& entries, const std::string& name) {
  std::vector<std::string> result;
  // The "@" belongs to the prefix, so "A" does not also match a longer name that starts with it.
  for (const auto& e : entries)
    if (e.rfind(name + "@", 0) == 0) result.push_back(e);
  return result;
}

}  // namespace

TEST(TCoreTimer, JobsRunOnTheTicksThatTheirIntervalDividesInRegistrationOrder) {
  TJournal journal;
  TJob every("every", journal), five("five", journal), a("A", journal), b("B", journal);
  // Declared after the journal and the jobs: a failed ASSERT returns early, and the timer is then
  // destroyed before the objects its thread calls.
  auto timer = StartThread<TCoreTimer>(2);
  timer->AddTimer(every, &TJob::Run, 1);
  timer->AddTimer(five, &TJob::Run, 5);
  timer->AddTimer(a, &TJob::Run, 30);
  timer->AddTimer(b, &TJob::Run, 30);
  // B is registered last, so once "B@30" is there, the other entries of tick 30 are too.
  ASSERT_TRUE(Eventually([&] { return journal.Has("B@30"); }));
  timer.reset();
  const auto entries = journal.Entries();
  const auto fives = Of(entries, "five");
  // Ticks 5 to 30 give six runs; five are enough, as tick 5 may pass before the job is added.
  ASSERT_GE(fives.size(), 5u);
  // Ticks counted before the jobs were added run nothing; from then on every tick runs.
  const auto everys = Of(entries, "every");
  // Skips the six characters of "every@". If the first entry is "every@3", the next must be 4, 5
  // and so on without a gap.
  const int first = std::stoi(everys.front().substr(6));
  for (size_t i = 0; i < everys.size(); ++i) EXPECT_EQ(everys[i], "every@" + std::to_string(first + i));
  for (const auto& f : fives) EXPECT_EQ(std::stoi(f.substr(5)) % 5, 0) << f;
  // At tick 30: every, five, A, B in the order of registration.
  auto at = std::find(entries.begin(), entries.end(), "every@30");
  ASSERT_NE(at, entries.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 4), (std::vector<std::string>{"every@30", "five@30", "A@30", "B@30"}));
  EXPECT_EQ(Of(entries, "A"), std::vector<std::string>{"A@30"});
}

TEST(TCoreTimer, RemoveTimerRemovesTheMemberForEveryObject) {
  TJournal journal;
  TJob x("x", journal), y("y", journal);
  TFoo foo;
  // The long period keeps any tick from coming during the test, so only the registrations are
  // checked and Fail does not run.
  auto timer = StartThread<TCoreTimer>(60000);
  timer->AddTimer(x, &TJob::Run, 1);
  timer->AddTimer(foo, &TFoo::Fail, 1);
  timer->AddTimer(y, &TJob::Run, 2);
  EXPECT_EQ(timer->JobCount(), 3);
  // The member alone is the key: the entries of both x and y go, and foo's stays.
  timer->RemoveTimer(&TJob::Run);
  EXPECT_EQ(timer->JobCount(), 1);
  EXPECT_THROW(timer->AddTimer(x, &TJob::Run, 0), EArgumentOutOfRangeException);
  EXPECT_EQ(TCoreTimer::ObjectClassName(foo), "(anonymous namespace)::TFoo");
}

TEST(TCoreTimer, FreeingAWaitingTimerReturnsAtOnceWithoutRunningJobs) {
  TJournal journal;
  TJob job("job", journal);
  auto timer = StartThread<TCoreTimer>(60000);
  timer->AddTimer(job, &TJob::Run, 1);
  const auto start = steady_clock::now();
  timer.reset();
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(journal.Entries().empty());
}

TEST(TCoreTimer, TickWrapsToZeroWhichEveryIntervalDivides) {
  TJournal journal;
  TJob seven("seven", journal);
  TThreadPtr<TCoreTimer> timer(new TCoreTimer(2));
  EXPECT_EQ(timer->Tick(), 0u);
  // Set before Start, so the thread counts on from here: 0xFFFFFFFF, which 7 does not divide, then
  // 0, then up to 7.
  SetCoreTimerTick(0xFFFFFFFE);
  timer->AddTimer(seven, &TJob::Run, 7);
  timer->Start();
  ASSERT_TRUE(Eventually([&] { return journal.Has("seven@7"); }));
  timer.reset();
  EXPECT_EQ(Of(journal.Entries(), "seven"), (std::vector<std::string>{"seven@0", "seven@7"}));
}

// A job that raises is logged as critical; the jobs after it in its tick run all the same.
TEST(TCoreTimer, FailingJobIsLoggedAsCriticalAndTheJobsAfterItStillRun) {
  TJournal journal;
  TJob before("before", journal), after("after", journal);
  TFoo foo;
  TCoreLogger logger;
  // Set before the timer starts and cleared after it is freed, so its thread does not see the
  // pointer change.
  CoreLogger = &logger;
  auto timer = StartThread<TCoreTimer>(2);
  timer->AddTimer(before, &TJob::Run, 1);
  timer->AddTimer(foo, &TFoo::Fail, 2);
  timer->AddTimer(after, &TJob::Run, 1);
  // Six consecutive ticks hold three even ones, but "after" may still lack the last tick when the
  // sixth "before" appears. Hence only two even entries are required below.
  ASSERT_TRUE(Eventually([&] { return Of(journal.Entries(), "before").size() >= 6; }));
  timer.reset();
  CoreLogger = nullptr;
  int even = 0;
  for (const auto& e : Of(journal.Entries(), "after")) even += std::stoi(e.substr(6)) % 2 == 0;
  EXPECT_GE(even, 2);
  EXPECT_GE(logger.QueuedCount(), 2);
}

class TimerWithLog : public CoreDBTest {};

TEST_F(TimerWithLog, FailingJobEndsTheProcessAtTheNextLogFlush) {
  const std::string path = DB->FileName();
  // Flush is registered ahead of the failing job. If that job raises at tick 3, its entry waits in
  // the queue until the flush of tick 4 stores it and ends the process with 31. The sleep only
  // bounds the wait: reaching exit(0) fails the test.
  EXPECT_EXIT(
      {
        TChildEngine engine(path);
        TCoreLogger& logger = engine.Logger;
        TFoo foo;
        auto timer = StartThread<TCoreTimer>(5);
        timer->AddTimer(logger, &TCoreLogger::Flush, 1);
        timer->AddTimer(foo, &TFoo::Fail, 3);
        std::this_thread::sleep_for(seconds(10));
        std::exit(0);
      },
      ::testing::ExitedWithCode(31), "");
  EXPECT_EQ(Query("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID"),
            (std::vector<std::string>{"Unexpected exception in (anonymous namespace)::TFoo: M|0",
                                      "Internal error occured and service will be restarted|0"}));
}

namespace {

// A job that fails as a database that cannot be used would, while Down is set.
class TOutageJob {
 public:
  explicit TOutageJob(int code) : FCode(code) {}
  void Run() {
    // Counted before the throw, so failed runs count too and the test can wait for a number of
    // them.
    ++Runs;
    if (Down) throw ESQLiteException(TSQLiteDB::ErrorText(FCode) + ": outage", FCode);
  }
  // Atomic, as the test's thread switches it while the timer's thread reads it.
  std::atomic<bool> Down{true};
  std::atomic<int> Runs{0};

 private:
  int FCode;
};

}  // namespace

// A database that is busy, locked, read-only, full, failing or cannot be opened ends nothing,
// however long it lasts: the job is logged once as failing and once as working again, and the
// jobs after it run on every tick meanwhile.
TEST_F(TimerWithLog, ADatabaseOutageIsLoggedWhenItStartsAndWhenItEndsAndEndsNothing) {
  const std::string path = DB->FileName();
  // SQLite result codes, in the order in which the comment above names the conditions.
  for (int code : {5, 6, 8, 10, 13, 14}) {
    SCOPED_TRACE(code);
    // The rounds share one database file, so each starts with an empty table.
    Exec("DELETE FROM EVENT");
    // The child sees about 20 failing runs, then about 20 working ones. The timer is freed before
    // the journal is counted; 39 entries suffice because the 40th run of the job is counted before
    // "after" has its turn in that tick.
    EXPECT_EXIT(
        {
          TChildEngine engine(path);
          TOutageJob job(code);
          TJournal journal;
          TJob after("after", journal);
          auto timer = StartThread<TCoreTimer>(5);
          timer->AddTimer(job, &TOutageJob::Run, 1);
          timer->AddTimer(engine.Logger, &TCoreLogger::Flush, 1);
          timer->AddTimer(after, &TJob::Run, 1);
          while (job.Runs < 20) std::this_thread::sleep_for(milliseconds(5));
          job.Down = false;
          while (job.Runs < 40) std::this_thread::sleep_for(milliseconds(5));
          timer.reset();
          std::exit(Of(journal.Entries(), "after").size() >= 39 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Many failures in a row leave one row of type 0, and the recovery one row of type 2.
    EXPECT_EQ(Query("SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID"),
              (std::vector<std::string>{"0|Database unavailable in (anonymous namespace)::TOutageJob: " +
                                            TSQLiteDB::ErrorText(code) + ": outage",
                                        "2|Database available again in (anonymous namespace)::TOutageJob"}));
  }
}
