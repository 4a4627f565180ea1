// What the watch's tests share besides the driver fixture: recording callbacks that count the
// calls of each callback and let a test wait for a count.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "Core.Main.h"
#include "Core.Watch.h"
#include "DriverFixture.h"

class TWatchRecorder {
 public:
  // Runs inside the address callback before it is counted (nullptr: nothing).
  std::function<void(int call)> DuringAddressChange;

  TCoreWatch::TWatchEvent AdapterCallback() {
    return [this](TCoreWatch& watch) { Count(watch, FAdapterCalls); };
  }
  TCoreWatch::TWatchEvent AddressCallback() {
    return [this](TCoreWatch& watch) {
      if (DuringAddressChange) DuringAddressChange(AddressCalls() + 1);
      Count(watch, FAddressCalls);
    };
  }

  int AdapterCalls() { return Read(FAdapterCalls); }
  int AddressCalls() { return Read(FAddressCalls); }
  // Whether a callback handed over a watch other than the one that called it.
  bool WrongWatch() { return Read(FWrongWatch) != 0; }
  void Expect(TCoreWatch* watch) {
    std::lock_guard<std::mutex> lock(FLock);
    FWatch = watch;
  }

  // Waits up to the limit until the count reaches n; false when it does not.
  bool WaitForAdapterCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return WaitFor(FAdapterCalls, n, limit);
  }
  bool WaitForAddressCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return WaitFor(FAddressCalls, n, limit);
  }

 private:
  void Count(TCoreWatch& watch, int& counter) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FWatch != nullptr && &watch != FWatch) ++FWrongWatch;
    ++counter;
    FChanged.notify_all();
  }
  int Read(const int& counter) {
    std::lock_guard<std::mutex> lock(FLock);
    return counter;
  }
  bool WaitFor(const int& counter, int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, limit, [&] { return counter >= n; });
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  TCoreWatch* FWatch = nullptr;
  int FAdapterCalls = 0;
  int FAddressCalls = 0;
  int FWrongWatch = 0;
};
