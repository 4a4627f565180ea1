// Arbitrary bytes as a frame of either direction on one of two adapters (chosen by the frame's
// length, so that whole frames of the captures serve as seeds), through what the packet
// path does before charging: names read from DNS replies and TLS greetings, then the first
// matching rule of a list that holds every kind of condition (names, groups, inspection, header
// fields, MAC addresses, per-address and per-MAC streams) and is long enough for the lookup
// cache. The list, the caches and the streams live across the runs (the streams up to a low
// limit per rule); now and then the buckets
// are refilled, time passes and the caches are purged.
#include <cstring>
#include <memory>
#include <string>

#include "../engine/RuleTestUtil.h"
#include "Core.DNS.h"
#include "Core.DPI.h"
#include "Core.Groups.h"
#include "Core.Rule.h"
#include "Core.Settings.h"

namespace {

std::unique_ptr<TCoreRuleItem> Rule(uint32_t id) { return TestRule(id, 10000, 10000); }

TCoreRuleList& Rules() {
  static TCoreRuleList* list = [] {
    DPIEngine = new TDPIEngine();
    // Reached soon, so runs go past the limit rather than on making streams.
    TCoreRuleList::StreamLimit = 256;
    CoreSettings.SetActiveDPIMaskSource([] { return 0xFFFu; });
    CoreSettings.UpdateActiveDPIProtocols();
    auto group = std::make_unique<TCoreGroupItem>();
    group->SetID(1);
    for (int i = 0; i < 8; ++i) {
      auto entry = std::make_unique<TGroupAddrItem>();
      SetAddr(*entry, i == 7 ? TRuleAddrType::atDomainName : TRuleAddrType::atRangeIPv4,
              i == 7 ? "com" : "10." + std::to_string(i) + ".0.0,10." + std::to_string(i) + ".255.255", i == 3);
      group->Items.Add(std::move(entry));
    }
    auto nested = std::make_unique<TGroupAddrItem>();
    SetAddr(*nested, TRuleAddrType::atGroup, "1");  // contains itself
    group->Items.Add(std::move(nested));
    CoreGroupList.Add(std::move(group));

    auto* l = new TCoreRuleList();
    uint32_t id = 0;
    auto domain = Rule(++id);
    SetAddr(domain->DstAddr, TRuleAddrType::atDomainName, "example.com");
    domain->Tracking = TRuleTracking::rtSrcIPAddr;
    l->Add(std::move(domain));
    auto grouped = Rule(++id);
    SetAddr(grouped->SrcAddr, TRuleAddrType::atGroup, "1");
    grouped->Direction = TRuleDirection::rdIn;
    l->Add(std::move(grouped));
    auto inspected = Rule(++id);
    inspected->DPIMask = 0x0FF;
    inspected->Tracking = TRuleTracking::rtDstHWAddr;
    l->Add(std::move(inspected));
    auto dscp = Rule(++id);
    dscp->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
    dscp->IPHeadMatch.Value = 46;
    l->Add(std::move(dscp));
    auto ports = Rule(++id);
    ports->Protocol = TRuleProtocol::rpIPv6TCPUDP;
    ports->SrcPort.SetPortType(TRulePortType::ptSpecific);
    ports->SrcPort.SetAsString("1-1023");
    ports->SrcPort.Inverted = true;
    ports->AdapterID = 2;
    l->Add(std::move(ports));
    auto mac = Rule(++id);
    mac->HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
    mac->HWAddrMatch.SetValue("FFFFFFFFFFFF");
    mac->Combined = true;
    l->Add(std::move(mac));
    auto suspended = Rule(++id);
    suspended->RateType = TRuleRateType::rtQuota;
    suspended->Tracking = TRuleTracking::rtDstIPAddr;
    l->Add(std::move(suspended));
    auto local = Rule(++id);
    SetAddr(local->SrcAddr, TRuleAddrType::atLocalHost, "", true);
    SetAddr(local->DstAddr, TRuleAddrType::atRangeIPv6, "::,ffff::");
    l->Add(std::move(local));
    l->Add(Rule(++id));
    return l;
  }();
  return *list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static INTERMEDIATE_BUFFER buffer;
  static uint32_t runs = 0;
  TCoreRuleList& rules = Rules();
  const size_t n = size < MAX_ETHER_FRAME ? size : MAX_ETHER_FRAME;
  const size_t control = n;
  std::memset(buffer.Frame, 0, 64);
  std::memcpy(buffer.Frame, data, n);
  buffer.Length = static_cast<uint32_t>(n);
  buffer.Direction = (control & 1) != 0 ? 1 : 2;
  TFrameInfo info = ParseFrame(buffer);
  info.AdapterID = (control & 2) != 0 ? 2 : 3;

  if (info.Flags.Contains(TFrameFlag::ffPorts) && info.PayloadOffset <= buffer.Length) {
    const uint8_t* payload = buffer.Frame + info.PayloadOffset;
    const int32_t length = static_cast<int32_t>(buffer.Length) - info.PayloadOffset;
    if (info.Protocol == 17 && (info.SrcPort == 53 || info.DstPort == 53)) CoreDNSCache.ProcessDNSReply(payload, length);
    if (info.Protocol == 6 && info.DstPort == 443) CoreDNSCache.ProcessTLSHello(info, payload, length);
  }

  TLockGuard<TContainerLock> guard(rules);
  TCoreRuleStreamItem* stream = nullptr;
  const int32_t index = rules.FindRule(info, buffer, stream);
  if (index >= 0 && stream != nullptr) {
    // A quota stream that a frame suspends makes its rule step aside for the flows after it.
    if ((control & 4) != 0 && stream->Rule()->RateType == TRuleRateType::rtQuota) {
      stream->RateValue.SetIn(TRuleRateValue::Suspended);
      stream->RateValue.SetOut(TRuleRateValue::Suspended);
    }
    stream->AddRecvBytes(buffer.Length);
    stream->ConsumeIn(buffer.Length);
    if (info.Flags.Contains(TFrameFlag::ffPorts)) stream->Connections().GetOrCreate(ConnectionKey(info))->Add(buffer.Length);
  }
  if (++runs % 1024 == 0) {
    for (TCoreRuleItem* rule : rules) rule->AddTokens(10);
    SetCoreTimerTick(CoreTimerTick() + 31);
    rules.PurgeRuleCache();
    rules.PurgeConnections();
    CoreDNSCache.PurgeNames();
    CoreGroupList.PurgeMatchCaches();
    DPIEngine->PurgeFlows();
  }
  return 0;
}
