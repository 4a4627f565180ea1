// The packet path through fake adapters: what each adapter mode sends down, indicates up and
// queues for user mode, the static filter table's pass and drop rules on the way, loopback,
// raw-IP media, long frames, frames over several descriptors and an exhausted pool.
#include <arpa/inet.h>

#include "DriverHarness.h"
#include "FilterFrames.h"

namespace {

const std::vector<uint8_t> OWN_MAC = {2, 0, 0, 0, 0, 1};  // the first adapter attached
const std::vector<uint8_t> OTHER_MAC = {2, 0, 0, 0, 0, 7};
const std::vector<uint8_t> BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The service's LAN filter: pass IPv4 traffic whose source and destination both lie in the
// range, any adapter, both directions.
FilterRule LanRule(const char* from, const char* to) {
  FilterRule r = filtertest::Rule(FILTER_ACTION_PASS);
  r.ValidLayers = FILTER_LAYER_NETWORK;
  r.NetworkType = FILTER_NETWORK_IPV4;
  r.NetworkValidFields = FILTER_NETWORK_SRC_ADDR | FILTER_NETWORK_DST_ADDR;
  r.IPv4.SourceForm = r.IPv4.DestinationForm = FILTER_ADDRESS_RANGE;
  inet_pton(AF_INET, from, r.IPv4.SourceAddress);
  inet_pton(AF_INET, from, r.IPv4.DestinationAddress);
  inet_pton(AF_INET, to, r.IPv4.SourceMask);
  inet_pton(AF_INET, to, r.IPv4.DestinationMask);
  return r;
}

// A rule that every frame matches.
FilterRule AnyRule(uint32_t action) { return filtertest::Rule(action); }

TFrame Ipv4(const char* source, const char* destination) {
  return filtertest::TIpFrame::Ipv4(source, destination, IP_PROTOCOL_UDP).Bytes();
}

class InterceptionTest : public DriverTest {
 protected:
  void SetTable(const std::vector<FilterRule>& rules) {
    std::vector<uint8_t> t(FilterTableSize(rules.size()));
    uint32_t count = uint32_t(rules.size());
    std::memcpy(t.data(), &count, 4);
    for (size_t i = 0; i < rules.size(); ++i) std::memcpy(t.data() + FilterTableSize(i), &rules[i], sizeof(FilterRule));
    ASSERT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, t.data(), uint32_t(t.size()), 0).Status, STATUS_SUCCESS);
  }

  // Frames the rule at the position has counted, both directions.
  uint64_t Counted(uint32_t position) {
    std::vector<uint8_t> out(FilterTableSize(position + 1));
    TIoResult r = Ioctl(IOCTL_PF_GET_FILTER_TABLE, nullptr, 0, uint32_t(out.size()));
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    FilterRule rule;
    std::memcpy(&rule, r.Output.data() + FilterTableSize(position), sizeof rule);
    return rule.PacketsIn + rule.PacketsOut;
  }

  void SetEvent(TFakeAdapter& a, TTestEvent& e) {
    AdapterEventRecord r{HandleOf(a), e.Handle()};
    ASSERT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, r).Status, STATUS_SUCCESS);
  }

  // Every record queued for user mode, oldest first.
  std::vector<INTERMEDIATE_BUFFER> Drain(TFakeAdapter& a) {
    std::vector<INTERMEDIATE_BUFFER> all;
    for (;;) {
      std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> records;
      size_t n = ReadBatch(a, 64, &records).size();
      for (size_t i = 0; i < n; ++i) all.push_back(*records[i]);
      if (n == 0) return all;
    }
  }

  // Takes every counted record the pool gives (and the reserve too when asked).
  std::vector<INTERMEDIATE_BUFFER*> Exhaust(bool reserve) {
    std::vector<INTERMEDIATE_BUFFER*> taken;
    while (INTERMEDIATE_BUFFER* b = AllocCounted()) taken.push_back(b);
    while (reserve) {
      INTERMEDIATE_BUFFER* b = AllocReserve();
      if (!b) break;
      b->FromReserve = 1;
      taken.push_back(b);
    }
    return taken;
  }
  static void GiveBack(std::vector<INTERMEDIATE_BUFFER*>& taken) {
    for (auto* b : taken) ReleaseBuffer(b);
    taken.clear();
  }
};

