#include "Core.Timer.h"

#include <gtest/gtest.h>

#include <chrono>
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
  void Run() { FJournal.Add(FName + "@" + std::to_string(CoreTimerTick())); }

 private:
  std::string FName;
  TJournal& FJournal;
};

class TFoo {
 public:
  void Fail() { throw EConvertError("M"); }
};

// The entries of one job, in order.
std::vector<std::string> Of(const std::vector<std::string>& entries, const std::string& name) {
  std::vector<std::string> result;
  for (const auto& e : entries)
    if (e.rfind(name + "@", 0) == 0) result.push_back(e);
  return result;
}

}  // namespace

TEST(TCoreTimer, JobsRunOnTheTicksThatTheirIntervalDividesInRegistrationOrder) {
  TJournal journal;
  TJob every("every", journal), five("five", journal), a("A", journal), b("B", journal);
  auto timer = StartThread<TCoreTimer>(2);
  timer->AddTimer(every, &TJob::Run, 1);
  timer->AddTimer(five, &TJob::Run, 5);
  timer->AddTimer(a, &TJob::Run, 30);
  timer->AddTimer(b, &TJob::Run, 30);
  ASSERT_TRUE(Eventually([&] { return journal.Has("B@30"); }));
  timer.reset();
  const auto entries = journal.Entries();
  const auto fives = Of(entries, "five");
  ASSERT_GE(fives.size(), 5u);
  // Ticks counted before the jobs were added run nothing; from then on every tick runs.
  const auto everys = Of(entries, "every");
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
  auto timer = StartThread<TCoreTimer>(60000);
  timer->AddTimer(x, &TJob::Run, 1);
  timer->AddTimer(foo, &TFoo::Fail, 1);
  timer->AddTimer(y, &TJob::Run, 2);
  EXPECT_EQ(timer->JobCount(), 3);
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
  SetCoreTimerTick(0xFFFFFFFE);
  timer->AddTimer(seven, &TJob::Run, 7);
  timer->Start();
  ASSERT_TRUE(Eventually([&] { return journal.Has("seven@7"); }));
  timer.reset();
  EXPECT_EQ(Of(journal.Entries(), "seven"), (std::vector<std::string>{"seven@0", "seven@7"}));
}

TEST(TCoreTimer, FailingJobSkipsTheRestOfItsTickAndIsLoggedAsCritical) {
  TJournal journal;
  TJob before("before", journal), after("after", journal);
  TFoo foo;
  TCoreLogger logger;
  CoreLogger = &logger;
  auto timer = StartThread<TCoreTimer>(2);
  timer->AddTimer(before, &TJob::Run, 1);
  timer->AddTimer(foo, &TFoo::Fail, 2);
  timer->AddTimer(after, &TJob::Run, 1);
  ASSERT_TRUE(Eventually([&] { return Of(journal.Entries(), "before").size() >= 6; }));
  timer.reset();
  CoreLogger = nullptr;
  // "after" runs only on the odd ticks, where the failing job is not due.
  for (const auto& e : Of(journal.Entries(), "after")) EXPECT_EQ(std::stoi(e.substr(6)) % 2, 1) << e;
  EXPECT_GE(logger.QueuedCount(), 2);
}

class TimerWithLog : public CoreDBTest {};

TEST_F(TimerWithLog, FailingJobEndsTheProcessAtTheNextLogFlush) {
  const std::string path = DB->FileName();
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
