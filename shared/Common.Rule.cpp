/*
 * Converts rule addresses, ports, rate values and samples to text and back, and lists the
 * properties by which rule and stream items are saved, loaded and copied. GetAsString writes the
 * form that SetAsString parses, while ToString gives text for display. The text does not name its
 * type, so an address or port type has to be set before the text is. Port texts pass through a bit
 * set, which leaves the port list sorted for its binary search.
 */
#include "Common.Rule.h"

#include <algorithm>
#include <bit>

#include "Common.DPI.h"
#include "StrConv.h"

// TRuleAddr

TRuleAddr::TRuleAddr() {
  ClearIPAddr(FAddr);
  ClearIPAddr(FEndAddr);
}

std::string TRuleAddr::GetAsString() const {
  switch (AddrType) {
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return IPAddrToStr(FAddr);
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return TDelimiter::ArrayToCommaText({IPAddrToStr(FAddr), IPAddrToStr(FEndAddr)});
    case TRuleAddrType::atSingleHW:
      return HWAddrToHex(FHWAddr);
    case TRuleAddrType::atGroup:
      return std::to_string(FGroupID);
    case TRuleAddrType::atDomainName:
      return FDomainName.GetAsString();
    default:
      return std::string();
  }
}

// Parses by the current AddrType. The addresses are cleared first, so the end of an earlier range
// does not outlive a change to a single address.
void TRuleAddr::SetAsString(const std::string& text) {
  ClearIPAddr(FAddr);
  ClearIPAddr(FEndAddr);
  FHWAddr = ZeroHWAddr;
  switch (AddrType) {
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      FAddr = StrToIPAddr(text);
      break;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6: {
      const std::vector<std::string> items = TDelimiter::CommaTextToArray(text);
      // With one item or three, both ends stay cleared.
      if (items.size() == 2) {
        FAddr = StrToIPAddr(items[0]);
        FEndAddr = StrToIPAddr(items[1]);
      }
      break;
    }
    case TRuleAddrType::atSingleHW:
      StrToHWAddr(text, FHWAddr);
      break;
    case TRuleAddrType::atGroup:
      FGroupID = StrToID(text);
      break;
    case TRuleAddrType::atDomainName:
      FDomainName.SetAsString(text);
      break;
    default:
      break;
  }
}

// Unlike GetAsString, this begins with the text of TInvertible, joins a range with a dash, writes
// a hardware address with colons and shows a group by name, so SetAsString is not the way to read
// it back.
std::string TRuleAddr::ToString() const {
  std::string text = TInvertible::ToString();
  switch (AddrType) {
    case TRuleAddrType::atAny:
      return text + "Any";
    case TRuleAddrType::atLocalHost:
      return text + "local host";
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return text + IPAddrToStr(FAddr);
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return text + IPAddrToStr(FAddr) + " - " + IPAddrToStr(FEndAddr);
    case TRuleAddrType::atSingleHW:
      return text + HWAddrToStr(FHWAddr, ':');
    case TRuleAddrType::atGroup:
      return text + (FOnGetGroupName ? FOnGetGroupName(FGroupID) : std::string("Group"));
    case TRuleAddrType::atDomainName:
      return text + FDomainName.GetAsString();
    default:
      return text;
  }
}

// TRulePort

namespace {

// The 65536 port numbers as bits, so that a text of many elements and ranges costs one pass.
class TPortBits {
 public:
  // The upper bits of a port pick the word, the lower six the bit: port 443 is bit 59 of word 6 (6
  // * 64 + 59).
  explicit TPortBits(const std::vector<uint16_t>& ports) {
    for (uint16_t p : ports) FWords[p >> 6] |= uint64_t(1) << (p & 63);
  }
  // Both ends are included and must be at most 65535. For 60 to 130, bits 60 to 63 are set singly,
  // word 1 (64 to 127) in one step, then 128 to 130 singly. The counter has 32 bits because it
  // must pass 65535 to end the loop; a 16-bit one would wrap to 0.
  void SetRange(uint32_t from, uint32_t to) {
    for (uint32_t p = from; p <= to;) {
      if ((p & 63) == 0 && p + 63 <= to) {
        FWords[p >> 6] = ~uint64_t(0);
        p += 64;
      } else {
        FWords[p >> 6] |= uint64_t(1) << (p & 63);
        ++p;
      }
    }
  }
  // Counts the bits first so that the vector is allocated once. Going from the lowest word and bit
  // upwards gives ascending ports without duplicates, as Contains needs. The vector may be the one
  // the bits were built from, since they hold their own copy.
  void StoreInto(std::vector<uint16_t>& ports) const {
    size_t count = 0;
    for (uint64_t w : FWords) count += static_cast<size_t>(std::popcount(w));
    ports.clear();
    ports.reserve(count);
    for (uint32_t i = 0; i < FWords.size(); ++i)
      for (uint64_t w = FWords[i]; w != 0; w &= w - 1)
        ports.push_back(static_cast<uint16_t>(i * 64 + static_cast<uint32_t>(std::countr_zero(w))));
  }