// One frame through one adapter mode.
struct TModeCase {
  const char* Name;
  uint32_t Mode;
  bool Send;  // from the protocols; else from the network
  std::vector<uint8_t> Destination;
  bool Loopback;
  bool GoesOn;      // the fake's list goes on as it came (down when sent, up when received)
  uint32_t Queued;  // verdict of the copy queued for user mode, 0 for none
};

const TModeCase MODE_CASES[] = {
    {"mode 0 send", 0, true, OWN_MAC, false, true, 0},
    {"mode 0 receive", 0, false, OWN_MAC, false, true, 0},
    {"send redirect", MODE_SEND_REDIRECT, true, OTHER_MAC, false, false, VERDICT_REDIRECT},
    {"send redirect, received", MODE_SEND_REDIRECT, false, OWN_MAC, false, true, 0},
    {"receive redirect", MODE_RECV_REDIRECT, false, OWN_MAC, false, false, VERDICT_REDIRECT},
    {"receive redirect, sent", MODE_RECV_REDIRECT, true, OTHER_MAC, false, true, 0},
    {"send copy", MODE_SEND_COPY, true, OTHER_MAC, false, true, VERDICT_COPY},
    {"send copy, received", MODE_SEND_COPY, false, OWN_MAC, false, true, 0},
    {"receive copy", MODE_RECV_COPY, false, OWN_MAC, false, true, VERDICT_COPY},
    {"receive copy, sent", MODE_RECV_COPY, true, OTHER_MAC, false, true, 0},
    {"other hosts, own address", MODE_RECV_OTHER_HOSTS, false, OWN_MAC, false, true, 0},
    {"other hosts, other address", MODE_RECV_OTHER_HOSTS, false, OTHER_MAC, false, false,
     VERDICT_REDIRECT_OTHER_HOST},
    {"other hosts, broadcast", MODE_RECV_OTHER_HOSTS, false, BROADCAST, false, true, 0},
    {"other hosts, sent", MODE_RECV_OTHER_HOSTS, true, OTHER_MAC, false, true, 0},
    {"redirect before other hosts", MODE_RECV_REDIRECT | MODE_RECV_OTHER_HOSTS, false, OTHER_MAC, false, false,
     VERDICT_REDIRECT},
    {"other hosts before copy", MODE_RECV_COPY | MODE_RECV_OTHER_HOSTS, false, OTHER_MAC, false, false,
     VERDICT_REDIRECT_OTHER_HOST},
    {"loopback untouched", MODE_RECV_REDIRECT, false, OWN_MAC, true, true, 0},
    {"loopback intercepted", MODE_RECV_REDIRECT | MODE_LOOPBACK, false, OWN_MAC, true, false, VERDICT_REDIRECT},
    {"loopback alone passes", MODE_LOOPBACK, false, OWN_MAC, true, true, 0},
    {"unicast loopback dropped", MODE_RECV_REDIRECT | MODE_LOOPBACK | MODE_DROP_UNICAST_LOOPBACK, false, OWN_MAC,
     true, false, 0},
    {"broadcast loopback kept", MODE_RECV_REDIRECT | MODE_LOOPBACK | MODE_DROP_UNICAST_LOOPBACK, false, BROADCAST,
     true, false, VERDICT_REDIRECT},
    {"drop loopback needs loopback", MODE_RECV_REDIRECT | MODE_DROP_UNICAST_LOOPBACK, false, OWN_MAC, true, true, 0},
};

