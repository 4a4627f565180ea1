// The shared form of a network adapter bound to the packet driver.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Types.h"
#include "IPUtil.h"

class TCommonAdapterItem : public TManagedItem {
  LM_REMOTABLE(TCommonAdapterItem, TManagedItem)

 public:
  // The hardware address as 12 upper-case hexadecimal digits without separators.
  std::string GetHWString() const { return HWAddrToHex(HWAddr); }
  // Parses "-" or ":" separated or plain hexadecimal text; text that the parser rejects is no
  // error and leaves the address as the parser leaves it.
  void SetHWString(const std::string& text) { StrToHWAddr(text, HWAddr); }

  uint16_t MTU = 0;
  uint32_t Medium = 0;
  THWAddr HWAddr{};
  // The driver's handle, valid while the adapter is attached.
  uint64_t Handle = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonAdapterItem>& b) {
    b.Add("MTU", &TCommonAdapterItem::MTU)
        .Add("Medium", &TCommonAdapterItem::Medium)
        .Add("Handle", &TCommonAdapterItem::Handle)
        .Add("HWString", &TCommonAdapterItem::GetHWString, &TCommonAdapterItem::SetHWString);
  }
};
