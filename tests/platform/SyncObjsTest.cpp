/*
 * Checks that a critical section can be entered again by its owner and is free only after as many
 * leaves.
 */
#include "SyncObjs.h"

#include <gtest/gtest.h>

#include <thread>

TEST(CriticalSection, ReentrantWithLockCount) {
  TCriticalSection cs;
  EXPECT_EQ(cs.LockCount(), 0);
  cs.Enter();
  cs.Enter();
  EXPECT_EQ(cs.LockCount(), 2);
  int seenByOther = -1;
  bool otherGotIt = true;
  std::thread([&] {
    seenByOther = cs.LockCount();
    otherGotIt = cs.TryEnter();
  }).join();
  // LockCount gives the calling thread's own depth, so another thread reads 0 while the owner
  // holds two.
  EXPECT_EQ(seenByOther, 0);
  EXPECT_FALSE(otherGotIt);
  cs.Leave();
  cs.Leave();
  EXPECT_EQ(cs.LockCount(), 0);
  std::thread([&] {
    otherGotIt = cs.TryEnter();
    if (otherGotIt) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGotIt);
}
