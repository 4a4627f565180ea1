// The packet threads over the in-process driver: batches of 256, frames back in order each
// way, bridging switching promiscuous reception, the adapter given back on stop, and what is
// logged when the driver refuses.
#include "Core.Thread.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Core.Sender.h"
#include "Core.ThreadInfo.h"
#include "EngineFixture.h"

namespace {

class PacketThread : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    // The interface "lo" exists in every namespace, so this adapter has a friendly name.
    A = AddAdapter("lo", {2, 0, 0, 0, 0, 1});
    B = AddAdapter("B", {2, 0, 0, 0, 0, 2});
  }

  // The thread has set its adapter's mode: it is past its set-up and waits for frames.
  bool Filtering(TFakeAdapter& a) { return ContextOf(a)->Mode.load() == (MODE_SEND_REDIRECT | MODE_RECV_REDIRECT); }

  TFakeAdapter *A = nullptr, *B = nullptr;
};

TEST_F(PacketThread, SixHundredQueuedFramesAreReadIn256_256_88AndPassUnchangedInOrder) {
  // 599 frames wait before the thread exists; the 600th signals the packet event.
  AdapterModeRecord redirect{HandleOf(*A), MODE_SEND_REDIRECT | MODE_RECV_REDIRECT};
  ASSERT_TRUE(SetAdapterMode(Driver, &redirect));
  const std::vector<TFrame> in = Frames(600);
  A->ReceiveFromNetwork(std::vector<TFrame>(in.begin(), in.end() - 1));
  ASSERT_EQ(ContextOf(*A)->QueueLength, 599u);
  TCoreThread* thread = StartThreadFor(*A);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->SavedFilter(), DefaultHwFilter);
  ASSERT_TRUE(Eventually([&] { return Recorder().Calls(IOCTL_PF_SET_ADAPTER_MODE).size() == 2; }));
  A->ReceiveFromNetwork({in.back()});
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == in.size(); }));
  EXPECT_EQ(A->StackFrames(), in);
  ASSERT_TRUE(Eventually([&] { return Recorder().Calls(IOCTL_PF_READ_BATCH).size() == 4; }));
  const auto reads = Recorder().Calls(IOCTL_PF_READ_BATCH);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(Recorder().Counts(IOCTL_PF_READ_BATCH), (std::vector<uint32_t>{256, 256, 88}));
  EXPECT_FALSE(reads[3].OK);  // nothing left

  // Frames the host sends go back down, in order; the other adapter is untouched.
  const std::vector<TFrame> out = Frames(300, 1000);
  A->SendFromProtocols(out);
  ASSERT_TRUE(Eventually([&] { return A->WireFrames().size() == out.size(); }));
  EXPECT_EQ(A->WireFrames(), out);
  EXPECT_TRUE(B->Wire.empty() && B->Stack.empty());
  EXPECT_EQ(RetryWaits(), 0u);
  EXPECT_TRUE(LogLines().empty());
}

// Real traffic, one side's frames sent by the host and the other's received, in bursts.
TEST_F(PacketThread, RealCapturesPassUnchangedInOrderEachWay) {
  if (CaptureFolder().empty()) GTEST_SKIP() << "test data folder absent";
  StartThreadFor(*A);
  ASSERT_TRUE(Eventually([&] { return Filtering(*A); }));
  std::vector<TFrame> sent, received;
  for (const char* file : {"443-chrome.pcap", "dns_long_domainname.pcap", "ipv6_in_gtp.pcap", "quic.pcap",
                           "skype-conference-call.pcap", "whatsapp_voice_and_message.pcap"}) {
    const std::vector<TFrame> frames = CaptureFrames(CaptureFolder() / file);
    std::vector<TFrame> up, down;
    for (const TFrame& f : frames) (std::equal(f.begin() + 6, f.begin() + 12, frames[0].begin() + 6) ? down : up).push_back(f);
    for (size_t at = 0; at < frames.size(); at += 97) {
      auto slice = [&](const std::vector<TFrame>& v) {
        const size_t from = std::min(at, v.size()), to = std::min(at + 97, v.size());
        return std::vector<TFrame>(v.begin() + from, v.begin() + to);
      };
      if (!slice(up).empty()) A->ReceiveFromNetwork(slice(up), true);
      if (!slice(down).empty()) A->SendFromProtocols(slice(down), true);
    }
    received.insert(received.end(), up.begin(), up.end());
    sent.insert(sent.end(), down.begin(), down.end());
  }
  ASSERT_GT(sent.size() + received.size(), 900u);
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == received.size() && A->WireFrames().size() == sent.size(); }))
      << A->StackFrames().size() << " of " << received.size() << " up, " << A->WireFrames().size() << " of " << sent.size()
      << " down";
  EXPECT_TRUE(A->StackFrames() == received);
  EXPECT_TRUE(A->WireFrames() == sent);
}

