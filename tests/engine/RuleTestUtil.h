// Rules for the tests, benchmarks and fuzz targets of the rule list: enabled, with a rate, and
// address conditions set from their text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Core.DB.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"

// An enabled rule "rule <id>" at rateIn:rateOut bytes per second.
inline std::unique_ptr<TCoreRuleItem> TestRule(uint32_t id, int32_t rateIn = 100000, int32_t rateOut = 100000) {
  auto r = std::make_unique<TCoreRuleItem>();
  r->SetID(id);
  r->SetName("rule " + std::to_string(id));
  r->Enabled = true;
  r->RateValue.SetIn(rateIn);
  r->RateValue.SetOut(rateOut);
  return r;
}

inline void SetAddr(TRuleAddr& addr, TRuleAddrType type, const std::string& text = "", bool inverted = false) {
  addr.AddrType = type;
  addr.SetAsString(text);
  addr.Inverted = inverted;
}

// Stores TestRule(1, rate, rate), with the tracking given, in the database under $LM_ROOT, as the
// administration console would before the service starts; the database is closed again.
inline void StoreTestRule(int32_t rate, TRuleTracking tracking = TRuleTracking::rtNone) {
  TCoreDB db;
  db.Open();
  CoreDB = &db;
  {
    TCoreRuleList rules;
    auto rule = TestRule(1, rate, rate);
    rule->Tracking = tracking;
    rules.LockedAddItem(std::move(rule));
  }
  CoreDB = nullptr;
}

// Stores the quota "daily" (4 MiB/s until 1000 bytes a day each way, then 1 MiB/s) in the
// database that CoreDB opens, and gives its ID. The caller clears CoreQuotaList afterwards.
inline uint32_t StoreDailyQuota() {
  auto quota = std::make_unique<TCoreQuotaItem>();
  quota->SetName("daily");
  quota->InitialRate.SetIn(4 << 20);
  quota->InitialRate.SetOut(4 << 20);
  quota->ReducedRate.SetIn(1 << 20);
  quota->ReducedRate.SetOut(1 << 20);
  quota->Threshold.SetIn(1000);
  quota->Threshold.SetOut(1000);
  quota->Period = TQuotaPeriod::qpPerDay;
  return CoreQuotaList.LockedAddItem(std::move(quota))->ID();
}

// Turns the usage page on at the port given, in the database that CoreDB opens.
inline void StoreUsagePagePort(uint16_t port) {
  TDBLockGuard lock(*CoreDB);
  CoreDB->ExecSQL("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('webinfo.enabled', '1'), "
                  "('webinfo.port', '" + std::to_string(port) + "')");
}
