// The engine over the in-process driver: a database and a logger of the test's own, the
// driver with fake adapters behind the recorder, the module values set as the engine start
// sets them, and packet threads started as the engine starts them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AdapterName.h"
#include "Captures.h"
#include "Core.Adapters.h"
#include "Core.Bridges.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Thread.h"
#include "DBFixture.h"
#include "DriverFixture.h"
#include "EngineHost.h"

// An IPv4 Ethernet frame to 02:00:00:00:00:01 whose bytes 14..15 carry the tag.
inline TFrame Frame(size_t length, uint16_t tag) {
  TFrame f(length, uint8_t(tag));
  f[0] = 2, f[5] = 1, f[12] = 0x08, f[13] = 0x00;
  f[14] = uint8_t(tag >> 8), f[15] = uint8_t(tag);
  return f;
}

// n frames of lengths 60, 61, ... tagged first, first + 1, ...
inline std::vector<TFrame> Frames(size_t n, uint16_t first = 0) {
  std::vector<TFrame> frames;
  for (size_t i = 0; i < n; ++i) frames.push_back(Frame(60 + i % 1400, uint16_t(first + i)));
  return frames;
}

inline INTERMEDIATE_BUFFER Record(const TFrame& frame, uint32_t direction) {
  INTERMEDIATE_BUFFER b;
  std::memset(&b, 0, sizeof b);
  b.Direction = direction;
  b.Length = uint32_t(frame.size());
  std::memcpy(b.Frame, frame.data(), frame.size());
  return b;
}

// The whole Ethernet frames of a capture that fit a packet record, in order.
inline std::vector<TFrame> CaptureFrames(const std::filesystem::path& file) {
  std::vector<TFrame> frames;
  ForEachEthernetPacket(file, [&](const uint8_t* data, uint32_t caplen, uint32_t len) {
    if (caplen == len && caplen >= 14 && caplen <= MAX_ETHER_FRAME) frames.emplace_back(data, data + caplen);
  });
  return frames;
}

class EngineTest : public CoreDBTest, protected TDriverFixture {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    Recorder().Reset();
    ASSERT_NO_FATAL_FAILURE(StartDriver(THost::InProcess, true));
    Core::Main::DriverHandle = Driver;
    Core::Main::AdapterListChanging = false;
    RetryWaits() = 0;
    TCoreThread::RetryDelay = [](uint32_t ms) { RetryWaits() += ms; };
  }

  void TearDown() override {
    // Nothing held may keep a thread from stopping.
    Recorder().Reset();
    Threads.clear();
    {
      TLockGuard<TContainerLock> guard(CoreBridgeList);
      CoreBridgeList.Clear();
    }
    {
      TLockGuard<TContainerLock> guard(CoreAdapterList);
      CoreAdapterList.Clear();
    }
    TCoreThread::RetryDelay = nullptr;
    Core::Main::AdapterListChanging = false;
    StopDriver();
    Core::Main::DriverHandle = nullptr;
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  static TDriverRecorder& Recorder() { return TDriverRecorder::Instance(); }
  // Milliseconds the packet threads waited between tries at the hardware filter.
  static std::atomic<uint32_t>& RetryWaits() {
    static std::atomic<uint32_t> waits{0};
    return waits;
  }

  // The adapter ID of a fake adapter.
  static uint32_t IDOf(const TFakeAdapter& a) { return AdapterIDOf(AdapterInternalName(a.Name)); }

  // Refreshes the adapter list from the driver and starts the packet thread of the fake
  // adapter from its entry, as the engine start does.
  TCoreThread* StartThreadFor(TFakeAdapter& a) {
    TLockGuard<TContainerLock> guard(CoreAdapterList);
    CoreAdapterList.Refresh();
    for (const TCoreAdapterItem* item : CoreAdapterList)
      if (item->Handle == HandleOf(a)) {
        Threads.push_back(StartThread<TCoreThread>(*item));
        return Threads.back().get();
      }
    ADD_FAILURE() << "adapter " << a.Name << " is not listed";
    return nullptr;
  }

  // Stops and frees the packet thread.
  void StopThread(TCoreThread* thread) {
    for (auto it = Threads.begin(); it != Threads.end(); ++it)
      if (it->get() == thread) {
        Threads.erase(it);
        return;
      }
  }

  // A bridge between two adapters, stored in the table BRIDGE.
  uint32_t AddBridge(uint32_t src, uint32_t dst, const std::string& name = "bridge") {
    auto item = std::make_unique<TCoreBridgeItem>();
    item->SetName(name);
    item->SrcAdapterID = src;
    item->DstAdapterID = dst;
    return CoreBridgeList.LockedAddItem(std::move(item))->ID();
  }

  // The log so far, each entry as "<severity>|<text>" (0 error, 1 warning, 2 information).
  std::vector<std::string> LogLines() { return TEngineHost::TakeLog(Logger); }

  // Waits up to five seconds for the condition.
  static bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  TCoreLogger Logger;
  std::vector<TThreadPtr<TCoreThread>> Threads;
};
