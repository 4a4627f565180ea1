// The orvdrv process bound to one end of a veth pair, driven through liborvapi.so as the
// service drives it: traffic passes in mode 0; a client that reads every frame on the packet
// event and sends it on keeps TCP flowing; one that drops them stops it, except what the LAN
// filter table passes; a killed client leaves the adapter passing again at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "AdapterName.h"
#include "Events.h"
#include "LinkInfo.h"
#include "OrvdrvFixture.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

class OrvdrvTest : public OrvdrvFixture {
 protected:
  void TearDown() override {
    StopClient();
    OrvdrvFixture::TearDown();
  }

  void StartClient(TClientAction action) {
    Stop = false;
    ADAPTER_HANDLE adapter = Adapter();
    Client = std::thread([this, adapter, action] { RunClient(Driver, adapter, action, Stop, Frames); });
  }
  void StopClient() {
    Stop = true;
    if (Client.joinable()) Client.join();
  }

  std::thread Client;
  std::atomic<bool> Stop{false};
  std::atomic<uint64_t> Frames{0};
};

TEST_F(OrvdrvTest, ModeZeroPassesTrafficAndTheAdapterAnswersFromTheInterface) {
  StartHost({"vetha"});
  const AdapterListRecord list = Adapters();
  EXPECT_EQ(list.InternalNames[0], AdapterInternalName("vetha"));
  char friendly[256];
  ASSERT_TRUE(ConvertWindows2000AdapterName(list.InternalNames[0], friendly, sizeof friendly));
  EXPECT_STREQ(friendly, "vetha");
  const auto link = QueryLink("vetha");
  ASSERT_TRUE(link);
  EXPECT_EQ(std::memcmp(list.CurrentAddress[0], link->Address, 6), 0);
  EXPECT_EQ(list.MTU[0], 1500);

  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EXPECT_TRUE(PingFromB("fd00:201::1"));
  EchoTransfer(*Ns, 4 << 20);

  // The packet filter is the interface's: promiscuous reception is taken and given back.
  uint32_t filter = 0;
  ASSERT_TRUE(GetHwPacketFilter(Driver, Adapter(), &filter));
  EXPECT_EQ(filter & NDIS_PACKET_TYPE_PROMISCUOUS, 0u);
  ASSERT_TRUE(SetHwPacketFilter(Driver, Adapter(), filter | NDIS_PACKET_TYPE_PROMISCUOUS));
  EXPECT_GT(QueryLink("vetha")->Promiscuity, 0u);
  ASSERT_TRUE(GetHwPacketFilter(Driver, Adapter(), &filter));
  EXPECT_NE(filter & NDIS_PACKET_TYPE_PROMISCUOUS, 0u);
  ASSERT_TRUE(SetHwPacketFilter(Driver, Adapter(), filter & ~NDIS_PACKET_TYPE_PROMISCUOUS));
  EXPECT_EQ(QueryLink("vetha")->Promiscuity, 0u);
}

TEST_F(OrvdrvTest, AClientThatSendsEveryFrameOnKeepsTcpFlowing) {
  StartHost({"vetha"});
  StartClient(TClientAction::Echo);
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EXPECT_TRUE(PingFromB("fd00:201::1"));
  EchoTransfer(*Ns, 2 << 20);
  EXPECT_GT(Frames.load(), 1000u);  // every frame went through the client
}

TEST_F(OrvdrvTest, DroppedFramesStopTrafficExceptWhatTheLanTablePasses) {
  StartHost({"vetha"});
  ASSERT_TRUE(PingFromB("10.201.0.1", 1));
  StartClient(TClientAction::Drop);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));

  // The LAN range (and address resolution in it) passes the driver untouched.
  std::vector<uint8_t> bytes(FilterTableSize(2));
  auto* table = reinterpret_cast<FilterTable*>(bytes.data());
  table->Count = 2;
  auto passRule = [&](uint32_t n, uint32_t layer) -> FilterRule& {
    table->Rules[n].DirectionFlags = FILTER_DIRECTION_IN | FILTER_DIRECTION_OUT;
    table->Rules[n].Action = FILTER_ACTION_PASS;
    table->Rules[n].ValidLayers = layer;
    return table->Rules[n];
  };
  FilterRule& lan = passRule(0, FILTER_LAYER_NETWORK);
  lan.NetworkType = FILTER_NETWORK_IPV4;
  lan.NetworkValidFields = FILTER_NETWORK_SRC_ADDR;
  lan.IPv4.SourceForm = FILTER_ADDRESS_MASK;
  const uint8_t net[4] = {10, 201, 0, 0}, mask[4] = {255, 255, 255, 0};
  std::memcpy(lan.IPv4.SourceAddress, net, 4);
  std::memcpy(lan.IPv4.SourceMask, mask, 4);
  FilterRule& arp = passRule(1, FILTER_LAYER_LINK);
  arp.LinkType = FILTER_LINK_ETHERNET;
  arp.LinkValidFields = FILTER_LINK_ETHER_TYPE;
  arp.EtherType = 0x0806;
  ASSERT_TRUE(SetPacketFilterTable(Driver, table));
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EchoTransfer(*Ns, 1 << 20);
  // Out of the range, still dropped.
  EXPECT_FALSE(PingFromB("fd00:201::1", 1));
  ASSERT_TRUE(ResetPacketFilterTable(Driver));
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));
}

