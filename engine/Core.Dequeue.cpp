/*
 * Releases the frames that rate limits held back. The thread sleeps until the tokens event or its
 * terminate event is signalled; on tokens it walks the streams of all rules under the rule list's
 * lock and sends from each queue what the tokens and the pass budget allow. Rounds repeat until
 * one moves nothing, then the thread waits again. A standard exception is logged and ends the
 * loop.
 */
#include "Core.Dequeue.h"

#include "Common.Error.h"
#include "Core.Logger.h"
#include "Core.Rule.h"
#include "Core.Thread.h"

TDequeueThread::TDequeueThread()
    : FTokensEvent(CreateNamedEvent(TCoreRuleList::TokensEventName, false, false)),
      FReleased(std::make_unique<TCoreRuleQueueItem>()) {
  if (FTokensEvent == nullptr || FTokensEvent->Handle() == INVALID_HANDLE)
    RaiseHardError("Error while creating event object");
}

void TDequeueThread::Execute() {
  try {
    while (!Terminated()) {
      const uint32_t result = WaitAny({FTokensEvent.get(), &FTerminateEvent}, INFINITE);
      if (result == WAIT_OBJECT_0)
        DequeueAll();
      else if (result == WAIT_OBJECT_0 + 1)
        break;
      else
        RaiseHardError(WaitErrorMessage(result));
    }
  } catch (const std::exception& e) {
    LogThreadFailure(e);
  }
}

void TDequeueThread::DequeueAll() {
  TCoreRuleList* rules = CoreRuleList;
  if (rules == nullptr) return;
  {
    TLockGuard<TContainerLock> guard(*rules);
    // Odd passes start with received frames and even ones with sent, so that neither direction
    // goes first every time.
    const bool receivedFirst = (FPassCount & 1) != 0;
    const TStreamDirection& first = receivedFirst ? TStreamDirection::Received : TStreamDirection::Sent;
    const TStreamDirection& second = receivedFirst ? TStreamDirection::Sent : TStreamDirection::Received;
    uint64_t moved;
    // Each round gives a stream a fresh slice, so a long queue yields to the other streams and
    // continues in the next round.
    do {
      moved = 0;
      // By index, re-reading the counts: a bridged frame released here is classified again on
      // this thread and may create a stream.
      for (int r = 0; r < rules->Count(); ++r) {
        TCoreRuleStreamList& streams = rules->Items(r)->Streams();
        for (int s = 0; s < streams.Count(); ++s) {
          TCoreRuleStreamItem& stream = *streams.Values(s);
          if (stream.InQueue().Empty() && stream.OutQueue().Empty()) continue;
          // Only a stream with frames waiting needs its slice of the pass.
          stream.SetPassBudgets(PassSlice);
          const int32_t rate = stream.GetRate().In();
          // Nothing would ever release these fairly: a blocked or suspended stream drops them.
          if (rate == TRuleRateValue::Blocked || rate == TRuleRateValue::Suspended) {
            stream.InQueue().Clear();
            stream.OutQueue().Clear();
            continue;
          }
          // Unlimited waives only the token test; the budget still bounds what one call sends.
          DrainQueue(stream, first, stream.GetRate().In() == TRuleRateValue::Unlimited, moved);
          DrainQueue(stream, second, stream.GetRate().In() == TRuleRateValue::Unlimited, moved);
        }
      }
    } while (moved != 0);
  }
  ++FPassCount;
}

void TDequeueThread::DrainQueue(TCoreRuleStreamItem& Stream, const TStreamDirection& Direction, bool Unlimited,
                                uint64_t& Moved) {
  TCoreRuleQueue& queue = (Stream.*Direction.Queue)();
  const TCoreRuleItem& rule = *Stream.Rule();
  while (!queue.Empty()) {
    const TCoreRuleQueueItem& head = queue.Peek();
    const uint32_t length = head.Buffer.Length;
    const uint32_t accounted = AccountedSize(rule, length);
    // Returning leaves the head in place, so later frames of the queue cannot overtake it.
    if (!Unlimited && !TokensSuffice((Stream.*Direction.GetTokens)(), head.Factor, accounted)) return;
    if (int64_t(accounted) > (Stream.*Direction.GetBudget)()) return;
    const uint32_t cost = FrameCost(accounted, head.Factor);
    *FReleased = head;
    // head refers into the queue, so its cost and copy are taken before this; sending comes last,
    // after the accounting, because a bridged frame is classified again on this thread and may
    // create a stream.
    queue.Dequeue();
    (Stream.*Direction.AddBytes)(length);
    (Stream.*Direction.Consume)(cost);
    (Stream.*Direction.SpendBudget)(int32_t(cost));
    Moved += length;
    TCoreRuleQueueItem& item = *FReleased;
    const TFrameRoute route{item.AdapterHandle, item.AdapterID, item.HWAddr, item.Bridged};
    SendProcessedFrame(route, item.Buffer, item.RuleIndex, rule.ID());
  }
}
