// Weekly schedules: one flag per hour of each day of the week.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Common.Types.h"

class TCommonScheduleItem : public TManagedItem {
  LM_REMOTABLE(TCommonScheduleItem, TManagedItem)

 public:
  static constexpr int DayCount = 7;
  static constexpr int HourCount = 24;

  // The hours of a day, ISO numbering (1 Monday .. 7 Sunday): 24 characters, hour 0 first,
  // '1' for a set hour and '0' for a clear one. A day outside 1..7 raises
  // EArgumentOutOfRangeException.
  std::string GetDay(int day) const;
  // Each character other than '0' sets its hour; hours beyond the end of a short text are
  // cleared, characters beyond the 24th are ignored.
  void SetDay(int day, const std::string& text);

  // The flag of one hour; false for a day or hour out of range.
  bool GetHour(int day, int hour) const;

  // The current hour is set; maintained by the schedule list.
  bool Active = false;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonScheduleItem>& b);
  static int DayIndex(int day);

  // Bit h of FHours[d] is hour h of day d + 1.
  std::array<uint32_t, DayCount> FHours{};
};
