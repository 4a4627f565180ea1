// The weekly schedules: kept in SCHEDULE, each with its Active flag, the flag of the current
// hour, which the rule activation job refreshes.
#pragma once

#include <string>
#include <vector>

#include "Common.Schedules.h"
#include "Core.Types.h"
#include "DateUtils.h"

class TCoreScheduleItem : public TCommonScheduleItem {
 public:
  // Active becomes the flag of the ISO weekday and hour of now.
  void UpdateActive(TDateTime now);
};

class TCoreScheduleList : public TCoreManagedObjectList<TCoreScheduleItem> {
 public:
  TCoreScheduleList() { SetLockRank(lock_order::TListRank::lrSchedules); }
  // The hooks see the final removals.
  ~TCoreScheduleList() override { Clear(); }

  // UpdateActive of every schedule in list order, with the list's lock held by the caller.
  void UpdateAllActive(TDateTime now = Now());

 protected:
  std::string GetTableName() const override { return "SCHEDULE"; }
  void GetFieldList(std::vector<std::string>& fields) const override;
  std::unique_ptr<TCoreScheduleItem> LoadItem() override;
  void BindParams(const TCoreScheduleItem& item) override;
};

// The process's schedule list.
extern TCoreScheduleList CoreScheduleList;
