// Rule matching: the first rule of the list that applies to a frame, through the lookup cache
// when the list is long enough for it to pay.
#include <algorithm>

#include "Core.DNS.h"
#include "Core.DPI.h"
#include "Core.Groups.h"
#include "Core.Rule.h"
#include "Core.Settings.h"

namespace {

bool ProtocolMatches(TRuleProtocol protocol, uint16_t etherType, uint8_t ipProtocol) {
  const bool v4 = etherType == ETHERTYPE_IPV4_NET;
  const bool v6 = etherType == ETHERTYPE_IPV6_NET;
  const bool tcpUdp = ipProtocol == 6 || ipProtocol == 17;
  const bool ahEsp = ipProtocol == 50 || ipProtocol == 51;
  switch (protocol) {
    case TRuleProtocol::rpAny: return true;
    case TRuleProtocol::rpIPv4Based: return v4;
    case TRuleProtocol::rpIPv4TCP: return v4 && ipProtocol == 6;
    case TRuleProtocol::rpIPv4UDP: return v4 && ipProtocol == 17;
    case TRuleProtocol::rpIPv4TCPUDP: return v4 && tcpUdp;
    case TRuleProtocol::rpIPv4AHESP: return v4 && ahEsp;
    case TRuleProtocol::rpIPv4ICMP: return v4 && ipProtocol == 1;
    case TRuleProtocol::rpIPv4GRE: return v4 && ipProtocol == 47;
    case TRuleProtocol::rpIPv6Based: return v6;
    case TRuleProtocol::rpIPv6TCP: return v6 && ipProtocol == 6;
    case TRuleProtocol::rpIPv6UDP: return v6 && ipProtocol == 17;
    case TRuleProtocol::rpIPv6TCPUDP: return v6 && tcpUdp;
    case TRuleProtocol::rpIPv6AHESP: return v6 && ahEsp;
    case TRuleProtocol::rpIPv6ICMP: return v6 && ipProtocol == 58;
    case TRuleProtocol::rpIPv6GRE: return v6 && ipProtocol == 47;
    case TRuleProtocol::rpPPPPoE:
      return etherType == ETHERTYPE_PPPOE_DISC_NET || etherType == ETHERTYPE_PPPOE_SESSION_NET;
    case TRuleProtocol::rpARP: return etherType == ETHERTYPE_ARP_NET;
  }
  return false;
}

bool DirectionMatches(TRuleDirection direction, uint32_t frameDirection) {
  switch (direction) {
    case TRuleDirection::rdAny: return true;
    case TRuleDirection::rdIn: return frameDirection == 2;
    case TRuleDirection::rdOut: return frameDirection == 1;
  }
  return false;
}

// An address condition whose outcome for an address can change while the frames stay alike:
// a domain name, whose names are learnt from traffic, or a group that may hold one.
bool AddrMayChange(const TRuleAddr& addr) {
  return addr.AddrType == TRuleAddrType::atDomainName ||
         (addr.AddrType == TRuleAddrType::atGroup && CoreGroupList.UsesDomainNames());
}

}  // namespace

bool TCoreRuleItem::MatchAddress(const TRuleAddr& cond, const TIPAddr& addr, const THWAddr& hwAddr) {
  switch (cond.AddrType) {
    case TRuleAddrType::atAny: return true;
    case TRuleAddrType::atLocalHost: {
      TLockGuard<TCoreLocalAddrList> guard(CoreLocalAddrList);
      bool found = false;
      for (const TIPAddr& local : CoreLocalAddrList) {
        if (IPAddrEquals(addr, local)) {
          found = true;
          break;
        }
      }
      return found != cond.Inverted;
    }
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6: return IPAddrEquals(addr, cond.GetIPAddr()) != cond.Inverted;
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return IPAddrInRange(addr, cond.GetStartAddr(), cond.GetEndAddr()) != cond.Inverted;
    case TRuleAddrType::atSingleHW: return HWAddrEquals(hwAddr, cond.GetHWAddr()) != cond.Inverted;
    case TRuleAddrType::atGroup:
      return CoreGroupList.MatchGroup(cond.GetGroupID(), addr, hwAddr, cond.Inverted,
                                      [&](const TGroupAddrItem& entry) { return MatchAddress(entry, addr, hwAddr); });
    case TRuleAddrType::atDomainName: return CoreDNSCache.MatchDomain(addr, cond.GetDomainName(), cond.Inverted);
  }
  return false;
}

uint8_t TFrameInspection::Protocol(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer) {
  if (!FDone && DPIEngine != nullptr)
    FProtocol = DPIEngine->Inspect(info, buffer.Frame, std::min(uint32_t{buffer.Length}, MAX_ETHER_FRAME));
  FDone = true;
  return FProtocol;
}

