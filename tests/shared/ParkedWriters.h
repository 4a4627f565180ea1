// Parks the writers of the configuration inside their database work, so that a test can look
// at the running system while a change is under way: every writer that reaches the probe of
// managed_detail (database lock held, transaction open, nothing written yet) waits there until
// the test releases it. Install it before the writers start and join them before it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Core.Types.h"

class TParkedWriters {
 public:
  TParkedWriters() {
    managed_detail::WriteProbe = [this](const std::string& table) {
      std::unique_lock<std::mutex> lock(FLock);
      FParked.push_back(table);
      FChanged.notify_all();
      FChanged.wait(lock, [this] { return FReleased; });
    };
  }
  ~TParkedWriters() {
    Release();
    managed_detail::WriteProbe = nullptr;
  }
  TParkedWriters(const TParkedWriters&) = delete;
  TParkedWriters& operator=(const TParkedWriters&) = delete;

  // Waits until count writers have come to the probe (up to 20 s); the table of the last, or
  // "" when they did not come.
  std::string WaitForWriter(size_t count = 1) {
    std::unique_lock<std::mutex> lock(FLock);
    if (!FChanged.wait_for(lock, std::chrono::seconds(20), [&] { return FParked.size() >= count; })) return "";
    return FParked[count - 1];
  }
  // Lets every parked writer go, and every later one pass.
  void Release() {
    std::lock_guard<std::mutex> lock(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FParked;
  bool FReleased = false;
};
