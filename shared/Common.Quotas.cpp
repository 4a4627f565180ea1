/*
 * Works out the current period of a quota and describes the quota in text. Week and month bounds
 * are whole days, both inclusive, and the reset text takes its end day from them. The shorter
 * periods get their end from the time of day or from now.
 */
#include "Common.Quotas.h"

#include <algorithm>
#include <cmath>

void TCommonQuotaItem::PublishProperties(TPropertyBuilder<TCommonQuotaItem>& b) {
  using Q = TCommonQuotaItem;
  b.Add("InitialRate", &Q::InitialRate)
      .Add("ReducedRate", &Q::ReducedRate)
      .Add("SmoothDrop", &Q::SmoothDrop)
      .Add("Threshold", &Q::Threshold)
      .Add("Period", &Q::Period)
      .Add("Hours", &Q::Hours)
      .Add("Minutes", &Q::Minutes)
      .Add("WeekBeginsOn", &Q::WeekBeginsOn)
      .Add("MonthBeginsOn", &Q::MonthBeginsOn)
      .Add("CountMethod", &Q::CountMethod);
}

// Period bounds

TPeriodBounds TCommonQuotaItem::GetWeekBounds(TDate today) const {
  // A day outside 1..7 would give a week that does not hold today.
  const int first = std::clamp<int>(WeekBeginsOn, 1, 7);
  const int day = DayOfTheWeek(today);
  const double monday = today.Value - (day - 1);
  // When today comes before the first day within its Monday-based week, the period began a week
  // earlier. With first 3 and today a Monday, start is today + 2 - 7, last Wednesday, and the end
  // is tomorrow.
  const double start = monday + (first - 1) - (day < first ? 7 : 0);
  return {TDate(start), TDate(start + 6)};
}

namespace {

// Day MonthBeginsOn of a month, or its last day when the month is shorter.
TDate BeginOfMonth(int year, int month, int firstDay) {
  // Day 31 gives 30 in April and 28 or 29 in February.
  return EncodeDate(year, month, std::min(firstDay, DaysInMonth(year, month)));
}

}  // namespace

TPeriodBounds TCommonQuotaItem::GetMonthBounds(TDate today) const {
  // Day 0 does not exist: it would make every bound an invalid date.
  const int first = std::max<int>(MonthBeginsOn, 1);
  const TDateParts p = DecodeDateTime(today);
  const TDate current = BeginOfMonth(p.Year, p.Month, first);
  // Only year and month are used from the neighbours. Their day may come from a shortened month,
  // so each start is worked out again from first.
  const TDateParts next = DecodeDateTime(IncMonth(current, 1));
  const TDateParts previous = DecodeDateTime(IncMonth(current, -1));
  // Each period ends the day before the next begins, so periods neither overlap nor leave gaps.
  // With first 31, 15 March 2023 lies before 31 March and gets 28 February to 30 March.
  if (today >= current) return {current, TDate(BeginOfMonth(next.Year, next.Month, first).Value - 1)};
  return {BeginOfMonth(previous.Year, previous.Month, first), TDate(current.Value - 1)};
}

// Texts

std::string TCommonQuotaItem::GetThresholdText() const { return GetSettings().FormatThreshold(Threshold); }

std::string TCommonQuotaItem::ToString() const {
  std::string period;
  switch (Period) {
    case TQuotaPeriod::qpPerHour: period = "per " + FormatCount("hour", Hours); break;
    case TQuotaPeriod::qpPerDay: period = "per day"; break;
    case TQuotaPeriod::qpPerWeek: period = "per week"; break;
    case TQuotaPeriod::qpPerMonth: period = "per month"; break;
    case TQuotaPeriod::qpIndefinite: period = "indefinitely"; break;
    case TQuotaPeriod::qpPerMin: period = "per " + FormatCount("minute", Minutes); break;
  }
  return GetThresholdText() + " " + period;
}

std::string TCommonQuotaItem::BoostedToString(const TVolumeThreshold& boost) const {
  // One side that is not zero is enough to show the boost.
  if (boost.In() == 0 && boost.Out() == 0) return ToString();
  return ToString() + " +" + GetSettings().FormatThreshold(boost);
}

namespace {

// Whole milliseconds between two date-times, so that truncating to larger units is exact.
int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  // A fraction of a day is rarely exact in a double; without rounding, a full minute could come
  // out just below 60000 and be cut to 0. The order of the arguments does not matter.
  return std::llround(std::fabs(a.Value - b.Value) * MSecsPerDay);
}

}  // namespace

std::string TCommonQuotaItem::GetResetText(TDateTime now) const {
  const TCommonSettings& settings = GetSettings();
  const TDate today = DateOf(now);
  const TDateParts p = DecodeDateTime(now);
  std::string count, date;
  switch (Period) {
    case TQuotaPeriod::qpPerHour: {
      const TDateTime end(today.Value + EncodeTime(p.Hour, 59, 59, 999).Value);
      // Whole minutes left, cut down: at 14:17:30 the end is 14:59:59.999, which gives 42.
      count = FormatCount("minute", MilliSecondsBetween(now, end) / 60000);
      date = settings.FormatDateTime(end, today);
      break;
    }
    case TQuotaPeriod::qpPerDay: {
      const TDateTime end(today.Value + EncodeTime(23, 59, 59, 999).Value);
      count = FormatCount("hour", MilliSecondsBetween(now, end) / 3600000);
      date = settings.FormatDateTime(end, today);
      break;
    }
    case TQuotaPeriod::qpPerWeek:
    case TQuotaPeriod::qpPerMonth: {
      const TDate end = Period == TQuotaPeriod::qpPerWeek ? GetWeekBounds(today).End : GetMonthBounds(today).End;
      // Counts from today to the inclusive last day, so on that last day it is 0.
      count = FormatCount("day", static_cast<int64_t>(std::fabs(end.Value - today.Value)));
      date = settings.FormatDate(end, today);
      break;
    }
    case TQuotaPeriod::qpPerMin: {
      // The end moves with now, so the count is the full Minutes. The factor 60.0 keeps the
      // arithmetic in floating point: 90 minutes are 0.0625 days.
      const TDateTime end(now.Value + Minutes * 60.0 / SecsPerDay);
      count = FormatCount("minute", Minutes);
      date = settings.FormatDateTime(end, today);
      break;
    }
    default:
      // An indefinite quota has no end date, so it leaves before the format below.
      return "Never";
  }
  // The escaped bytes are an em dash in UTF-8, independent of the source file's encoding.
  return Format("%s \xE2\x80\x94 %s", count, date);
}
