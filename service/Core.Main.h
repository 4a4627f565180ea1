// The engine host: TCoreMain, which brings the whole engine up when the service starts and
// takes it down when it stops, and the process-wide values that the engine start, the watch
// thread and the command server write and that the packet path and the driver calls read
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Threads.h"
#include "orvapi.h"

class TCoreDB;
class TDPIEngine;
class TCoreLogger;
class TCoreTimer;
class TCoreMailer;
class TCoreRuleList;
class TCoreHttpCommandServer;
class TCoreThread;
class TCoreWatch;
class TCorePageServer;
class TDequeueThread;
class TCoreHostNameResolver;

namespace Core::Main {

// The handle OpenFilterDriver returned; null again once the engine has closed it.
extern std::atomic<HANDLE> DriverHandle;
// TCP port of the command server; also tells command traffic on the packet path.
extern uint16_t CommandPortNo;
// True while the packet threads restart after an adapter-list change, or stop because the
// driver has gone: their driver calls then fail on adapters that are gone and warn nothing.
extern std::atomic<bool> AdapterListChanging;
// Timer tick of the last request for real-time usage.
extern std::atomic<uint32_t> LastRealTimeUsageTick;

// Set when "CommandPort" was present but could not be read as an integer; the first engine
// start after the read logs it.
extern bool CommandPortReadFailed;

// The registry key that holds "CommandPort".
extern const char* const ServiceParametersKey;

// Reads CommandPortNo from the registry (program start, before any other thread runs).
void ReadCommandPort();

// The usage-page server: a process singleton that outlives every engine start. The engine
// start attaches it once the engine's objects exist, the stop detaches it before they go.
// Null while the program has none.
extern std::atomic<TCorePageServer*> WebInfoServer;

}  // namespace Core::Main

// The objects of the process that are made when the program starts rather than when it is
// loaded, and the wiring of the settings object to the engine's modules; undone in reverse
// order when it is freed. The program holds one from its first line to its exit; tests that
// start the engine hold one too.
class TCoreModules {
 public:
  // Reads the command port, makes the inspection engine (it loads the library's tables) and
  // wires the mail settings to the running mailer.
  TCoreModules();
  ~TCoreModules();
  TCoreModules(const TCoreModules&) = delete;
  TCoreModules& operator=(const TCoreModules&) = delete;

 private:
  std::unique_ptr<TDPIEngine> FDPIEngine;
};

class TCoreMain {
 public:
  TCoreMain();
  // Runs the stop sequence, quietly, when Start succeeded and Stop has not run.
  ~TCoreMain();
  TCoreMain(const TCoreMain&) = delete;
  TCoreMain& operator=(const TCoreMain&) = delete;

  // The start sequence: core objects and timer jobs, the driver, the settings and the lists,
  // the workers, the loaded configuration applied, one packet thread per adapter, the watch
  // enabled, the usage page attached, " started" logged. A failure after the core objects
  // exist is logged as an error; whatever failed, the stop sequence frees what was made and
  // the error passes on.
  void Start();
  // The stop sequence: every step runs on what exists, also after one has failed; the first
  // failure is raised at the end. " stopped" is logged while the logger exists.
  void Stop();

  // The settings and every list read again from the database (LoadConfiguration), then the
  // loaded configuration applied: quotas evaluated, rules activated, the database maintained.
  // A failure raises; when the reading failed, the running configuration is as it was.
  void ReloadConfiguration();
  // The timer job: reloads once the database's data version has changed since the last poll
  // (the first poll only records it). A database file deleted or replaced under the running
  // service is noticed here: a deleted one is written anew from the open connection, another
  // file put in its place is opened and the configuration reloaded from it. A reload whose
  // reading fails (the database not usable for now) keeps the running configuration, with its
  // streams and their counts; the timer logs the failure once, and the reload is tried again
  // at every poll until it works.
  void PollDataVersion();
  // The watch thread's callbacks: the packet threads restarted for the new adapter list; the
  // local address list and the hardware address map refreshed.
  void OnAdapterListChange(TCoreWatch& Sender);
  void OnAddressChange(TCoreWatch& Sender);
  // The driver's handle has lost its driver (its process ended): logged once, the packet
  // threads stopped and the frames that wait for tokens dropped; commands, the usage page and
  // the timer jobs go on without it.
  void OnDriverLost(TCoreWatch& Sender);
  // While the driver is away, on the watch thread: opens it again and takes it back as the
  // start does (the LAN filter, the adapter-list event, one packet thread per adapter, which
  // sets its mode and bridging), logged once. False, with nothing logged, while the driver
  // cannot be opened or goes again before it is taken back.
  bool RetakeDriver(TCoreWatch& Sender);

