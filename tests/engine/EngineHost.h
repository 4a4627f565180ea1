// The engine's part of the packet path in this process, over a driver reached through
// liborvapi.so (orvdrv's socket, for the namespace tests and the benchmark harnesses): its own
// database and logger, the driver handle, and one packet thread per adapter the driver
// reports, started and stopped as the engine start and stop do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Core.Adapters.h"
#include "Core.Bridges.h"
#include "Core.DB.h"
#include "Core.HWMap.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Sender.h"
#include "Core.Thread.h"
#include "orvapi.h"

class TEngineHost {
 public:
  // Opens the database under $LM_ROOT and installs it, the logger and the driver handle.
  explicit TEngineHost(HANDLE driver) {
    DB.Open();
    CoreDB = &DB;
    CoreLogger = &Logger;
    Core::Main::DriverHandle = driver;
  }
  ~TEngineHost() {
    StopThreads();
    {
      TLockGuard<TContainerLock> guard(CoreBridgeList);
      CoreBridgeList.Clear();
    }
    try {
      Logger.Flush();
    } catch (...) {
      // What the test did not read is of no use now.
    }
    CoreLogger = nullptr;
    CoreDB = nullptr;
  }
  TEngineHost(const TEngineHost&) = delete;
  TEngineHost& operator=(const TEngineHost&) = delete;

  // Rebuilds the adapter list and starts one packet thread per adapter, under the list's lock.
  void StartThreads() {
    TLockGuard<TContainerLock> guard(CoreAdapterList);
    CoreAdapterList.Refresh();
    for (const TCoreAdapterItem* item : CoreAdapterList) Threads.push_back(StartThread<TCoreThread>(*item));
  }
  // Stops and frees the packet threads; each gives its adapter back.
  void StopThreads() { Threads.clear(); }

  // The frames the sender threads have handed to the driver, both ways, over all adapters;
  // and those they dropped because their queues were full.
  static uint64_t SentFrames() {
    return SumOverSenders([](const TCoreFrameSenderThread& s) { return s.SentFrames(); });
  }
  static uint64_t DroppedFrames() {
    return SumOverSenders([](const TCoreFrameSenderThread& s) { return s.DroppedFrames(); });
  }

  // The log so far, each entry as "<severity>|<text>" (0 error, 1 warning, 2 information);
  // the entries are taken out.
  std::vector<std::string> TakeLog() { return TakeLog(Logger); }
  static std::vector<std::string> TakeLog(TCoreLogger& logger) {
    TCoreLogList list;
    logger.GetLog(list, 0);
    logger.EraseLog();
    std::vector<std::string> lines;
    for (const TCoreLogItem* item : list) lines.push_back(std::to_string(int(item->Severity)) + "|" + item->Msg);
    return lines;
  }

  TCoreDB DB;
  TCoreLogger Logger;
  std::vector<TThreadPtr<TCoreThread>> Threads;

 private:
  template <class F>
  static uint64_t SumOverSenders(F count) {
    TLockGuard<TContainerLock> guard(CoreFrameSender);
    uint64_t sum = 0;
    for (int i = 0; i < CoreFrameSender.Count(); ++i)
      sum += count(*CoreFrameSender.Values(i)->ToStack) + count(*CoreFrameSender.Values(i)->ToAdapter);
    return sum;
  }
};