TRuleMatchResult TCoreRuleItem::MatchFrame(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer,
                                           TCoreRuleStreamItem*& stream, TFrameInspection& inspection) {
  using R = TRuleMatchResult;
  // The cheap tests first, on fields that the lookup key holds.
  if (!Enabled) return R::mrFail;
  if (RateValue.In() == TRuleRateValue::Suspended) return R::mrVolatileFail;
  if (AdapterID != 0 && AdapterID != info.AdapterID) return R::mrFail;
  if (!DirectionMatches(Direction, info.Direction)) return R::mrFail;
  if (!ProtocolMatches(Protocol, info.EtherType, info.Protocol)) return R::mrFail;

  // Addresses only with an IP header, ports only with ports; a rule of either direction also
  // takes the frame with its sides swapped.
  const bool hasIP = info.Flags.Contains(TFrameFlag::ffIP);
  const bool hasPorts = info.Flags.Contains(TFrameFlag::ffPorts);
  const auto sidesMatch = [&](bool swapped) {
    const TIPAddr& a = swapped ? info.DstAddr : info.SrcAddr;
    const TIPAddr& b = swapped ? info.SrcAddr : info.DstAddr;
    const THWAddr& hwA = swapped ? info.DstHWAddr : info.SrcHWAddr;
    const THWAddr& hwB = swapped ? info.SrcHWAddr : info.DstHWAddr;
    if (hasIP && (!MatchAddress(SrcAddr, a, hwA) || !MatchAddress(DstAddr, b, hwB))) return false;
    if (hasPorts && (!MatchPort(SrcPort, swapped ? info.DstPort : info.SrcPort) ||
                     !MatchPort(DstPort, swapped ? info.SrcPort : info.DstPort)))
      return false;
    return true;
  };
  if (!sidesMatch(false) && (Direction != TRuleDirection::rdAny || !sidesMatch(true)))
    return AddrMayChange(SrcAddr) || AddrMayChange(DstAddr) ? R::mrVolatileFail : R::mrFail;

  if (HWAddrMatch.Kind == TRuleHWAddrMatchKind::mkEnabled && !HWAddrMatch.Matches(info.SrcHWAddr) &&
      !HWAddrMatch.Matches(info.DstHWAddr))
    return R::mrFail;

  if (IPHeadMatch.Kind != TRuleIPHeadMatchKind::mkNoIPHead) {
    if (!hasIP) return R::mrFail;
    switch (IPHeadMatch.Kind) {
      // TOS and TTL lie outside the lookup key: frames alike in the key may differ in them.
      case TRuleIPHeadMatchKind::mkDiffServ:
        if (!IPHeadMatch.Matches(static_cast<uint8_t>(info.TOS >> 2))) return R::mrVolatileFail;
        break;
      case TRuleIPHeadMatchKind::mkHopLimit:
        if (!IPHeadMatch.Matches(info.TTL)) return R::mrVolatileFail;
        break;
      case TRuleIPHeadMatchKind::mkProtocol:
        if (!IPHeadMatch.Matches(info.Protocol)) return R::mrFail;
        break;
      default: return R::mrFail;
    }
  }

  if (DPIMask != 0) {
    if (!hasIP) return R::mrFail;
    // A flow's protocol becomes known only after some of its packets.
    const uint8_t protocol = inspection.Protocol(info, buffer);
    if (!TDPIEngine::InGroups(protocol, DPIMask) || !CoreSettings.IsActiveDPIProtocol(protocol))
      return R::mrVolatileFail;
  }

  // The stream exists (and is stored) even when its suspension makes the rule step aside.
  stream = GetStream(info);
  if (stream->GetRate().In() == TRuleRateValue::Suspended) return R::mrVolatileFail;
  return R::mrMatch;
}

int32_t TCoreRuleList::FindRule(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer,
                                TCoreRuleStreamItem*& stream, TFrameInspection& inspection) {
  using R = TRuleMatchResult;
  const int count = Count();
  if (count <= MaxUncachedRules) {
    for (int i = 0; i < count; ++i)
      if (Items(i)->MatchFrame(info, buffer, stream, inspection) == R::mrMatch) return i;
    return -1;
  }

  const uint32_t key = HashBuffer(info.MatchPart(), FrameMatchPartSize);
  TLockGuard<TCoreRuleCache> guard(*FRuleCache);
  // A changed rule list, or an edited group, can change which rule a flow meets first: what
  // was remembered goes.
  if (const uint32_t groupChanges = CoreGroupList.ChangeCount();
      groupChanges != FGroupChanges || FRuleChanges != FCachedRuleChanges) {
    FRuleCache->Clear();
    FGroupChanges = groupChanges;
    FCachedRuleChanges = FRuleChanges;
  }
  if (TCoreRuleCacheItem* cached = FRuleCache->GetItem(key); cached != nullptr) {
    const int32_t index = cached->FRuleIndex;
    if (index >= 0 && index < count) {
      TCoreRuleItem* rule = Items(index);
      if (rule->ID() == cached->FRuleID && rule->MatchFrame(info, buffer, stream, inspection) == R::mrMatch) {
        cached->Touch();
        return index;
      }
    }
  }

  // A result is remembered only when every rule before it failed for good: a rule that failed
  // on something that can change for frames like this one must get its chance again.
  bool earlierMayChange = false;
  for (int i = 0; i < count; ++i) {
    TCoreRuleItem* rule = Items(i);
    switch (rule->MatchFrame(info, buffer, stream, inspection)) {
      case R::mrMatch:
        if (!earlierMayChange) {
          TCoreRuleCacheItem* entry = FRuleCache->GetOrCreateBounded(key, MaxCachedKeys);
          entry->FRuleIndex = i;
          entry->FRuleID = rule->ID();
          entry->Touch();
        }
        return i;
      case R::mrVolatileFail: earlierMayChange = true; break;
      case R::mrFail: break;
    }
  }
  return -1;
}
