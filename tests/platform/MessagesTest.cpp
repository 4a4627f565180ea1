/*
 * Exercises a per-thread message queue through posting, peeking and waiting. A thread creates its
 * own queue first, and a sender then addresses it by thread id. MsgWaitAny returns the index of a
 * signalled event or, one past the last event, the sign that a message is queued. The message
 * itself is fetched with PeekMessage, whose second argument decides whether it is removed.
 */
#include "Messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(Messages, DeliveredOneByOneInOrder) {
  TMessage msg;
  ASSERT_TRUE(CreateMessageQueue());
  // Drains what an earlier test may have left, since tests run on the same thread share its queue
  // and the counts below assume an empty one.
  while (PeekMessage(msg, true)) {
  }
  const TThreadID self = GetCurrentThreadId();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(PostThreadMessage(self, WM_USER + 1, i, -1));

  ASSERT_TRUE(PeekMessage(msg, false));  // a look leaves it queued
  EXPECT_EQ(msg.WParam, 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    // With no events in the list the queue takes index 0, so WAIT_OBJECT_0 means that a message is
    // waiting.
    EXPECT_EQ(MsgWaitAny({}, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(PeekMessage(msg, true));
    EXPECT_EQ(msg.Message, WM_USER + 1);
    EXPECT_EQ(msg.WParam, i);
    EXPECT_EQ(msg.LParam, -1);
  }
  // Each message woke one wait; nothing is left to wake another.
  EXPECT_FALSE(PeekMessage(msg, true));
  EXPECT_EQ(MsgWaitAny({}, 0), WAIT_TIMEOUT);
}

TEST(Messages, EventsComeBeforeTheQueue) {
  TEvent packet, stop;
  TMessage msg;
  ASSERT_TRUE(CreateMessageQueue());
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 1));
  stop.SetEvent();
  // The event at index 1 wins although a message is queued. This wait uses up its signal, so the
  // next one falls through to the queue at index 2.
  EXPECT_EQ(MsgWaitAny({&packet, &stop}, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitAny({&packet, &stop}, INFINITE), WAIT_OBJECT_0 + 2);
  EXPECT_TRUE(PeekMessage(msg, true));
  EXPECT_EQ(MsgWaitAny({&packet, &stop}, 0), WAIT_TIMEOUT);
}

TEST(Messages, PostWakesAWaitingThread) {
  std::atomic<TThreadID> id{0};
  std::atomic<uint32_t> result{0};
  TMessage got;
  std::thread waiter([&] {
    CreateMessageQueue();
    // Published only after the queue exists, because the main thread posts as soon as it sees the
    // id.
    id = GetCurrentThreadId();
    TEvent never;
    result = MsgWaitAny({&never}, INFINITE);
    PeekMessage(got, true);
  });
  while (id == 0) std::this_thread::yield();
  ASSERT_TRUE(PostThreadMessage(id, WM_USER + 7, 42));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(got.Message, WM_USER + 7);
  EXPECT_EQ(got.WParam, 42u);
}

TEST(Messages, RefusedWithoutQueueAfterTheThreadEndsAndWhenFull) {
  TThreadID noQueue = 0, ended = 0;
  std::thread([&] { noQueue = GetCurrentThreadId(); }).join();
  EXPECT_FALSE(PostThreadMessage(noQueue, WM_USER));
  std::thread([&] {
    CreateMessageQueue();
    ended = GetCurrentThreadId();
  }).join();
  EXPECT_FALSE(PostThreadMessage(ended, WM_USER));

  std::atomic<TThreadID> id{0};
  std::atomic<bool> done{false};
  size_t accepted = 0;
  // This thread creates a queue but does not read it, so posts pile up until one is refused. The
  // posting loop stops at one past the limit, so a missing limit fails the test instead of hanging
  // it.
  std::thread owner([&] {
    CreateMessageQueue();
    id = GetCurrentThreadId();
    while (!done) std::this_thread::yield();
  });
  while (id == 0) std::this_thread::yield();
  while (accepted <= MAX_POSTED_MESSAGES && PostThreadMessage(id, WM_USER)) ++accepted;
  done = true;
  owner.join();
  EXPECT_EQ(accepted, MAX_POSTED_MESSAGES);
}