 private:
  std::array<uint64_t, 1024> FWords{};
};

uint32_t CheckPort(int32_t port) {
  if (port < 0 || port > 65535) RaiseOutOfRange(port);
  return static_cast<uint32_t>(port);
}

}  // namespace

// Needs ascending order, which StoreInto provides; appending to FPorts directly would break the
// lookup.
bool TRulePort::TPortList::Contains(uint16_t port) const {
  return std::binary_search(FPorts.begin(), FPorts.end(), port);
}

// Empties the list even if the type stays the same, so ports are set after the type.
void TRulePort::SetPortType(TRulePortType value) {
  FPortType = value;
  FPorts.FPorts.clear();
}

std::string TRulePort::GetAsString() const {
  if (FPortType != TRulePortType::ptSpecific) return std::string();
  const std::vector<uint16_t>& ports = FPorts.FPorts;
  std::string text;
  // Each pass takes one run of consecutive ports: 80, 81, 82, 443 become "80-82,443". The sum
  // ports[last] + 1 is an int, so after 65535 it is 65536 and matches no port.
  for (size_t i = 0; i < ports.size();) {
    size_t last = i;
    while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1) ++last;
    if (!text.empty()) text.push_back(',');
    text += std::to_string(ports[i]);
    if (last > i) {
      text.push_back('-');
      text += std::to_string(ports[last]);
    }
    i = last + 1;
  }
  return text;
}

// Adds the text's ports to those already listed: "443" on a list of 80 gives 80 and 443.
// SetPortType is what empties the list. For a type other than ptSpecific the text is ignored.
void TRulePort::SetAsString(const std::string& text) {
  if (FPortType != TRulePortType::ptSpecific) return;
  TPortBits bits(FPorts.FPorts);
  try {
    for (const std::string& element : TDelimiter::CommaTextToArray(text)) {
      const size_t dash = element.find('-');
      if (dash == std::string::npos) {
        const uint32_t port = CheckPort(StrToInt(element));
        bits.SetRange(port, port);
        continue;
      }
      const int32_t from = StrToInt(std::string_view(element).substr(0, dash));
      const int32_t to = StrToInt(std::string_view(element).substr(dash + 1));
      // The ends are checked while still signed, so a negative number is refused before the casts
      // below. Equal ends pass: "80-80" is port 80 alone.
      CheckPort(from);
      CheckPort(to);
      if (from > to) RaiseSoftError("in ranges from must be less than to");
      bits.SetRange(static_cast<uint32_t>(from), static_cast<uint32_t>(to));
    }
  } catch (...) {
    // The elements before the failing one stay.
    bits.StoreInto(FPorts.FPorts);
    throw;
  }
  bits.StoreInto(FPorts.FPorts);
}

std::string TRulePort::ToString() const {
  if (FPortType != TRulePortType::ptSpecific) return TInvertible::ToString() + "Any";
  return TInvertible::ToString() + TDelimiter::CommaToListText(GetAsString());
}

// TRuleRateValue

std::string TRuleRateValue::GetAsString() const {
  // FIn alone decides, as SetAsString gives both halves the same marker.
  switch (FIn) {
    case Unlimited: return "Unlimited";
    case Blocked: return "Blocked";
    case Suspended: return "Suspended";
    default: return TIOValuePair::GetAsString();
  }
}

