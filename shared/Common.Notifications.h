// The shared form of an e-mail notice template.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Types.h"

// The numbers are written out, so reordering the names does not change them.
enum class TNotificationType : uint8_t { ntRateChanged = 0, ntQuotaExceeded = 1, ntQuotaReset = 2, ntBoostAdded = 3 };
// Names the highest value; a type added after it has to take its place here.
LM_ENUM_LAST(TNotificationType, ntBoostAdded)

class TCommonNotificationItem : public TManagedItem {
  LM_REMOTABLE(TCommonNotificationItem, TManagedItem)

 public:
  TNotificationType NotificationType = TNotificationType::ntRateChanged;
  std::string Subject;
  // The body with its placeholders in braces.
  std::string BodyText;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonNotificationItem>& b) {
    // The quoted names are separate from the member names: renaming a member leaves the published
    // name as it was.
    b.Add("NotificationType", &TCommonNotificationItem::NotificationType)
        .Add("Subject", &TCommonNotificationItem::Subject)
        .Add("BodyText", &TCommonNotificationItem::BodyText);
  }
};
