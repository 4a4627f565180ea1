// The shared form of a port or URL mapping.
#pragma once

#include <cstdint>
#include <string>

#include "Common.Types.h"

enum class TMappingType : uint8_t { mtLocalPort = 0, mtRedirectURL = 1 };
LM_ENUM_LAST(TMappingType, mtRedirectURL)

class TCommonMappingItem : public TManagedItem {
  LM_REMOTABLE(TCommonMappingItem, TManagedItem)

 public:
  // The service's mapping item overrides both to guard the text, which its redirect server
  // reads from another thread.
  virtual std::string GetRedirectURL() const { return FRedirectURL; }
  virtual void SetRedirectURL(const std::string& value) { FRedirectURL = value; }

  TMappingType MappingType = TMappingType::mtLocalPort;
  uint16_t LocalPort = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonMappingItem>& b) {
    b.Add("MappingType", &TCommonMappingItem::MappingType)
        .Add("LocalPort", &TCommonMappingItem::LocalPort)
        .Add("RedirectURL", &TCommonMappingItem::GetRedirectURL, &TCommonMappingItem::SetRedirectURL);
  }

  std::string FRedirectURL;
};
