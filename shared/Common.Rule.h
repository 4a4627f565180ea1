// The rule definition and its value objects (addresses, ports, rates, penalties, throttles,
// extra matches), and the two status rows of a rule's traffic: the stream and the live-usage
// row. Each value object has one text form (AsString), used alike in the XML of the
// administration channel and in the database's text columns, and a display text (ToString).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.DNS.h"
#include "Common.Types.Lists.h"
#include "Common.Types.h"
#include "IPUtil.h"

enum class TRuleAddrType : uint8_t {
  atAny, atLocalHost, atSingleIPv4, atSingleIPv6, atRangeIPv4, atRangeIPv6, atSingleHW, atGroup, atDomainName
};
enum class TRulePortType : uint8_t { ptAny, ptSpecific };
enum class TRuleDirection : uint8_t { rdAny, rdIn, rdOut };
enum class TRuleProtocol : uint8_t {
  rpAny, rpIPv4Based, rpIPv4TCP, rpIPv4UDP, rpIPv4TCPUDP, rpIPv4AHESP, rpIPv4ICMP, rpIPv4GRE, rpIPv6Based,
  rpIPv6TCP, rpIPv6UDP, rpIPv6TCPUDP, rpIPv6AHESP, rpIPv6ICMP, rpIPv6GRE, rpPPPPoE, rpARP
};
enum class TRuleRateType : uint8_t { rtValue, rtQuota };
enum class TRuleTracking : uint8_t { rtNone, rtSrcIPAddr, rtDstIPAddr, rtSrcHWAddr, rtDstHWAddr };
enum class TRuleValidityType : uint8_t { vtAlways, vtBefore, vtAfter, vtMonthly };
enum class TRuleHWAddrMatchKind : uint8_t { mkNoHWAddr, mkEnabled };
enum class TRuleIPHeadMatchKind : uint8_t { mkNoIPHead, mkDiffServ, mkHopLimit, mkProtocol };
enum class TCommonRuleStreamAddrType : uint8_t { atIPAddr, atHWAddr };
LM_ENUM_LAST(TRuleAddrType, atDomainName)
LM_ENUM_LAST(TRulePortType, ptSpecific)
LM_ENUM_LAST(TRuleDirection, rdOut)
LM_ENUM_LAST(TRuleProtocol, rpARP)
LM_ENUM_LAST(TRuleRateType, rtQuota)
LM_ENUM_LAST(TRuleTracking, rtDstHWAddr)
LM_ENUM_LAST(TRuleValidityType, vtMonthly)
LM_ENUM_LAST(TRuleHWAddrMatchKind, mkEnabled)
LM_ENUM_LAST(TRuleIPHeadMatchKind, mkProtocol)
LM_ENUM_LAST(TCommonRuleStreamAddrType, atHWAddr)

// A condition that can be inverted; its display text starts with "Not " when it is.
class TInvertible : public TRemotable {
  LM_REMOTABLE(TInvertible, TRemotable)

 public:
  std::string ToString() const override { return Inverted ? "Not " : ""; }

  bool Inverted = false;

 private:
  static void PublishProperties(TPropertyBuilder<TInvertible>& b) { b.Add("Inverted", &TInvertible::Inverted); }
};

// One address condition: any, the local host, an IP address or range, a MAC address, an
// address group or a domain name.
class TRuleAddr : public TInvertible {
  LM_REMOTABLE(TRuleAddr, TInvertible)

 public:
  using TGetGroupName = std::function<std::string(uint32_t groupID)>;

  TRuleAddr();

  // By AddrType: empty (any, local host), the IP text, "first,last", 12 hex digits, the group
  // ID in decimal, the domain name.
  std::string GetAsString() const;
  // Clears both IP addresses and the MAC address first, then reads the text by AddrType. A
  // range text of other than two elements leaves the range all-zero; an element that is no
  // address raises the address error, a group ID that StrToID refuses the conversion error.
  void SetAsString(const std::string& text);
  std::string ToString() const override;

  const TIPAddr& GetIPAddr() const { return FAddr; }
  const TIPAddr& GetStartAddr() const { return FAddr; }
  const TIPAddr& GetEndAddr() const { return FEndAddr; }
  const THWAddr& GetHWAddr() const { return FHWAddr; }
  uint32_t GetGroupID() const { return FGroupID; }
  const TDomainName& GetDomainName() const { return FDomainName; }
  // The display name of a group, for ToString; unset: "Group".
  void SetOnGetGroupName(TGetGroupName callback) { FOnGetGroupName = std::move(callback); }