TEST_F(InterceptionTest, EachModeBitSendsQueuesAndSignalsItsFrames) {
  for (const TModeCase& c : MODE_CASES) {
    SCOPED_TRACE(c.Name);
    Adapters.clear();
    TFakeAdapter& a = Attach(c.Name);
    ASSERT_EQ(a.Mac, OWN_MAC);
    TTestEvent event;
    SetEvent(a, event);
    ASSERT_TRUE(SetMode(a, c.Mode));
    TFrame frame = EtherFrame(100, 5, c.Destination);
    if (c.Send)
      a.SendFromProtocols({frame});
    else
      a.ReceiveFromNetwork({frame}, false, 0, c.Loopback ? NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET : 0);

    const std::vector<TFakeDelivery>& onward = c.Send ? a.Wire : a.Stack;
    const std::vector<TFakeDelivery>& other = c.Send ? a.Stack : a.Wire;
    EXPECT_TRUE(other.empty());
    if (c.GoesOn) {
      ASSERT_EQ(onward.size(), 1u);
      EXPECT_TRUE(onward[0].FromFake[0]);  // the list as it came
      EXPECT_EQ(onward[0].Frames, std::vector<TFrame>{frame});
    } else {
      EXPECT_TRUE(onward.empty());
      // The protocol got its list back, or the miniport.
      EXPECT_EQ(c.Send ? a.SendsCompleted.size() : size_t(a.ReceivesReturned), 1u);
    }
    std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
    if (c.Queued) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(uint32_t(queued[0].Verdict), c.Queued);
      EXPECT_EQ(uint32_t(queued[0].Direction), c.Send ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE);
      EXPECT_EQ(uint32_t(queued[0].FilterIndex), FILTER_INDEX_NONE);
      EXPECT_EQ(uint32_t(queued[0].FromReserve), 0u);
      EXPECT_EQ(FrameOfRecord(queued[0]), frame);
    } else {
      EXPECT_TRUE(queued.empty());
    }
    EXPECT_EQ(event.Signalled(), c.Queued != 0);
    EXPECT_EQ(Globals.Pool.Taken, 0u);
  }
}

TEST_F(InterceptionTest, ListsWhoseFramesAllPassGoOnAsTheyCame) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_SEND_COPY | MODE_RECV_COPY));
  std::vector<TFrame> frames = {EtherFrame(60, 1), EtherFrame(70, 2), EtherFrame(80, 3)};
  a.SendFromProtocols(frames, true);
  a.ReceiveFromNetwork(frames, true);
  ASSERT_EQ(a.Wire.size(), 1u);
  ASSERT_EQ(a.Stack.size(), 1u);
  EXPECT_TRUE(a.Wire[0].FromFake[0]);
  EXPECT_TRUE(a.Stack[0].FromFake[0]);
  EXPECT_EQ(a.Wire[0].Frames, frames);
  EXPECT_EQ(a.Stack[0].Frames, frames);
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(FrameOfRecord(queued[i]), frames[i % 3]);
    EXPECT_EQ(uint32_t(queued[i].Direction), i < 3 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE);
  }
}

TEST_F(InterceptionTest, LanFilterPassesItsTrafficUntouched) {
  TFakeAdapter& a = Attach("A");
  SetTable({LanRule("192.168.0.0", "192.168.255.255")});
  ASSERT_TRUE(SetMode(a, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT));
  TFrame lan = Ipv4("192.168.1.2", "192.168.1.3");
  TFrame wan = Ipv4("192.168.1.2", "8.8.8.8");
  a.SendFromProtocols({lan, wan});
  a.ReceiveFromNetwork({lan, wan});
  ASSERT_EQ(a.Wire.size(), 1u);
  ASSERT_EQ(a.Stack.size(), 1u);
  EXPECT_TRUE(a.Wire[0].FromFake[0]);
  EXPECT_TRUE(a.Stack[0].FromFake[0]);
  EXPECT_EQ(a.Wire[0].Frames, std::vector<TFrame>{lan});
  EXPECT_EQ(a.Stack[0].Frames, std::vector<TFrame>{lan});
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& b : queued) {
    EXPECT_EQ(FrameOfRecord(b), wan);
    EXPECT_EQ(uint32_t(b.Verdict), VERDICT_REDIRECT);
    EXPECT_EQ(uint32_t(b.FilterIndex), FILTER_INDEX_NONE);
  }
  EXPECT_EQ(Counted(0), 2u);
}

