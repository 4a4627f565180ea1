// The orvdrv process bound to one end of a veth pair, driven through liborvapi.so as the
// service drives it: traffic passes in mode 0; a client that reads every frame on the packet
// event and sends it on keeps TCP flowing; one that drops them stops it, except what the LAN
// filter table passes; a killed client leaves the adapter passing again at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "AdapterName.h"
#include "Events.h"
#include "LinkInfo.h"
#include "OrvdrvFixture.h"
#include "PacketSocket.h"
#include "Paths.h"
#include "Process.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The MTU of orvdrv's TAP device; 0 while there is none.
uint32_t TapMTU() {
  const auto tap = QueryLink("lmtap0");
  return tap ? tap->MTU : 0;
}

class OrvdrvTest : public OrvdrvFixture {
 protected:
  void TearDown() override {
    StopClient();
    OrvdrvFixture::TearDown();
  }

  // Stops orvdrv as an administrator would (SIGTERM); it must end cleanly.
  void StopHost() {
    if (Driver) CloseFilterDriver(Driver);
    Driver = nullptr;
    SignalProcess(Host, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(Host, &status, 0), Host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "orvdrv ended with " << status;
    Host = -1;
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

  // Kills orvdrv as a crash would (SIGKILL): it gives nothing back.
  void KillHost() {
    if (Driver) CloseFilterDriver(Driver);
    Driver = nullptr;
    SignalProcess(Host, SIGKILL);
    EXPECT_EQ(waitpid(Host, nullptr, 0), Host);
    Host = -1;
  }

  // The addresses and routes of an interface in namespace A, as `ip` lists them.
  std::string ConfigOf(const std::string& interface) {
    const std::string ip = "ip -n " + Ns->A();
    return Output(ip + " -o addr show dev " + interface + "; " + ip + " route show dev " + interface + "; " + ip +
                  " -6 route show dev " + interface);
  }
  // Whether the interface holds every one of the parts, and none of the absent ones.
  bool Holds(const std::string& interface, const std::vector<std::string>& parts,
             const std::vector<std::string>& absent = {}) {
    const std::string config = ConfigOf(interface);
    for (const auto& p : parts)
      if (!Contains(config, p)) return false;
    for (const auto& p : absent)
      if (Contains(config, p)) return false;
    return true;
  }
  // Permanent neighbour entries for 10.201.0.1 in B and 10.201.0.2 on the TAP device in A.
  void PinNeighbours() {
    const auto tap = QueryLink("lmtap0");
    ASSERT_TRUE(tap);
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", tap->Address[0], tap->Address[1], tap->Address[2],
                  tap->Address[3], tap->Address[4], tap->Address[5]);
    ASSERT_EQ(Sh("ip -n " + Ns->B() + " neigh replace 10.201.0.1 lladdr " + mac + " dev vethb nud permanent"), 0);
    std::string wire = Output("ip netns exec " + Ns->B() + " cat /sys/class/net/vethb/address");
    wire.erase(wire.find_last_not_of(" \n") + 1);
    ASSERT_EQ(Sh("ip -n " + Ns->A() + " neigh replace 10.201.0.2 lladdr " + wire + " dev lmtap0 nud permanent"), 0);
  }
  std::string HostLogText() {
    std::ifstream in(HostLog);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
  // Both ends know each other's MAC address for good: an address resolution left in its
  // one-second retry by the dropped frames would otherwise hold the first echo back.
  ASSERT_NO_FATAL_FAILURE(PinNeighbours());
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
  ASSERT_EQ(SignalProcess(client, SIGKILL), 0);
  ASSERT_EQ(waitpid(client, nullptr, 0), client);
  const auto killed = TClock::now();
  const bool passing =
      Eventually([&] { return Sh("ip netns exec " + Ns->B() + " ping -n -q -c 1 -W 0.2 10.201.0.1") == 0; }, 10s);
  EXPECT_TRUE(passing) << "still intercepting "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - killed).count()
                       << " ms after the client died";
}

TEST_F(OrvdrvTest, InterfacesAreAttachedAndDetachedAsTheyComeAndGo) {
  StartHost({"vetha", "lmvethc"}, 1);
  TEvent changed;
  ASSERT_TRUE(SetAdapterListChangeEvent(Driver, &changed));
  ASSERT_EQ(Sh("ip link add lmvethc type veth peer name lmvethd"), 0);
  ASSERT_EQ(Sh("ip link set lmvethc up"), 0);
  EXPECT_EQ(changed.WaitFor(5000), TWaitResult::wrSignaled);
  ASSERT_EQ(WaitForAdapters(2), 2u);
  EXPECT_EQ(Adapters().InternalNames[0], AdapterInternalName("lmvethc"));
  changed.ResetEvent();
  ASSERT_EQ(Sh("ip link del lmvethc"), 0);
  EXPECT_EQ(changed.WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_EQ(WaitForAdapters(1), 1u);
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
  // Also after the interface's MTU changed.
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set vetha mtu 1400"), 0);
  EXPECT_TRUE(Eventually([] { return TapMTU() == 1360u; })) << TapMTU();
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
  // Stopped without a carrier, the routes the kernel marks as down go back all the same.
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb down"), 0);
  EXPECT_TRUE(tapCarrier(false));
  StopHost();
  EXPECT_TRUE(Holds("vetha", {"10.201.0.1/24", "fd00:201::1/64", "10.202.0.0/24 via 10.201.0.2"})) << ConfigOf("vetha");
}

// The lines the commands print, without the marks of address detection still in progress,
// and without the note `ip` prints when the namespace of a veth peer cannot be named while
// other namespaces come and go (tests running beside this one).
std::set<std::string> Lines(const std::vector<std::string>& commands) {
  std::set<std::string> lines;
  for (const auto& command : commands) {
    const std::string text = Output(command);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = std::min(text.find('\n', at), text.size());
      std::string line = text.substr(at, end + 1 - at);
      if (Contains(line, "Peer netns reference is invalid")) continue;
      if (const size_t mark = line.find(" tentative"); mark != std::string::npos) line.erase(mark, 10);
      lines.insert(command + ": " + line);
    }
  }
  return lines;
}

// The interface as the host must leave it: offloads (requested and active), addresses and
// routes, flags, the settings that kept its stack out, its ingress queue and filters.
std::set<std::string> InterfaceState(const std::string& ns) {
  const std::string in = "ip netns exec " + ns + " ", ip = "ip -n " + ns + " ";
  return Lines({in + "ethtool -k vetha", ip + "-o addr show dev vetha", ip + "route show dev vetha",
                ip + "-6 route show dev vetha", ip + "link show dev vetha",
                in + "sysctl net.ipv4.conf.vetha.rp_filter net.ipv6.conf.vetha.disable_ipv6",
                in + "tc qdisc show dev vetha", in + "tc filter show dev vetha ingress"});
}

// The lines of one state that the other lacks.
std::string Missing(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::string text;
  for (const auto& line : from)
    if (!in.count(line)) text += line;
  return text;
}

TEST_F(OrvdrvTest, StoppedAndStartedFiveTimesTheInterfaceGetsEverythingBack) {
  // Offloads asked for that cannot be on (segmentation without transmit checksums) make the
  // kernel answer the restore with a note instead of zero.
  ASSERT_EQ(Sh("ip netns exec " + Ns->A() + " ethtool -K vetha tx off"), 0);
  const auto before = InterfaceState(Ns->A());
  for (int round = 1; round <= 5; ++round) {
    StartHost({"vetha"});
    EXPECT_TRUE(PingFromB("10.201.0.1", 1)) << "round " << round;
    StopHost();
    const auto after = InterfaceState(Ns->A());
    EXPECT_EQ(after, before) << "after round " << round << ", lost:\n"
                             << Missing(before, after) << "gained:\n"
                             << Missing(after, before);
    for (const char* record : {"run/orvanta/offloads-vetha", "run/orvanta/ipconfig-vetha"})
      EXPECT_FALSE(std::ifstream(MachinePath(record))) << record << " left after round " << round;
  }
}

// A counter of A's stack (its network namespace is the calling thread's), e.g. "Ip", "InReceives".
uint64_t StackCounter(const std::string& group, const std::string& counter) {
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values))
    if (names.rfind(group + ": ", 0) == 0) {
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value)
        if (name == counter) return std::stoull(value);
    }
  return 0;
}

