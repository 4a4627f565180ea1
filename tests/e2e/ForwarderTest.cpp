// The bare packet path: one end of a veth pair bound with its packet socket and TAP device,
// frames forwarded between them with no driver in between. Ping and TCP from the other
// namespace reach the host's stack through the TAP device, and only through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "Forwarder.h"
#include "Netlink.h"
#include "Netns.h"
#include "Paths.h"
#include "Traffic.h"

namespace {

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Ns = std::make_unique<TNamespacePair>();
    Ns->EnterA();
    // B's end stands for the wire: frames no longer than the MTU. Its checksums stay left
    // to the card, as a container's or a virtual machine's are: the forwarder fills them in.
    ASSERT_EQ(Sh("ip netns exec " + Ns->B() +
                 " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off"), 0);
  }
  void TearDown() override {
    StopForwarding();
    Fwd.reset();
    Ns.reset();
  }

  void StartForwarding() {
    if (!Fwd) Fwd = std::make_unique<TForwarder>();
    Fwd->Bind("vetha", "lmtap%d");
    Runner = std::thread([this] {
      try {
        Fwd->Run();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  void StopForwarding() {
    if (!Runner.joinable()) return;
    Fwd->Stop();
    Runner.join();
  }

  // Ping from B to an address of A's host: true when every echo came back.
  bool PingFromB(const std::string& address, int count = 2) { return Ping(Ns->B(), address, count); }
  // Addresses of an interface in A, as `ip -o addr` lists them.
  std::string AddressesOf(const std::string& interface) {
    std::string text;
    for (const char* what : {" -o addr show dev ", " route show dev ", " -6 route show dev "})
      text += Output("ip -n " + Ns->A() + what + interface);
    return text;
  }

  std::unique_ptr<TNamespacePair> Ns;
  std::unique_ptr<TForwarder> Fwd;
  std::thread Runner;
};

TEST_F(ForwarderTest, PingAndTcpFlowThroughTheTapDevice) {
  StartForwarding();
  const std::string tap = Fwd->Tap().Name();
  // The addresses and the route went to the TAP device; the interface keeps none.
  EXPECT_TRUE(Fwd->IPConfig().Failures().empty()) << Fwd->IPConfig().Failures().front();
  const std::string onTap = AddressesOf(tap), onVeth = AddressesOf("vetha");
  EXPECT_NE(onTap.find("10.201.0.1/24"), std::string::npos) << onTap;
  EXPECT_NE(onTap.find("fd00:201::1/64"), std::string::npos) << onTap;
  EXPECT_NE(onTap.find("10.202.0.0/24 via 10.201.0.2"), std::string::npos) << onTap;
  EXPECT_EQ(onVeth.find("10.201.0.1"), std::string::npos) << onVeth;
  EXPECT_EQ(onVeth.find("fd00:201::1"), std::string::npos) << onVeth;

  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EXPECT_TRUE(PingFromB("fd00:201::1"));
  EchoTransfer(*Ns, 8 << 20);
  EXPECT_GT(Fwd->Lower().Received().Frames, 1000u);
  EXPECT_EQ(Fwd->Lower().Received().Oversize, 0u);
  EXPECT_EQ(Fwd->Tap().Received().Oversize, 0u);
}

TEST_F(ForwarderTest, FramesTheForwarderDropsReachNoStack) {
  StartForwarding();
  ASSERT_TRUE(PingFromB("10.201.0.1", 1));
  // The interface's own stack must not answer in the TAP device's place (ARP, IPv4, IPv6).
  Fwd->SetPassing(false);
  Sh("ip -n " + Ns->B() + " neigh flush all");
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));
  EXPECT_FALSE(PingFromB("fd00:201::1", 1));
  Sh("ip -n " + Ns->B() + " neigh replace 10.201.0.1 lladdr " + [&] {
    char mac[18];
    const uint8_t* m = Fwd->Interface().Address;
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return std::string(mac);
  }() + " dev vethb");
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));
  Fwd->SetPassing(true);
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
}

