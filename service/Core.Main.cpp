#include "Core.Main.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Error.h"
#include "Common.Types.h"
#include "Core.Adapters.h"
#include "Core.Bridges.h"
#include "Core.DB.h"
#include "Core.DNS.h"
#include "Core.DPI.h"
#include "Core.Dequeue.h"
#include "Core.Groups.h"
#include "Core.HWMap.h"
#include "Core.HostName.h"
#include "Core.Logger.h"
#include "Core.Mailer.h"
#include "Core.Maintenance.h"
#include "Core.Main.CommandServer.h"
#include "Core.Mappings.h"
#include "Core.Notifications.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "Core.Schedules.h"
#include "Core.Settings.h"
#include "Core.Thread.h"
#include "Core.Timer.h"
#include "Core.Watch.h"
#include "Core.WebFiles.h"
#include "Core.WebInfo.h"
#include "Core.WebTemplate.h"
#include "EventLog.h"
#include "Registry.h"
#include "ServiceApp.h"

namespace Core::Main {

std::atomic<HANDLE> DriverHandle{nullptr};
uint16_t CommandPortNo = 8701;
std::atomic<bool> AdapterListChanging{false};
std::atomic<uint32_t> LastRealTimeUsageTick{0};
bool CommandPortReadFailed = false;
std::atomic<TCorePageServer*> WebInfoServer{nullptr};

const char* const ServiceParametersKey =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\LMService\\Parameters";

namespace {
// The failed read is logged by the first engine start after it, once.
bool CommandPortFailureLogged = false;
}  // namespace

void ReadCommandPort() {
  CommandPortNo = 8701;
  CommandPortReadFailed = false;
  CommandPortFailureLogged = false;
  const TRegistryText registry = TRegistry().Load();
  // A key that cannot be opened keeps the default silently.
  if (!registry.KeyExists(ServiceParametersKey)) return;
  const TRegValue<uint32_t> port = registry.ReadInteger(ServiceParametersKey, "CommandPort");
  if (port.OK())
    CommandPortNo = static_cast<uint16_t>(port.Value);
  else
    CommandPortReadFailed = true;
}

namespace {

bool TakeCommandPortFailure() {
  if (!CommandPortReadFailed || CommandPortFailureLogged) return false;
  CommandPortFailureLogged = true;
  return true;
}

}  // namespace

}  // namespace Core::Main

using namespace Core::Main;

// ---- Process-lifetime objects ----------------------------------------------------------------

TCoreModules::TCoreModules() {
  ReadCommandPort();
  FDPIEngine = std::make_unique<TDPIEngine>();
  DPIEngine = FDPIEngine.get();
  CoreSettings.SetMailSettingsHandler([](const TEmailSettings& settings) {
    if (CoreMailer != nullptr) CoreMailer->SetSettings(settings);
  });
  // The usage-page server, not listening until the settings are applied.
  WebInfoServer = &CoreHttpWebInfo;
  CoreSettings.SetWebInfoServer(&CoreHttpWebInfo);
  // Called under the settings lock, which comes before the rule list's.
  CoreSettings.SetActiveDPIMaskSource([]() -> uint32_t {
    TCoreRuleList* rules = CoreRuleList;
    if (rules == nullptr) return 0;
    TLockGuard<TContainerLock> guard(*rules);
    return rules->GetActiveDPIMask();
  });
  CoreSettings.SetMaintenanceHandler(MaintainCoreDatabase);
}

TCoreModules::~TCoreModules() {
  CoreSettings.SetWebInfoServer(nullptr);
  CoreHttpWebInfo.Stop();
  WebInfoServer = nullptr;
  CoreSettings.SetMaintenanceHandler(nullptr);
  CoreSettings.SetActiveDPIMaskSource(nullptr);
  CoreSettings.SetMailSettingsHandler(nullptr);
  if (DPIEngine == FDPIEngine.get()) DPIEngine = nullptr;
}

// ---- The engine ------------------------------------------------------------------------------

TCoreMain::TCoreMain() = default;

TCoreMain::~TCoreMain() {
  if (FRunning) StopQuietly();
}

