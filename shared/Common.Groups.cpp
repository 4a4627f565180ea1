/*
 * Linear search; the type is tested first, so other address kinds never match.
 */
#include "Common.Groups.h"

int TGroupAddrList::IndexOfGroup(uint32_t groupID) const {
  for (int i = 0; i < Count(); ++i) {
    const TGroupAddrItem* item = Items(i);
    if (item->AddrType == TRuleAddrType::atGroup && item->GetGroupID() == groupID) return i;
  }
  return -1;
}
