// Usage rows of the usage queries: byte counts, per stream and per day. The rows carry no ID.
#pragma once

#include <cstdint>

#include "Common.Types.h"

// The total is worked out on each call and is not published as a property; the two counters are.
class TCommonUsageBytes : public TRemotable {
  LM_REMOTABLE(TCommonUsageBytes, TRemotable)

 public:
  // Received plus sent bytes, wrapping at 2^64.
  uint64_t GetTotalBytes() const { return RecvBytes + SendBytes; }

  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonUsageBytes>& b) {
    b.Add("RecvBytes", &TCommonUsageBytes::RecvBytes).Add("SendBytes", &TCommonUsageBytes::SendBytes);
  }
};

class TCommonStreamUsageBytes : public TCommonUsageBytes {
  LM_REMOTABLE(TCommonStreamUsageBytes, TCommonUsageBytes)

 public:
  uint32_t StreamID = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonStreamUsageBytes>& b) {
    b.Add("StreamID", &TCommonStreamUsageBytes::StreamID);
  }
};

// Holds a day but no StreamID, so a row cannot tell which stream its bytes belong to.
class TCommonUsageGroupedItem : public TCommonUsageBytes {
  LM_REMOTABLE(TCommonUsageGroupedItem, TCommonUsageBytes)

 public:
  TDate Day;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonUsageGroupedItem>& b) { b.Add("Day", &TCommonUsageGroupedItem::Day); }
};

// Identified by stream and day together. StreamID and the counters are declared and published in
// the base classes, so only Day is added here; publishing an inherited field again would name it
// twice.
class TCommonUsageUngroupedItem : public TCommonStreamUsageBytes {
  LM_REMOTABLE(TCommonUsageUngroupedItem, TCommonStreamUsageBytes)

 public:
  TDate Day;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonUsageUngroupedItem>& b) {
    b.Add("Day", &TCommonUsageUngroupedItem::Day);
  }
};