void TRuleRateValue::SetAsString(const std::string& text) {
  if (SameText(text, "Unlimited")) FIn = FOut = Unlimited;
  else if (SameText(text, "Blocked")) FIn = FOut = Blocked;
  else if (SameText(text, "Suspended")) FIn = FOut = Suspended;
  else TIOValuePair::SetAsString(text);
}

// Display texts

std::string TWideThrottle::ToString() const {
  if (DPIMask == 0) return std::string();
  return Format("%s throttle to %u%% for %us", DPIMaskNames(DPIMask), Reduction, Duration);
}

std::string TRuleHWAddrMatch::ToString() const {
  return Kind == TRuleHWAddrMatchKind::mkEnabled ? "MAC = " + HWAddrToHex(FValue) : std::string();
}

std::string TRuleIPHeadMatch::ToString() const {
  switch (Kind) {
    case TRuleIPHeadMatchKind::mkDiffServ: return Format("ToS/DSCP = %d", Value);
    case TRuleIPHeadMatchKind::mkHopLimit: return Format("TTL/HopLimit = %d", Value);
    case TRuleIPHeadMatchKind::mkProtocol: return Format("Proto/NextHeader = %d", Value);
    default: return std::string();
  }
}

// TCommonRealTimeSamples

std::string TCommonRealTimeSamples::GetAsString() const {
  // Leading zeros are left out, later ones kept: 0, 0, 5, 0, 7 gives "5,0,7". SetAsString aligns
  // the text to the end, so each value returns to its index. All zeros give an empty text.
  auto first = std::find_if(FSamples.begin(), FSamples.end(), [](int64_t v) { return v != 0; });
  std::string text;
  for (auto it = first; it != FSamples.end(); ++it) {
    if (it != first) text.push_back(',');
    text += std::to_string(*it);
  }
  return text;
}

void TCommonRealTimeSamples::SetAsString(const std::string& text) {
  // The leading zeros are not in the text, so they have to be put back here.
  FSamples.fill(0);
  const std::vector<std::string> items = TDelimiter::CommaTextToArray(text);
  // Element i lands at index SampleCount - n + i; those that would land before 0 are read but
  // not stored.
  const int64_t first = static_cast<int64_t>(SampleCount) - static_cast<int64_t>(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t value = StrToInt64(items[i]);
    // Signed, since first is negative when the text has more than SampleCount items: with two too
    // many, the first two get -2 and -1 and are dropped.
    const int64_t index = first + static_cast<int64_t>(i);
    if (index >= 0) FSamples[static_cast<size_t>(index)] = value;
  }
}

// TCommonRuleItem

TCommonRuleItem::TCommonRuleItem() : ValidityDate(Date()) {}

void TCommonRuleItem::PublishProperties(TPropertyBuilder<TCommonRuleItem>& b) {
  using R = TCommonRuleItem;
  b.Add("Enabled", &R::Enabled)
      .Add("Scheduled", &R::Scheduled)
      .Add("Mapped", &R::Mapped)
      .Add("Direction", &R::Direction)
      .Add("Protocol", &R::Protocol)
      .Add("RateType", &R::RateType)
      .Add("Combined", &R::Combined)
      .Add("AdapterID", &R::AdapterID)
      .Add("SrcAddr", &R::SrcAddr)
      .Add("DstAddr", &R::DstAddr)
      .Add("SrcPort", &R::SrcPort)
      .Add("DstPort", &R::DstPort)
      .Add("QuotaID", &R::QuotaID)
      .Add("ScheduleID", &R::ScheduleID)
      .Add("MappingID", &R::MappingID)
      .Add("MappingPort", &R::MappingPort)
      .Add("RateValue", &R::RateValue)
      .Add("Tracking", &R::Tracking)
      .Add("HWAddrMatch", &R::HWAddrMatch)
      .Add("IPHeadMatch", &R::IPHeadMatch)
      .Add("DPIMask", &R::DPIMask)
      .Add("TimePenalty", &R::TimePenalty)
      .Add("SizePenalty", &R::SizePenalty)
      .Add("ConnPenalty", &R::ConnPenalty)
      .Add("WideThrottle", &R::WideThrottle)
      .Add("FloodPenalty", &R::FloodPenalty)
      .Add("UserPassword", &R::UserPassword)
      .Add("UserEmail", &R::UserEmail)
      .Add("Notifications", &R::Notifications)
      .Add("ValidityType", &R::ValidityType)
      .Add("ValidityDate", &R::ValidityDate);
}

