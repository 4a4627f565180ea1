// A stand-in for the rule list as the port mappings read it: rules by index, each with its
// ID, its mapping switch, mapping ID and mapping ports, and the rule engine's port test.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.Rule.h"
#include "Core.Rule.h"
#include "Core.Types.h"

class TTestRule : public TCommonRuleItem {
 public:
  static bool MatchPort(const TRulePort& ports, uint16_t port) { return TCoreRuleItem::MatchPort(ports, port); }
};

class TTestRuleList : public TContainerLock {
 public:
  int Count() const { return static_cast<int>(FRules.size()); }
  TTestRule* Items(int index) const { return FRules.at(static_cast<size_t>(index)).get(); }
  // A rule with a mapping when mappingID is not 0; ports empty: any port.
  TTestRule* Add(uint32_t id, uint32_t mappingID, const std::string& ports, bool inverted = false) {
    auto rule = std::make_unique<TTestRule>();
    rule->SetID(id);
    rule->Mapped = mappingID != 0;
    rule->MappingID = mappingID;
    if (!ports.empty()) {
      rule->MappingPort.SetPortType(TRulePortType::ptSpecific);
      rule->MappingPort.SetAsString(ports);
      rule->MappingPort.Inverted = inverted;
    }
    FRules.push_back(std::move(rule));
    return FRules.back().get();
  }
  void Swap(int a, int b) { std::swap(FRules.at(static_cast<size_t>(a)), FRules.at(static_cast<size_t>(b))); }

 private:
  std::vector<std::unique_ptr<TTestRule>> FRules;
};
