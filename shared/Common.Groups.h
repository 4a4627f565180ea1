// Address groups: a named, ordered list of address conditions, any of which a group may
// contain another group by.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Rule.h"
#include "Common.Types.Lists.h"

// One entry of a group: an address condition with a comment.
class TGroupAddrItem : public TRuleAddr {
  LM_REMOTABLE(TGroupAddrItem, TRuleAddr)

 public:
  std::string Comment;

 private:
  static void PublishProperties(TPropertyBuilder<TGroupAddrItem>& b) { b.Add("Comment", &TGroupAddrItem::Comment); }
};

class TGroupAddrList : public TRemotableList<TGroupAddrItem> {
 public:
  // The index of the first entry that names the group groupID; -1 when none does.
  int IndexOfGroup(uint32_t groupID) const;
};

class TCommonGroupItem : public TManagedItem {
  LM_REMOTABLE(TCommonGroupItem, TManagedItem)

 public:
  // The database maintenance deletes the entries whose address no stream has any more.
  bool Cleanup = false;
  // Owned; reading XML fills this list.
  TGroupAddrList Items;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonGroupItem>& b) {
    b.Add("Cleanup", &TCommonGroupItem::Cleanup).Add("Items", &TCommonGroupItem::Items);
  }
};