// The IP packets other than TCP segments that A's stack has received so far: the last
// segments of an earlier transfer may still come in through the host.
uint64_t IpPacketsReceived() { return StackCounter("Ip", "InReceives") - StackCounter("Tcp", "InSegs"); }

// A connected socket takes datagrams by early demultiplexing, past the reverse-path check:
// the stack must still see each frame once, through the TAP device.
TEST_F(OrvdrvTest, TheStackReceivesEachFrameOnce) {
  StartHost({"vetha"});
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  timeval tv{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{}, peer{};
  local.sin_family = peer.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("10.201.0.1");
  local.sin_port = htons(5555);
  peer.sin_addr.s_addr = inet_addr("10.201.0.2");
  peer.sin_port = htons(5556);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  EchoTransfer(*Ns, 1 << 20);  // neighbours known both ways
  constexpr uint32_t kSent = 3000;
  const uint64_t packetsBefore = IpPacketsReceived();
  Ns->InB([&] {
    const int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(b, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    for (uint32_t i = 0; i < kSent; ++i) {
      ASSERT_EQ(sendto(b, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&local), sizeof local), ssize_t(sizeof i));
      if (i % 100 == 99) std::this_thread::sleep_for(1ms);
    }
    close(b);
  });
  std::vector<int> seen(kSent, 0);
  uint32_t received = 0, value;
  while (recv(s, &value, sizeof value, 0) == ssize_t(sizeof value))
    if (value < kSent) ++seen[value], ++received;
  close(s);
  EXPECT_EQ(received, kSent);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSent);
  EXPECT_LT(IpPacketsReceived() - packetsBefore, kSent + 100);
  EchoTransfer(*Ns, 4 << 20);
}

