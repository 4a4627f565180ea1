// The fixture of the usage, quota and activation tests: a database of its own, a logger, a rule
// list, and the process-wide quota list, boost dictionary, notification list and schedule list
// emptied after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../shared/DBFixture.h"
#include "Core.Notifications.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "Core.Schedules.h"
#include "RuleTestUtil.h"

class UsageTest : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    List = std::make_unique<TCoreRuleList>();
  }
  void TearDown() override {
    TCoreRuleList::Seams = {};
    List.reset();
    CoreQuotaList.Clear();
    CoreQuotaBoostDict.Clear();
    CoreNotificationList.Clear();
    CoreScheduleList.Clear();
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  // A stored rule, named "rule <n>" with n its place in the list.
  TCoreRuleItem* AddRule(std::unique_ptr<TCoreRuleItem> rule = nullptr) {
    if (!rule) rule = TestRule(0);
    rule->SetName("rule " + std::to_string(List->Count() + 1));
    return List->LockedAddItem(std::move(rule));
  }

  // The stream of a peer (the rule's single stream for the empty address), stored; under the
  // list's lock, which the token timer takes to walk the streams.
  TCoreRuleStreamItem* StreamOf(TCoreRuleItem& rule, const std::string& peer = "") {
    TLockGuard<TContainerLock> guard(*List);
    TFrameInfo f{};
    f.Direction = 2;  // received
    if (!peer.empty()) {
      f.Flags.Include(TFrameFlag::ffIP);
      f.SrcAddr = StrToIPAddr(peer);
      f.DstAddr = StrToIPAddr("10.0.0.1");
    }
    return rule.GetStream(f);
  }

  // A stored per-day quota of 100:100 MiB that drops the rate from 1000 to 100 bytes/s.
  static TCoreQuotaItem* DailyQuota() {
    auto quota = std::make_unique<TCoreQuotaItem>();
    quota->SetName("daily");
    quota->InitialRate.SetIn(1000);
    quota->InitialRate.SetOut(1000);
    quota->ReducedRate.SetIn(100);
    quota->ReducedRate.SetOut(100);
    quota->Threshold.SetIn(100);
    quota->Threshold.SetOut(100);
    quota->Period = TQuotaPeriod::qpPerDay;
    return CoreQuotaList.LockedAddItem(std::move(quota));
  }

  // The rule list as a restart loads it.
  std::unique_ptr<TCoreRuleList> Reload() {
    auto list = std::make_unique<TCoreRuleList>();
    list->LoadAll();
    return list;
  }

  std::vector<std::string> TakeLog() { return TakeLogMessages(Logger); }

  TCoreLogger Logger;
  std::unique_ptr<TCoreRuleList> List;
};
