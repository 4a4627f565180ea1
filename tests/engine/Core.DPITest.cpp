#include "Core.DPI.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <ndpi_api.h>

#include "Captures.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "IPUtil.h"

#if defined(__SANITIZE_ADDRESS__)
// Whether the block is allocated (not freed) in the sanitizer's heap.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

namespace {

// One engine for the whole program: creating it loads the library's tables.
TDPIEngine& Engine() {
  static TDPIEngine engine;
  return engine;
}

// An Ethernet frame with an IPv4 (or IPv6) header and a UDP (or, for protocol 6, TCP) header,
// then payload.
struct TFrame {
  INTERMEDIATE_BUFFER b{};
  TFrameInfo info{};

  TFrame(const std::vector<uint8_t>& payload, uint16_t srcPort, uint16_t dstPort, bool vlan = false, bool ipv6 = false,
         uint8_t protocol = 17) {
    std::vector<uint8_t> f(12, 0x02);
    if (vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x07});
    const bool tcp = protocol == 6;
    const size_t l4 = (tcp ? 20 : 8) + payload.size();
    if (!ipv6) {
      f.insert(f.end(), {0x08, 0x00, 0x45, 0, static_cast<uint8_t>((20 + l4) >> 8), static_cast<uint8_t>(20 + l4), 0, 1,
                         0, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
    } else {
      f.insert(f.end(), {0x86, 0xDD, 0x60, 0, 0, 0, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4), protocol, 64});
      for (int i = 0; i < 32; ++i) f.push_back(static_cast<uint8_t>(i < 16 ? 0x20 + i : 0x40 + i));
    }
    f.insert(f.end(), {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort),
                       static_cast<uint8_t>(dstPort >> 8), static_cast<uint8_t>(dstPort)});
    if (tcp)  // sequence 1, acknowledgement 1, header of 20 bytes, ACK and PSH
      f.insert(f.end(), {0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0});
    else
      f.insert(f.end(), {static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4), 0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    std::memcpy(b.Frame, f.data(), f.size());
    b.Length = static_cast<uint32_t>(f.size());
    info = ParseFrame(b);
  }
  uint8_t Inspect(TDPIEngine& e) { return e.Inspect(info, b.Frame, b.Length); }
};

// A DNS query for example.com.
std::vector<uint8_t> DnsQuery() {
  return {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
}

TDPIEngine::TDPIConnection* Connection(TDPIEngine& e, uint32_t key) {
  TLockGuard<TDPIEngine::TDPIHashTable> guard(e.Flows());
  const int i = e.Flows().Find(key);
  return i < 0 ? nullptr : e.Flows().Values(i);
}

TEST(DPIEngine, FlowKeyIsTheSameBothWays) {
  TFrame out(DnsQuery(), 40000, 53), back(DnsQuery(), 53, 40000);
  std::swap(back.info.SrcAddr, back.info.DstAddr);
  EXPECT_EQ(TDPIEngine::FlowKey(out.info), TDPIEngine::FlowKey(back.info));
  // IPv4: the two address values as TIPAddr holds them, plus the ports.
  EXPECT_EQ(TDPIEngine::FlowKey(out.info), out.info.SrcAddr.V4Addr + out.info.DstAddr.V4Addr + 40000u + 53u);
  TFrame v6(DnsQuery(), 1, 2, false, true);
  uint32_t sum = 3;
  for (int i = 0; i < 16; i += 4) {
    uint32_t s, d;
    std::memcpy(&s, v6.info.SrcAddr.V6Addr.s6_bytes + i, 4);
    std::memcpy(&d, v6.info.DstAddr.V6Addr.s6_bytes + i, 4);
    sum += s + d;
  }
  EXPECT_EQ(TDPIEngine::FlowKey(v6.info), sum);
  // Mixed families count no address.
  TFrameInfo mixed = out.info;
  mixed.DstAddr = v6.info.DstAddr;
  EXPECT_EQ(TDPIEngine::FlowKey(mixed), 40000u + 53u);
}

TEST(DPIEngine, FramesWithoutPortsOrPayloadAreNotInspected) {
  TDPIEngine& e = Engine();
  // ICMP: no ports.
  TFrame icmp(std::vector<uint8_t>(40, 0), 1, 2, false, false, 1);
  ASSERT_FALSE(icmp.info.Flags.Contains(TFrameFlag::ffPorts));
  const auto before = e.CallCounts();
  EXPECT_EQ(icmp.Inspect(e), 0);
  // UDP with a payload of 14 bytes: the payload offset (from the frame start) is not below
  // the IP packet's length.
  TFrame small(std::vector<uint8_t>(14, 0x11), 41000, 41001);
  EXPECT_EQ(small.Inspect(e), 0);
  EXPECT_EQ(Connection(e, TDPIEngine::FlowKey(small.info)), nullptr);
  // A frame shorter than its Ethernet header.
  EXPECT_EQ(e.Inspect(small.info, small.b.Frame, 10), 0);
  EXPECT_EQ(e.CallCounts().Process, before.Process);
}

TEST(DPIEngine, VLANTaggedFrameIsInspectedFromByte18) {
  TDPIEngine& e = Engine();
  TFrame plain(DnsQuery(), 42000, 53), tagged(DnsQuery(), 42002, 53, true);
  ASSERT_TRUE(tagged.info.Flags.Contains(TFrameFlag::ffPorts));
  EXPECT_EQ(plain.Inspect(e), 5);
  EXPECT_EQ(tagged.Inspect(e), 5);
  uint32_t ipLength = 0;
  EXPECT_EQ(TDPIEngine::GetIPPacket(tagged.b.Frame, tagged.b.Length, ipLength), tagged.b.Frame + 18);
  EXPECT_EQ(ipLength, tagged.b.Length - 18);
}

// Ten packets go to the library; the eleventh gives up once; later ones cost no call, and the
// count still grows. After 60 idle ticks the flow starts over.
TEST(DPIEngine, TenPacketsThenGiveUpThenNothingUntilPurged) {
  TDPIEngine& e = Engine();
  SetCoreTimerTick(1000);
  TFrame f(std::vector<uint8_t>(40, 0x00), 43000, 43001);
  const uint32_t key = TDPIEngine::FlowKey(f.info);
  const auto start = e.CallCounts();
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(f.Inspect(e), 0) << i;
    const auto c = e.CallCounts();
    EXPECT_EQ(c.Process - start.Process, static_cast<uint64_t>(std::min(i, 10))) << i;
    EXPECT_EQ(c.GiveUp - start.GiveUp, i >= 11 ? 1u : 0u) << i;
  }
  ASSERT_NE(Connection(e, key), nullptr);
  EXPECT_EQ(Connection(e, key)->FPacketCount, 20u);

  SetCoreTimerTick(1059);
  e.PurgeFlows();
  ASSERT_NE(Connection(e, key), nullptr);
  SetCoreTimerTick(1060);
  e.PurgeFlows();
  EXPECT_EQ(Connection(e, key), nullptr);
  f.Inspect(e);
  EXPECT_EQ(e.CallCounts().Process - start.Process, 11u);
  EXPECT_EQ(Connection(e, key)->FPacketCount, 1u);
}

TEST(DPIEngine, CountGrowsAfterTheProtocolIsKnown) {
  TDPIEngine& e = Engine();
  TFrame f(DnsQuery(), 44000, 53);
  const auto start = e.CallCounts();
  for (int i = 0; i < 15; ++i) EXPECT_EQ(f.Inspect(e), 5);
  EXPECT_EQ(e.CallCounts().Process - start.Process, 1u);
  EXPECT_EQ(e.CallCounts().GiveUp, start.GiveUp);
  EXPECT_EQ(Connection(e, TDPIEngine::FlowKey(f.info))->FPacketCount, 15u);
}

// The group test of rule matching: a DNS flow (5) meets a rule on Net Management (0x200) only
// while 5 is active; HTTP (7) is in no group; 0 and IDs above 247 never match.
TEST(DPIEngine, ARuleMeetsOnlyActiveProtocolsOfItsGroups) {
  TDPIEngine& e = Engine();
  struct TEngineInUse {
    TDPIEngine* Saved = DPIEngine;
    explicit TEngineInUse(TDPIEngine& engine) { DPIEngine = &engine; }
    ~TEngineInUse() { DPIEngine = Saved; }
  } inUse(e);
  // The test that the rule list makes of each rule, with an inspection of its own.
  auto meets = [](const TFrame& frame, uint32_t mask) {
    TCoreRuleItem rule;
    rule.Enabled = true;
    rule.DPIMask = mask;
    TCoreRuleStreamItem* stream = nullptr;
    TFrameInspection inspection;
    return rule.MatchFrame(frame.info, frame.b, stream, inspection) == TRuleMatchResult::mrMatch;
  };
  TFrame f(DnsQuery(), 45000, 53);
  // The settings keep active the protocols of the groups that enabled rules name.
  uint32_t ruleMask = 0x200;
  CoreSettings.SetActiveDPIMaskSource([&] { return ruleMask; });
  CoreSettings.UpdateActiveDPIProtocols();
  EXPECT_TRUE(meets(f, 0x200));
  EXPECT_TRUE(meets(f, 0x200 | 0x001));
  EXPECT_FALSE(meets(f, 0x010 | 0x001));
  EXPECT_FALSE(meets(f, 0x1000));  // no group has that bit
  ruleMask = 0x010;  // 5 is no longer active
  CoreSettings.UpdateActiveDPIProtocols();
  EXPECT_FALSE(meets(f, 0x200));
  CoreSettings.SetActiveDPIMaskSource({});
  CoreSettings.UpdateActiveDPIProtocols();
  EXPECT_EQ(Connection(e, TDPIEngine::FlowKey(f.info))->FPacketCount, 5u);  // every test inspects

  EXPECT_FALSE(TDPIEngine::InGroups(7, 0xFFF));
  EXPECT_FALSE(TDPIEngine::InGroups(0, 0xFFF));
  for (int id = LastGroupProtocol + 1; id <= 255; ++id) EXPECT_FALSE(TDPIEngine::InGroups(id, 0xFFF)) << id;
  // A frame without ports matches nothing.
  TFrame icmp(std::vector<uint8_t>(40, 0), 1, 2, false, false, 1);
  EXPECT_FALSE(meets(icmp, 0xFFF));
}

// Many flows created and freed: the library's per-flow state goes with each (the leak checker
// of the sanitizer build sees what stays; the capture test below gives it the TLS and HTTP
// flows for which the library allocates most).
TEST(DPIEngine, FlowsAreFreedWithTheirLibraryState) {
  TDPIEngine e;
  SetCoreTimerTick(5000);
  for (uint16_t port = 1; port <= 500; ++port) {
    TFrame f(DnsQuery(), port, 53);
    EXPECT_EQ(f.Inspect(e), 5);
  }
  EXPECT_EQ(e.Flows().Count(), 500);
  SetCoreTimerTick(5060);
  e.PurgeFlows();
  EXPECT_EQ(e.Flows().Count(), 0);
}

// A TCP and a UDP flow whose addresses and ports sum alike share a key; the library's state of
// a flow is made for one transport protocol (its TCP and UDP parts overlap), so the frames of
// the other protocol, and frames the library would read as another protocol, take the
// connection's result without reaching the library.
TEST(DPIEngine, TcpAndUdpFramesOfOneKeyNeverShareLibraryState) {
  TDPIEngine e;
  // The start of a TLS handshake record longer than the segment: the library keeps a buffer
  // for the rest of it.
  std::vector<uint8_t> record = {22, 3, 1, 0x08, 0x00, 1, 0, 0x07, 0xFC, 3, 3};
  record.resize(200, 0x41);
  TFrame tcp(record, 46000, 443, false, false, 6);
  // The same addresses and ports over UDP: a QUIC-like long header.
  std::vector<uint8_t> quic = {0xC3, 0, 0, 0, 1, 8};
  quic.resize(1200, 0x42);
  TFrame udp(quic, 46000, 443);
  ASSERT_EQ(TDPIEngine::FlowKey(tcp.info), TDPIEngine::FlowKey(udp.info));
  const auto start = e.CallCounts();
  tcp.Inspect(e);
  udp.Inspect(e);
  tcp.Inspect(e);
  udp.Inspect(e);
  EXPECT_EQ(e.CallCounts().Process - start.Process, 2u);  // the TCP frames only
  EXPECT_EQ(Connection(e, TDPIEngine::FlowKey(tcp.info))->FPacketCount, 4u);

  // An IPv4 frame whose IP header says version 6: read as IPv6 the library would find UDP
  // (next header 17 in byte 6) where the frame's IPv4 header says TCP.
  TFrame bent(record, 46000, 443, false, false, 6);
  bent.b.Frame[14] = 0x65;                       // version 6, header length still 20 bytes
  bent.b.Frame[14 + 4] = 0, bent.b.Frame[14 + 5] = static_cast<uint8_t>(bent.b.Length - 14 - 40);
  bent.b.Frame[14 + 6] = 17;
  bent.info = ParseFrame(bent.b);
  ASSERT_EQ(bent.info.Protocol, 6);
  ASSERT_EQ(TDPIEngine::FlowKey(bent.info), TDPIEngine::FlowKey(tcp.info));
  EXPECT_EQ(bent.Inspect(e), 0);  // not inspected at all
  EXPECT_EQ(e.CallCounts().Process - start.Process, 2u);
  EXPECT_EQ(Connection(e, TDPIEngine::FlowKey(tcp.info))->FPacketCount, 4u);
}

// Whatever packet the library read last, a flow's reassembly buffer goes with the flow. The
// library frees it only when the flow's last packet named the transport it was made for: a
// frame described as another than it is (a UDP frame handed over with the description of the
// TCP frame before it) must not reach the library, and a flow that the library last saw as
// another transport is still freed as the one it was made for.
TEST(DPIEngine, AFlowsReassemblyBufferGoesWithTheFlow) {
  std::vector<uint8_t> record = {22, 3, 1, 0x08, 0x00, 1, 0, 0x07, 0xFC, 3, 3};
  record.resize(200, 0x41);
  std::vector<uint8_t> quic = {0xC3, 0, 0, 0, 1, 8};
  quic.resize(1200, 0x42);
  const TFrame tcp(record, 46000, 443, false, false, 6), udp(quic, 46000, 443);
  for (const bool relabelled : {false, true}) {
    SCOPED_TRACE(relabelled ? "the library relabels the flow" : "a UDP frame with the TCP frame's description");
    TDPIEngine e;
    e.Inspect(tcp.info, tcp.b.Frame, tcp.b.Length);
    TDPIEngine::TDPIConnection* c = Connection(e, TDPIEngine::FlowKey(tcp.info));
    ASSERT_NE(c, nullptr);
    void* buffer = c->FFlow->l4.tcp.tls.message.buffer;
    ASSERT_NE(buffer, nullptr) << "the library keeps no buffer for the partial record";
    const auto before = e.CallCounts().Process;
    if (relabelled) {
      c->FFlow->l4_proto = IPPROTO_UDP;
    } else {
      EXPECT_EQ(e.Inspect(tcp.info, udp.b.Frame, udp.b.Length), 0);
      EXPECT_EQ(e.CallCounts().Process, before);
    }
    TLockGuard<TDPIEngine::TDPIHashTable> guard(e.Flows());
    e.Flows().Clear();
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_FALSE(__sanitizer_get_ownership(buffer)) << "the buffer outlived its flow";
#endif
  }
}

// A flood of new flows within a minute keeps the table bounded: the idlest half goes.
TEST(DPIEngine, FlowTableStaysBounded) {
  TDPIEngine e;
  SetCoreTimerTick(6000);
  TFrame f(DnsQuery(), 1, 53);
  const uint32_t total = TDPIEngine::MaxFlows + 10;
  for (uint32_t i = 0; i < total; ++i) {
    if (i == TDPIEngine::MaxFlows / 2) SetCoreTimerTick(6001);
    // A new flow each: the source address counts up, so the keys do too.
    f.info.SrcAddr.V4Addr = i;
    e.Inspect(f.info, f.b.Frame, f.b.Length);
  }
  EXPECT_LE(e.Flows().Count(), TDPIEngine::MaxFlows);
  EXPECT_GE(e.Flows().Count(), TDPIEngine::MaxFlows / 2);
  for (int i = 0; i < e.Flows().Count(); ++i) EXPECT_EQ(e.Flows().Values(i)->GetIdleTime(), 0u);
}

// ---- The protocol numbering ------------------------------------------------------------

// "ID NAME" lines of the series-3 list, and the enumerators of the library's own header.
std::map<std::string, int> ReadSeries3() {
  std::map<std::string, int> ids;
  std::ifstream in(std::string(LM_SOURCE_DIR) + "/../shared/ndpi/series3-ids.txt");
  int id;
  std::string name;
  while (in >> id >> name) ids[name] = id;
  return ids;
}
std::map<int, std::string> ReadLibraryIDs() {
  std::map<int, std::string> ids;
  std::ifstream in(LM_NDPI_IDS_HEADER);
  const std::regex line(R"(^\s*(NDPI_PROTOCOL_\w+)\s*=\s*(\d+)\s*,)");
  std::string text;
  std::smatch m;
  while (std::getline(in, text))
    if (std::regex_search(text, m, line)) ids[std::stoi(m[2])] = m[1];
  return ids;
}

// Every library ID translates to the series-3 ID of the protocol of the same name, or, when
// series 3 has no such protocol, to a value above 247. The three renamed protocols keep theirs.
TEST(DPIProtocolIDs, WholeTableAgainstBothLists) {
  const auto series3 = ReadSeries3();
  if (series3.empty()) GTEST_SKIP() << "series-3 protocol list absent";
  const auto library = ReadLibraryIDs();
  ASSERT_GT(library.size(), 280u);
  const std::map<std::string, std::string> renamed = {{"NDPI_PROTOCOL_JABBER", "NDPI_PROTOCOL_UNENCRYPTED_JABBER"},
                                                      {"NDPI_PROTOCOL_SKYPE_TEAMS", "NDPI_PROTOCOL_SKYPE"},
                                                      {"NDPI_PROTOCOL_MICROSOFT_365", "NDPI_PROTOCOL_OFFICE_365"}};
  int kept = 0, dropped = 0;
  for (const auto& [id, name] : library) {
    auto s3 = series3.find(name);
    if (renamed.count(name)) s3 = series3.find(renamed.at(name));
    const uint16_t got = TranslateProtocolID(static_cast<uint16_t>(id));
    // What the engine stores: the low 8 bits.
    const uint8_t stored = static_cast<uint8_t>(got & 0xFF);
    if (s3 != series3.end()) {
      EXPECT_EQ(got, s3->second) << name;
      for (const TDPIGroup& g : DPIGroups)
        EXPECT_EQ(TDPIEngine::InGroups(stored, g.Mask), g.Protocols.Contains(s3->second)) << name;
      ++kept;
    } else {
      EXPECT_GT(got, LastGroupProtocol) << name << " has no series-3 ID";
      EXPECT_FALSE(TDPIEngine::InGroups(stored, 0xFFFFFFFF)) << name;
      ++dropped;
    }
  }
  EXPECT_EQ(TranslateProtocolID(67), 67);
  EXPECT_EQ(TranslateProtocolID(125), 125);
  EXPECT_EQ(TranslateProtocolID(219), 219);
  // 153 now names WS-Discovery, not UPnP.
  EXPECT_GT(TranslateProtocolID(153), LastGroupProtocol);
  // Custom protocols and anything beyond the table: no group, also after the cut to 8 bits.
  for (uint32_t id = static_cast<uint32_t>(library.rbegin()->first) + 1; id <= 0xFFFF; ++id) {
    const uint16_t got = TranslateProtocolID(static_cast<uint16_t>(id));
    ASSERT_GT(got, LastGroupProtocol) << id;
    ASSERT_FALSE(TDPIEngine::InGroups(static_cast<uint8_t>(got & 0xFF), 0xFFFFFFFF)) << id;
  }
  EXPECT_GT(kept, 200);
  EXPECT_GT(dropped, 40);
}

// ---- Real captures --------------------------------------------------------------------

struct TCaptureCase {
  const char* file;
  const char* protocol;  // as the capture's results name the flows
  uint8_t id;            // series-3 ID that every such flow must get
  uint32_t groups;       // the inspection groups that ID lies in
};

const TCaptureCase CaptureCases[] = {
    {"bittorrent.pcap", "BitTorrent", 37, 0x001},
    {"netflix.pcap", "DNS.NetFlix", 133, 0x020},
    {"netflix.pcap", "TLS.NetFlix", 133, 0x020},
    {"netflix.pcap", "HTTP.NetFlix", 133, 0x020},
    {"teams.pcap", "DNS", 5, 0x200},
    {"teams.pcap", "TLS.Microsoft365", 219, 0x010},  // renamed in the library, same ID
    {"teams.pcap", "TLS.Teams", NoSeries3Protocol, 0},
    {"teams.pcap", "DNS.Teams", NoSeries3Protocol, 0},
    {"ssh.pcap", "SSH", 92, 0x400},
    {"smtp.pcap", "SMTP", 3, 0x008},
    {"imap.pcap", "IMAP", 4, 0x008},
    {"rdp.pcap", "RDP", 88, 0x400},
    {"quic.pcap", "QUIC.YouTube", 124, 0x020},
    {"whatsapp_voice_and_message.pcap", "WhatsApp", 142, 0x004},
    {"dropbox.pcap", "Dropbox", 121, 0x010 | 0x080},
    {"http.pcapng", "HTTP.Google", 126, 0x010},
    {"1kxun.pcap", "HTTP.1kxun", 7, 0},
    {"tor.pcap", "TLS.Tor", 163, 0x100},
    {"NTPv4.pcap", "NTP", 9, 0x200},
    {"telegram.pcap", "MDNS", 8, 0x200},
    {"443-curl.pcap", "TLS.ntop", 26, 0},
};

// Runs every frame of the capture through a fresh engine and returns it.
std::unique_ptr<TDPIEngine> InspectCapture(const std::string& file) {
  auto e = std::make_unique<TDPIEngine>();
  INTERMEDIATE_BUFFER b{};
  EXPECT_TRUE(captures::ForEachFrame(file, [&](const uint8_t* frame, uint32_t n) {
    std::memcpy(b.Frame, frame, n);
    b.Length = n;
    const TFrameInfo fi = ParseFrame(b);
    e->Inspect(fi, b.Frame, n);
  })) << file;
  return e;
}

uint32_t FlowKeyOf(const captures::TFlow& f) {
  TFrameInfo fi{};
  fi.SrcAddr = StrToIPAddr(f.AddrA);
  fi.DstAddr = StrToIPAddr(f.AddrB);
  fi.SrcPort = f.PortA;
  fi.DstPort = f.PortB;
  return TDPIEngine::FlowKey(fi);
}

TEST(DPIEngine, RealCapturesFallIntoTheExpectedGroups) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  std::map<std::string, std::unique_ptr<TDPIEngine>> engines;
  for (const auto& c : CaptureCases) {
    auto& e = engines[c.file];
    if (!e) e = InspectCapture(c.file);
    int flows = 0;
    for (const auto& f : captures::Flows(c.file)) {
      if (f.Protocol != c.protocol) continue;
      const auto* conn = Connection(*e, FlowKeyOf(f));
      ASSERT_NE(conn, nullptr) << c.file << " " << f.AddrA << ":" << f.PortA;
      EXPECT_EQ(conn->FProtocol, c.id) << c.file << " " << c.protocol << " " << f.AddrA << ":" << f.PortA;
      uint32_t groups = 0;
      for (const TDPIGroup& g : DPIGroups)
        if (TDPIEngine::InGroups(conn->FProtocol, g.Mask)) groups |= g.Mask;
      EXPECT_EQ(groups, c.groups) << c.file << " " << c.protocol;
      ++flows;
    }
    EXPECT_GT(flows, 0) << c.file << " " << c.protocol;
  }
}

}  // namespace
