// The frames of a stream that wait for tokens: the queue record with its route, and the
// first-in first-out queue that holds the records by value in small blocks, handing every block
// back as soon as it is drained. A queue that is empty holds no memory, so the many idle
// streams of per-address rules cost nothing for their queues, whatever bursts they have seen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Core.Types.h"
#include "DriverRecords.h"
#include "IPUtil.h"

// One frame waiting for tokens, and where it goes when released.
struct TCoreRuleQueueItem {
  INTERMEDIATE_BUFFER Buffer;  // copy of the driver's record, frame included
  uint64_t AdapterHandle;      // the driver's handle of the adapter that delivered the frame
  double Factor;               // penalty and throttle factor of the frame
  uint32_t AdapterID;
  int32_t RuleIndex;  // of the matched rule in the rule list
  THWAddr HWAddr;     // of the adapter
  bool Bridged;       // the frame came through a bridge
};

class TCoreRuleQueue {
 public:
  // Records per block: a block is about 12.5 KiB.
  static constexpr uint32_t BlockSize = 8;

  TCoreRuleQueue() = default;
  ~TCoreRuleQueue() { Clear(); }
  TCoreRuleQueue(const TCoreRuleQueue&) = delete;
  TCoreRuleQueue& operator=(const TCoreRuleQueue&) = delete;

  int Count() const noexcept { return static_cast<int>(FCount); }
  bool Empty() const noexcept { return FCount == 0; }

  // Appends a copy of the record.
  void Enqueue(const TCoreRuleQueueItem& item) {
    if (FTail == nullptr || FTailUsed == BlockSize) {
      // Default-initialised: the records are written as they arrive, never cleared first.
      TBlock* raw = new TBlock;
      if (FTail == nullptr)
        FHead = raw;
      else
        FTail->Next = raw;
      FTail = raw;
      FTailUsed = 0;
    }
    FTail->Items[FTailUsed++] = item;
    ++FCount;
  }

  // The oldest record, left in the queue; raises EListError "Queue is empty" when there is none.
  const TCoreRuleQueueItem& Peek() const {
    if (FCount == 0) throw EListError(SQueueIsEmpty);
    return FHead->Items[FHeadNext];
  }

  // Removes the oldest record; a block whose records have all left goes back at once.
  void Dequeue() {
    if (FCount == 0) throw EListError(SQueueIsEmpty);
    ++FHeadNext;
    --FCount;
    if (FCount == 0) {
      Clear();
    } else if (FHeadNext == BlockSize) {
      TBlock* drained = FHead;
      FHead = drained->Next;
      FHeadNext = 0;
      delete drained;
    }
  }

  // Drops every record and hands all memory back.
  void Clear() noexcept {
    while (FHead != nullptr) {
      TBlock* next = FHead->Next;
      delete FHead;
      FHead = next;
    }
    FTail = nullptr;
    FHeadNext = 0;
    FTailUsed = 0;
    FCount = 0;
  }

 private:
  struct TBlock {
    TCoreRuleQueueItem Items[BlockSize];
    TBlock* Next = nullptr;
  };

  TBlock* FHead = nullptr;
  TBlock* FTail = nullptr;
  uint32_t FCount = 0;
  uint16_t FHeadNext = 0;  // index of the oldest record in the head block
  uint16_t FTailUsed = 0;  // records written into the tail block
};