  // The command server's bound port while it listens, else 0.
  uint16_t CommandServerPort() const;
  // The packet threads that run, in adapter-list order. Not while the watch may restart them.
  int ThreadCount() const { return static_cast<int>(FThreads.size()); }
  const TCoreThread& Thread(int Index) const { return *FThreads.at(Index); }

  // The period of the timer thread that the start makes; tests shorten it.
  static inline uint32_t TimerPeriodMs = 1000;
  // Test seam, empty outside tests: called by a reload inside its read transaction, between
  // its read of the settings and its reads of the lists.
  static inline std::function<void()> BetweenReads;

 private:
  void CreateCoreObjects();
  // Opens the database and brings its schema up to date, waiting while another program holds
  // it (logged to the system log once) until it is free or a stop is asked for; the seconds
  // waited.
  static int OpenDatabaseWaiting(TCoreDB& DB);
  void OpenDriver();
  // The settings and every list, read into new objects with the writer locks of the whole
  // configuration and the hold on usage flushes taken (after the counts so far were written,
  // when the database takes them), then, only once everything was read, put in place together
  // under the settings lock and the list locks (in the lock order) and the settings applied.
  // The rules keep their streams (see TCoreRuleList::ApplyRules); since no flush runs between
  // the read of the usage tables and the streams taking their totals, each stream's totals are
  // the tables' plus its bytes not yet written, exactly. A failed read changes nothing and
  // raises.
  void LoadConfiguration();
  // The same at the start, waiting while another program holds the database (logged once)
  // until it is free or a stop is asked for.
  void LoadConfigurationWaiting();
  void CreateWorkers();
  void ApplyLoadedConfiguration();
  void StartAdapterThreads();
  void FreeAdapterThreads();
  // Frees the packet threads without the warnings of driver calls that fail.
  void FreeAdapterThreadsQuietly();
  // Drops the frames that wait for tokens: they are bound for adapters of a driver that has
  // gone, and released they would take tokens and count as sent, yet reach nothing.
  void DropQueuedFrames();
  void FreeWorkers();
  void DestroyCoreObjects();
  void CloseDriver();
  // Stop without raising: for a start that failed and for the destructor.
  void StopQuietly() noexcept;

  // Timer thread only.
  int32_t FDataVersion = 0;
  // A reload of PollDataVersion whose reading has not worked yet.
  bool FReloadPending = false;
  std::unique_ptr<TCoreHttpCommandServer> FCommandServer;
  std::vector<TThreadPtr<TCoreThread>> FThreads;
  TThreadPtr<TCoreWatch> FWatch;
  TThreadPtr<TDequeueThread> FDequeueThread;
  // The engine-lifetime objects that other modules reach through their module references.
  std::unique_ptr<TCoreDB> FDB;
  std::unique_ptr<TCoreLogger> FLogger;
  TThreadPtr<TCoreTimer> FTimer;
  std::unique_ptr<TCoreRuleList> FRuleList;
  TThreadPtr<TCoreHostNameResolver> FResolver;
  TThreadPtr<TCoreMailer> FMailer;
  // This engine opened DriverHandle and closes it.
  bool FDriverOpened = false;
  // Cleared as the stop begins, so that a driver lost or taken back while the engine stops is
  // not logged after the " stopped" line. Written by the engine's owner under FRunningLock;
  // the watch thread reads it under the lock.
  std::mutex FRunningLock;
  bool FRunning = false;
};
