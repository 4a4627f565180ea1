/*
 * Sums the active boosts of a list and turns key text into the packed key, where "3,5" gives rule
 * 3 in the low half and quota 5 in the high half.
 */
#include "Common.QuotaBoosts.h"

#include <algorithm>
#include <limits>

#include "StrConv.h"

namespace {

int32_t Clamp32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

void TQuotaBoostList::GetActiveThreshold(TVolumeThreshold& threshold) const {
  int64_t in = 0, out = 0;
  for (const TQuotaBoostItem* boost : *this) {
    // Inactive boosts stay in the list but add nothing; with none active both sums are 0.
    if (!boost->Active) continue;
    in += boost->Threshold.In();
    out += boost->Threshold.Out();
  }
  threshold.SetIn(Clamp32(in));
  threshold.SetOut(Clamp32(out));
}

uint64_t ParseQuotaBoostKey(const std::string& text) {
  const std::vector<std::string> parts = TDelimiter::CommaTextToArray(text);
  // A missing part reads as the empty text, which is no number.
  const auto part = [&](size_t i) {
    // The cast keeps the low 32 bits: 4294967297 reads as 1.
    return static_cast<uint32_t>(StrToUInt64(i < parts.size() ? parts[i] : std::string()));
  };
  // Separate statements fix the order: a bad rule ID raises before the quota ID is read.
  const uint32_t ruleID = part(0);
  const uint32_t quotaID = part(1);
  return MakeQuotaBoostKey(ruleID, quotaID);
}