void TCoreMain::Start() {
  if (FRunning) throw Exception("The engine runs already");
  {
    std::lock_guard<std::mutex> guard(FRunningLock);
    FRunning = true;
  }
  // The first poll after a start only records the data version.
  FDataVersion = 0;
  try {
    CreateCoreObjects();
    try {
      OpenDriver();
      LoadConfigurationWaiting();
      CreateWorkers();
      ApplyLoadedConfiguration();
      StartAdapterThreads();
      FWatch->SetEnabled(true);
      if (TCorePageServer* server = WebInfoServer.load()) server->AttachEngine();
      CoreLogger->LogInfo("Lumora version " + GetProgramVersionText() + " started");
    } catch (const std::exception& e) {
      CoreLogger->LogError(e.what());
      throw;
    }
  } catch (...) {
    StopQuietly();
    throw;
  }
}

void TCoreMain::Stop() {
  {
    std::lock_guard<std::mutex> guard(FRunningLock);
    FRunning = false;
  }
  std::exception_ptr first;
  auto step = [&first](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  // Page requests answer 503 from now on; those under way end before anything goes.
  step([] {
    if (TCorePageServer* server = WebInfoServer.load()) server->DetachEngine();
  });
  step([] {
    if (CoreLogger != nullptr) CoreLogger->LogInfo("Lumora version " + GetProgramVersionText() + " stopped");
  });
  step([this] { FreeWorkers(); });
  step([this] { DestroyCoreObjects(); });
  step([this] { CloseDriver(); });
  if (first) std::rethrow_exception(first);
}

void TCoreMain::StopQuietly() noexcept {
  try {
    Stop();
  } catch (...) {
    // The caller reports the error that made it stop, or has nothing to report to.
  }
}

void TCoreMain::CreateCoreObjects() {
  FDB = std::make_unique<TCoreDB>();
  const int waited = OpenDatabaseWaiting(*FDB);
  CoreDB = FDB.get();

  FLogger = std::make_unique<TCoreLogger>();
  CoreLogger = FLogger.get();
  if (waited > 0) CoreLogger->LogInfoFmt("Database available again at start, after %d s", waited);
  if (TakeCommandPortFailure()) CoreLogger->LogError("Custom command port value is invalid");

  FTimer = StartThread<TCoreTimer>(TimerPeriodMs);
  CoreTimer = FTimer.get();

  TCoreTimer& timer = *FTimer;
  timer.AddTimer(*this, &TCoreMain::PollDataVersion, 1);
  timer.AddTimer(*CoreLogger, &TCoreLogger::Flush, 1);
  timer.AddTimer(CoreMappingList, &TCoreMappingList::PurgeCache, 30);
  if (DPIEngine != nullptr) timer.AddTimer(*DPIEngine, &TDPIEngine::PurgeFlows, 60);
  timer.AddTimer(CoreSettings, &TCoreSettings::UpdateActiveDPIProtocols, 1);
  timer.AddTimer(CoreSettings, &TCoreSettings::MaintainDatabase, 86400);

  // Its token timer runs from now on.
  FRuleList = std::make_unique<TCoreRuleList>();
  CoreRuleList = FRuleList.get();

  timer.AddTimer(*CoreRuleList, &TCoreRuleList::PurgeRuleCache, 30);
  timer.AddTimer(*CoreRuleList, &TCoreRuleList::PurgeConnections, 5);
  timer.AddTimer(*CoreRuleList, &TCoreRuleList::FlushUsageNow, 30);
  timer.AddTimer(*CoreRuleList, &TCoreRuleList::RecoverFromOutage, 1);
  timer.AddTimer(*CoreRuleList, &TCoreRuleList::UpdateQuotasWithNotices, 30);
  timer.AddTimer(*CoreRuleList, &TCoreRuleList::UpdateRuleActivity, 30);
  timer.AddTimer(CoreDNSCache, &TCoreDNSCache::PurgeNames, 60);
  timer.AddTimer(CoreGroupList, &TCoreGroupList::PurgeMatchCaches, 30);

  FResolver = StartThread<TCoreHostNameResolver>();
  CoreHostNameResolver = FResolver.get();

  FMailer = StartThread<TCoreMailer>();
  CoreMailer = FMailer.get();

  CoreLocalAddrList.GetLocal(true, true);
  HWMap.Refresh();
}

namespace {

// Runs step until it works, again after a pause while it fails because another program holds
// the database, as at run time; any other failure, and a stop asked for meanwhile, end the
// start. The first wait is told to report (the system log, or the log once it exists) and
// to systemd; the seconds waited.
template <class Step, class Report>
int WaitingForDatabase(Step&& step, Report&& report) {
  const auto began = std::chrono::steady_clock::now();
  bool waiting = false;
  for (;;) {
    try {
      step();
      return waiting ? int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
                               .count())
                     : 0;
    } catch (const ESQLiteException& e) {
      if (e.ResultCode() != SQLITE_BUSY && e.ResultCode() != SQLITE_LOCKED) throw;
      if (!waiting) {
        report(Format("Database unavailable at start: %s; waiting for it", e.what()));
        TServiceApplication::NotifyServiceManager("STATUS=Waiting for the database, which another program holds");
        waiting = true;
      }
      if (TServiceApplication::StopRequested()) throw;
      // Each try waits up to the busy time-out: systemd gives the start that much longer.
      TServiceApplication::NotifyServiceManager("EXTEND_TIMEOUT_USEC=30000000");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

}  // namespace

int TCoreMain::OpenDatabaseWaiting(TCoreDB& DB) {
  // No logger before the database: the system log (and the terminal of -f) says it.
  return WaitingForDatabase([&DB] { DB.Open(); },
                            [](const std::string& text) {
                              ReportEvent(LoggerEventSource, TEventLogType::eltWarning, 0, 0, text);
                            });
}

void TCoreMain::LoadConfigurationWaiting() {
  const int waited = WaitingForDatabase([this] { LoadConfiguration(); },
                                        [](const std::string& text) { CoreLogger->LogWarning(text); });
  if (waited > 0) CoreLogger->LogInfoFmt("Database available again at start, after %d s", waited);
}

void TCoreMain::OpenDriver() {
  DriverHandle = OpenFilterDriver("ORVDRV");
  FDriverOpened = DriverHandle.load() != nullptr;
  if (!IsDriverLoaded(DriverHandle)) throw EHardException("Error loading network driver");
}

namespace {

// The list locks of the whole configuration, in the lock order (after the settings lock).
class TConfigurationLocks {
 public:
  explicit TConfigurationLocks(TCoreRuleList& rules)
      : FRules(rules),
        FBridges(CoreBridgeList),
        FGroups(CoreGroupList),
        FQuotas(CoreQuotaList),
        FBoosts(CoreQuotaBoostDict),
        FSchedules(CoreScheduleList),
        FMappings(CoreMappingList),
        FNotifications(CoreNotificationList),
        FWebFiles(CoreWebFileList) {}

 private:
  TLockGuard<TContainerLock> FRules, FBridges, FGroups, FQuotas, FBoosts, FSchedules, FMappings, FNotifications,
      FWebFiles;
};

}  // namespace

void TCoreMain::LoadConfiguration() {
  TCoreRuleList& rules = *CoreRuleList;
  const TLockGuard<TWriterLock> writer(ConfigurationWriterLock());
  const TFlushHold flushes = rules.HoldFlushes();
  // What was counted until now is written first (logged, not raised, when it cannot be), so
  // that the tables are as current as they can be; the streams carry whatever stays unwritten.
  rules.FlushUsageLogged();

  // Every table is read in one read transaction, so that another program's commit between
  // two reads cannot make a configuration of two.
  std::vector<std::string> warnings;
  std::unique_ptr<TCoreSettings> settings;
  std::vector<std::unique_ptr<TCoreBridgeItem>> bridges;
  TCoreRuleList::TStoredRules storedRules;
  std::vector<std::unique_ptr<TCoreGroupItem>> groups;
  std::vector<std::unique_ptr<TCoreQuotaItem>> quotas;
  std::vector<std::unique_ptr<TCoreScheduleItem>> schedules;
  std::vector<std::unique_ptr<TCoreMappingItem>> mappings;
  TCoreQuotaBoostDict::TStoredBoosts boosts;
  std::vector<std::unique_ptr<TCoreNotificationItem>> notifications;
  std::vector<std::unique_ptr<TCoreWebFileItem>> webFiles;
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    RunAtomically(db, [&] {
      settings = TCoreSettings::ReadStored(warnings);
      if (BetweenReads) BetweenReads();
      bridges = CoreBridgeList.ReadTable();
      storedRules = rules.ReadRules();
      groups = CoreGroupList.ReadTable();
      quotas = CoreQuotaList.ReadTable();
      schedules = CoreScheduleList.ReadTable();
      mappings = CoreMappingList.ReadTable();
      boosts = CoreQuotaBoostDict.ReadBoosts();
      notifications = CoreNotificationList.ReadTable();
      webFiles = CoreWebFileList.ReadTable();
    });
  }

  // Everything was read: it takes the running configuration's place at once. What the change
  // makes wait for other threads (the usage page re-ported, the redirect servers of the items
  // replaced stopped, those of the new items started) runs once the locks are released.
  {
    TLockGuard<TCoreSettings> settingsLock(CoreSettings);
    {
      const TConfigurationLocks locks(rules);
      CoreSettings.TakeOver(*settings);
      CoreBridgeList.ReplaceItems(std::move(bridges));
      rules.ApplyRules(std::move(storedRules));
      CoreGroupList.ReplaceItems(std::move(groups));
      CoreQuotaList.ReplaceItems(std::move(quotas));
      CoreScheduleList.ReplaceItems(std::move(schedules));
      CoreMappingList.ReplaceItems(std::move(mappings));
      CoreQuotaBoostDict.ReplaceBoosts(std::move(boosts));
      CoreNotificationList.ReplaceItems(std::move(notifications));
      CoreWebFileList.ReplaceItems(std::move(webFiles));
    }
    CoreSettings.Apply();
  }
  for (const std::string& warning : warnings) CoreLogger->LogWarning(warning);
}

void TCoreMain::CreateWorkers() {
  // Commands can arrive from now on, while the start goes on.
  FCommandServer = std::make_unique<TCoreHttpCommandServer>();
  FCommandServer->OnReload = [this](TCoreHttpCommandServer&) { ReloadConfiguration(); };
  FCommandServer->Start();
  FreeAdapterThreads();
  FWatch = StartThread<TCoreWatch>([this](TCoreWatch& sender) { OnAdapterListChange(sender); },
                                   [this](TCoreWatch& sender) { OnAddressChange(sender); },
                                   [this](TCoreWatch& sender) { OnDriverLost(sender); },
                                   [this](TCoreWatch& sender) { return RetakeDriver(sender); });
  FDequeueThread = StartThread<TDequeueThread>();
}

uint16_t TCoreMain::CommandServerPort() const {
  if (!FCommandServer) return 0;
  const std::vector<uint16_t> ports = FCommandServer->GetBoundPorts();
  return ports.empty() ? 0 : ports.front();
}

void TCoreMain::ApplyLoadedConfiguration() {
  CoreRuleList->UpdateQuotas(false);
  CoreRuleList->UpdateRuleActivity();
  // A database that another program holds (or that cannot be written) ends neither the start
  // nor a reload: the maintenance runs again with its daily job.
  try {
    CoreSettings.MaintainDatabase();
  } catch (const std::exception& e) {
    if (!IsDatabaseOutage(e)) throw;
    CoreLogger->LogWarning(Format("Database maintenance could not run: %s", e.what()));
  }
}

void TCoreMain::FreeAdapterThreads() {
  // In list order, each giving its adapter back.
  for (auto& thread : FThreads) thread.reset();
  FThreads.clear();
}

void TCoreMain::FreeAdapterThreadsQuietly() {
  AdapterListChanging = true;
  FreeAdapterThreads();
  AdapterListChanging = false;
}

void TCoreMain::StartAdapterThreads() {
  FreeAdapterThreads();
  bool listed = false;
  std::vector<std::unique_ptr<TCoreAdapterItem>> adapters;
  {
    TLockGuard<TContainerLock> guard(CoreAdapterList);
    listed = CoreAdapterList.ReadDriverList();
    for (const TCoreAdapterItem* item : CoreAdapterList) adapters.push_back(item->Clone());
  }
  // An adapter that another client of the driver filters (a second LMCore) is refused before
  // any thread starts: the client that has it keeps it, and this start fails saying where to
  // look. Taken without the list's lock, since a take may wait and try again: the console's
  // reads of the list do not wait for it.
  for (const auto& item : adapters)
    if (!TCoreAdapterList::TakeChannel(*item))
      throw EHardException(Format(SAdapterNotTaken, item->Name().empty() ? item->InternalName() : item->Name()));
  // Started without the list's lock: a thread that fails to start is joined as it goes.
  for (const auto& adapter : adapters) FThreads.push_back(StartThread<TCoreThread>(*adapter));
  // The table for the console last, without the list's lock: neither the adapters' frames nor
  // the console's reads of the list wait for a database that another program holds.
  if (listed) CoreAdapterList.StoreTable();
}

void TCoreMain::FreeWorkers() {
  std::exception_ptr first;
  FDequeueThread.reset();
  if (FWatch) {
    try {
      FWatch->Close();
    } catch (...) {
      first = std::current_exception();
    }
    FWatch.reset();
  }
  // A driver that has gone cannot take its adapters back: nothing to warn about.
  if (IsDriverLoaded(DriverHandle))
    FreeAdapterThreads();
  else
    FreeAdapterThreadsQuietly();
  FCommandServer.reset();
  if (first) std::rethrow_exception(first);
}

void TCoreMain::DestroyCoreObjects() {
  std::exception_ptr first;
  if (FTimer) {
    FTimer->RemoveTimer(&TCoreMain::PollDataVersion);
    FTimer->RemoveTimer(&TCoreRuleList::FlushUsageNow);
    FTimer->RemoveTimer(&TCoreRuleList::RecoverFromOutage);
    FTimer->RemoveTimer(&TCoreRuleList::PurgeRuleCache);
    FTimer->RemoveTimer(&TCoreRuleList::PurgeConnections);
    FTimer->RemoveTimer(&TCoreRuleList::UpdateQuotasWithNotices);
    FTimer->RemoveTimer(&TCoreRuleList::UpdateRuleActivity);
    FTimer->RemoveTimer(&TCoreSettings::UpdateActiveDPIProtocols);
    FTimer->RemoveTimer(&TCoreSettings::MaintainDatabase);
    FTimer->RemoveTimer(&TCoreDNSCache::PurgeNames);
    FTimer->RemoveTimer(&TCoreGroupList::PurgeMatchCaches);
  }
  CoreHostNameResolver = nullptr;
  FResolver.reset();
  // The last counts reach HOUR_USAGE and DAY_USAGE.
  if (CoreRuleList != nullptr) CoreRuleList->FlushUsageLogged();
  // Its token timer stops.
  CoreRuleList = nullptr;
  FRuleList.reset();
  if (FTimer) {
    FTimer->RemoveTimer(&TCoreLogger::Flush);
    FTimer->RemoveTimer(&TCoreMappingList::PurgeCache);
    FTimer->RemoveTimer(&TDPIEngine::PurgeFlows);
  }
  CoreTimer = nullptr;
  FTimer.reset();
  CoreMailer = nullptr;
  FMailer.reset();
  CoreLogger = nullptr;
  FLogger.reset();
  CoreDB = nullptr;
  FDB.reset();
  if (first) std::rethrow_exception(first);
}

void TCoreMain::CloseDriver() {
  if (!FDriverOpened) return;
  FDriverOpened = false;
  // Nothing may call through a closed handle.
  CloseFilterDriver(DriverHandle.exchange(nullptr));
}

// ---- Reactions to outside change -------------------------------------------------------------

void TCoreMain::ReloadConfiguration() {
  LoadConfiguration();
  ApplyLoadedConfiguration();
}

void TCoreMain::PollDataVersion() {
  TCoreDB& db = *CoreDB;
  using TReplacement = TSQLiteDB::TFileReplacement;
  TReplacement replaced = TReplacement::frNone;
  bool changed = false;
  {
    TDBLockGuard lock(db);
    replaced = db.ReopenIfReplaced();
    // A new connection counts its data version afresh.
    if (replaced != TReplacement::frNone) FDataVersion = 0;
    managed_detail::TQueryGuard query(db);
    db.OpenQuery("PRAGMA data_version");
    if (db.Next()) {
      const int32_t version = db.GetFieldAsInt(0);
      changed = version != FDataVersion && FDataVersion != 0;
      FDataVersion = version;
    }
    query.Free();
  }
  if (replaced == TReplacement::frRecreated)
    CoreLogger->LogWarningFmt("Database file %s was removed while in use; it has been written anew from the open database",
                              db.FileName());
  if (replaced == TReplacement::frOpened) {
    CoreLogger->LogWarningFmt("Database file %s was replaced while in use; the file now at its path is in use",
                              db.FileName());
    FReloadPending = true;
  }
  if (changed) FReloadPending = true;
  // A reload whose reading fails (the database not yet usable) changes nothing and is tried
  // again at the next poll. The streams that a reload keeps carry what they counted, and those
  // whose rows the file lacks are stored again by the next flush.
  if (FReloadPending) {
    LoadConfiguration();
    FReloadPending = false;
    ApplyLoadedConfiguration();
  }
}

void TCoreMain::OnAdapterListChange(TCoreWatch&) {
  AdapterListChanging = true;
  try {
    StartAdapterThreads();
  } catch (...) {
    AdapterListChanging = false;
    // A driver that went during the restart is no failure: the watch reports its loss next.
    if (IsDriverLoaded(DriverHandle)) throw;
    return;
  }
  AdapterListChanging = false;
}

void TCoreMain::OnDriverLost(TCoreWatch&) {
  {
    // A loss noticed while the engine stops is not told after the " stopped" line.
    std::lock_guard<std::mutex> guard(FRunningLock);
    if (FRunning && CoreLogger != nullptr)
      CoreLogger->LogError("Connection to network driver lost; waiting for it to return");
  }
  FreeAdapterThreadsQuietly();
  DropQueuedFrames();
}

void TCoreMain::DropQueuedFrames() {
  TCoreRuleList* rules = CoreRuleList;
  if (rules == nullptr) return;
  TLockGuard<TContainerLock> guard(*rules);
  for (int r = 0; r < rules->Count(); ++r) {
    TCoreRuleStreamList& streams = rules->Items(r)->Streams();
    for (int s = 0; s < streams.Count(); ++s) {
      streams.Values(s)->InQueue().Clear();
      streams.Values(s)->OutQueue().Clear();
    }
  }
}

bool TCoreMain::RetakeDriver(TCoreWatch& Sender) {
  if (Sender.Terminated()) return false;
  const HANDLE fresh = OpenFilterDriver("ORVDRV");
  if (fresh == nullptr) return false;
  if (!IsDriverLoaded(fresh)) {
    CloseFilterDriver(fresh);
    return false;
  }
  // The dead handle stays in DriverHandle until here, so that no thread ever calls through a
  // closed one. The packet threads are gone and the watch is this thread; the settings, the
  // only others that call the driver, do so under their lock.
  HANDLE dead;
  {
    TLockGuard<TCoreSettings> guard(CoreSettings);
    dead = DriverHandle.exchange(fresh);
    CoreSettings.ApplyLANFilter();
  }
  CloseFilterDriver(dead);
  try {
    Sender.RegisterListEvent();
    StartAdapterThreads();
  } catch (...) {
    // Only a driver that is there and refuses is a failure of the watch.
    if (IsDriverLoaded(fresh)) throw;
  }
  // Gone again before it was taken back: the next try opens it anew.
  if (!IsDriverLoaded(fresh)) {
    FreeAdapterThreadsQuietly();
    return false;
  }
  // A stop under way frees what was made; the return is not told after the stop.
  std::lock_guard<std::mutex> guard(FRunningLock);
  if (!FRunning) return false;
  if (CoreLogger != nullptr) CoreLogger->LogInfo("Connection to network driver restored; filtering resumed");
  return true;
}

void TCoreMain::OnAddressChange(TCoreWatch&) {
  {
    TLockGuard<TContainerLock> guard(CoreLocalAddrList);
    CoreLocalAddrList.GetLocal(true, true);
  }
  TLockGuard<TContainerLock> guard(HWMap);
  HWMap.Refresh();
}
