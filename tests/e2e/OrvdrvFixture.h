// The orvdrv process bound to one end of a veth pair in network namespaces, driven through
// liborvapi.so from this process: namespace A holds vetha (the interface orvdrv binds, and
// the host whose traffic is filtered) and namespace B vethb, which stands for the wire.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EchoClient.h"
#include "Netns.h"
#include "Paths.h"
#include "Registry.h"
#include "Traffic.h"
#include "orvapi.h"
#include "Process.h"

class OrvdrvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Ns = std::make_unique<TNamespacePair>();
    Ns->EnterA();
    // B's end stands for the wire: frames no longer than the MTU.
    ASSERT_EQ(Sh("ip netns exec " + Ns->B() + " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off"), 0);
  }
  void TearDown() override {
    if (Driver) CloseFilterDriver(Driver);
    Driver = nullptr;
    if (Host > 0) {
      SignalProcess(Host, SIGTERM);
      int status = 0;
      EXPECT_EQ(waitpid(Host, &status, 0), Host);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "orvdrv ended with " << status;
    }
    Host = -1;
    Ns.reset();
    unlink(RegistryFileName().c_str());
  }

  // Starts orvdrv in namespace A for the interfaces; waits until it serves its socket and
  // has attached to 'expected' adapters.
  void StartHost(const std::vector<std::string>& interfaces, uint32_t expected = 1) {
    if (!HostLog.empty()) {
      ASSERT_TRUE(ForceDirectories(HostLog.substr(0, HostLog.rfind('/'))));
    }
    Host = SpawnOrvdrv(ORVDRV_PATH, interfaces, HostLog);
    ASSERT_GT(Host, 0);
    Driver = WaitForDriver(expected);
    ASSERT_NE(Driver, nullptr) << "orvdrv does not serve its socket with " << expected << " adapters";
    ASSERT_TRUE(IsDriverLoaded(Driver));
  }

  // Waits up to five seconds until orvdrv has attached to n adapters; the count then.
  uint32_t WaitForAdapters(uint32_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Adapters().Count != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Adapters().Count;
  }

  AdapterListRecord Adapters() {
    AdapterListRecord list{};
    EXPECT_TRUE(GetTcpipBoundAdaptersInfo(Driver, &list));
    return list;
  }
  ADAPTER_HANDLE Adapter() { return Adapters().Handles[0]; }

  bool PingFromB(const std::string& address, int count = 2) { return Ping(Ns->B(), address, count); }

  std::unique_ptr<TNamespacePair> Ns;
  pid_t Host = -1;
  std::string HostLog;  // where orvdrv's log goes; empty: stderr
  HANDLE Driver = nullptr;
};
