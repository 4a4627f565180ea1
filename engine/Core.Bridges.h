// The administrator's bridges: pairs of adapters whose traffic the service forwards between
// them, kept in the table BRIDGE. Every change of the list makes all packet threads re-apply
// bridging.
#pragma once

#include "Common.Bridges.h"
#include "Core.Types.h"

class TCoreBridgeItem : public TCommonBridgeItem {};

class TCoreBridgeList : public TCoreManagedObjectList<TCoreBridgeItem> {
 public:
  TCoreBridgeList() { SetLockRank(lock_order::TListRank::lrBridges); }

 protected:
  std::string GetTableName() const override { return "BRIDGE"; }
  void GetFieldList(std::vector<std::string>& fields) const override;
  void BindParams(const TCoreBridgeItem& item) override;
  std::unique_ptr<TCoreBridgeItem> LoadItem() override;
  // Posts the bridge change to every packet thread, once per item change.
  void ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) override;
};

extern TCoreBridgeList CoreBridgeList;
