// The engine's packet threads in this process over orvdrv in network namespaces: with no rule
// every frame passes unchanged both ways, a bridge switches the interface to promiscuous
// reception and back, and stopping the threads gives the adapter back to pass-through.
#include <gtest/gtest.h>

#include <cstring>

#include "AdapterName.h"
#include "EngineHost.h"
#include "LinkInfo.h"
#include "OrvdrvFixture.h"
#include "Process.h"

namespace {

class PacketThreads : public OrvdrvFixture {
 protected:
  // Kills the driver's host under the threads.
  void KillHost() {
    ASSERT_EQ(SignalProcess(Host, SIGKILL), 0);
    ASSERT_EQ(waitpid(Host, nullptr, 0), Host);
    Host = -1;
  }
  // The threads, stopped after the host's death, warn that the adapter could not be given back.
  static void ExpectUndoWarnings(TEngineHost& engine) {
    std::vector<std::string> undo;
    for (const std::string& line : engine.TakeLog())
      if (line.find("Error sending packets") == std::string::npos) undo.push_back(line);
    EXPECT_EQ(undo, (std::vector<std::string>{"1|Error while setting up filtering", "1|Error assigning event object",
                                              "1|Error flushing driver queue"}));
  }
};

TEST_F(PacketThreads, PassPingAndTcpBothWaysUnchangedAndGiveTheAdapterBackWhenTheyStop) {
  StartHost({"vetha"});
  TEngineHost engine(Driver);
  engine.StartThreads();
  ASSERT_EQ(engine.Threads.size(), 1u);
  const TCoreAdapterItem& adapter = engine.Threads[0]->Adapter();
  EXPECT_EQ(adapter.Name(), "vetha");
  EXPECT_EQ(adapter.InternalName(), AdapterInternalName("vetha"));
  EXPECT_EQ(adapter.MTU, 1500);

  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EXPECT_TRUE(PingFromB("fd00:201::1"));
  EchoTransfer(*Ns, 4 << 20);
  EXPECT_GT(TEngineHost::SentFrames(), 2000u);  // every frame went through the packet thread

  // The host's addresses sit on the TAP device, which carries the interface's MAC address.
  {
    TLockGuard<TContainerLock> guard(HWMap);
    HWMap.Refresh();
    EXPECT_EQ(IPAddrToStr(HWMap.Lookup(adapter.HWAddr, TAddrType::atIPv4)), "10.201.0.1");
    EXPECT_EQ(HWMap.Lookup(adapter.HWAddr, TAddrType::atIPv6).Ver, TAddrType::atIPv6);
  }

  // A bridge makes the interface receive every frame; its removal ends that.
  auto bridge = std::make_unique<TCoreBridgeItem>();
  bridge->SetName("vetha to elsewhere");
  bridge->SrcAdapterID = adapter.ID();
  bridge->DstAdapterID = 12345;
  const uint32_t id = CoreBridgeList.LockedAddItem(std::move(bridge))->ID();
  auto promiscuous = [](bool want) {
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if ((QueryLink("vetha")->Promiscuity > 0) == want) return true;
    return false;
  };
  EXPECT_TRUE(promiscuous(true));
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  CoreBridgeList.LockedDeleteByID(id);
  EXPECT_TRUE(promiscuous(false));
  // The thread logs once the interface has changed.
  std::vector<std::string> log;
  for (int i = 0; i < 100 && log.size() < 2; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    for (const std::string& line : engine.TakeLog()) log.push_back(line);
  EXPECT_EQ(log, (std::vector<std::string>{"2|vetha has been bridged (promiscuous mode on)",
                                           "2|vetha has been unbridged (promiscuous mode off)"}));

  // Stopped, the threads leave the adapter passing frames: nobody reads them any more.
  engine.StopThreads();
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EchoTransfer(*Ns, 1 << 20);
  EXPECT_TRUE(engine.TakeLog().empty());
}

// The driver's host dying under the threads: they stop at once when told, warning that the
// adapter could not be given back.
TEST_F(PacketThreads, StopPromptlyWhenTheHostHasDied) {
  StartHost({"vetha"});
  TEngineHost engine(Driver);
  engine.StartThreads();
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  KillHost();
  engine.StopThreads();
  ExpectUndoWarnings(engine);
}

// Dead before the threads have set their adapters up (a ping passes the adapter either way):
// the set-up fails on a driver that is gone, which is no refusal, so the process lives on and
// the threads end as above.
TEST_F(PacketThreads, SurviveTheHostDyingBeforeTheyHaveSetUp) {
  StartHost({"vetha"});
  TEngineHost engine(Driver);
  {
    // A thread reads the bridge list before anything else: it waits here until the host is gone.
    TLockGuard<TContainerLock> guard(CoreBridgeList);
    engine.StartThreads();
    KillHost();
  }
  engine.StopThreads();
  ExpectUndoWarnings(engine);
}

}  // namespace