TEST_F(InterceptionTest, AConsumedListReinjectsItsPassingFramesOneByOne) {
  TFakeAdapter& a = Attach("A");
  SetTable({LanRule("10.0.0.0", "10.255.255.255")});
  ASSERT_TRUE(SetMode(a, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT));
  std::vector<TFrame> frames = {Ipv4("10.0.0.1", "10.0.0.2"), Ipv4("10.0.0.1", "9.9.9.9"),
                                Ipv4("10.0.0.3", "10.0.0.4")};
  a.SendFromProtocols(frames, true);
  a.ReceiveFromNetwork(frames, true);
  for (const auto* onward : {&a.Wire, &a.Stack}) {
    ASSERT_EQ(onward->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_FALSE((*onward)[i].FromFake[0]);  // a list of the driver's own per frame
      EXPECT_EQ((*onward)[i].Frames, std::vector<TFrame>{frames[i * 2]});
    }
  }
  EXPECT_EQ(a.Stack[0].Count, 1u);
  EXPECT_EQ(a.SendsCompleted.size(), 1u);
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(FrameOfRecord(queued[0]), frames[1]);
  EXPECT_EQ(FrameOfRecord(queued[1]), frames[1]);
  EXPECT_EQ(NdisNblPoolOutstanding(Globals.NblPool), 0);
}

TEST_F(InterceptionTest, RulesThatPassOrDropDecideBeforeTheCopy) {
  TFakeAdapter& a = Attach("A");
  SetTable({LanRule("10.0.0.0", "10.255.255.255"), AnyRule(FILTER_ACTION_DROP)});
  ASSERT_TRUE(SetMode(a, MODE_SEND_COPY | MODE_RECV_COPY));
  TFrame lan = Ipv4("10.0.0.1", "10.0.0.2");
  TFrame dropped = Ipv4("10.0.0.1", "1.1.1.1");
  a.SendFromProtocols({lan, dropped});
  a.ReceiveFromNetwork({lan, dropped});
  EXPECT_EQ(a.WireFrames(), std::vector<TFrame>{lan});
  EXPECT_EQ(a.StackFrames(), std::vector<TFrame>{lan});
  EXPECT_TRUE(Drain(a).empty());  // passed frames get no copy, dropped ones neither
}

TEST_F(InterceptionTest, ModeZeroAndOtherHostsAloneClassifyNothing) {
  TFakeAdapter& a = Attach("A");
  SetTable({AnyRule(FILTER_ACTION_PASS)});
  a.SendFromProtocols({EtherFrame(60)});
  a.ReceiveFromNetwork({EtherFrame(60)});
  ASSERT_TRUE(SetMode(a, MODE_RECV_OTHER_HOSTS));
  a.ReceiveFromNetwork({EtherFrame(60, 0, OTHER_MAC)});
  EXPECT_EQ(Counted(0), 0u);
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);  // the pass rule was not asked
  EXPECT_EQ(uint32_t(queued[0].Verdict), VERDICT_REDIRECT_OTHER_HOST);
  // Mode 0 takes no record at all: it passes frames with the pool empty.
  ASSERT_TRUE(SetMode(a, 0));
  std::vector<INTERMEDIATE_BUFFER*> taken = Exhaust(true);
  a.SendFromProtocols({EtherFrame(60)});
  a.ReceiveFromNetwork({EtherFrame(60)});
  EXPECT_EQ(a.Wire.size(), 2u);
  EXPECT_EQ(a.Stack.size(), 2u);
  GiveBack(taken);
}

TEST_F(InterceptionTest, AnEmptyPoolDropsWholeListsAndTheReserveOnlyPasses) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_SEND_COPY | MODE_RECV_REDIRECT));
  // The counted share used up: copies come from the reserve and are not queued.
  std::vector<INTERMEDIATE_BUFFER*> taken = Exhaust(false);
  a.SendFromProtocols({EtherFrame(60, 1)});
  ASSERT_EQ(a.Wire.size(), 1u);
  EXPECT_TRUE(a.Wire[0].FromFake[0]);
  a.ReceiveFromNetwork({EtherFrame(60, 2)});  // a redirect from the reserve is lost
  EXPECT_TRUE(a.Stack.empty());
  AdapterContext* context = static_cast<AdapterContext*>(a.Module()->Context);
  EXPECT_EQ(context->Dropped.load(), 2u);  // the copy and the redirect, each counted
  GiveBack(taken);
  EXPECT_TRUE(Drain(a).empty());
  // No record at all: the whole list is dropped, records taken for it go back.
  taken = Exhaust(true);
  ReleaseBuffer(taken.back());  // one record left for a list of two frames
  taken.pop_back();
  a.SendFromProtocols({EtherFrame(60, 3), EtherFrame(60, 4)}, true);
  a.ReceiveFromNetwork({EtherFrame(60, 5), EtherFrame(60, 6)}, true);
  EXPECT_EQ(a.Wire.size(), 1u);
  EXPECT_TRUE(a.Stack.empty());
  EXPECT_EQ(a.SendsCompleted.size(), 2u);  // the first after the wire, the second dropped
  EXPECT_EQ(a.ReceivesReturned, 2u);
  EXPECT_EQ(context->Dropped.load(), 6u);  // and every frame of the two lists
  GiveBack(taken);
  EXPECT_TRUE(Drain(a).empty());
  EXPECT_EQ(Globals.Pool.Taken, 0u);
}

