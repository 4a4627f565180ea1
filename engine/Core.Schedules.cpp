/*
 * Stores each schedule's week as seven strings, one per day column, and derives its Active flag
 * from them; one name table serves the field list, loading and binding, which keeps the three in
 * step.
 */
#include "Core.Schedules.h"

TCoreScheduleList CoreScheduleList;

namespace {

// The day columns, Monday first: the ISO day numbers 1 to 7.
const char* const DayColumns[TCommonScheduleItem::DayCount] = {"MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};

}  // namespace

// At 14:30 on a Wednesday this reads GetHour(3, 14).
void TCoreScheduleItem::UpdateActive(TDateTime now) {
  Active = GetHour(DayOfTheWeek(now), DecodeDateTime(now).Hour);
}

void TCoreScheduleList::UpdateAllActive(TDateTime now) {
  for (TCoreScheduleItem* schedule : *this) schedule->UpdateActive(now);
}

// Appends, so names already in fields stay.
void TCoreScheduleList::GetFieldList(std::vector<std::string>& fields) const {
  fields.insert(fields.end(), std::begin(DayColumns), std::end(DayColumns));
}

std::unique_ptr<TCoreScheduleItem> TCoreScheduleList::LoadItem() {
  auto item = TCoreManagedObjectList::LoadItem();
  TCoreDB& db = managed_detail::Database();
  // Days count from 1, the table from 0: day 7 reads DayColumns[6], SUN.
  for (int day = 1; day <= TCommonScheduleItem::DayCount; ++day)
    item->SetDay(day, db.GetFieldByNameAsString(DayColumns[day - 1]));
  return item;
}

void TCoreScheduleList::BindParams(const TCoreScheduleItem& item) {
  TCoreManagedObjectList::BindParams(item);
  TCoreDB& db = managed_detail::Database();
  for (int day = 1; day <= TCommonScheduleItem::DayCount; ++day)
    db.SetParamByNameAsString(DayColumns[day - 1], item.GetDay(day));
}