  TRuleAddrType AddrType = TRuleAddrType::atAny;

 private:
  static void PublishProperties(TPropertyBuilder<TRuleAddr>& b) {
    b.Add("AddrType", &TRuleAddr::AddrType).Add("AsString", &TRuleAddr::GetAsString, &TRuleAddr::SetAsString);
  }

  TIPAddr FAddr;
  TIPAddr FEndAddr;
  THWAddr FHWAddr{};
  uint32_t FGroupID = 0;
  TDomainName FDomainName;
  TGetGroupName FOnGetGroupName;
};

// A port condition: any port, or a set of ports.
class TRulePort : public TInvertible {
  LM_REMOTABLE(TRulePort, TInvertible)

 public:
  // Port numbers in ascending order, without duplicates.
  class TPortList {
   public:
    size_t Count() const { return FPorts.size(); }
    uint16_t operator[](size_t index) const { return FPorts.at(index); }
    auto begin() const { return FPorts.begin(); }
    auto end() const { return FPorts.end(); }
    bool Contains(uint16_t port) const;

   private:
    friend class TRulePort;
    std::vector<uint16_t> FPorts;
  };

  TRulePortType GetPortType() const { return FPortType; }
  // Stores the type and empties the port list.
  void SetPortType(TRulePortType value);

  // Specific ports ascending, comma-separated, runs of two or more as "first-last".
  std::string GetAsString() const;
  // With specific ports, adds the ports of a comma list of ports and "from-to" ranges to the
  // list (it does not empty it first). Raises "%d is out of range", "in ranges from must be
  // less than to" or the conversion error; the ports of the elements before stay. Ignored for
  // any port.
  void SetAsString(const std::string& text);
  std::string ToString() const override;

  const TPortList& Ports() const { return FPorts; }

 private:
  static void PublishProperties(TPropertyBuilder<TRulePort>& b) {
    b.Add("PortType", &TRulePort::GetPortType, &TRulePort::SetPortType)
        .Add("AsString", &TRulePort::GetAsString, &TRulePort::SetAsString);
  }

  TRulePortType FPortType = TRulePortType::ptAny;
  TPortList FPorts;
};

// A rate in bytes per second, received (In) and sent (Out). In = 0 is unlimited, -1 blocked,
// -2 suspended; only In is tested.
class TRuleRateValue : public TIOValuePair {
 public:
  static constexpr int32_t Unlimited = 0;
  static constexpr int32_t Blocked = -1;
  static constexpr int32_t Suspended = -2;

  // "Unlimited", "Blocked", "Suspended", else the value pair's text.
  std::string GetAsString() const override;
  // The three words in any letter case set both values; any other text is a value pair.
  void SetAsString(const std::string& text) override;

  bool IsUnlimited() const { return FIn == Unlimited; }
  bool IsBlocked() const { return FIn == Blocked; }
  bool IsSuspended() const { return FIn == Suspended; }
};

// A penalty: Threshold is read as seconds, MiB or connections by the penalty's kind;
// Reduction is the percentage of the rate that remains.
class TRulePenalty : public TRemotable {
  LM_REMOTABLE(TRulePenalty, TRemotable)

 public:
  bool Enabled = false;
  uint32_t Threshold = 0;
  uint32_t Reduction = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TRulePenalty>& b) {
    b.Add("Enabled", &TRulePenalty::Enabled)
        .Add("Threshold", &TRulePenalty::Threshold)
        .Add("Reduction", &TRulePenalty::Reduction);
  }
};

// The throttle of a whole stream after traffic of the given inspection groups.
class TWideThrottle : public TRemotable {
  LM_REMOTABLE(TWideThrottle, TRemotable)

 public:
  bool IsEnabled() const { return DPIMask != 0; }
  // "P2P/Mail throttle to 30% for 120s"; empty when no group is set.
  std::string ToString() const override;

  uint32_t DPIMask = 0;
  uint32_t Reduction = 0;
  uint32_t Duration = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TWideThrottle>& b) {
    b.Add("DPIMask", &TWideThrottle::DPIMask)
        .Add("Reduction", &TWideThrottle::Reduction)
        .Add("Duration", &TWideThrottle::Duration);
  }
};