TEST_F(PacketThread, StoppingWithFramesQueuedGivesTheAdapterBackAndLogsNothing) {
  AddBridge(IDOf(*A), IDOf(*B));
  TCoreThread* thread = StartThreadFor(*A);
  ASSERT_TRUE(Eventually([&] { return Filtering(*A); }));
  EXPECT_EQ(HwFilterOf(*A), HW_FILTER_PROMISCUOUS);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"2|lo has been bridged (promiscuous mode on)"});
  {
    // The thread blocks on its first frame while the rest stay in the driver's queue.
    TLockGuard<TContainerLock> blocked(CoreFrameSender);
    A->ReceiveFromNetwork(Frames(600));
    ASSERT_TRUE(Eventually([&] { return Recorder().Counts(IOCTL_PF_READ_BATCH).size() == 1; }));
    thread->Terminate();
  }
  StopThread(thread);
  EXPECT_EQ(ContextOf(*A)->Mode.load(), 0u);
  EXPECT_EQ(ContextOf(*A)->PacketEvent, nullptr);
  EXPECT_EQ(ContextOf(*A)->QueueLength, 0u);
  EXPECT_EQ(HwFilterOf(*A), DefaultHwFilter);
  EXPECT_LE(A->StackFrames().size(), 256u);  // a batch read after the stop is dropped
  EXPECT_TRUE(LogLines().empty());
  TLockGuard<TContainerLock> guard(CoreThreadInfoList);
  EXPECT_EQ(CoreThreadInfoList.Count(), 0);
}

TEST_F(PacketThread, ABridgeSwitchesBothAdaptersToPromiscuousAndItsRemovalBack) {
  const uint32_t bridge = AddBridge(IDOf(*A), IDOf(*B));
  StartThreadFor(*A);
  StartThreadFor(*B);
  // Promiscuous before the first frame could be read: bridging precedes the mode.
  ASSERT_TRUE(Eventually([&] { return Filtering(*A) && Filtering(*B); }));
  EXPECT_EQ(HwFilterOf(*A), HW_FILTER_PROMISCUOUS);
  EXPECT_EQ(HwFilterOf(*B), HW_FILTER_PROMISCUOUS);
  LogLines();
  // Nothing changed: nothing to do, nothing logged. Then the bridge goes.
  CoreThreadInfoList.PostToAll(WM_BRIDGES_CHANGED);
  CoreBridgeList.LockedDeleteByID(bridge);
  ASSERT_TRUE(Eventually([&] { return HwFilterOf(*A) == DefaultHwFilter && HwFilterOf(*B) == DefaultHwFilter; }));
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : LogLines()) lines.push_back(l);
    return lines.size() >= 2;
  }));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"2| has been unbridged (promiscuous mode off)",
                                             "2|lo has been unbridged (promiscuous mode off)"}));
  Threads.clear();
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(PacketThread, AnAdapterThatRefusesPromiscuousModeSaysSoEachTime) {
  Recorder().Refuse(IOCTL_PF_OID_SET);
  AddBridge(IDOf(*A), IDOf(*B));
  StartThreadFor(*A);
  ASSERT_TRUE(Eventually([&] { return Filtering(*A); }));
  CoreThreadInfoList.PostToAll(WM_BRIDGES_CHANGED);
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : LogLines()) lines.push_back(l);
    return lines.size() >= 2;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"1|lo cannot be bridged", "1|lo cannot be bridged"}));
  EXPECT_EQ(HwFilterOf(*A), DefaultHwFilter);
}

TEST_F(PacketThread, AnUnreadableFilterIsNeverWrittenBackAsZero) {
  // Ten tries, each a warning and a wait of 1000 ms, then nothing saved.
  Recorder().Refuse(IOCTL_PF_OID_QUERY);
  const uint32_t bridge = AddBridge(IDOf(*A), IDOf(*B));
  TCoreThread* thread = StartThreadFor(*A);
  EXPECT_EQ(thread->SavedFilter(), 0u);
  EXPECT_EQ(RetryWaits(), 10000u);
  ASSERT_TRUE(Eventually([&] { return Filtering(*A); }));
  std::vector<std::string> expected(10, "1|Error getting current hardware filter");
  expected.push_back("1|Cannot verify the promiscuous state of lo");
  EXPECT_EQ(LogLines(), expected);
  EXPECT_EQ(HwFilterOf(*A), HW_FILTER_PROMISCUOUS);

  // Unbridging cannot restore what was never read: the adapter stays promiscuous rather
  // than receiving nothing.
  CoreBridgeList.LockedDeleteByID(bridge);
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : LogLines()) lines.push_back(l);
    return !lines.empty();
  }));
  EXPECT_EQ(lines, std::vector<std::string>{"1|lo cannot be unbridged"});
  Threads.clear();
  EXPECT_EQ(HwFilterOf(*A), HW_FILTER_PROMISCUOUS);
  for (const auto& request : A->OidsSeen) EXPECT_NE(request.Data, FilterBytes(0));
  EXPECT_TRUE(LogLines().empty());
}