TEST_F(InterceptionTest, LongFrames) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT));
  // Sent: cut to what a record holds.
  TFrame big = EtherFrame(1600, 7);
  a.SendFromProtocols({big});
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(FrameOfRecord(queued[0]), TFrame(big.begin(), big.begin() + 1514));
  // Received: the list is dropped and receive segment coalescing turned off.
  a.ReceiveFromNetwork({EtherFrame(60), EtherFrame(1515)}, true);
  EXPECT_TRUE(a.Stack.empty());
  EXPECT_TRUE(Drain(a).empty());
  EXPECT_EQ(Globals.Pool.Taken, 0u);
  ASSERT_FALSE(a.OidsSeen.empty());
  const TFakeOid& oid = a.OidsSeen.back();
  EXPECT_EQ(oid.Oid, OID_TCP_OFFLOAD_PARAMETERS);
  NDIS_OFFLOAD_PARAMETERS p;
  std::memcpy(&p, oid.Data.data(), sizeof p);
  EXPECT_EQ(p.RscIPv4, 1);
  EXPECT_EQ(p.RscIPv6, 1);
  a.ReceiveFromNetwork({EtherFrame(1514)});  // the longest frame is taken whole
  EXPECT_EQ(Drain(a).size(), 1u);
}

TEST_F(InterceptionTest, RawIpMediaPutAnEthernetHeaderInFront) {
  TFakeAdapter& a = Attach("ip", NDIS_MEDIUM_IP);
  ASSERT_TRUE(SetMode(a, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT));
  uint16_t type = htons(ETHERTYPE_IPV6);
  a.Shape = [&](NET_BUFFER_LIST* nbl) { nbl->NetBufferListFrameType = type; };
  TFrame ipv6 = filtertest::TIpFrame::Ipv6("2001:db8::1", "2001:db8::2", IP_PROTOCOL_UDP).Bytes();
  TFrame packet(ipv6.begin() + 14, ipv6.end());
  a.ReceiveFromNetwork({packet});
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  TFrame expected(12, 0);
  expected.push_back(0x86);
  expected.push_back(0xDD);
  expected.insert(expected.end(), packet.begin(), packet.end());
  EXPECT_EQ(FrameOfRecord(queued[0]), expected);
  // Sent: 1500 bytes of IP packet at most. Received: a longer packet drops its list rather
  // than being cut.
  TFrame longPacket(1510, 0x45);
  a.SendFromProtocols({longPacket});
  queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(uint32_t(queued[0].Length), 1514u);
  EXPECT_EQ(TFrame(queued[0].Frame + 14, queued[0].Frame + 1514), TFrame(longPacket.begin(), longPacket.begin() + 1500));
  a.ReceiveFromNetwork({TFrame(1501, 0x45)});
  a.ReceiveFromNetwork({TFrame(1500, 0x45)});
  queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(uint32_t(queued[0].Length), 1514u);
  // A packet of one byte still gets its EtherType.
  a.ReceiveFromNetwork({TFrame(1, 0x45)});
  queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(uint32_t(queued[0].Length), 15u);
  EXPECT_EQ(queued[0].Frame[12], 0x86);
}