// An extra condition of a kind K on a value of type V.
template <class K, class V>
class TRuleExtraMatch : public TRemotable {
  LM_REMOTABLE(TRuleExtraMatch, TRemotable)

 public:
  // Compares the value alone; the caller looks at Kind.
  virtual bool Matches(const V& value) const = 0;

  K Kind{};

 private:
  static void PublishProperties(TPropertyBuilder<TRuleExtraMatch>& b) { b.Add("Kind", &TRuleExtraMatch::Kind); }
};

using TRuleHWAddrMatchBase = TRuleExtraMatch<TRuleHWAddrMatchKind, THWAddr>;
using TRuleIPHeadMatchBase = TRuleExtraMatch<TRuleIPHeadMatchKind, uint8_t>;

class TRuleHWAddrMatch : public TRuleHWAddrMatchBase {
  LM_REMOTABLE(TRuleHWAddrMatch, TRuleHWAddrMatchBase)

 public:
  bool Matches(const THWAddr& value) const override { return HWAddrEquals(value, FValue); }
  // "MAC = " and 12 hex digits when enabled, else empty.
  std::string ToString() const override;

  // 12 upper-case hex digits; read by the MAC parser, which drops '-' and ':'.
  std::string GetValue() const { return HWAddrToHex(FValue); }
  void SetValue(const std::string& text) { StrToHWAddr(text, FValue); }
  const THWAddr& GetHWAddr() const { return FValue; }

 private:
  static void PublishProperties(TPropertyBuilder<TRuleHWAddrMatch>& b) {
    b.Add("Value", &TRuleHWAddrMatch::GetValue, &TRuleHWAddrMatch::SetValue);
  }

  THWAddr FValue{};
};

class TRuleIPHeadMatch : public TRuleIPHeadMatchBase {
  LM_REMOTABLE(TRuleIPHeadMatch, TRuleIPHeadMatchBase)

 public:
  bool Matches(const uint8_t& value) const override { return value == Value; }
  // "ToS/DSCP = 46", "TTL/HopLimit = 64", "Proto/NextHeader = 6", or empty.
  std::string ToString() const override;

  uint8_t Value = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TRuleIPHeadMatch>& b) { b.Add("Value", &TRuleIPHeadMatch::Value); }
};

// Bytes per second of the last 30 seconds, index 0 the oldest, 29 the newest.
class TCommonRealTimeSamples : public TRemotable {
  LM_REMOTABLE(TCommonRealTimeSamples, TRemotable)

 public:
  static constexpr int SampleCount = 30;
  using TSamples = std::array<int64_t, SampleCount>;

  virtual void Clear() { FSamples.fill(0); }
  // The sum as an unsigned number, divided by 30.
  int64_t GetAverage() const { return AverageValues(FSamples); }

  // The samples from the first non-zero one to the newest, comma-separated; all zero: empty.
  std::string GetAsString() const;
  // Clears the samples, then stores the elements right-aligned (the last one is the newest).
  // Of more than 30 elements the newest 30 count. An element that is no 64-bit integer
  // raises the conversion error; the elements before it stay.
  void SetAsString(const std::string& text);

  const TSamples& Samples() const { return FSamples; }
  TSamples& Samples() { return FSamples; }

 protected:
  TSamples FSamples{};

 private:
  static void PublishProperties(TPropertyBuilder<TCommonRealTimeSamples>& b) {
    b.Add("AsString", &TCommonRealTimeSamples::GetAsString, &TCommonRealTimeSamples::SetAsString);
  }
};

// The rule definition.
class TCommonRuleItem : public TManagedItem {
  LM_REMOTABLE(TCommonRuleItem, TManagedItem)

 public:
  // ValidityDate starts as today; every other value is zero, empty or "any".
  TCommonRuleItem();

