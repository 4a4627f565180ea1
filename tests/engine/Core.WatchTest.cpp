// The adapter and address watch over the driver in this process: adapter-list changes that
// fake adapters cause reach the callback only while the watch is enabled; the driver refusing
// the event fails creation and closing; a failing callback ends the thread with its class
// name and message. Address changes are tested in network namespaces (tests/e2e).
#include "Core.Watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "Common.Error.h"
#include "WatchFixture.h"

namespace {

using namespace std::chrono_literals;

class WatchTest : public ::testing::Test, protected TDriverFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartDriver(THost::InProcess));
    Core::Main::DriverHandle = Driver;
  }
  void TearDown() override {
    Watch.reset();
    Core::Main::DriverHandle = nullptr;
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
  Core::Main::DriverHandle = nullptr;
  try {
    StartWatch();
    FAIL() << "created without the driver";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Error assigning adapter change event");
  }

  Core::Main::DriverHandle = Driver;
  StartWatch();
  Core::Main::DriverHandle = nullptr;
  try {
    Watch->Close();
    FAIL() << "closed without the driver";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Error unassigning adapter change event");
  }
  EXPECT_TRUE(Watch->Finished());
  // Freeing it after the failed close raises nothing.
  Watch.reset();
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

}  // namespace
