// The dequeue thread: woken after every refill of the token buckets, it releases the frames
// that wait in the streams' queues as far as their tokens allow, in slices of one full frame
// per stream direction and pass, so that the streams share each refill fairly. Released
// frames take the packet path's pass path.
#pragma once

#include <cstdint>
#include <memory>

#include "Core.Rule.Charge.h"
#include "Core.Types.h"
#include "Events.h"

class TDequeueThread : public TWaitableThread {
 public:
  // The bytes each stream direction may release per pass.
  static constexpr int32_t PassSlice = 1514;

  // Opens (or creates) the event "NewTokensAdded"; made with StartThread, so it runs once
  // constructed. TCoreMain makes it when the engine starts and frees it first when it stops.
  TDequeueThread();

  // One release run over every rule of CoreRuleList under its lock: passes until one moves
  // nothing. Odd runs serve each stream's received frames first, even runs (the first
  // included) its sent frames. A stream whose rate is Blocked or Suspended loses its queued
  // frames. Called by the thread, or by a test on a thread that was never started.
  void DequeueAll();
  // Runs completed so far.
  uint32_t PassCount() const { return FPassCount; }

 protected:
  void Execute() override;

 private:
  // Releases frames from the head of one queue of the stream while its tokens (unless
  // unlimited) and its pass budget allow; counts the bytes released in Moved.
  void DrainQueue(TCoreRuleStreamItem& Stream, const TStreamDirection& Direction, bool Unlimited, uint64_t& Moved);

  std::shared_ptr<TEvent> FTokensEvent;
  uint32_t FPassCount = 0;
  // The frame being released, off its queue: sending it may queue frames again.
  std::unique_ptr<TCoreRuleQueueItem> FReleased;
};