  bool Enabled = false;
  bool Scheduled = false;
  bool Mapped = false;
  TRuleDirection Direction = TRuleDirection::rdAny;
  TRuleProtocol Protocol = TRuleProtocol::rpAny;
  TRuleRateType RateType = TRuleRateType::rtValue;
  bool Combined = false;
  uint32_t AdapterID = 0;
  TRuleAddr SrcAddr;
  TRuleAddr DstAddr;
  TRulePort SrcPort;
  TRulePort DstPort;
  uint32_t QuotaID = 0;
  uint32_t ScheduleID = 0;
  uint32_t MappingID = 0;
  TRulePort MappingPort;
  TRuleRateValue RateValue;
  TRuleTracking Tracking = TRuleTracking::rtNone;
  TRuleHWAddrMatch HWAddrMatch;
  TRuleIPHeadMatch IPHeadMatch;
  uint32_t DPIMask = 0;
  TRulePenalty TimePenalty;
  TRulePenalty SizePenalty;
  TRulePenalty ConnPenalty;
  TWideThrottle WideThrottle;
  bool FloodPenalty = false;
  std::string UserPassword;
  std::string UserEmail;
  TRemotableIdentifierList Notifications;
  TRuleValidityType ValidityType = TRuleValidityType::vtAlways;
  TDateTime ValidityDate;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonRuleItem>& b);
};

// One stream of a rule: its address, its byte counters since SinceDate, the rate in force and
// the samples of the last 30 seconds.
class TCommonRuleStreamItem : public TIdentifiedItem, public IHashable {
  LM_REMOTABLE(TCommonRuleStreamItem, TIdentifiedItem)

 public:
  // Creates the two sample sets; a subclass passes the factory of its own samples class.
  using TSamplesFactory = std::unique_ptr<TCommonRealTimeSamples> (*)();
  static std::unique_ptr<TCommonRealTimeSamples> CommonSamples() { return std::make_unique<TCommonRealTimeSamples>(); }

  // A stream of the all-zero IPv4 address, counting from today.
  explicit TCommonRuleStreamItem(TSamplesFactory factory = &CommonSamples);
  explicit TCommonRuleStreamItem(const TIPAddr& addr, TSamplesFactory factory = &CommonSamples);
  explicit TCommonRuleStreamItem(const THWAddr& addr, TSamplesFactory factory = &CommonSamples);

  // The IP text or the MAC's 12 hex digits, by AddrType.
  std::string GetAddrData() const;
  // Parses the text by AddrType: an IP text that is no address raises the address error; a
  // MAC text that the parser rejects leaves the all-zero MAC.
  void SetAddrData(const std::string& text);
  // "---" for the unspecified address, else the address text.
  std::string ToString() const override;

  // HashBuffer of the whole 20-byte IP record or of the 6-byte MAC: the stream's key.
  uint32_t GetHash() const override;
  bool IsAddrUnspecified() const;
  uint64_t GetTotalBytes() const { return RecvBytes + SendBytes; }
  // Clears the samples and the byte counters and counts from today; LastActive stays.
  virtual void Reset();

  const TIPAddr& GetIPAddr() const { return FIPAddr; }
  const THWAddr& GetHWAddr() const { return FHWAddr; }

  TCommonRuleStreamAddrType AddrType = TCommonRuleStreamAddrType::atIPAddr;
  uint64_t RecvBytes = 0;
  uint64_t SendBytes = 0;
  TRuleRateValue RateValue;
  TDate SinceDate;
  TDate LastActive;
  std::unique_ptr<TCommonRealTimeSamples> RecvSamples;
  std::unique_ptr<TCommonRealTimeSamples> SendSamples;
  uint32_t QuotaUsage = 0;
  std::string HostName;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonRuleStreamItem>& b);

  TIPAddr FIPAddr;
  THWAddr FHWAddr{};
};

// The live usage of one stream: its connections and the samples of the last 30 seconds.
class TCommonLiveUsageItem : public TIdentifiedItem {
  LM_REMOTABLE(TCommonLiveUsageItem, TIdentifiedItem)

 public:
  uint32_t ConnCount = 0;
  TCommonRealTimeSamples RecvSamples;
  TCommonRealTimeSamples SendSamples;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonLiveUsageItem>& b) {
    b.Add("ConnCount", &TCommonLiveUsageItem::ConnCount)
        .Add("RecvSamples", &TCommonLiveUsageItem::RecvSamples)
        .Add("SendSamples", &TCommonLiveUsageItem::SendSamples);
  }
};

template <class T>
class TCommonLiveUsageList : public TRemotableList<T> {
  static_assert(std::is_base_of_v<TCommonLiveUsageItem, T>);
};