TEST_F(ForwarderTest, UnbindGivesTheInterfaceEverythingBack) {
  const std::string before = AddressesOf("vetha");
  const auto offloads = TOffloadSwitch::ActiveOffloads("vetha");
  StartForwarding();
  const int tapIndex = Fwd->Tap().Index();
  EXPECT_TRUE(TOffloadSwitch::ActiveOffloads("vetha").empty());
  StopForwarding();
  Fwd->Unbind();
  EXPECT_FALSE(QueryLink(tapIndex));
  EXPECT_EQ(TOffloadSwitch::ActiveOffloads("vetha"), offloads);
  const std::string after = AddressesOf("vetha");
  for (const char* s : {"10.201.0.1/24", "fd00:201::1/64", "10.202.0.0/24 via 10.201.0.2", "fe80::"})
    EXPECT_NE(after.find(s), std::string::npos) << s << " missing in\n" << after << "\nbefore:\n" << before;
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EXPECT_TRUE(PingFromB("fd00:201::1"));
}

TEST_F(ForwarderTest, TheTapDeviceFollowsTheInterfaceAndRunEndsWhenItDisappears) {
  std::vector<std::string> notices;
  std::mutex noticesLock;
  Fwd = std::make_unique<TForwarder>();
  Fwd->SetNoticeSink([&](const std::string& text) {
    std::lock_guard<std::mutex> g(noticesLock);
    notices.push_back(text);
  });
  StartForwarding();
  auto until = [&](auto condition) {
    for (int i = 0; i < 40; ++i, usleep(50000))
      if (condition()) return true;
    return false;
  };
  auto tapCarrier = [&](bool want) { return until([&] { return QueryLink(Fwd->Tap().Index())->Carrier == want; }); };
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb down"), 0);
  EXPECT_TRUE(tapCarrier(false));
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb up"), 0);
  EXPECT_TRUE(tapCarrier(true));
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set vetha mtu 1400"), 0);
  EXPECT_TRUE(until([&] { return QueryLink(Fwd->Tap().Index())->MTU == 1400; }));
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " addr add 10.251.2.1/24 dev vetha"), 0);
  const std::string tap = Fwd->Tap().Name();
  EXPECT_TRUE(until([&] { return AddressesOf(tap).find("10.251.2.1/24") != std::string::npos; })) << AddressesOf(tap);
  {
    std::lock_guard<std::mutex> g(noticesLock);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "vetha: address 10.251.2.1/24 moved to " + tap), notices.end());
  }
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link del vetha"), 0);
  Runner.join();
  EXPECT_NO_THROW(Fwd->Unbind());
  // What the TAP device held waits for an interface of that name.
  EXPECT_TRUE(Fwd->IPConfig().Kept());
  EXPECT_EQ(unlink(MachinePath("run/orvanta/ipconfig-vetha").c_str()), 0);
  Fwd->SetNoticeSink({});
}

TEST_F(ForwarderTest, AnInterfaceLeftBoundByADeadHostGetsItsConfigurationBack) {
  const auto offloads = TOffloadSwitch::ActiveOffloads("vetha");
  const pid_t child = fork();
  if (child == 0) {
    // Binds and dies without unbinding: the TAP device and the addresses on it go with it.
    auto* f = new TForwarder;
    try {
      f->Bind("vetha", "lmtap%d");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(AddressesOf("vetha").find("10.201.0.1"), std::string::npos);
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));

  std::vector<std::string> failures;
  ASSERT_TRUE(TIPConfigMove::Recover("vetha", &failures));
  EXPECT_TRUE(failures.empty()) << failures.front();
  const std::string after = AddressesOf("vetha");
  for (const char* s : {"10.201.0.1/24", "fd00:201::1/64", "10.202.0.0/24 via 10.201.0.2"})
    EXPECT_NE(after.find(s), std::string::npos) << s << " missing in\n" << after;
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EXPECT_TRUE(PingFromB("fd00:201::1"));
  EXPECT_FALSE(TIPConfigMove::Recover("vetha"));  // the record is gone

  EXPECT_TRUE(TOffloadSwitch::ActiveOffloads("vetha").empty());
  EXPECT_TRUE(TOffloadSwitch::Recover("vetha"));
  EXPECT_EQ(TOffloadSwitch::ActiveOffloads("vetha"), offloads);
  EXPECT_FALSE(TOffloadSwitch::Recover("vetha"));
}

TEST_F(ForwarderTest, BindRefusesWhatItCannotForward) {
  StartForwarding();
  TForwarder f;
  // A second binder must not take the first one's record for a dead host's.
  EXPECT_THROW(f.Bind("vetha"), ELinuxError);
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  EXPECT_THROW(f.Bind("nosuchif0"), ELinuxError);
  EXPECT_THROW(f.Bind("lo"), ELinuxError);
  EXPECT_THROW(f.Run(), ELinuxError);
}

}  // namespace
