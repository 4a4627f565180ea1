/*
 * Maps a bridge's two adapter IDs to its table row and back, and posts each item change to the
 * packet threads; the column names must agree in all three mapping methods.
 */
#include "Core.Bridges.h"

#include "Core.ThreadInfo.h"

TCoreBridgeList CoreBridgeList;

void TCoreBridgeList::GetFieldList(std::vector<std::string>& fields) const {
  fields.push_back("SRC_ADAPTER_ID");
  fields.push_back("DST_ADAPTER_ID");
}

void TCoreBridgeList::BindParams(const TCoreBridgeItem& item) {
  TCoreManagedObjectList::BindParams(item);
  TCoreDB& db = managed_detail::Database();
  // Adapter IDs are 32-bit hashes, so they travel as 64-bit integers: 3000000000 would turn
  // negative as a signed 32-bit value.
  db.SetParamByNameAsInt64("SRC_ADAPTER_ID", item.SrcAdapterID);
  db.SetParamByNameAsInt64("DST_ADAPTER_ID", item.DstAdapterID);
}

std::unique_ptr<TCoreBridgeItem> TCoreBridgeList::LoadItem() {
  auto item = TCoreManagedObjectList::LoadItem();
  TCoreDB& db = managed_detail::Database();
  item->SrcAdapterID = static_cast<uint32_t>(db.GetFieldByNameAsInt64("SRC_ADAPTER_ID"));
  item->DstAdapterID = static_cast<uint32_t>(db.GetFieldByNameAsInt64("DST_ADAPTER_ID"));
  return item;
}

void TCoreBridgeList::ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) {
  TCoreManagedObjectList::ItemChanged(item, kind);
  CoreThreadInfoList.PostToAll(WM_BRIDGES_CHANGED);
}
