// A bridge on live traffic: orvdrv binds vetha (towards namespace B) and vethc (towards a third
// namespace C) in namespace A, the engine's packet threads in this process bridge the two.
// Multicast received on the bridge reaches A's own stack as well as the other side: neighbour
// discovery to A works once the caches are flushed, and A's members of an IPv4 group hear it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "EngineHost.h"
#include "LinkInfo.h"
#include "OrvdrvFixture.h"

namespace {

// A UDP socket of the calling thread's namespace bound to the group's port and joined to the
// group on the interface that holds local; -1 when it cannot be made.
int GroupMember(const char* group, const char* local, uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = InetAddress(group, port);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = inet_addr(group);
  m.imr_interface.s_addr = inet_addr(local);
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Whether a datagram "hello" arrives on the socket within a second.
bool Hears(int s) {
  char buffer[16];
  for (int i = 0; i < 5; ++i)
    if (recv(s, buffer, sizeof buffer, 0) == 5 && std::memcmp(buffer, "hello", 5) == 0) return true;
  return false;
}

class BridgeE2E : public OrvdrvFixture {
 protected:
  void SetUp() override {
    OrvdrvFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Its name starts as B's does, so a test program that died leaves nothing for long.
    C = Ns->B() + "c";
    const std::string a = "ip -n " + Ns->A() + " ", c = "ip -n " + C + " ";
    for (const std::string& step :
         {"ip netns add " + C, a + "link add vethc type veth peer name vethd netns " + C, c + "link set lo up",
          c + "addr add 10.201.0.3/24 dev vethd", c + "addr add fd00:201::3/64 dev vethd nodad",
          a + "link set vethc up", c + "link set vethd up",
          "ip netns exec " + C + " ethtool -K vethd tso off gso off gro off tx-udp-segmentation off"})
      ASSERT_EQ(Sh(step), 0) << step;
    ASSERT_NO_FATAL_FAILURE(StartHost({"vetha", "vethc"}, 2));
    Engine = std::make_unique<TEngineHost>(Driver);
    Engine->StartThreads();
    ASSERT_EQ(Engine->Threads.size(), 2u);
    auto bridge = std::make_unique<TCoreBridgeItem>();
    bridge->SetName("B to C");
    bridge->SrcAdapterID = Engine->Threads[0]->Adapter().ID();
    bridge->DstAdapterID = Engine->Threads[1]->Adapter().ID();
    CoreBridgeList.LockedAddItem(std::move(bridge));
    for (const char* name : {"vetha", "vethc"}) {
      bool promiscuous = false;
      for (int i = 0; i < 100 && !promiscuous; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        promiscuous = QueryLink(name)->Promiscuity > 0;
      ASSERT_TRUE(promiscuous) << name;
    }
  }
  void TearDown() override {
    Engine.reset();
    OrvdrvFixture::TearDown();
    if (!C.empty()) Sh("ip netns del " + C);
  }

  std::string C;
  std::unique_ptr<TEngineHost> Engine;
};

TEST_F(BridgeE2E, NeighbourDiscoveryAndMulticastReachTheBridgingHostAndTheOtherSide) {
  // Across the bridge, and to A's own addresses, with every neighbour cache flushed first:
  // the solicitations and ARP requests go to group addresses.
  for (const std::string& ns : {Ns->A(), Ns->B(), C}) ASSERT_EQ(Sh("ip -n " + ns + " neigh flush all"), 0);
  EXPECT_TRUE(PingFromB("fd00:201::3"));
  EXPECT_TRUE(PingFromB("10.201.0.3"));
  EXPECT_TRUE(PingFromB("fd00:201::1"));
  EXPECT_TRUE(PingFromB("10.201.0.1"));

  // A datagram B sends to a group reaches the members on both sides.
  // This thread is in A; C is no namespace of the pair, so its member is made on a thread
  // that enters it.
  const int inA = GroupMember("239.1.2.3", "10.201.0.1", 9300);
  int inC = -1;
  std::thread([&] {
    const int fd = open(("/run/netns/" + C).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) inC = GroupMember("239.1.2.3", "10.201.0.3", 9300);
    if (fd >= 0) close(fd);
  }).join();
  ASSERT_GE(inA, 0);
  ASSERT_GE(inC, 0);
  Ns->InB([] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr out{};
    out.s_addr = inet_addr("10.201.0.2");
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    const sockaddr_in to = InetAddress("239.1.2.3", 9300);
    for (int i = 0; i < 3; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      sendto(s, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(s);
  });
  EXPECT_TRUE(Hears(inA));
  EXPECT_TRUE(Hears(inC));
  close(inA);
  close(inC);
}

}  // namespace
