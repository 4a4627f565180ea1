// A core database of the test's own with a logger and a rule list installed as CoreLogger and
// CoreRuleList for the test's duration.
#pragma once

#include <memory>

#include "Core.Logger.h"
#include "Core.Rule.h"
#include "DBFixture.h"

class RuleListDBTest : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    List = std::make_unique<TCoreRuleList>();
    CoreRuleList = List.get();
  }
  void TearDown() override {
    CoreRuleList = nullptr;
    List.reset();
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  TCoreLogger Logger;
  std::unique_ptr<TCoreRuleList> List;
};