// Splits each net buffer's data into descriptors of the given sizes (the rest in the last),
// with 'lead' bytes before the data in the first one.
void Split(NET_BUFFER_LIST* nbl, std::vector<uint32_t> sizes, uint32_t lead) {
  for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb; nb = nb->Next) {
    TFrame data = FrameOf(nb);
    delete[] nb->MdlChain->MappedSystemVa;
    delete nb->MdlChain;
    MDL** tail = &nb->MdlChain;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      size_t n = i + 1 == sizes.size() ? data.size() - at : std::min<size_t>(sizes[i], data.size() - at);
      uint32_t before = i == 0 ? lead : 0;
      auto* m = new MDL{};
      m->MappedSystemVa = new uint8_t[before + n + 1]();
      std::memcpy(m->MappedSystemVa + before, data.data() + at, n);
      m->ByteCount = uint32_t(before + n);
      *tail = m;
      tail = &m->Next;
      at += n;
    }
    nb->CurrentMdl = nb->MdlChain;
    nb->CurrentMdlOffset = lead;
  }
}

TEST_F(InterceptionTest, FramesOverSeveralDescriptors) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT | MODE_LOOPBACK | MODE_DROP_UNICAST_LOOPBACK));
  a.Shape = [](NET_BUFFER_LIST* nbl) { Split(nbl, {3, 40, 1}, 5); };
  TFrame frame = EtherFrame(300, 9);
  a.ReceiveFromNetwork({frame});
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(FrameOfRecord(queued[0]), frame);
  // The destination of a looped-back frame is read across descriptors too.
  a.ReceiveFromNetwork({frame}, false, 0, NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET);
  a.ReceiveFromNetwork({EtherFrame(300, 9, BROADCAST)}, false, 0, NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET);
  queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Frame[0], 0xFF);
  // Too short to name a destination: intercepted, not dropped.
  a.Shape = nullptr;
  a.ReceiveFromNetwork({TFrame{2, 0, 0, 0}}, false, 0, NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET);
  queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(uint32_t(queued[0].Length), 4u);
  EXPECT_TRUE(a.Stack.empty());
}

TEST_F(InterceptionTest, WanMediaDropEveryLoopedBackFrame) {
  TFakeAdapter& a = Attach("wan", NDIS_MEDIUM_WAN);
  ASSERT_TRUE(SetMode(a, MODE_RECV_COPY | MODE_LOOPBACK | MODE_DROP_UNICAST_LOOPBACK));
  a.ReceiveFromNetwork({EtherFrame(60, 0, BROADCAST)}, false, 0, NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET);
  EXPECT_TRUE(a.Stack.empty());
  EXPECT_TRUE(Drain(a).empty());
  a.ReceiveFromNetwork({EtherFrame(60, 0, BROADCAST)});
  EXPECT_EQ(a.Stack.size(), 1u);
}

TEST_F(InterceptionTest, AFrameThatCannotBeCopiedIsLeftOut) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  TFrame good = EtherFrame(60, 1);
  TFrame bad = EtherFrame(60, 2);
  a.Shape = [&](NET_BUFFER_LIST* nbl) {
    for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb; nb = nb->Next)
      if (FrameOf(nb) == bad) nb->CurrentMdl->Unmappable = true;
  };
  // Alone it cannot be judged, so its list goes on unchanged.
  a.ReceiveFromNetwork({bad});
  ASSERT_EQ(a.Stack.size(), 1u);
  EXPECT_TRUE(a.Stack[0].FromFake[0]);
  // In a list that is consumed it is lost.
  a.ReceiveFromNetwork({good, bad}, true);
  EXPECT_EQ(a.Stack.size(), 1u);
  std::vector<INTERMEDIATE_BUFFER> queued = Drain(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(FrameOfRecord(queued[0]), good);
  // An offset outside the first descriptor cannot be copied either.
  a.Shape = [](NET_BUFFER_LIST* nbl) { nbl->FirstNetBuffer->CurrentMdlOffset = 60; };
  a.ReceiveFromNetwork({good});
  EXPECT_EQ(a.Stack.size(), 2u);
  EXPECT_TRUE(Drain(a).empty());
  EXPECT_EQ(Globals.Pool.Taken, 0u);
}

