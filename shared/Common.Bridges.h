// The shared form of a bridge between two adapters, named by their adapter IDs.
#pragma once

#include <cstdint>

#include "Common.Types.h"

class TCommonBridgeItem : public TManagedItem {
  LM_REMOTABLE(TCommonBridgeItem, TManagedItem)

 public:
  uint32_t SrcAdapterID = 0;
  uint32_t DstAdapterID = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonBridgeItem>& b) {
    b.Add("SrcAdapterID", &TCommonBridgeItem::SrcAdapterID).Add("DstAdapterID", &TCommonBridgeItem::DstAdapterID);
  }
};
