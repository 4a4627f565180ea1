// The shared form of a file that the usage page serves.
#pragma once

#include "Common.Types.h"

class TCommonWebFileItem : public TManagedItem {
  LM_REMOTABLE(TCommonWebFileItem, TManagedItem)

 public:
  // The file's content; Base64 in XML.
  TBytes Bytes;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonWebFileItem>& b) { b.Add("Bytes", &TCommonWebFileItem::Bytes); }
};
