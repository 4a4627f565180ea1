/*
 * Keeps each day's 24 hours as the bits of one mask and converts them to and from the published
 * day text; the text accessors throw on a bad day number, while the single-hour query answers
 * false.
 */
#include "Common.Schedules.h"

#include "Collections.h"

int TCommonScheduleItem::DayIndex(int day) {
  if (day < 1 || day > DayCount) throw EArgumentOutOfRangeException(SArgumentOutOfRange);
  return day - 1;
}

void TCommonScheduleItem::PublishProperties(TPropertyBuilder<TCommonScheduleItem>& b) {
  using S = TCommonScheduleItem;
  b.Add("Active", &S::Active);
  static const char* const names[DayCount] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (int day = 1; day <= DayCount; ++day) b.Add(names[day - 1], day, &S::GetDay, &S::SetDay);
}

std::string TCommonScheduleItem::GetDay(int day) const {
  const uint32_t hours = FHours[DayIndex(day)];
  std::string text(HourCount, '0');
  for (int h = 0; h < HourCount; ++h)
    if (hours >> h & 1) text[h] = '1';
  return text;
}

void TCommonScheduleItem::SetDay(int day, const std::string& text) {
  // Built apart and stored whole, so nothing of the day's earlier mask survives: "011" sets bits 1
  // and 2 and stores 6.
  uint32_t hours = 0;
  for (size_t h = 0; h < text.size() && h < HourCount; ++h)
    if (text[h] != '0') hours |= uint32_t(1) << h;
  FHours[DayIndex(day)] = hours;
}

bool TCommonScheduleItem::GetHour(int day, int hour) const {
  if (day < 1 || day > DayCount || hour < 0 || hour >= HourCount) return false;
  return (FHours[day - 1] >> hour & 1) != 0;
}