// With a client that does not keep up, the packet pool fills with the interface's frames up
// to a margin; past it bulk frames are dropped by the host and control frames still queue.
TEST_F(OrvdrvTest, AFullPacketPoolDropsBulkFramesBeforeControlFrames) {
  ASSERT_TRUE(TRegistry().Edit([](TRegistryText& r) {
    r.WriteInteger("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ORVDRV\\Parameters", "StartupMode",
                   MODE_RECV_REDIRECT);
    return true;
  }));
  StartHost({"vetha"});
  const auto a = QueryLink("vetha");
  ASSERT_TRUE(a);
  auto frame = [&](uint16_t type, uint32_t number) {
    std::vector<uint8_t> f(60, 0);
    std::memcpy(f.data(), a->Address, 6);
    f[6] = 2, f[11] = 9, f[12] = uint8_t(type >> 8), f[13] = uint8_t(type);
    std::memcpy(f.data() + 14, "LMPOOL", 6);
    std::memcpy(f.data() + 20, &number, 4);
    return f;
  };
  // The flood first, then the control frames behind it.
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 3000; ++i) frames.push_back(frame(0x88B5, i));
  for (uint32_t i = 0; i < 10; ++i) frames.push_back(frame(0x0806, i));
  Ns->InB([&] {
    TPacketSocket s;
    s.Open(QueryLink("vethb")->Index);
    for (const auto& f : frames) {
      const TFrameRef ref{f.data(), uint32_t(f.size())};
      s.Send(&ref, 1);
    }
  });
  std::this_thread::sleep_for(1s);  // the host takes the frames from the kernel meanwhile
  std::vector<INTERMEDIATE_BUFFER> buffers(256);
  std::vector<uint8_t> bytes(PacketBatchRequestSize(256));
  auto* read = reinterpret_cast<PacketBatchRequest*>(bytes.data());
  read->AdapterHandle = Adapter();
  for (uint32_t i = 0; i < 256; ++i) read->Buffers[i] = reinterpret_cast<uintptr_t>(&buffers[i]);
  uint32_t bulk = 0, control = 0;
  // The host reads control frames first, so they may be queued ahead of bulk frames: read
  // until every control frame is in and the queue is empty.
  const auto deadline = TClock::now() + 10s;
  int idle = 0;
  while (TClock::now() < deadline) {
    read->Requested = 256;
    if (!ReadPackets(Driver, read) || read->Done == 0) {
      if (control == 10 && ++idle >= 20) break;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    idle = 0;
    for (uint32_t i = 0; i < read->Done; ++i)
      if (buffers[i].Length == 60 && std::memcmp(buffers[i].Frame + 14, "LMPOOL", 6) == 0)
        ++(buffers[i].Frame[13] == 0x06 ? control : bulk);
  }
  EXPECT_EQ(control, 10u);
  EXPECT_GT(bulk, 1000u);
  EXPECT_LT(bulk, 2000u);  // the pool holds 1845 counted records, the last 256 for control frames
}

