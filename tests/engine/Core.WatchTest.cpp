// The adapter and address watch over the driver in this process: adapter-list changes that
// fake adapters cause reach the callback only while the watch is enabled; the driver refusing
// the event fails creation and closing; a failing callback ends the thread with its class
// name and message; over the socket, a driver that goes is reported once and looked for until
// it is taken back. Address changes are tested in network namespaces (tests/e2e).
#include "Core.Watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "Common.Error.h"
#include "WatchFixture.h"

namespace {

using namespace std::chrono_literals;

class WatchTest : public ::testing::Test, protected TDriverFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartDriver(Host, true));
    TDriverRecorder::Instance().Reset();
    Core::Main::DriverHandle = Driver;
  }
  void TearDown() override {
    Watch.reset();
    Core::Main::DriverHandle = nullptr;
    TDriverRecorder::Instance().Reset();
    StopDriver();
  }

  void StartWatch() {
    Watch = StartThread<TCoreWatch>(Recorder.AdapterCallback(), Recorder.AddressCallback());
    Recorder.Expect(Watch.get());
  }
  // Attaches one more fake adapter: the driver signals its adapter-list event.
  void AttachAdapter() {
    const uint8_t n = static_cast<uint8_t>(Adapters.size() + 1);
    AddAdapter("A" + std::to_string(n), {2, 0, 0, 0, 0, n});
  }

  TWatchRecorder Recorder;
  TThreadPtr<TCoreWatch> Watch;
  THost Host = THost::InProcess;
};

TEST_F(WatchTest, AdapterListChangesReachTheCallbackOnlyWhileEnabled) {
  StartWatch();
  EXPECT_FALSE(Watch->GetEnabled());
  // A change during the engine start is consumed without effect, and not replayed later.
  AttachAdapter();
  std::this_thread::sleep_for(200ms);
  Watch->SetEnabled(true);
  EXPECT_TRUE(Watch->GetEnabled());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Recorder.AdapterCalls(), 0);

  AttachAdapter();
  ASSERT_TRUE(Recorder.WaitForAdapterCalls(1));
  Adapters.front()->Detach();
  ASSERT_TRUE(Recorder.WaitForAdapterCalls(2));
  EXPECT_EQ(Recorder.AddressCalls(), 0);
  EXPECT_FALSE(Recorder.WrongWatch());

  Watch->SetEnabled(false);
  AttachAdapter();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Recorder.AdapterCalls(), 2);

  // Closed, the watch has left the driver: later changes reach nothing.
  Watch->Close();
  Watch->SetEnabled(true);
  AttachAdapter();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Recorder.AdapterCalls(), 2);
}

TEST_F(WatchTest, TheDriverRefusingTheEventFailsCreationAndClosing) {
  TDriverRecorder::Instance().Refuse(IOCTL_PF_SET_ADAPTER_LIST_EVENT);
  try {
    StartWatch();
    FAIL() << "created without the event";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Error assigning adapter change event");
  }

  TDriverRecorder::Instance().Reset();
  StartWatch();
  TDriverRecorder::Instance().Refuse(IOCTL_PF_SET_ADAPTER_LIST_EVENT);
  try {
    Watch->Close();
    FAIL() << "closed though the driver refused";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Error unassigning adapter change event");
  }
  EXPECT_TRUE(Watch->Finished());
  // Freeing it after the failed close raises nothing.
  Watch.reset();

  // A driver that has gone holds no event: closing raises nothing.
  TDriverRecorder::Instance().Reset();
  StartWatch();
  Core::Main::DriverHandle = nullptr;
  EXPECT_NO_THROW(Watch->Close());
}

TEST_F(WatchTest, FreeingAnOpenWatchStopsItQuietly) {
  StartWatch();
  Watch->SetEnabled(true);
  Watch.reset();
  AttachAdapter();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Recorder.AdapterCalls(), 0);
}

TEST_F(WatchTest, AFailingCallbackEndsTheThreadWithItsClassNameAndMessage) {
  Watch = StartThread<TCoreWatch>([](TCoreWatch&) { RaiseHardError("Error while setting up filtering"); },
                                  TCoreWatch::TWatchEvent());
  Watch->SetEnabled(true);
  testing::internal::CaptureStderr();
  AttachAdapter();
  for (int i = 0; i < 500 && !Watch->Finished(); ++i) std::this_thread::sleep_for(10ms);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(Watch->Finished());
  EXPECT_EQ(logged, "EHardException Error while setting up filtering\n");
  Watch->Close();
}

// The driver over its socket, whose server stands for the orvdrv process: stopping it is the
// process ending.
class WatchOverSocket : public WatchTest {
 protected:
  WatchOverSocket() { Host = THost::Socket; }
  void SetUp() override {
    WatchTest::SetUp();
    TCoreWatch::RetakeIntervalMs = 20;
  }
  void TearDown() override {
    Watch.reset();
    for (HANDLE h : Opened) CloseFilterDriver(h);
    TCoreWatch::RetakeIntervalMs = 1000;
    WatchTest::TearDown();
  }
  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
  }

  std::vector<HANDLE> Opened;
};

TEST_F(WatchOverSocket, ADriverThatGoesIsReportedOnceAndLookedForUntilTakenBack) {
  std::atomic<int> lost{0}, tries{0};
  std::atomic<bool> back{false};
  Watch = StartThread<TCoreWatch>(
      Recorder.AdapterCallback(), Recorder.AddressCallback(), [&](TCoreWatch&) { ++lost; },
      [&](TCoreWatch& watch) {
        ++tries;
        if (!back) return false;
        HANDLE fresh = OpenFilterDriver("ORVDRV");
        if (fresh == nullptr) return false;
        Opened.push_back(fresh);
        Core::Main::DriverHandle = fresh;
        watch.RegisterListEvent();
        return true;
      });
  // Gone while the engine still starts: reported once the watch is on.
  Server->Stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lost, 0);
  Watch->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return lost == 1; }));
  EXPECT_TRUE(Watch->DriverAway());

  // Looked for every 20 ms, not in a busy loop, and reported once.
  const int before = tries;
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(lost, 1);
  EXPECT_GE(tries - before, 5);
  EXPECT_LE(tries - before, 40);

  back = true;
  ASSERT_NO_FATAL_FAILURE(RestartServer());
  ASSERT_TRUE(Eventually([&] { return !Watch->DriverAway(); }));
  const int taken = tries;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tries, taken);
  // The event is registered with the driver that came back.
  AttachAdapter();
  EXPECT_TRUE(Recorder.WaitForAdapterCalls(1));

  // Gone again: reported again; a watch closed while the driver is away raises nothing.
  Server->Stop();
  ASSERT_TRUE(Eventually([&] { return lost == 2; }));
  EXPECT_NO_THROW(Watch->Close());
  EXPECT_FALSE(Recorder.WrongWatch());
}

}  // namespace