// The hardware filter of a driver that has gone is not read ten times over a ten seconds'
// wait: the thread starts at once (and waits to be stopped), saving no filter.
TEST_F(PacketThread, AFilterIsNotTriedAgainWhenTheDriverHasGone) {
  Recorder().Refuse(IOCTL_PF_OID_QUERY);
  Recorder().Refuse(IOCTL_PF_GET_VERSION);
  TCoreThread* thread = StartThreadFor(*A);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->SavedFilter(), 0u);
  EXPECT_EQ(RetryWaits(), 0u);
  EXPECT_EQ(Recorder().Calls(IOCTL_PF_OID_QUERY).size(), 1u);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(PacketThread, UndoFailuresWarnUnlessTheAdapterListIsChanging) {
  for (const bool changing : {false, true}) {
    SCOPED_TRACE(changing);
    Recorder().Reset();
    AddBridge(IDOf(*A), IDOf(*B));
    StartThreadFor(*A);
    ASSERT_TRUE(Eventually([&] { return Filtering(*A); }));
    LogLines();
    for (uint32_t code : {IOCTL_PF_SET_ADAPTER_MODE, IOCTL_PF_SET_PACKET_EVENT, IOCTL_PF_FLUSH_ADAPTER_QUEUE,
                          IOCTL_PF_OID_SET})
      Recorder().Refuse(code);
    Core::Main::AdapterListChanging = changing;
    Threads.clear();
    Core::Main::AdapterListChanging = false;
    const std::vector<std::string> warnings = {
        "1|Error while setting up filtering", "1|Error assigning event object", "1|Error flushing driver queue",
        "1|Error setting current hardware filter"};
    EXPECT_EQ(LogLines(), changing ? std::vector<std::string>{} : warnings);
    Recorder().Reset();
    CoreBridgeList.LockedDeleteAll();
    AdapterModeRecord none{HandleOf(*A), 0};
    ASSERT_TRUE(SetAdapterMode(Driver, &none));
    ASSERT_TRUE(SetHwPacketFilter(Driver, HandleOf(*A), DefaultHwFilter));
  }
}

TEST_F(PacketThread, ARefusedSendIsLoggedOncePerStartNotPerBatch) {
  Recorder().Refuse(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS);
  for (int start = 0; start < 2; ++start) {
    StartThreadFor(*A);
    ASSERT_TRUE(Eventually([&] { return Filtering(*A); }));
    const size_t before = Recorder().Calls(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS).size();
    for (int burst = 0; burst < 5; ++burst) {
      A->ReceiveFromNetwork(Frames(50));
      ASSERT_TRUE(Eventually([&] { return Recorder().Calls(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS).size() > before + burst; }));
    }
    Threads.clear();
    // Besides, the lost frames are counted: at once, and once more as the thread ends.
    std::vector<std::string> warnings, counts;
    for (const std::string& line : LogLines())
      (line.find("1|Frames dropped on the way to the protocols of lo: 0 with") == 0 ? counts : warnings).push_back(line);
    EXPECT_EQ(warnings, std::vector<std::string>{"1|Error sending packets to protocols"});
    EXPECT_GE(counts.size(), 1u);
    EXPECT_LE(counts.size(), 2u);
  }
  EXPECT_TRUE(A->Stack.empty());
}