// TCommonRuleStreamItem

TCommonRuleStreamItem::TCommonRuleStreamItem(TSamplesFactory factory)
    : SinceDate(Date()), RecvSamples(factory()), SendSamples(factory()) {
  // With a zero address an IP item counts as unspecified until a constructor below or SetAddrData
  // gives it one.
  ClearIPAddr(FIPAddr);
}

TCommonRuleStreamItem::TCommonRuleStreamItem(const TIPAddr& addr, TSamplesFactory factory)
    : TCommonRuleStreamItem(factory) {
  AddrType = TCommonRuleStreamAddrType::atIPAddr;
  FIPAddr = addr;
}

TCommonRuleStreamItem::TCommonRuleStreamItem(const THWAddr& addr, TSamplesFactory factory)
    : TCommonRuleStreamItem(factory) {
  AddrType = TCommonRuleStreamAddrType::atHWAddr;
  FHWAddr = addr;
}

void TCommonRuleStreamItem::PublishProperties(TPropertyBuilder<TCommonRuleStreamItem>& b) {
  using S = TCommonRuleStreamItem;
  // AddrType has to stay before AddrData. Loading and copying follow this order, and SetAddrData
  // picks the field and the parser by AddrType; the other way round, a hardware address would be
  // parsed by the type the target had before.
  b.Add("AddrType", &S::AddrType)
      .Add("AddrData", &S::GetAddrData, &S::SetAddrData)
      .Add("RecvBytes", &S::RecvBytes)
      .Add("SendBytes", &S::SendBytes)
      .Add("RateValue", &S::RateValue)
      .Add("SinceDate", &S::SinceDate)
      .Add("LastActive", &S::LastActive)
      .Add("RecvSamples", &S::RecvSamples)
      .Add("SendSamples", &S::SendSamples)
      .Add("QuotaUsage", &S::QuotaUsage)
      .Add("HostName", &S::HostName);
}

std::string TCommonRuleStreamItem::GetAddrData() const {
  switch (AddrType) {
    case TCommonRuleStreamAddrType::atIPAddr: return IPAddrToStr(FIPAddr);
    case TCommonRuleStreamAddrType::atHWAddr: return HWAddrToHex(FHWAddr);
  }
  return std::string();
}

void TCommonRuleStreamItem::SetAddrData(const std::string& text) {
  switch (AddrType) {
    case TCommonRuleStreamAddrType::atIPAddr:
      FIPAddr = StrToIPAddr(text);
      break;
    case TCommonRuleStreamAddrType::atHWAddr:
      StrToHWAddr(text, FHWAddr);
      break;
  }
}

std::string TCommonRuleStreamItem::ToString() const { return IsAddrUnspecified() ? "---" : GetAddrData(); }

// Hashes the bytes of the address in use, not its type or the counters. Traffic leaves the hash
// alone, but a new address changes it, so an item must keep its address while it is looked up by
// hash.
uint32_t TCommonRuleStreamItem::GetHash() const {
  if (AddrType == TCommonRuleStreamAddrType::atHWAddr) return HashBuffer(&FHWAddr, sizeof FHWAddr);
  return HashBuffer(&FIPAddr, sizeof FIPAddr);
}

// A hardware address of zeros still counts as specified, so ToString shows it rather than the
// dashes.
bool TCommonRuleStreamItem::IsAddrUnspecified() const {
  return AddrType == TCommonRuleStreamAddrType::atIPAddr && IsZeroIPAddr(FIPAddr);
}

// Restarts the counting from today; the address, RateValue, LastActive, QuotaUsage and HostName
// keep their values. Both sample objects are used without a null test, so the factory must have
// supplied them.
void TCommonRuleStreamItem::Reset() {
  RecvSamples->Clear();
  SendSamples->Clear();
  RecvBytes = 0;
  SendBytes = 0;
  SinceDate = Date();
}