TEST_F(InterceptionTest, ReceiveChainsAndTheResourcesFlag) {
  TFakeAdapter& a = Attach("A");
  SetTable({LanRule("10.0.0.0", "10.255.255.255")});
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  std::vector<TFrame> frames = {Ipv4("10.0.0.1", "10.0.0.2"), Ipv4("10.0.0.1", "9.9.9.9"),
                                Ipv4("10.0.0.3", "10.0.0.4")};
  // One list per frame: the passing lists go up as one chain, the other goes back.
  a.ReceiveFromNetwork(frames, false, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  ASSERT_EQ(a.Stack.size(), 1u);
  EXPECT_EQ(a.Stack[0].Count, 2u);
  EXPECT_EQ(a.Stack[0].Flags, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  EXPECT_EQ(a.Stack[0].Frames, (std::vector<TFrame>{frames[0], frames[2]}));
  EXPECT_EQ(Drain(a).size(), 1u);
  // With the lists only lent: each passing list goes up alone, the others stay where they are.
  a.Stack.clear();
  a.ReceiveFromNetwork(frames, false, NDIS_RECEIVE_FLAGS_RESOURCES);
  ASSERT_EQ(a.Stack.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a.Stack[i].Count, 1u);
    EXPECT_EQ(a.Stack[i].Flags, NDIS_RECEIVE_FLAGS_RESOURCES);
    EXPECT_EQ(a.Stack[i].Frames, std::vector<TFrame>{frames[i * 2]});
    EXPECT_TRUE(a.Stack[i].FromFake[0]);
  }
  EXPECT_EQ(Drain(a).size(), 1u);
}

TEST_F(InterceptionTest, APausedAdapterTakesNoFrames) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT));
  a.Pause();
  a.SendFromProtocols({EtherFrame(60), EtherFrame(60)});
  a.ReceiveFromNetwork({EtherFrame(60), EtherFrame(60)});
  a.ReceiveFromNetwork({EtherFrame(60)}, false, NDIS_RECEIVE_FLAGS_RESOURCES);
  EXPECT_EQ(a.SendsCompleted, (std::vector<NDIS_STATUS>{NDIS_STATUS_PAUSED, NDIS_STATUS_PAUSED}));
  EXPECT_EQ(a.ReceivesReturned, 2u);
  EXPECT_TRUE(a.Wire.empty());
  EXPECT_TRUE(a.Stack.empty());
  a.Restart();
  EXPECT_TRUE(Drain(a).empty());
}

}  // namespace

namespace {

// A caller whose memory is only the given range.
class TRangeCaller : public TLocalCaller {
 public:
  TRangeCaller(const void* p, size_t n) : FLow(Addr(p)), FHigh(Addr(p) + n) {}
  bool Probe(uint64_t address, size_t length, bool forWrite) override {
    return length == 0 || (address >= FLow && address <= FHigh && length <= FHigh - address &&
                           TLocalCaller::Probe(address, length, forWrite));
  }

 private:
  uint64_t FLow, FHigh;
};

TEST_F(InterceptionTest, ACrossAdapterReadBeyondItsArrayTakesNoFrame) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  a.ReceiveFromNetwork({EtherFrame(60, 1), EtherFrame(60, 2), EtherFrame(60, 3)});
  // The array of two addresses ends the caller's memory.
  struct TMemory {
    INTERMEDIATE_BUFFER Buffers[2];
    uint64_t Array[2];
  };
  auto memory = std::make_unique<TMemory>();
  for (int i = 0; i < 2; ++i) memory->Array[i] = Addr(&memory->Buffers[i]);
  TRangeCaller caller(memory.get(), sizeof(TMemory));
  AnyAdapterBatchRequest request{Addr(memory->Array), 3};
  EXPECT_EQ(File->Control(&caller, IOCTL_PF_READ_BATCH_ANY_ADAPTER, &request, sizeof request, 12).Status,
            STATUS_INVALID_PARAMETER);
  request.Count = 2;
  TIoResult r = File->Control(&caller, IOCTL_PF_READ_BATCH_ANY_ADAPTER, &request, sizeof request, 12);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(FrameOfRecord(memory->Buffers[0]), EtherFrame(60, 1));  // nothing was lost before
  EXPECT_EQ(Drain(a).size(), 1u);
}

}  // namespace
