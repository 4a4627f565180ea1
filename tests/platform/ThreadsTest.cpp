#include "Threads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "SysUtils.h"

namespace {

bool SystemThreadExists(TThreadID id) {
  struct stat st {};
  return stat(("/proc/self/task/" + std::to_string(id)).c_str(), &st) == 0;
}

// A worker shaped like the service's: it waits for its own event or its auto-reset
// terminate event and leaves on the latter.
class TWorker : public TThread {
 public:
  TWorker(std::atomic<bool>& bodyEnded, int value) : FBodyEnded(bodyEnded) {
    // Set after the base constructor: the body must already see it.
    FValue = value;
  }
  ~TWorker() override { EndedBeforeDestructor = FBodyEnded.load(); }

  TEvent FWork;
  TEvent FTerminateEvent;
  std::atomic<int> SeenValue{0};
  std::atomic<int> WorkDone{0};
  std::atomic<uint32_t> LastResult{0};
  static inline bool EndedBeforeDestructor = false;

 protected:
  void Execute() override {
    SeenValue = FValue;
    while (!Terminated()) {
      const uint32_t r = WaitAny({&FWork, &FTerminateEvent}, 10000);
      LastResult = r;
      if (r == WAIT_OBJECT_0) {
        ++WorkDone;
      } else {
        break;
      }
    }
    FBodyEnded = true;
  }
  void TerminatedSet() override { FTerminateEvent.SetEvent(); }

 private:
  std::atomic<bool>& FBodyEnded;
  int FValue = 0;
};

class TIdle : public TThread {
 public:
  explicit TIdle(std::atomic<int>& runs) : FRuns(runs) {}

 protected:
  void Execute() override { ++FRuns; }

 private:
  std::atomic<int>& FRuns;
};

class TFailing : public TThread {
 protected:
  void Execute() override { throw std::runtime_error("broken"); }
};

class TSelfWaiting : public TThread {
 public:
  std::atomic<bool> Raised{false};

 protected:
  void Execute() override {
    try {
      WaitFor();
    } catch (const EOSError&) {
      Raised = true;
    }
  }
};

}  // namespace

TEST(Thread, BodySeesTheWholeObjectAndStopWakesItAtOnce) {
  std::atomic<bool> ended{false};
  auto worker = StartThread<TWorker>(ended, 7);
  worker->FWork.SetEvent();
  while (worker->WorkDone == 0) std::this_thread::yield();
  EXPECT_EQ(worker->SeenValue, 7);

  const TThreadID id = worker->ThreadID();
  EXPECT_TRUE(SystemThreadExists(id));
  const auto start = std::chrono::steady_clock::now();
  worker.reset();  // blocked in a 10 s wait: the terminate event must end it
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(TWorker::EndedBeforeDestructor);
  EXPECT_FALSE(SystemThreadExists(id));
}

TEST(Thread, TerminateWakesTheWaitThroughTheTerminateEvent) {
  std::atomic<bool> ended{false};
  auto worker = StartThread<TWorker>(ended, 1);
  worker->Terminate();
  worker->WaitFor();
  EXPECT_TRUE(worker->Finished());
  EXPECT_TRUE(worker->Terminated());
  // Either the loop test saw the flag first, or the wait ended through the terminate event.
  EXPECT_TRUE(worker->LastResult == 0 || worker->LastResult == WAIT_OBJECT_0 + 1);
  EXPECT_EQ(worker->WorkDone, 0);
}

TEST(Thread, MessagesPostedBeforeStartAreKept) {
  std::atomic<int> runs{0};
  TThreadPtr<TIdle> idle(new TIdle(runs));
  // The system thread and its queue exist before the body runs.
  EXPECT_NE(idle->ThreadID(), 0u);
  EXPECT_TRUE(PostThreadMessage(idle->ThreadID(), WM_USER + 1));
  EXPECT_EQ(runs, 0);
  idle->Start();
  idle->WaitFor();
  EXPECT_EQ(runs, 1);
  idle->Start();  // once only
  EXPECT_EQ(runs, 1);
}

TEST(Thread, NeverStartedThreadIsReleasedWithoutRunning) {
  std::atomic<int> runs{0};
  TThreadID id = 0;
  {
    TThreadPtr<TIdle> idle(new TIdle(runs));
    id = idle->ThreadID();
  }
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(SystemThreadExists(id));
}

TEST(Thread, EscapedExceptionIsKeptAndWaitOnItselfRaises) {
  auto failing = StartThread<TFailing>();
  failing->WaitFor();
  ASSERT_TRUE(failing->FatalException());
  EXPECT_THROW(std::rethrow_exception(failing->FatalException()), std::runtime_error);

  auto self = StartThread<TSelfWaiting>();
  self->WaitFor();
  EXPECT_TRUE(self->Raised);
  EXPECT_FALSE(self->FatalException());
}
