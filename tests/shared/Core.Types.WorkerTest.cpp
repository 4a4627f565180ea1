// The waitable worker-thread base and the local address list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Core.Types.h"
#include "SharedTestUtils.h"

namespace {

using namespace std::chrono;

// Waits on its own event, the terminate event and its messages, with no time limit, and
// records what woke it.
class TTestWorker : public TWaitableThread {
 public:
  explicit TTestWorker(std::vector<std::string>& log) : FLog(log) {
    // Set after the base constructor: the body must see it.
    FReady = 42;
  }

  TEvent Work;
  // Starts as 0 and becomes 42 in the constructor body, so a SeenReady of 42 proves that Execute
  // began after construction had finished.
  std::atomic<int> FReady{0};
  std::atomic<bool> Ended{false};
  int SeenReady = 0;

 protected:
  void Execute() override {
    SeenReady = FReady;
    // The order fixes the result codes below: index 0 is Work, index 1 the terminate event, and
    // the value one past the last index, 2, stands for a message.
    TEvent* events[] = {&Work, &FTerminateEvent};
    while (!Terminated()) {
      const uint32_t result = MsgWaitAny(events, INFINITE);
      // Taken after the wait has returned, so Log() can get in while the worker is blocked.
      std::lock_guard<std::mutex> guard(FLogLock);
      if (result == WAIT_OBJECT_0) {
        FLog.push_back("work");
      } else if (result == WAIT_OBJECT_0 + 1) {
        FLog.push_back("terminate");
        break;
      } else if (result == WAIT_OBJECT_0 + 2) {
        // One message per wake-up.
        TMessage msg;
        if (PeekMessage(msg, true)) FLog.push_back("msg " + std::to_string(msg.WParam));
      } else {
        throw EHardException(WaitErrorMessage(result));
      }
    }
    // Reached on a normal end of the loop; an exception from the wait branch skips it.
    Ended = true;
  }

 public:
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(FLogLock);
    return FLog;
  }

 private:
  std::mutex FLogLock;
  // The caller's vector, so it must outlive the worker and can still be read once the worker is
  // gone.
  std::vector<std::string>& FLog;
};

}  // namespace

TEST(TWaitableThread, WakesForWorkMessagesAndTermination) {
  std::vector<std::string> log;
  auto worker = StartThread<TTestWorker>(log);
  worker->Work.SetEvent();
  // Waiting for the entry before posting fixes the order: otherwise a message could be logged
  // ahead of "work".
  ASSERT_TRUE(Eventually([&] { return worker->Log().size() == 1; }));
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(PostThreadMessage(worker->ThreadID(), WM_USER, i));
  ASSERT_TRUE(Eventually([&] { return worker->Log().size() == 4; }));
  EXPECT_EQ(worker->Log(), (std::vector<std::string>{"work", "msg 1", "msg 2", "msg 3"}));
  EXPECT_EQ(worker->SeenReady, 42);

  // Freeing a worker blocked in an infinite wait returns as soon as the event wakes it.
  worker.reset();
  // Read without FLogLock, which went with the worker; no thread writes to the vector now.
  EXPECT_EQ(log.back(), "terminate");
}

TEST(TWaitableThread, TerminateEndsTheLoopWhereverItIs) {
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> log;
    auto worker = StartThread<TTestWorker>(log);
    // Odd rounds give the worker a millisecond to reach its wait, even rounds terminate it at
    // once, perhaps before Execute begins. Ended must be true either way.
    if (i % 2) std::this_thread::sleep_for(milliseconds(1));
    worker->Terminate();
    worker->WaitFor();
    EXPECT_TRUE(worker->Ended);
    EXPECT_FALSE(worker->FatalException());
  }
}

TEST(TCoreLocalAddrList, LockNestsOnOneThread) {
  CoreLocalAddrList.Lock();
  CoreLocalAddrList.Lock();
  EXPECT_EQ(CoreLocalAddrList.LockCount(), 2);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CoreLocalAddrList.Lock();
    entered = true;
    CoreLocalAddrList.Unlock();
  });
  // One of two locks is given back, so the count is 1 and the other thread must stay blocked.
  CoreLocalAddrList.Unlock();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(entered);
  CoreLocalAddrList.Unlock();
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(CoreLocalAddrList.LockCount(), 0);
  EXPECT_THROW(CoreLocalAddrList.Unlock(), Exception);
}

TEST(TCoreLocalAddrList, GetLocalUnderTheLock) {
  TLockGuard<TCoreLocalAddrList> guard(CoreLocalAddrList);
  CoreLocalAddrList.GetLocal(true, false);
  for (const TIPAddr& addr : CoreLocalAddrList) EXPECT_EQ(addr.Ver, TAddrType::atIPv4);
}
