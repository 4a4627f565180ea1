// The fixture of the tests of the command handlers and the usage page: a database and a logger
// of the test's own, the settings as a fresh start loads them (given back afterwards), and a
// rule list installed as CoreRuleList, through which rules and streams are made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../engine/RuleTestUtil.h"
#include "../shared/DBFixture.h"
#include "Core.JSON.h"
#include "Core.Rule.h"
#include "Core.Settings.h"

// A frame received from src, as far as streams look at it.
inline TFrameInfo FrameFrom(const std::string& src) {
  TFrameInfo f{};
  f.Flags.Include(TFrameFlag::ffIP);
  f.Direction = 2;  // received
  f.SrcAddr = StrToIPAddr(src);
  f.DstAddr = StrToIPAddr("10.9.9.9");
  f.SrcHWAddr = HWAddrFromStr("02:00:00:00:00:01");
  f.DstHWAddr = HWAddrFromStr("02:00:00:00:00:02");
  return f;
}

// The keys of a JSON object, in order.
inline std::vector<std::string> Keys(const TJSONValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class RuleListFixture : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      Saved.Assign(CoreSettings);
      CoreSettings.Load();
    }
    Rules = std::make_unique<TCoreRuleList>();
    CoreRuleList = Rules.get();
  }
  void TearDown() override {
    CoreRuleList = nullptr;
    Rules.reset();
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      CoreSettings.Assign(Saved);
    }
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  // A stored, enabled rule of 125000:62500 bytes per second.
  TCoreRuleItem* AddRule(const std::string& name, const std::string& password = "",
                         TRuleTracking tracking = TRuleTracking::rtNone) {
    auto rule = TestRule(0, 125000, 62500);
    rule->SetName(name);
    rule->UserPassword = password;
    rule->Tracking = tracking;
    return Rules->LockedAddItem(std::move(rule));
  }
  // The stream of a frame from src (made and stored when new), with bytes counted in.
  TCoreRuleStreamItem* Stream(TCoreRuleItem* rule, const std::string& src, uint32_t recv = 0, uint32_t send = 0) {
    TCoreRuleStreamItem* s = nullptr;
    {
      TLockGuard<TContainerLock> lock(*Rules);
      s = rule->GetStream(FrameFrom(src));
    }
    // A new stream gets its row from a flush.
    if (s->ID() == 0) Rules->FlushUsage();
    TLockGuard<TContainerLock> lock(*Rules);
    s->AddRecvBytes(recv);
    s->AddSendBytes(send);
    return s;
  }
  static std::string Size(uint64_t bytes) {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    return CoreSettings.FormatSize(bytes);
  }
  // The log so far, emptied.
  std::vector<std::string> TakeLog() { return TakeLogMessages(Logger); }

  TCoreLogger Logger;
  TCoreSettings Saved;
  std::unique_ptr<TCoreRuleList> Rules;
};