TEST_F(OrvdrvTest, KillingTheClientReturnsTheAdapterToPassThrough) {
  StartHost({"vetha"});
  const ADAPTER_HANDLE adapter = Adapter();
  // The test's own handle would keep the driver's state: only the client's stays open.
  CloseFilterDriver(Driver);
  Driver = nullptr;
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    HANDLE d = OpenFilterDriver("ORVDRV");
    std::atomic<bool> never{false};
    std::atomic<uint64_t> frames{0};
    if (d) RunClient(d, adapter, TClientAction::Drop, never, frames);
    _exit(1);
  }
  const auto deadline = TClock::now() + 5s;
  bool dropping = false;
  while (!dropping && TClock::now() < deadline) dropping = !PingFromB("10.201.0.1", 1);
  EXPECT_TRUE(dropping);
  ASSERT_EQ(kill(client, SIGKILL), 0);
  ASSERT_EQ(waitpid(client, nullptr, 0), client);
  const auto killed = TClock::now();
  bool passing = false;
  while (!passing && TClock::now() < killed + 1s)
    passing = Sh("ip netns exec " + Ns->B() + " ping -n -q -c 1 -W 0.2 10.201.0.1") == 0;
  EXPECT_TRUE(passing) << "still intercepting a second after the client died";
}

TEST_F(OrvdrvTest, InterfacesAreAttachedAndDetachedAsTheyComeAndGo) {
  StartHost({"vetha", "lmvethc"}, 1);
  TEvent changed;
  ASSERT_TRUE(SetAdapterListChangeEvent(Driver, &changed));
  ASSERT_EQ(Sh("ip link add lmvethc type veth peer name lmvethd"), 0);
  ASSERT_EQ(Sh("ip link set lmvethc up"), 0);
  EXPECT_EQ(changed.WaitFor(5000), TWaitResult::wrSignaled);
  auto waitCount = [&](uint32_t n) {
    const auto deadline = TClock::now() + 5s;
    while (Adapters().Count != n && TClock::now() < deadline) std::this_thread::sleep_for(20ms);
    return Adapters().Count;
  };
  ASSERT_EQ(waitCount(2), 2u);
  EXPECT_EQ(Adapters().InternalNames[0], AdapterInternalName("lmvethc"));
  changed.ResetEvent();
  ASSERT_EQ(Sh("ip link del lmvethc"), 0);
  EXPECT_EQ(changed.WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_EQ(waitCount(1), 1u);
  EXPECT_EQ(Adapters().InternalNames[0], AdapterInternalName("vetha"));
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
}

TEST_F(OrvdrvTest, TheRegistryNamesTheAdaptersTheirStartUpModeAndTheMtuDecrement) {
  ASSERT_TRUE(TRegistry().Edit([](TRegistryText& r) {
    const char* key = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ORVDRV\\Parameters";
    r.WriteString(key, "Adapters", "vetha");
    r.WriteInteger(key, "StartupMode", MODE_SEND_REDIRECT | MODE_RECV_REDIRECT);
    r.WriteInteger(key, "MTUDecrement", 40);
    return true;
  }));
  StartHost({});
  // The host's stack sends packets smaller by the decrement; the adapter keeps its MTU.
  EXPECT_EQ(QueryLink("lmtap0")->MTU, 1460u);
  EXPECT_EQ(Adapters().MTU[0], 1500);
  // Every frame waits for a client that never reads.
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));
}

TEST_F(OrvdrvTest, TheTapCarrierFollowsTheInterface) {
  StartHost({"vetha"});
  auto tapCarrier = [&](bool want) {
    for (int i = 0; i < 40; ++i, std::this_thread::sleep_for(50ms))
      if (QueryLink("lmtap0")->Carrier == want) return true;
    return false;
  };
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb down"), 0);
  EXPECT_TRUE(tapCarrier(false));
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb up"), 0);
  EXPECT_TRUE(tapCarrier(true));
  EXPECT_TRUE(PingFromB("10.201.0.1"));
}

}  // namespace