// Abuse: traffic on two adapters while bridges come and go and the threads are restarted
// over and over, as an adapter-list change restarts them. Across a restart frames may be lost,
// or overtaken by frames that pass the driver once the mode is 0 while the sender still hands
// back the last batch; none may arrive changed or twice, and nothing may hang.
TEST_F(PacketThread, TrafficSurvivesBridgeChangesAndRestarts) {
  // Frames for A's own MAC address: a bridge leaves them on A.
  const auto OwnFrame = [](size_t length, uint16_t tag) {
    TFrame f = Frame(length, tag);
    std::fill(f.begin() + 1, f.begin() + 5, 0);
    return f;
  };
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    // Each tag once: the traffic ends before the 16-bit tags would wrap.
    for (uint32_t n = 0; !stop && n < 65536; ++n) {
      A->ReceiveFromNetwork({OwnFrame(60, uint16_t(n))});
      B->SendFromProtocols({OwnFrame(61, uint16_t(n))});
      if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread bridging([&] {
    while (!stop) {
      const uint32_t id = AddBridge(IDOf(*A), IDOf(*B));
      CoreBridgeList.LockedDeleteByID(id);
    }
  });
  for (int restart = 0; restart < 20; ++restart) {
    Core::Main::AdapterListChanging = true;
    Threads.clear();
    Core::Main::AdapterListChanging = false;
    StartThreadFor(*A);
    StartThreadFor(*B);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  traffic.join();
  bridging.join();
  Threads.clear();
  // Each frame intact and delivered once at most.
  auto intactAndOnce = [&](const std::vector<TFrame>& frames, size_t length) {
    std::set<int> seen;
    for (const TFrame& f : frames)
      if (f != OwnFrame(length, uint16_t((f[14] << 8) | f[15])) || !seen.insert((f[14] << 8) | f[15]).second) return false;
    return true;
  };
  const auto up = A->StackFrames(), down = B->WireFrames();
  EXPECT_GT(up.size(), 100u);
  EXPECT_GT(down.size(), 100u);
  EXPECT_LT(up.size(), 65536u);
  EXPECT_TRUE(intactAndOnce(up, 60));
  EXPECT_TRUE(intactAndOnce(down, 61));
  EXPECT_EQ(HwFilterOf(*A), DefaultHwFilter);
  EXPECT_EQ(HwFilterOf(*B), DefaultHwFilter);
  EXPECT_EQ(ContextOf(*A)->Mode.load(), 0u);
}

// A packet thread that the driver refuses its event or its mode ends with a critical entry,
// which ends the process for a restart; the event is removed again when the mode fails.
TEST_F(PacketThread, RefusedSetUpEndsTheThreadWithACriticalEntry) {
  struct {
    uint32_t refused;
    const char* message;
  } cases[] = {{IOCTL_PF_SET_PACKET_EVENT, "EHardException Error assigning event object"},
               {IOCTL_PF_SET_ADAPTER_MODE, "EHardException Error while setting up filtering"}};
  for (const auto& c : cases) {
    Exec("DELETE FROM EVENT");
    const std::string path = DB->FileName();
    EXPECT_EXIT(
        {
          TChildEngine engine(path);
          Recorder().Refuse(c.refused);
          TCoreThread* thread = StartThreadFor(*A);
          while (!thread->Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (ContextOf(*A)->PacketEvent != nullptr || ContextOf(*A)->Mode.load() != 0) std::exit(1);
          engine.Logger.Flush();
          std::exit(0);
        },
        ::testing::ExitedWithCode(31), "");
    EXPECT_EQ(Query("SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID"),
              (std::vector<std::string>{std::string(c.message) + "|0",
                                        "Internal error occured and service will be restarted|0"}));
  }
}

// A driver that dies while the thread sets up refuses nothing: the thread waits to be stopped,
// then warns as when the driver dies later; the process lives on. The death comes before the
// event is registered, or while the mode request is on its way.
TEST_F(PacketThread, ADriverDyingDuringSetUpLeavesTheThreadWaitingForTheStop) {
  for (const uint32_t during : {IOCTL_PF_SET_PACKET_EVENT, IOCTL_PF_SET_ADAPTER_MODE}) {
    SCOPED_TRACE(during);
    Recorder().Reset();
    LogLines();
    Recorder().Hold(during);
    TCoreThread* thread = StartThreadFor(*A);
    ASSERT_TRUE(Eventually([&] { return Recorder().Waiting() == 1; }));
    for (uint32_t code : {IOCTL_PF_GET_VERSION, IOCTL_PF_SET_PACKET_EVENT, IOCTL_PF_SET_ADAPTER_MODE,
                          IOCTL_PF_READ_BATCH, IOCTL_PF_FLUSH_ADAPTER_QUEUE})
      Recorder().Refuse(code);
    Recorder().Release();
    ASSERT_TRUE(Eventually([&] { return thread->Finished() || !Recorder().Calls(IOCTL_PF_SET_ADAPTER_MODE).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(thread->Finished());
    Threads.clear();
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"1|Error while setting up filtering",
                                                    "1|Error assigning event object",
                                                    "1|Error flushing driver queue"}));
    // The driver back: the event registered before the death goes.
    Recorder().Reset();
    ASSERT_TRUE(SetPacketEvent(Driver, HandleOf(*A), nullptr));
  }
}

}  // namespace
