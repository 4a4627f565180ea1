// Quota boosts: extra volume for a rule's quota in the period in which the boost was added,
// held per (rule, quota) pair under a 64-bit key.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Types.Lists.h"
#include "Common.Types.h"

class TQuotaBoostItem : public TRemotable {
  LM_REMOTABLE(TQuotaBoostItem, TRemotable)

 public:
  // When the boost was added; with the rule and the quota it names the boost.
  TDateTime Effective;
  // The extra volume in MiB.
  TVolumeThreshold Threshold;
  std::string Comment;
  // The boost counts in the current period; computed, not stored.
  bool Active = false;

 private:
  static void PublishProperties(TPropertyBuilder<TQuotaBoostItem>& b) {
    b.Add("Effective", &TQuotaBoostItem::Effective)
        .Add("Threshold", &TQuotaBoostItem::Threshold)
        .Add("Comment", &TQuotaBoostItem::Comment)
        .Add("Active", &TQuotaBoostItem::Active);
  }
};

// The boosts of one rule and one quota, newest first.
class TQuotaBoostList : public TRemotableList<TQuotaBoostItem> {
 public:
  // The sums of the received and of the sent volumes of the active boosts; each sum is taken
  // in 64 bits and held at the nearest 32-bit bound rather than wrapped.
  void GetActiveThreshold(TVolumeThreshold& threshold) const;
};

// The rule ID in the low 32 bits, the quota ID in the high 32 bits.
constexpr uint64_t MakeQuotaBoostKey(uint32_t ruleID, uint32_t quotaID) {
  return uint64_t(quotaID) << 32 | ruleID;
}
// "ruleID,quotaID" as a comma list; each part is read as a 64-bit unsigned number and cut to
// its low 32 bits. A part that is no number, a missing one included, raises the conversion
// error; parts after the second are ignored.
uint64_t ParseQuotaBoostKey(const std::string& text);
