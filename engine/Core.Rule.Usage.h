// Live usage: the rows that the administrator's live view gets, one per stream with traffic
// in the last 30 seconds (TCoreRuleList::GetLiveUsage fills them).
#pragma once

#include "Common.Rule.h"

// A stream's ID, its connection count and copies of its 30 samples each way.
class TCoreLiveUsageItem : public TCommonLiveUsageItem {
  LM_REMOTABLE(TCoreLiveUsageItem, TCommonLiveUsageItem)

 private:
  static void PublishProperties(TPropertyBuilder<TCoreLiveUsageItem>&) {}
};

class TCoreLiveUsageList : public TCommonLiveUsageList<TCoreLiveUsageItem> {};