// Addresses and routes given to the interface while it is bound (by an administrator, a network
// manager, a DHCP client renewing its lease) move to its TAP device, each move logged; the
// unbind gives them back with the rest.
TEST_F(OrvdrvTest, AddressesGivenToTheBoundInterfaceMoveToTheTapDevice) {
  HostLog = MachinePath("orvdrv-follow.log");
  StartHost({"vetha"});
  const std::string a = "ip -n " + Ns->A() + " ", b = "ip -n " + Ns->B() + " ";
  ASSERT_EQ(Sh(b + "addr add 10.251.2.2/24 dev vethb"), 0);
  ASSERT_EQ(Sh(b + "addr add 10.252.0.1/32 dev vethb"), 0);
  ASSERT_EQ(Sh(a + "addr add 10.251.2.1/24 dev vetha"), 0);
  ASSERT_EQ(Sh(a + "route add 10.252.0.0/24 dev vetha"), 0);
  EXPECT_TRUE(Eventually([&] { return Holds("lmtap0", {"10.251.2.1/24", "10.252.0.0/24"}); }))
      << ConfigOf("lmtap0");
  EXPECT_TRUE(Eventually([&] { return !Contains(ConfigOf("vetha"), "inet "); })) << ConfigOf("vetha");
  EXPECT_TRUE(PingFromB("10.251.2.1", 3));
  EXPECT_TRUE(Ping(Ns->A(), "10.252.0.1"));
  EXPECT_TRUE(Contains(HostLogText(), "address 10.251.2.1/24 moved to lmtap0")) << HostLogText();
  EXPECT_TRUE(Contains(HostLogText(), "route 10.252.0.0/24 moved to lmtap0")) << HostLogText();

  // A lease renewed: the address the TAP device holds is put on the interface again.
  ASSERT_EQ(Sh(a + "addr add 10.201.0.1/24 dev vetha"), 0);
  EXPECT_TRUE(Eventually([&] { return !Contains(ConfigOf("vetha"), "inet "); })) << ConfigOf("vetha");
  EXPECT_TRUE(PingFromB("10.201.0.1", 3));
  EchoTransfer(*Ns, 1 << 20);

  // Added and removed at once: gone before the host looked, or moved before the removal,
  // which then fails; never on both.
  const int batch = Sh("printf 'addr add 10.251.3.1/24 dev vetha\naddr del 10.251.3.1/24 dev vetha\n' | " + a +
                       "-batch -");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Contains(ConfigOf("vetha"), "10.251.3.1"));
  EXPECT_EQ(Contains(ConfigOf("lmtap0"), "10.251.3.1/24"), batch != 0) << ConfigOf("lmtap0");
  Sh(a + "addr del 10.251.3.1/24 dev lmtap0");

  StopHost();
  EXPECT_TRUE(Holds("vetha", {"10.201.0.1/24", "fd00:201::1/64", "10.251.2.1/24", "10.202.0.0/24 via 10.201.0.2",
                              "10.252.0.0/24"}))
      << ConfigOf("vetha");
  EXPECT_TRUE(PingFromB("10.251.2.1"));
  EXPECT_FALSE(std::ifstream(MachinePath("run/orvanta/ipconfig-vetha")));
}

