#include "Events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to a second for a condition that another thread makes true.
template <class F>
bool Eventually(F condition) {
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

TEST(Event, AutoResetReleasesOneWaitAndCollapsesSignals) {
  TEvent e;
  ASSERT_NE(e.Handle(), INVALID_HANDLE);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
  e.SetEvent();
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
  e.SetEvent();
  e.ResetEvent();
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(Event, ManualResetStaysSetUntilReset) {
  TEvent e(true, true);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_TRUE(e.ResetEvent());
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
  EXPECT_TRUE(e.ResetEvent());  // resetting a clear event is no error
}

TEST(Event, TimeOutWaitsItsTime) {
  TEvent e;
  const auto start = Clock::now();
  EXPECT_EQ(e.WaitFor(20), TWaitResult::wrTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Event, SignalledThroughItsHandleFromOutside) {
  TEvent e;
  // Another process holds its own copy of the descriptor and writes a count of 1.
  const int copy = dup(e.Handle());
  const uint64_t one = 1;
  ASSERT_EQ(write(copy, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  // The receiving side adopts its copy and signals through it.
  auto adopted = TEvent::Adopt(copy, false);
  ASSERT_NE(adopted, nullptr);
  adopted->SetEvent();
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(TEvent::Adopt(INVALID_HANDLE, false), nullptr);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(TEvent::Adopt(pipeEnds[0], false), nullptr);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST(WaitAny, LowestReadyIndexWinsAndOnlyItsSignalIsTaken) {
  TEvent a, b, c(true);
  b.SetEvent();
  c.SetEvent();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
  // b's signal is gone, manual-reset c stays set and keeps winning.
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 2);
  a.SetEvent();
  b.SetEvent();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 0);
  // b was left set by the wait that a won.
  EXPECT_EQ(b.WaitFor(0), TWaitResult::wrSignaled);
  c.ResetEvent();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_TIMEOUT);
}

TEST(WaitAny, WakesWhenAnotherThreadSignals) {
  TEvent work, stop;
  std::atomic<uint32_t> result{0xDEAD};
  std::thread waiter([&] { result = WaitAny({&work, &stop}, INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.SetEvent();
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
}

TEST(WaitAny, OneAutoResetSignalReleasesOneOfTwoWaiters) {
  TEvent e;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (e.WaitFor(INFINITE) == TWaitResult::wrSignaled) ++released;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  e.SetEvent();
  ASSERT_TRUE(Eventually([&] { return released == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(released, 1);
  e.SetEvent();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 2);
}

TEST(WaitAny, FailuresGiveWaitFailed) {
  TEvent a;
  std::vector<TEvent> many(MAXIMUM_WAIT_OBJECTS + 1);
  std::vector<TEvent*> tooMany;
  for (auto& e : many) tooMany.push_back(&e);
  EXPECT_EQ(WaitAny(std::span<TEvent* const>(tooMany), 0), WAIT_FAILED);
  EXPECT_EQ(WaitAny(std::span<TEvent* const>(tooMany.data(), MAXIMUM_WAIT_OBJECTS), 0),
            WAIT_TIMEOUT);
  EXPECT_EQ(WaitAny({}, 0), WAIT_FAILED);
  EXPECT_EQ(WaitAny({&a, nullptr}, 0), WAIT_FAILED);
  EXPECT_EQ(WaitErrorMessage(WAIT_FAILED), "Error while waiting for object (FFFFFFFF)");
  EXPECT_EQ(WaitErrorMessage(0x80), "Error while waiting for object (80)");
}

// Descriptors stand among the events in the order given; the wait takes an event's signal
// and leaves a descriptor's data for the caller.
TEST(WaitAnyObject, EventsAndDescriptorsInOneOrder) {
  TEvent list, stop;
  int v4[2], v6[2];
  ASSERT_EQ(pipe(v4), 0);
  ASSERT_EQ(pipe(v6), 0);
  auto wait = [&](uint32_t timeout) {
    return WaitAnyObject({&list, TWaitObject::Readable(v4[0]), TWaitObject::Readable(v6[0]), &stop}, timeout);
  };
  EXPECT_EQ(wait(0), WAIT_TIMEOUT);
  ASSERT_EQ(write(v6[1], "x", 1), 1);
  stop.SetEvent();
  EXPECT_EQ(wait(0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(wait(0), WAIT_OBJECT_0 + 2);  // still readable: not consumed
  char c;
  ASSERT_EQ(read(v6[0], &c, 1), 1);
  EXPECT_EQ(wait(0), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(wait(0), WAIT_TIMEOUT);  // stop's signal was taken

  list.SetEvent();
  ASSERT_EQ(write(v4[1], "x", 1), 1);
  EXPECT_EQ(wait(0), WAIT_OBJECT_0 + 0);
  EXPECT_EQ(wait(0), WAIT_OBJECT_0 + 1);
  ASSERT_EQ(read(v4[0], &c, 1), 1);

  // A hang-up ends the wait as well, so the caller reads the end of the stream.
  close(v6[1]);
  EXPECT_EQ(wait(0), WAIT_OBJECT_0 + 2);

  // From another thread, with no time limit.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(write(v4[1], "y", 1), 1);
  });
  EXPECT_EQ(WaitAnyObject({&list, TWaitObject::Readable(v4[0]), &stop}, INFINITE), WAIT_OBJECT_0 + 1);
  signaller.join();
  for (int fd : {v4[0], v4[1], v6[0]}) close(fd);
}

TEST(WaitAnyObject, AnInvalidDescriptorKeepsItsPlaceAndNeverEndsTheWait) {
  TEvent a, b;
  b.SetEvent();
  EXPECT_EQ(WaitAnyObject({&a, TWaitObject::Readable(INVALID_HANDLE), &b}, INFINITE), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitAnyObject({TWaitObject::Readable(INVALID_HANDLE)}, 0), WAIT_TIMEOUT);

  EXPECT_EQ(WaitAnyObject({}, 0), WAIT_FAILED);
  EXPECT_EQ(WaitAnyObject({&a, static_cast<TEvent*>(nullptr)}, 0), WAIT_FAILED);
  EXPECT_EQ(errno, EINVAL);
  // A closed descriptor is a failure, not a wait for ever.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(WaitAnyObject({&a, TWaitObject::Readable(p[0])}, 1000), WAIT_FAILED);
  EXPECT_EQ(errno, EBADF);
  std::vector<TWaitObject> tooMany(MAXIMUM_WAIT_OBJECTS + 1, TWaitObject::Readable(INVALID_HANDLE));
  EXPECT_EQ(WaitAnyObject(tooMany, 0), WAIT_FAILED);
  EXPECT_EQ(WaitAnyObject(std::span<const TWaitObject>(tooMany.data(), MAXIMUM_WAIT_OBJECTS), 0), WAIT_TIMEOUT);
}

TEST(NamedEvent, SameNameSameEventWhileHeld) {
  auto first = CreateNamedEvent("NewTokensAdded", false, false);
  auto second = CreateNamedEvent("NewTokensAdded", true, true);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(second->ManualReset());
  first->SetEvent();
  EXPECT_EQ(second->WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_NE(CreateNamedEvent("Other", false, false), first);
  first.reset();
  second.reset();
  auto fresh = CreateNamedEvent("NewTokensAdded", true, true);
  EXPECT_TRUE(fresh->ManualReset());
}
