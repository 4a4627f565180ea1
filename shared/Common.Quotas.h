// Quotas: the volume a stream may use within a period before its rate is lowered, the bounds of
// the current period, the quota's texts, and the per-stream quota usage row.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Rule.h"
#include "Common.Settings.h"
#include "Common.Types.Lists.h"
#include "Common.Types.h"

enum class TQuotaPeriod : uint8_t { qpPerHour, qpPerDay, qpPerWeek, qpPerMonth, qpIndefinite, qpPerMin };
enum class TQuotaCountMethod : uint8_t { qcEither, qcSum };
LM_ENUM_LAST(TQuotaPeriod, qpPerMin)
LM_ENUM_LAST(TQuotaCountMethod, qcSum)

// The first and the last day of a period, both inclusive.
struct TPeriodBounds {
  TDate Start;
  TDate End;
};

class TCommonQuotaItem : public TManagedItem {
  LM_REMOTABLE(TCommonQuotaItem, TManagedItem)

 public:
  // The settings whose formatting the texts use.
  virtual const TCommonSettings& GetSettings() const = 0;

  // The week that contains today and begins on the latest day, today included, that is a
  // WeekBeginsOn (ISO day of the week). A value outside 1..7 counts as the nearer of 1 and 7.
  TPeriodBounds GetWeekBounds(TDate today) const;
  TPeriodBounds GetWeekBounds() const { return GetWeekBounds(Date()); }
  // The month period that contains today: from day MonthBeginsOn (or the last day of a
  // shorter month) to the day before that day of the next month. 0 counts as 1.
  TPeriodBounds GetMonthBounds(TDate today) const;
  TPeriodBounds GetMonthBounds() const { return GetMonthBounds(Date()); }

  // The threshold as the settings format volumes.
  std::string GetThresholdText() const;
  // "500 MB per day", "1 GB per 3 hours", "2 GB indefinitely".
  std::string ToString() const override;
  // ToString, then " +" and the boost when it is not zero.
  std::string BoostedToString(const TVolumeThreshold& boost) const;
  // When the current period ends: "42 minutes — Today 14:59", or "Never".
  std::string GetResetText(TDateTime now) const;
  std::string GetResetText() const { return GetResetText(Now()); }

  TRuleRateValue InitialRate;
  TRuleRateValue ReducedRate;
  bool SmoothDrop = false;
  // MiB per period, received and sent.
  TVolumeThreshold Threshold;
  TQuotaPeriod Period = TQuotaPeriod::qpPerHour;
  uint32_t Hours = 0;
  uint32_t Minutes = 0;
  uint8_t WeekBeginsOn = 0;
  uint8_t MonthBeginsOn = 0;
  TQuotaCountMethod CountMethod = TQuotaCountMethod::qcEither;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonQuotaItem>& b);
};

// The quota state of one stream within the current period.
class TCommonQuotaStreamUsageItem : public TIdentifiedItem {
  LM_REMOTABLE(TCommonQuotaStreamUsageItem, TIdentifiedItem)

 public:
  uint64_t GetTotalBytes() const { return RecvBytes + SendBytes; }

  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  // The used share: 1.0 is the threshold.
  double UsedValue = 0;
  TRuleRateValue RateValue;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonQuotaStreamUsageItem>& b) {
    b.Add("RecvBytes", &TCommonQuotaStreamUsageItem::RecvBytes)
        .Add("SendBytes", &TCommonQuotaStreamUsageItem::SendBytes)
        .Add("UsedValue", &TCommonQuotaStreamUsageItem::UsedValue)
        .Add("RateValue", &TCommonQuotaStreamUsageItem::RateValue);
  }
};

template <class T>
class TCommonQuotaStreamUsageList : public TIdentifiedList<T> {
  static_assert(std::is_base_of_v<TCommonQuotaStreamUsageItem, T>);
};
