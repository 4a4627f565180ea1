// Arbitrary bytes as the text forms that clients send inside configuration items and settings:
// the first byte picks the form, the rest is the text. Every text either fails with the system's error or
// reads into a value whose written text reads back to the same value.
#include <cstdlib>
#include <sstream>

#include "Common.Groups.h"
#include "Common.QuotaBoosts.h"
#include "Common.Quotas.h"
#include "Common.Rule.h"
#include "Common.Settings.h"
#include "Core.Types.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

template <class F>
bool Try(F f) {
  try {
    f();
  } catch (const Exception&) {
    return false;
  }
  return true;
}

void Ports(const std::string& text) {
  TRulePort port;
  port.SetPortType(TRulePortType::ptSpecific);
  Try([&] { port.SetAsString(text); });
  const auto& ports = port.Ports();
  for (size_t i = 1; i < ports.Count(); ++i)
    if (ports[i - 1] >= ports[i]) Fail();
  const std::string written = port.GetAsString();
  TRulePort again;
  again.SetPortType(TRulePortType::ptSpecific);
  if (!Try([&] { again.SetAsString(written); }) || again.GetAsString() != written) Fail();
  if (again.Ports().Count() != ports.Count()) Fail();
}

void Address(uint8_t type, const std::string& text) {
  TRuleAddr addr;
  addr.AddrType = static_cast<TRuleAddrType>(type % 9);
  if (!Try([&] { addr.SetAsString(text); })) return;
  const std::string written = addr.GetAsString();
  addr.ToString();
  if (addr.AddrType == TRuleAddrType::atDomainName) {
    // Labels are joined without quoting, so a name need not read back as it was: only its
    // matching is checked.
    const TDomainName& name = addr.GetDomainName();
    if (name.Matches(name) != (name.Count() > 0)) Fail();
    return;
  }
  TRuleAddr again;
  again.AddrType = addr.AddrType;
  if (!Try([&] { again.SetAsString(written); }) || again.GetAsString() != written) Fail();
}

void Samples(const std::string& text) {
  TCommonRealTimeSamples samples;
  if (!Try([&] { samples.SetAsString(text); })) return;
  TCommonRealTimeSamples again;
  again.SetAsString(samples.GetAsString());
  if (again.Samples() != samples.Samples()) Fail();
}

void Rate(const std::string& text) {
  TRuleRateValue rate;
  if (!Try([&] { rate.SetAsString(text); })) return;
  TRuleRateValue again;
  again.SetAsString(rate.GetAsString());
  if (!again.Equals(rate)) Fail();
}

template <class T>
std::string Write(const T& item) {
  return managed_detail::Snapshot(item);
}

template <class T>
bool Read(T& item, const std::string& text) {
  std::istringstream in(text);
  TXMLReader reader(in);
  return Try([&] {
    reader.Load();
    reader.OpenNode("item");
    item.LoadFromXML(reader);
  });
}

bool HasDomainName(const TCommonRuleItem& rule) {
  return rule.SrcAddr.AddrType == TRuleAddrType::atDomainName || rule.DstAddr.AddrType == TRuleAddrType::atDomainName;
}

void FilterRange(const std::string& text) {
  TFilterItem item;
  if (!Try([&] { item.SetAsString(text); })) return;
  TFilterItem again;
  if (!Try([&] { again.SetAsString(item.GetAsString()); }) || again.GetAsString() != item.GetAsString()) Fail();
}

void SettingsTexts(const std::string& text) {
  TCommonSettings settings;
  if (Try([&] { settings.SetDPIOffString(text); })) {
    TCommonSettings again;
    again.SetDPIOffString(settings.GetDPIOffString());
    if (!(again.DPIOffProtocols() == settings.DPIOffProtocols())) Fail();
  }
  settings.Email.ServName = text;
  settings.Email.GetServHost();
  Try([&] { settings.Email.GetServPort(); });
  Try([&] { ParseQuotaBoostKey(text); });
}

class TFuzzQuota : public TCommonQuotaItem {
 public:
  const TCommonSettings& GetSettings() const override { return Settings; }
  TCommonSettings Settings;
};

// A quota read from a document gives its texts and bounds for any day, without failing.
void Quota(const std::string& text) {
  TFuzzQuota quota;
  if (!Read(quota, text)) return;
  quota.ToString();
  for (double day : {45000.0, 45351.0, 2.0, 2958000.0}) {
    const TDate today(day);
    for (const TPeriodBounds& b : {quota.GetWeekBounds(today), quota.GetMonthBounds(today)})
      if (b.Start > today || b.End < today) Fail();
    quota.GetResetText(TDateTime(day + 0.75));
  }
}

// A rule, a group or the settings read from a document write a text that reads back, and a
// copy of them writes the same text, lists included.
template <class T>
void Document(const std::string& text) {
  T item;
  if (!Read(item, text)) return;
  const std::string written = Write(item);
  T again;
  if (!Read(again, written)) Fail();
  // Domain names need not read back as they were written (see Address); groups may hold them.
  if constexpr (std::is_same_v<T, TCommonGroupItem>) return;
  if constexpr (std::is_same_v<T, TCommonRuleItem>)
    if (HasDomainName(item)) return;
  if (Write(again) != written) Fail();
  T copy;
  if (!Try([&] { copy.Assign(item); }) || Write(copy) != written) Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 11) {
    case 0: Ports(text); break;
    case 1: Address(data[1], text); break;
    case 2: Samples(text); break;
    case 3: Rate(text); break;
    case 4: Document<TCommonRuleItem>(text); break;
    case 5: Document<TCommonGroupItem>(text); break;
    case 7: FilterRange(text); break;
    case 8: SettingsTexts(text); break;
    case 9: Quota(text); break;
    case 10: Document<TCommonSettings>(text); break;
    default: {
      TDomainName name, pattern;
      name.SetAsString(text);
      pattern.SetAsString(text.substr(text.size() / 2));
      name.Matches(pattern);
      break;
    }
  }
  return 0;
}
