// The adapter and address watch in a network namespace: addresses added and removed on an
// interface of the namespace reach the address callback, one call per change; the orvdrv
// process attaching an interface that appears reaches the adapter-list callback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "../engine/WatchFixture.h"
#include "Netns.h"
#include "OrvdrvFixture.h"
#include "orvapi.h"

namespace {

using namespace std::chrono_literals;

// A settled count: after the expected calls, nothing more arrives for a while.
constexpr auto Quiet = 300ms;

// Namespace A with an interface "lmw0" (a veth end, down, so IPv6 sees no duplicate detection or
// link-local address of its own), the driver in this process, and a watch made on this thread
// inside A.
class WatchNsTest : public ::testing::Test, protected TDriverFixture {
 protected:
  void SetUp() override {
    if (const std::string why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Ns = std::make_unique<TNamespacePair>();
    Ns->EnterA();
    ASSERT_EQ(Ip("link add lmw0 type veth peer name lmw1"), 0);
    // The namespace's own interfaces settle first: vetha's link-local address leaves its
    // duplicate detection with a change of its own.
    for (int i = 0; i < 100 && Ip("-6 addr show tentative | grep -q .") == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NO_FATAL_FAILURE(StartDriver(THost::InProcess));
    Core::Main::DriverHandle = Driver;
  }
  void TearDown() override {
    Watch.reset();
    TCoreWatch::TAddrWatch::RefuseSocket = nullptr;
    Core::Main::DriverHandle = nullptr;
    StopDriver();
    if (Ns) Ns->Leave();
    Ns.reset();
  }

  int Ip(const std::string& args) { return Sh("ip -n " + Ns->A() + " " + args); }
  void StartWatch(bool enabled = true) {
    Watch = StartThread<TCoreWatch>(Recorder.AdapterCallback(), Recorder.AddressCallback());
    Recorder.Expect(Watch.get());
    Watch->SetEnabled(enabled);
  }

  std::unique_ptr<TNamespacePair> Ns;
  TWatchRecorder Recorder;
  TThreadPtr<TCoreWatch> Watch;
};

TEST_F(WatchNsTest, EachAddressAddedOrRemovedCallsTheCallbackOnce) {
  StartWatch();
  const char* steps[] = {
      "addr add 10.77.0.1/24 dev lmw0",      "addr add 10.77.0.2/24 dev lmw0",      "addr del 10.77.0.2/24 dev lmw0",
      "addr add fd00:77::1/64 dev lmw0 nodad", "addr add fd00:77::2/64 dev lmw0 nodad", "addr del fd00:77::1/64 dev lmw0",
      "addr del 10.77.0.1/24 dev lmw0",
  };
  int expected = 0;
  for (const char* step : steps) {
    ASSERT_EQ(Ip(step), 0) << step;
    ++expected;
    ASSERT_TRUE(Recorder.WaitForAddressCalls(expected)) << step;
    std::this_thread::sleep_for(Quiet);
    EXPECT_EQ(Recorder.AddressCalls(), expected) << step;
  }
  EXPECT_EQ(Recorder.AdapterCalls(), 0);
  EXPECT_FALSE(Recorder.WrongWatch());
}

TEST_F(WatchNsTest, ChangesWhileDisabledAreTakenAndNotReplayed) {
  StartWatch(false);
  ASSERT_EQ(Ip("addr add 10.77.0.1/24 dev lmw0"), 0);
  ASSERT_EQ(Ip("addr add fd00:77::1/64 dev lmw0 nodad"), 0);
  std::this_thread::sleep_for(Quiet);
  Watch->SetEnabled(true);
  std::this_thread::sleep_for(Quiet);
  EXPECT_EQ(Recorder.AddressCalls(), 0);
  // Still armed: the next change is seen.
  ASSERT_EQ(Ip("addr add fd00:77::2/64 dev lmw0 nodad"), 0);
  EXPECT_TRUE(Recorder.WaitForAddressCalls(1));
}

TEST_F(WatchNsTest, WithoutAnIPv6SocketIPv4ChangesAreStillReported) {
  TCoreWatch::TAddrWatch::RefuseSocket = [](int family) { return family == AF_INET6; };
  StartWatch();
  ASSERT_EQ(Ip("addr add fd00:77::1/64 dev lmw0 nodad"), 0);
  std::this_thread::sleep_for(Quiet);
  EXPECT_EQ(Recorder.AddressCalls(), 0);
  ASSERT_EQ(Ip("addr add 10.77.0.1/24 dev lmw0"), 0);
  EXPECT_TRUE(Recorder.WaitForAddressCalls(1));
  std::this_thread::sleep_for(Quiet);
  EXPECT_EQ(Recorder.AddressCalls(), 1);
}

// The callback reads the address list; a change made while it runs must call it again, or
// the list it read misses that change.
TEST_F(WatchNsTest, AChangeWhileTheCallbackRunsCallsItAgain) {
  Recorder.DuringAddressChange = [this](int call) {
    if (call == 1) {
      EXPECT_EQ(Ip("addr add 10.77.0.2/24 dev lmw0"), 0);
    }
  };
  StartWatch();
  ASSERT_EQ(Ip("addr add 10.77.0.1/24 dev lmw0"), 0);
  EXPECT_TRUE(Recorder.WaitForAddressCalls(2));
}

// A burst of changes overruns the socket's buffer while the callback is slow: the lost
// notifications count as a change, and the watch goes on.
TEST_F(WatchNsTest, ABurstThatOverrunsTheSocketLeavesTheWatchRunning) {
  Recorder.DuringAddressChange = [](int call) {
    if (call == 1) std::this_thread::sleep_for(500ms);
  };
  StartWatch();
  const std::string batch = ::testing::TempDir() + "watch-burst.txt";
  {
    std::FILE* f = std::fopen(batch.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 4000; ++i) std::fprintf(f, "addr add 10.78.%d.%d/32 dev lmw0\n", i / 250, i % 250 + 1);
    std::fclose(f);
  }
  ASSERT_EQ(Ip("-batch " + batch), 0);
  std::remove(batch.c_str());
  ASSERT_TRUE(Recorder.WaitForAddressCalls(2, 10s));
  // Settled: one more change, one more call.
  int calls = Recorder.AddressCalls();
  for (int settled = 0; settled < 3; ++settled) {
    std::this_thread::sleep_for(Quiet);
    if (Recorder.AddressCalls() != calls) settled = -1, calls = Recorder.AddressCalls();
  }
  EXPECT_FALSE(Watch->Finished());
  ASSERT_EQ(Ip("addr add 10.77.0.1/24 dev lmw0"), 0);
  EXPECT_TRUE(Recorder.WaitForAddressCalls(calls + 1));
}

// orvdrv started for an interface that does not exist yet; the watch registered with it over
// its control socket.
class WatchOrvdrvTest : public OrvdrvFixture {
 protected:
  void SetUp() override {
    OrvdrvFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartHost({"vethc"}, 0));
    Core::Main::DriverHandle = Driver;
  }
  void TearDown() override {
    if (Watch) {
      EXPECT_NO_THROW(Watch->Close());
    }
    Watch.reset();
    Core::Main::DriverHandle = nullptr;
    OrvdrvFixture::TearDown();
  }

  int Ip(const std::string& args) { return Sh("ip -n " + Ns->A() + " " + args); }
  uint32_t AdapterCount() {
    AdapterListRecord list{};
    return GetTcpipBoundAdaptersInfo(Driver, &list) ? list.Count : 0xFFFFFFFF;
  }

  TWatchRecorder Recorder;
  TThreadPtr<TCoreWatch> Watch;
};

TEST_F(WatchOrvdrvTest, AnInterfaceThatAppearsAndGoesChangesTheAdapterList) {
  Watch = StartThread<TCoreWatch>(Recorder.AdapterCallback(), Recorder.AddressCallback());
  Recorder.Expect(Watch.get());
  Watch->SetEnabled(true);
  ASSERT_EQ(AdapterCount(), 0u);

  ASSERT_EQ(Ip("link add vethc type veth peer name vethd"), 0);
  ASSERT_TRUE(Recorder.WaitForAdapterCalls(1, 10s)) << "no adapter-list change after orvdrv attached vethc";
  EXPECT_EQ(AdapterCount(), 1u);

  const int attached = Recorder.AdapterCalls();
  ASSERT_EQ(Ip("link del vethc"), 0);
  ASSERT_TRUE(Recorder.WaitForAdapterCalls(attached + 1, 10s)) << "no adapter-list change after vethc went";
  EXPECT_EQ(AdapterCount(), 0u);
  EXPECT_FALSE(Recorder.WrongWatch());
}

}  // namespace