// The record of a bound interface follows what its TAP device holds: orvdrv killed after a
// later move gives it back on its next start, and not what was taken off the TAP device.
TEST_F(OrvdrvTest, AHostKilledAfterALaterMoveGivesItBackOnItsNextStart) {
  StartHost({"vetha"});
  const std::string a = "ip -n " + Ns->A() + " ";
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " addr add 10.251.2.2/24 dev vethb"), 0);
  ASSERT_EQ(Sh(a + "addr add 10.251.2.1/24 dev vetha"), 0);
  ASSERT_EQ(Sh(a + "route add 10.252.0.0/24 dev vetha"), 0);
  ASSERT_EQ(Sh(a + "addr del fd00:201::1/64 dev lmtap0"), 0);
  ASSERT_TRUE(Eventually([&] { return Holds("lmtap0", {"10.251.2.1/24", "10.252.0.0/24"}); })) << ConfigOf("lmtap0");
  // The record follows the last change too (it holds the netlink messages in hexadecimal).
  EXPECT_TRUE(Eventually([] {
    std::ifstream in(MachinePath("run/orvanta/ipconfig-vetha"));
    const std::string record((std::istreambuf_iterator<char>(in)), {});
    return Contains(record, "0afb0201") && !Contains(record, "fd000201000000000000000000000001");
  }));
  KillHost();
  EXPECT_FALSE(PingFromB("10.251.2.1", 1));

  StartHost({"vetha"});
  EXPECT_TRUE(Eventually([&] {
    return Holds("lmtap0", {"10.201.0.1/24", "10.251.2.1/24", "10.202.0.0/24 via 10.201.0.2", "10.252.0.0/24"});
  })) << ConfigOf("lmtap0");
  EXPECT_TRUE(PingFromB("10.251.2.1", 3));
  EXPECT_TRUE(PingFromB("10.201.0.1", 3));
  StopHost();
  EXPECT_TRUE(Holds("vetha", {"10.201.0.1/24", "10.251.2.1/24", "10.202.0.0/24 via 10.201.0.2", "10.252.0.0/24"},
                    {"fd00:201::1"}))
      << ConfigOf("vetha");
}

// An interface deleted and made again under the same name is bound again, and its TAP device
// gets back what the old one held; addresses put on the new interface go there too.
TEST_F(OrvdrvTest, ARecreatedInterfaceGetsBackWhatItsTapDeviceHeld) {
  StartHost({"vetha"});
  const std::string a = "ip -n " + Ns->A() + " ", b = "ip -n " + Ns->B() + " ";
  ASSERT_EQ(Sh(a + "link del vetha"), 0);
  ASSERT_EQ(WaitForAdapters(0), 0u);
  ASSERT_EQ(Sh(a + "link add vetha type veth peer name vethb netns " + Ns->B()), 0);
  ASSERT_EQ(Sh(b + "addr add 10.201.0.2/24 dev vethb"), 0);
  ASSERT_EQ(Sh(b + "addr add fd00:201::2/64 dev vethb nodad"), 0);
  ASSERT_EQ(Sh("ip netns exec " + Ns->B() + " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off"), 0);
  ASSERT_EQ(Sh(b + "link set vethb up"), 0);
  ASSERT_EQ(Sh(a + "link set vetha up"), 0);
  ASSERT_EQ(WaitForAdapters(1), 1u);
  EXPECT_TRUE(Eventually([&] {
    return Holds("lmtap0", {"10.201.0.1/24", "fd00:201::1/64", "10.202.0.0/24 via 10.201.0.2"});
  })) << ConfigOf("lmtap0");
  EXPECT_TRUE(PingFromB("10.201.0.1", 3));
  EXPECT_TRUE(PingFromB("fd00:201::1", 3));
  EchoTransfer(*Ns, 1 << 20);

  // A network manager configures the new interface as it did the old one.
  ASSERT_EQ(Sh(a + "addr add 10.201.0.1/24 dev vetha"), 0);
  EXPECT_TRUE(Eventually([&] { return !Contains(ConfigOf("vetha"), "inet "); })) << ConfigOf("vetha");
  EXPECT_TRUE(PingFromB("10.201.0.1", 3));
  EchoTransfer(*Ns, 1 << 20);

  StopHost();
  EXPECT_TRUE(Holds("vetha", {"10.201.0.1/24", "fd00:201::1/64", "10.202.0.0/24 via 10.201.0.2"})) << ConfigOf("vetha");
  EXPECT_TRUE(PingFromB("10.201.0.1"));
}

// The TAP device takes each new MTU of the interface (at most 1500), so the host's stack sends
// and asks for no larger packets than the interface carries.
TEST_F(OrvdrvTest, TheTapDeviceFollowsTheMtuOfTheInterface) {
  HostLog = MachinePath("orvdrv-mtu.log");
  StartHost({"vetha"});
  const std::pair<uint32_t, uint32_t> steps[] = {{9000, 1500}, {1280, 1280}, {1400, 1400}};
  for (const auto& [mtu, tap] : steps) {
    ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set vetha mtu " + std::to_string(mtu)), 0);
    EXPECT_TRUE(Eventually([&, tap = tap] { return TapMTU() == tap; })) << mtu << ": " << TapMTU();
  }
  EchoTransfer(*Ns, 300 << 10);
  EXPECT_TRUE(Contains(HostLogText(), "MTU")) << HostLogText();
}

}  // namespace
