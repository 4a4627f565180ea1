// The MAC address of a neighbour that has been quiet: its cache entry flushed, a lookup that may
// wait asks for it on the link and waits up to a second for the answer; addresses that lie on
// no link are not asked for. From namespace A, B's end of the veth pair is the neighbour; the
// command XmlHWLookup asks through orvdrv's TAP device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdminClient.h"
#include "Core.Main.CommandServer.h"
#include "EngineHost.h"
#include "IPUtil.h"
#include "LinkInfo.h"
#include "OrvdrvFixture.h"

namespace {

using TClock = std::chrono::steady_clock;

class NeighbourLookup : public OrvdrvFixture {
 protected:
  void SetUp() override {
    OrvdrvFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ns->InB([this] {
      const auto link = QueryLink("vethb");
      ASSERT_TRUE(link.has_value());
      std::memcpy(PeerMAC.FValue.data(), link->Address, 6);
    });
  }
  // Forgets every neighbour of A, as after a long quiet. A solicitation goes from a
  // link-local address, so A's must be past its duplicate detection first.
  void Flush() {
    bool tentative = true;
    for (int i = 0; i < 100 && tentative; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      tentative = Sh("ip -n " + Ns->A() + " -6 addr show tentative | grep -q .") == 0;
    ASSERT_FALSE(tentative) << "A's addresses stay tentative";
    ASSERT_EQ(Sh("ip -n " + Ns->A() + " neigh flush all"), 0);
  }

  THWAddr PeerMAC{};
};

double SecondsSince(TClock::time_point start) { return std::chrono::duration<double>(TClock::now() - start).count(); }

TEST_F(NeighbourLookup, AQuietNeighbourIsAskedForAndAnAbsentOneAnswersNothingAfterASecond) {
  struct {
    const char* address;
    uint32_t waitMs;
    bool found;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"10.201.0.2", 0, false, 0, 0.2},       // the cache alone knows nothing of it
      {"10.201.0.2", 1000, true, 0, 0.5},     // asked for, it answers at once
      {"fd00:201::2", 1000, true, 0, 0.5},    // by neighbour solicitation
      {"10.201.0.99", 1000, false, 0.9, 2},   // nobody answers: a second
      {"fd00:201::99", 1000, false, 0.9, 2},
      {"10.202.0.5", 1000, false, 0, 0.2},    // through a gateway: not on the link
      {"10.201.0.1", 1000, false, 0, 0.2},    // this machine's own
      {"203.0.113.9", 1000, false, 0, 0.2},   // no route
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " waiting " + std::to_string(c.waitMs) + " ms");
    ASSERT_NO_FATAL_FAILURE(Flush());
    THWAddr hw = HWAddrFromStr("0A0B0C0D0E0F");
    const auto start = TClock::now();
    EXPECT_EQ(ResolveHWAddr(StrToIPAddr(c.address), hw, c.waitMs), c.found);
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LT(seconds, c.maxSeconds);
    EXPECT_EQ(HWAddrToHex(hw), HWAddrToHex(c.found ? PeerMAC : ZeroHWAddr));
  }
  // The address behind the gateway got no entry of its own.
  THWAddr hw;
  EXPECT_FALSE(ResolveHWAddr(StrToIPAddr("10.202.0.5"), hw));
  EXPECT_EQ(Sh("ip -n " + Ns->A() + " neigh show 10.202.0.5 | grep -q ."), 1);
}

// Lookups of absent neighbours at once each wait on their own thread: together they take the
// second one takes, and no thread is left behind.
TEST_F(NeighbourLookup, ConcurrentLookupsWaitTogether) {
  ASSERT_NO_FATAL_FAILURE(Flush());
  const auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
  const auto before = threads();
  std::vector<std::thread> lookups;
  std::atomic<int> found{0};
  const auto start = TClock::now();
  for (int i = 0; i < 16; ++i)
    lookups.emplace_back([&, i] {
      THWAddr hw;
      // Half of them the same address.
      const std::string address = "10.201.0." + std::to_string(i % 2 ? 99 : 100 + i);
      found += ResolveHWAddr(StrToIPAddr(address), hw, 1000);
    });
  for (auto& t : lookups) t.join();
  const double seconds = SecondsSince(start);
  EXPECT_EQ(found, 0);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 2.5);
  EXPECT_EQ(threads(), before);
}

// The command through orvdrv: the request leaves through the TAP device, the interface and the
// wire; the answer comes back the same way.
TEST_F(NeighbourLookup, XmlHWLookupAsksTheNetworkThroughTheDriver) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  TEngineHost engine(Driver);
  TCoreHttpCommandServer server;
  server.SetPort(0);
  server.Start();
  TAdminClient admin(server.GetBoundPorts().at(0));
  const auto lookup = [&](const char* address) {
    return admin.Run(TXMLCommand::XmlHWLookup, [&](TXMLWriter& w) { w.WriteString("item", address); })
        .Reader()
        .ReadString("item");
  };
  for (const char* address : {"10.201.0.2", "fd00:201::2"}) {
    ASSERT_NO_FATAL_FAILURE(Flush());
    EXPECT_EQ(lookup(address), HWAddrToHex(PeerMAC)) << address;
  }
  ASSERT_NO_FATAL_FAILURE(Flush());
  const auto start = TClock::now();
  EXPECT_EQ(lookup("10.201.0.99"), "000000000000");
  EXPECT_GE(SecondsSince(start), 0.9);
  server.Stop();
}

}  // namespace
