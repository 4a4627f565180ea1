// The service's quotas (table QUOTA) and what one quota makes of the usage of a rule's
// streams: the volume used in the current period, the used share and the rate that follows.
// The rule list's quota evaluation reads the tables (GetPeriodUsage, on a copy of the quota)
// without the rule list's, quota list's and boosts' locks, and works out the rates under them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "Common.Quotas.h"
#include "Core.Types.h"
#include "DateUtils.h"

class TCoreRuleStreamItem;

class TCoreQuotaItem : public TCommonQuotaItem {
  LM_REMOTABLE(TCoreQuotaItem, TCommonQuotaItem)

 public:
  // The service's settings.
  const TCommonSettings& GetSettings() const override;

  // The clock hours that an hourly quota spans: Hours held to 1..24, so the window never
  // reaches beyond the day before.
  uint32_t EffectiveHours() const;
  // The minutes of history a per-minute quota counts: Minutes, at most 60.
  uint32_t EffectiveMinutes() const;

  // The boost volume of the rule on this quota: the boosts of the key (the caller holds the
  // boost dictionary's lock) are marked active by IsInPeriod, and the active ones summed.
  void GetBoostThreshold(uint32_t ruleID, TVolumeThreshold& threshold, TDateTime now = Now()) const;
  // Adds each row's stored usage of the current period, then sets every row's UsedValue and
  // RateValue.
  void ApplyQuota(class TCoreQuotaStreamUsageList& list, const TVolumeThreshold& boost, TDateTime now = Now()) const;
  // Sets every row's UsedValue and RateValue from the usage of the period that it holds.
  void SetRates(TCoreQuotaStreamUsageList& list, const TVolumeThreshold& boost) const;
  // The rate falling in ten steps from initial to reduced as the share grows by tenths, never
  // below reduced.
  static int64_t SmoothRate(int64_t initial, int64_t reduced, double share);

  // Adds to each row the usage of the current period that the tables (or, for per-minute
  // quotas, the streams' minute history) hold.
  void GetPeriodUsage(TCoreQuotaStreamUsageList& list, TDateTime now = Now()) const;
  // The period's usage is read from the usage tables: every period but per minute, which the
  // streams' minute history holds.
  bool ReadsUsageTables() const noexcept { return Period != TQuotaPeriod::qpPerMin; }
  // Adds to each row what its stream counted beyond the usage tables: the bytes not yet
  // written; for a per-minute quota the bytes not yet in the minute history, and the
  // history's minutes of the period. Under the rule list's lock.
  void AddStreamUsage(TCoreQuotaStreamUsageList& list) const;
  // Other counts the same period: what was read of the tables for one holds for the other.
  bool SamePeriod(const TCoreQuotaItem& other) const noexcept;
  // Whether a moment lies within the current period, bounds included.
  bool IsInPeriod(TDateTime t, TDateTime now = Now()) const;

 private:
  static void PublishProperties(TPropertyBuilder<TCoreQuotaItem>&) {}

  void GetDayUsage(TCoreQuotaStreamUsageList& list, TDate first, TDate last) const;
  void GetHoursUsage(TCoreQuotaStreamUsageList& list, TDateTime now) const;
  void GetTotalUsage(TCoreQuotaStreamUsageList& list) const;
  void GetMinutesUsage(TCoreQuotaStreamUsageList& list) const;
};

// The quota state of one stream: the row's ID is the stream's.
class TCoreQuotaStreamUsageItem : public TCommonQuotaStreamUsageItem {
  LM_REMOTABLE(TCoreQuotaStreamUsageItem, TCommonQuotaStreamUsageItem)

 public:
  // The stream whose usage the row holds; not owned.
  TCoreRuleStreamItem* FStream = nullptr;

 private:
  static void PublishProperties(TPropertyBuilder<TCoreQuotaStreamUsageItem>&) {}
};

class TCoreQuotaStreamUsageList : public TCommonQuotaStreamUsageList<TCoreQuotaStreamUsageItem> {};

// The quotas, with the list's own lock (after the group list, before the boost dictionary).
class TCoreQuotaList : public TCoreManagedObjectList<TCoreQuotaItem> {
 public:
  TCoreQuotaList() { SetLockRank(lock_order::TListRank::lrQuotas); }
  // The initial rate of the quota with ID id into rate; false (rate unchanged) when the list
  // holds no such quota. Reads a copy kept apart from the list, so the packet path takes
  // neither the list's lock nor waits for a command that holds it.
  bool GetInitialRate(uint32_t id, TRuleRateValue& rate) const;

 protected:
  void Changed() override;
  void ItemChanged(TCoreQuotaItem* item, TItemChangeKind kind) override;
  std::string GetTableName() const override { return "QUOTA"; }
  void GetFieldList(std::vector<std::string>& fields) const override;
  void BindParams(const TCoreQuotaItem& item) override;
  std::unique_ptr<TCoreQuotaItem> LoadItem() override;

 private:
  // Each quota's ID and initial rate, renewed after every load and change of the list.
  mutable std::mutex FRatesLock;
  std::vector<std::pair<uint32_t, std::pair<int32_t, int32_t>>> FInitialRates;
};

// The one list, alive for the whole process.
extern TCoreQuotaList CoreQuotaList;
