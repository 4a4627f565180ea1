// The daily usage history for the console and the usage page: per-day totals of one rule or
// of all rules (grouped), or the rows of each stream and day (ungrouped), read from DAY_USAGE
// joined with STREAM after the engine has written its pending counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Types.Lists.h"
#include "Common.Usage.h"
#include "DateUtils.h"

class TCoreUsageGroupedItem : public TCommonUsageGroupedItem {};
class TCoreUsageUngroupedItem : public TCommonUsageUngroupedItem {};

template <class T>
class TCoreUsageList : public TRemotableList<T> {
 public:
  // Appends one item per row (the list is not cleared first). A rule ID or stream ID of 0
  // means all; singleDay false ignores day. Rows come in the database's order.
  virtual void Load(uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day) = 0;
};

class TCoreUsageGroupedList : public TCoreUsageList<TCoreUsageGroupedItem> {
 public:
  void Load(uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day) override;
};

class TCoreUsageUngroupedList : public TCoreUsageList<TCoreUsageUngroupedItem> {
 public:
  void Load(uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day) override;
  // The same without writing the engine's pending counts first: for a caller that has just
  // written them and reads the tables beside the streams' counts, so that a flush of its own
  // would move counts after it noted them (it holds flushes off, or learns from
  // TStreamNotes::TablesUnmoved whether one moved them meanwhile).
  void LoadStored(uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day);
};

namespace Core::Usage {

// The statement of a query, one line per element; the IDs are written in decimal, the day is
// the parameter :DAY.
std::vector<std::string> UsageSQL(bool grouped, uint32_t ruleID, uint32_t streamID, bool singleDay);

}  // namespace Core::Usage
