// The shared form of an event-log entry, as the log command sends it.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Types.h"

enum class TLogItemSeverity : uint8_t { isError = 0, isWarning = 1, isInfo = 2, isCritical = 3 };
LM_ENUM_LAST(TLogItemSeverity, isCritical)

class TCommonLogItem : public TIdentifiedItem {
  LM_REMOTABLE(TCommonLogItem, TIdentifiedItem)

 public:
  TCommonLogItem() = default;
  // An entry made now: TimeStamp is the current local time; ID stays 0.
  TCommonLogItem(std::string msg, TLogItemSeverity severity);

  std::string Msg;
  TDateTime TimeStamp;
  TLogItemSeverity Severity = TLogItemSeverity::isError;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonLogItem>& b) {
    b.Add("Msg", &TCommonLogItem::Msg).Add("TimeStamp", &TCommonLogItem::TimeStamp).Add("Severity", &TCommonLogItem::Severity);
  }
};
