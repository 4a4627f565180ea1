// The engine's start, reload and stop over the real driver hosted in this process: the log
// lines they leave, what runs while the engine runs, that a start that fails at any step
// leaves nothing running and closes nothing it did not open, and, over the driver's socket,
// that the engine takes the driver back when its host ends and comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../engine/DriverFixture.h"
#include "../shared/HttpTestClient.h"
#include "../engine/RuleTestUtil.h"
#include "Common.Types.h"
#include "AdapterName.h"
#include "Core.Adapters.h"
#include "Core.Bridges.h"
#include "Core.DB.h"
#include "Core.Groups.h"
#include "Core.Logger.h"
#include "Core.HostName.h"
#include "Core.Mailer.h"
#include "Core.Main.h"
#include "Core.Rule.h"
#include "Core.Schedules.h"
#include "Core.Service.h"
#include "Core.Sender.h"
#include "Core.Settings.h"
#include "Core.Thread.h"
#include "Core.Watch.h"
#include "FilterTable.h"
#include "Core.ThreadInfo.h"
#include "Core.Timer.h"
#include "Core.WebTemplate.h"
#include "DBTestUtil.h"
#include "EventLog.h"
#include "Paths.h"
#include "ReadOnlyRows.h"
#include "Registry.h"
#include "RuleListFixture.h"

namespace {

int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A port that nothing listens on now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

// The thread that runs the reload of a test.
thread_local bool Reloading = false;

// A page server with no pages of its own: what the engine attaches and detaches.
class TTestPageServer : public TCorePageServer {
 public:
  ~TTestPageServer() override { Stop(); }

 protected:
  bool IsPage(const TCoreHttpRequest&) override { return false; }
  void FillPage(TCoreHttpRequest&, TCoreHttpResponse&, TWebTemplate&) override {}
};

class EngineStartStop : public ::testing::Test, protected TDriverFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartDriver(Host, true));
    TDriverRecorder::Instance().Reset();
    // A database of this test's own under $LM_ROOT, where the engine opens it.
    std::filesystem::remove_all(MachinePath("var/lib/Orvanta"));
    std::filesystem::remove(RegistryFileName());
    Modules = std::make_unique<TCoreModules>();
    // Tests run side by side: the command server takes a port that the system chooses.
    Core::Main::CommandPortNo = 0;
    BaseThreads = ProcessThreads();
    TCoreMain::TimerPeriodMs = 20;
  }
  void TearDown() override {
    Engine.reset();
    Core::Main::WebInfoServer = nullptr;
    TCoreMain::TimerPeriodMs = 1000;
    Modules.reset();
    TDriverRecorder::Instance().Reset();
    StopDriver();
    std::filesystem::remove(RegistryFileName());
  }

  // The stored log, each entry as "<type>|<text>" (0 error, 1 warning, 2 information), read
  // through a connection of the test's own.
  static std::vector<std::string> StoredLog() {
    TCoreDB db;
    db.Open();
    TDBLockGuard lock(db);
    return Rows(db, "SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID");
  }
  static std::string Line(const char* state) { return "2|Lumora version " + GetProgramVersionText() + " " + state; }

  static int Calls(uint32_t code) { return int(TDriverRecorder::Instance().Calls(code).size()); }
  static int RegisteredThreads() {
    TLockGuard<TContainerLock> guard(CoreThreadInfoList);
    return CoreThreadInfoList.Count();
  }
  static int SenderPairs() {
    TLockGuard<TContainerLock> guard(CoreFrameSender);
    return CoreFrameSender.Count();
  }
  static uint32_t ModeOf(TFakeAdapter& a) { return ContextOf(a)->Mode.load(); }

  // Nothing of a stopped engine is left: no module reference, thread, registration or handle.
  void ExpectNothingRunning() {
    EXPECT_EQ(CoreDB, nullptr);
    EXPECT_EQ(CoreLogger, nullptr);
    EXPECT_EQ(CoreTimer, nullptr);
    EXPECT_EQ(CoreMailer, nullptr);
    EXPECT_EQ(CoreRuleList, nullptr);
    EXPECT_EQ(CoreHostNameResolver, nullptr);
    EXPECT_EQ(Core::Main::DriverHandle.load(), nullptr);
    EXPECT_EQ(RegisteredThreads(), 0);
    EXPECT_EQ(SenderPairs(), 0);
    // At most as many as before the start: a connection thread of the host that was ending
    // then may have gone since.
    EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= BaseThreads; }))
        << ProcessThreads() << " threads, " << BaseThreads << " before";
  }

  // Starts the engine, expecting the start to fail with the text; the engine is freed again.
  void ExpectStartFails(const std::string& text) {
    Engine = std::make_unique<TCoreMain>();
    try {
      Engine->Start();
      ADD_FAILURE() << "the start did not fail";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    Engine.reset();
  }

  TTestPageServer Page;
  std::unique_ptr<TCoreModules> Modules;
  std::unique_ptr<TCoreMain> Engine;
  int BaseThreads = 0;
  THost Host = THost::InProcess;
};

// The driver over its socket, whose server stands for the orvdrv process: stopping the server
// is the process ending, a new one its return.
class EngineOverSocket : public EngineStartStop {
 protected:
  EngineOverSocket() { Host = THost::Socket; }
  void SetUp() override {
    EngineStartStop::SetUp();
    TCoreWatch::RetakeIntervalMs = 50;
    // Only the engine's connection is served, so the host's threads are the same whenever
    // it runs.
    CloseFilterDriver(Driver);
    Driver = nullptr;
    ASSERT_TRUE(Eventually([this] { return Server->Connections() == 0; }));
    BaseThreads = ProcessThreads();
  }
  void TearDown() override {
    EngineStartStop::TearDown();
    TCoreWatch::RetakeIntervalMs = 1000;
  }
  void KillHost() { Server->Stop(); }
  static bool Filtering(TFakeAdapter& a) { return ModeOf(a) == (MODE_SEND_REDIRECT | MODE_RECV_REDIRECT); }
  // The stored log while the engine writes to it: read through a read-only connection that
  // waits for the engine's writes.
  static std::vector<std::string> LiveLog() {
    return ReadOnlyRows(TCoreDB::DefaultFileName(), "SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID", 5000);
  }
  static int Count(const std::vector<std::string>& log, const std::string& line) {
    return int(std::count(log.begin(), log.end(), line));
  }
  static inline const std::string Lost = "0|Connection to network driver lost; waiting for it to return";
  static inline const std::string Restored = "2|Connection to network driver restored; filtering resumed";
};

}  // namespace

TEST_F(EngineStartStop, StartsReloadsOnAnOutsideChangeAndStops) {
  TFakeAdapter* a = AddAdapter("A", {2, 0, 0, 0, 0, 1});
  TFakeAdapter* b = AddAdapter("B", {2, 0, 0, 0, 0, 2});
  Core::Main::WebInfoServer = &Page;
  // Another program's connection, open before the engine's: a connection's first open of a
  // file that the engine made writes to it (its triggers), which would count as a change.
  TCoreDB other;
  other.Open();

  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  ASSERT_NE(CoreDB, nullptr);
  EXPECT_EQ(Engine->ThreadCount(), 2);
  EXPECT_EQ(RegisteredThreads(), 2);
  // Each packet thread diverts its adapter both ways once it runs.
  EXPECT_TRUE(Eventually([&] { return ModeOf(*a) == (MODE_SEND_REDIRECT | MODE_RECV_REDIRECT); }));
  EXPECT_TRUE(Eventually([&] { return ModeOf(*b) == (MODE_SEND_REDIRECT | MODE_RECV_REDIRECT); }));
  EXPECT_TRUE(Page.EngineAttached());
  EXPECT_NE(Engine->CommandServerPort(), 0);
  // The fourteen jobs, each once.
  EXPECT_EQ(CoreTimer->JobCount(), 14);
  // The settings were applied once: the LAN filter went to the driver.
  const auto filterCalls = [] { return Calls(IOCTL_PF_SET_FILTER_TABLE) + Calls(IOCTL_PF_RESET_FILTER_TABLE); };
  EXPECT_EQ(filterCalls(), 1);

  // The first polls only record the data version.
  const uint32_t tick = CoreTimer->Tick();
  ASSERT_TRUE(Eventually([&] { return CoreTimer->Tick() >= tick + 5; }));
  EXPECT_EQ(filterCalls(), 1);

  // Another connection stores a schedule: one reload per change.
  auto outside = [&other](const std::string& name) {
    TDBLockGuard lock(other);
    const std::string day = "'" + std::string(24, '1') + "'";
    other.ExecSQL("INSERT INTO SCHEDULE (NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES ('" + name + "', " + day + ", " +
               day + ", " + day + ", " + day + ", " + day + ", " + day + ", " + day + ")");
  };
  outside("first");
  ASSERT_TRUE(Eventually([&] {
    TLockGuard<TContainerLock> guard(CoreScheduleList);
    return CoreScheduleList.Count() == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return filterCalls() == 2; }));
  outside("second");
  ASSERT_TRUE(Eventually([&] { return filterCalls() == 3; }));
  const uint32_t later = CoreTimer->Tick();
  ASSERT_TRUE(Eventually([&] { return CoreTimer->Tick() >= later + 5; }));
  EXPECT_EQ(filterCalls(), 3) << ::testing::PrintToString(StoredLog());
  {
    TLockGuard<TContainerLock> guard(CoreScheduleList);
    EXPECT_EQ(CoreScheduleList.Count(), 2);
  }

  Engine->Stop();
  EXPECT_FALSE(Page.EngineAttached());
  EXPECT_EQ(Engine->CommandServerPort(), 0);
  EXPECT_EQ(Engine->ThreadCount(), 0);
  EXPECT_EQ(ModeOf(*a), 0u);
  EXPECT_EQ(ModeOf(*b), 0u);
  ExpectNothingRunning();
  EXPECT_EQ(StoredLog(), (std::vector<std::string>{Line("started"), Line("stopped")}));

  // A second start in the same process registers every job once again.
  Engine->Start();
  EXPECT_EQ(CoreTimer->JobCount(), 14);
  EXPECT_EQ(Engine->ThreadCount(), 2);
  Engine.reset();
  ExpectNothingRunning();
  EXPECT_EQ(StoredLog(), (std::vector<std::string>{Line("started"), Line("stopped"), Line("started"), Line("stopped")}));
}

// A reload whose reading fails (another program holds the database, or a row of a list read
// after the rules cannot be read) changes nothing of the running configuration: the settings,
// the lists, the rules and what their streams counted stay; the next reload that reads takes
// everything in at once.
TEST_F(EngineStartStop, AReloadThatCannotReadKeepsTheRunningConfiguration) {
  AddAdapter("A", {2, 0, 0, 0, 0, 1});
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  TCoreRuleItem* rule = CoreRuleList->AddItem(TestRule(0, 125000, 62500));
  TCoreRuleStreamItem* stream = nullptr;
  {
    TLockGuard<TContainerLock> lock(*CoreRuleList);
    stream = rule->GetStream(FrameFrom("10.1.1.1"));
    stream->AddRecvBytes(1234);
  }
  // Changed through the engine's own connection, which starts no reload of its own: another
  // label, a bridge, the rule renamed, and a group (read after the rules) whose entry cannot be
  // read.
  {
    TDBLockGuard lock(*CoreDB);
    CoreDB->ExecSQL("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('label.recv', 'In')");
    CoreDB->ExecSQL("INSERT INTO BRIDGE (NAME, SRC_ADAPTER_ID, DST_ADAPTER_ID) VALUES ('b', 1, 2)");
    CoreDB->ExecSQL("UPDATE RULE SET NAME = 'renamed'");
    CoreDB->ExecSQL("INSERT INTO ADDR_GROUP (ID, NAME) VALUES (5, 'g')");
    CoreDB->ExecSQL("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES (2, 'nonsense', 0, 5)");
  }
  const std::string name = rule->Name();
  const auto unchanged = [&] {
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      EXPECT_EQ(CoreSettings.RecvLabel, "Received");
    }
    EXPECT_EQ(CoreBridgeList.Count(), 0);
    EXPECT_EQ(CoreGroupList.Count(), 0);
    TLockGuard<TContainerLock> lock(*CoreRuleList);
    ASSERT_EQ(CoreRuleList->Count(), 1);
    EXPECT_EQ(CoreRuleList->Items(0), rule);
    EXPECT_EQ(rule->Name(), name);
    ASSERT_EQ(rule->Streams().Count(), 1);
    EXPECT_EQ(rule->Streams().Values(0), stream);
    EXPECT_EQ(stream->RecvBytes, 1234u);
  };
  EXPECT_ANY_THROW(Engine->ReloadConfiguration());
  unchanged();
  {
    TDBLockGuard lock(*CoreDB);
    CoreDB->SetBusyTimeout(100);
  }
  {
    TDatabaseHolder other(TCoreDB::DefaultFileName());
    EXPECT_THROW(Engine->ReloadConfiguration(), ESQLiteException);
  }
  unchanged();

  {
    TDBLockGuard lock(*CoreDB);
    CoreDB->SetBusyTimeout(10000);
    CoreDB->ExecSQL("UPDATE ADDR_GROUP_ENTRY SET ADDR_VALUE = '10.0.0.1'");
  }
  Engine->ReloadConfiguration();
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    EXPECT_EQ(CoreSettings.RecvLabel, "In");
  }
  EXPECT_EQ(CoreBridgeList.Count(), 1);
  EXPECT_EQ(CoreGroupList.Count(), 1);
  {
    TLockGuard<TContainerLock> lock(*CoreRuleList);
    ASSERT_EQ(CoreRuleList->Count(), 1);
    EXPECT_EQ(CoreRuleList->Items(0)->Name(), "renamed");
    ASSERT_EQ(CoreRuleList->Items(0)->Streams().Count(), 1);
    EXPECT_EQ(CoreRuleList->Items(0)->Streams().Values(0), stream);
    EXPECT_EQ(stream->RecvBytes, 1234u);
  }
  // The stop flushes once more.
  Engine.reset();
  TCoreDB db;
  db.Open();
  TDBLockGuard lock(db);
  EXPECT_EQ(Rows(db, "SELECT SUM(RECV_BYTES) FROM HOUR_USAGE"), std::vector<std::string>{"1234"});
}

TEST_F(EngineStartStop, ADatabaseThatCannotBeCreatedFailsTheStartWithoutALogLine) {
  // A file where the database's folder belongs.
  ASSERT_TRUE(ForceDirectories(MachinePath("var/lib/Orvanta")));
  WriteFile(MachinePath("var/lib/Orvanta/Lumora"), "not a folder");
  HANDLE own = Driver;
  ExpectStartFails("");
  ExpectNothingRunning();
  // Nothing was opened, so nothing was closed: the test's own handle still reaches the driver.
  EXPECT_TRUE(IsDriverLoaded(own));
  EXPECT_EQ(Calls(IOCTL_PF_GET_VERSION), 1);
  std::filesystem::remove(MachinePath("var/lib/Orvanta/Lumora"));
}

TEST_F(EngineStartStop, AMissingDriverIsLoggedBeforeTheStopLine) {
  // Neither the in-process driver nor a socket: OpenFilterDriver finds none.
  OrvSetLocalDevice(nullptr);
  ExpectStartFails("Error loading network driver");
  ExpectNothingRunning();
  EXPECT_EQ(StoredLog(), (std::vector<std::string>{"0|Error loading network driver", Line("stopped")}));
}

TEST_F(EngineStartStop, AFailingLaterStepIsLoggedAndStopsEverything) {
  struct TCase {
    uint32_t Refused;
    const char* Text;
    bool PortTaken;
  };
  const TCase cases[] = {
      {0, "Address already in use", true},                                              // the command server
      {IOCTL_PF_SET_ADAPTER_LIST_EVENT, "Error assigning adapter change event", false},  // the watch
      {IOCTL_PF_GET_ADAPTER_LIST, "Error enumerating adapters", false},                 // the packet threads
  };
  // A port that another socket holds.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  TFakeAdapter* a = AddAdapter("A", {2, 0, 0, 0, 0, 1});
  Core::Main::WebInfoServer = &Page;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::filesystem::remove_all(MachinePath("var/lib/Orvanta"));
    Core::Main::CommandPortNo = c.PortTaken ? ntohs(address.sin_port) : 0;
    TDriverRecorder::Instance().Refuse(c.Refused);
    ExpectStartFails(c.Text);
    TDriverRecorder::Instance().Refuse(c.Refused, false);
    ExpectNothingRunning();
    EXPECT_FALSE(Page.EngineAttached());
    EXPECT_EQ(ModeOf(*a), 0u);
    const std::vector<std::string> log = StoredLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find(c.Text), std::string::npos) << log[0];
    EXPECT_EQ(log[0].substr(0, 2), "0|");
    EXPECT_EQ(log[1], Line("stopped"));
  }
  close(taken);
}

TEST_F(EngineStartStop, AFailingStopStepStillStopsEverythingAndReachesTheEventLog) {
  AddAdapter("A", {2, 0, 0, 0, 0, 1});
  const std::string events = MachinePath("events");
  std::filesystem::remove(events);
  SetEventLogFile(events);
  TLMService service;
  bool started = true;
  service.ServiceStart(started);
  ASSERT_TRUE(started);
  ASSERT_NE(service.CoreMain(), nullptr);
  // The watch cannot take its event back from the driver: the other steps still run.
  TDriverRecorder::Instance().Refuse(IOCTL_PF_SET_ADAPTER_LIST_EVENT);
  bool stopped = true;
  service.ServiceStop(stopped);
  TDriverRecorder::Instance().Refuse(IOCTL_PF_SET_ADAPTER_LIST_EVENT, false);
  SetEventLogFile("");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(service.CoreMain(), nullptr);
  ExpectNothingRunning();
  EXPECT_EQ(StoredLog(), (std::vector<std::string>{Line("started"), Line("stopped")}));
  EXPECT_EQ(ReadFile(events),
            "LMService|4|0|0x00000000|" + Line("started").substr(2) + "\nLMService|4|0|0x00000000|" +
                Line("stopped").substr(2) +
                "\nLMService|1|0|0xC0000002|Unexpected shutdown error occurred. Error message: "
                "Error unassigning adapter change event\r\n\n");
}

TEST_F(EngineStartStop, AnUnreadableCommandPortIsLoggedOncePerProcess) {
  ASSERT_TRUE(TRegistry().Edit([](TRegistryText& r) {
    r.WriteString(Core::Main::ServiceParametersKey, "CommandPort", "9000");
    return true;
  }));
  Modules.reset();
  Modules = std::make_unique<TCoreModules>();  // the program start reads it
  EXPECT_EQ(Core::Main::CommandPortNo, 8701);
  Core::Main::CommandPortNo = 0;
  for (int run = 0; run < 2; ++run) {
    Engine = std::make_unique<TCoreMain>();
    Engine->Start();
    Engine.reset();
  }
  const std::vector<std::string> log = StoredLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "0|Custom command port value is invalid"), 1) << log.size();
  EXPECT_EQ(log.front(), "0|Custom command port value is invalid");
}

TEST_F(EngineStartStop, AdapterListChangesRestartThePacketThreadsOnceTheWatchIsOn) {
  AddAdapter("A", {2, 0, 0, 0, 0, 1});
  TFakeAdapter* late = AddAdapter("B", {2, 0, 0, 0, 0, 2}, false);
  // The start's enumeration waits while an adapter comes: the change happens before the
  // watch is on, so it restarts nothing; the enumeration sees the adapter anyway.
  TDriverRecorder::Instance().Hold(IOCTL_PF_GET_ADAPTER_LIST);
  Engine = std::make_unique<TCoreMain>();
  std::thread start([&] { Engine->Start(); });
  ASSERT_TRUE(Eventually([] { return TDriverRecorder::Instance().Waiting() == 1; }));
  ASSERT_TRUE(late->Attach());
  TDriverRecorder::Instance().Release();
  start.join();
  EXPECT_EQ(Engine->ThreadCount(), 2);
  const uint32_t tick = CoreTimer->Tick();
  ASSERT_TRUE(Eventually([&] { return CoreTimer->Tick() >= tick + 10; }));
  EXPECT_EQ(Calls(IOCTL_PF_GET_ADAPTER_LIST), 1);

  // Once it is on, a change restarts them all with the new list.
  TFakeAdapter* third = AddAdapter("C", {2, 0, 0, 0, 0, 3});
  ASSERT_TRUE(Eventually([] { return RegisteredThreads() == 3 && Calls(IOCTL_PF_GET_ADAPTER_LIST) == 2; }));
  EXPECT_TRUE(Eventually([&] { return ModeOf(*third) != 0; }));
  EXPECT_TRUE(Eventually([] { return !Core::Main::AdapterListChanging.load(); }));
  Engine.reset();
  ExpectNothingRunning();
}

// The driver's host ends under a running engine and comes back: the loss is logged once and
// the packet threads stop; the engine goes on (usage flushes, the command port) and takes the
// driver back as its start did: the LAN filter, the adapter-list event, a packet thread per
// adapter with its mode and bridging; the return is logged once, and the stop is clean.
TEST_F(EngineOverSocket, TakesTheDriverBackWhenItsHostReturns) {
  TFakeAdapter* a = AddAdapter("A", {2, 0, 0, 0, 0, 1});
  TFakeAdapter* b = AddAdapter("B", {2, 0, 0, 0, 0, 2});
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  {
    TLockGuard<TCoreSettings> guard(CoreSettings);
    CoreSettings.FilterUsed = true;
    CoreSettings.FilterList.AddUnique("192.168.0.0-192.168.255.255");
    CoreSettings.Save();
  }
  auto bridge = std::make_unique<TCoreBridgeItem>();
  bridge->SetName("A-B");
  bridge->SrcAdapterID = AdapterIDOf(AdapterInternalName("A"));
  bridge->DstAdapterID = AdapterIDOf(AdapterInternalName("B"));
  CoreBridgeList.LockedAddItem(std::move(bridge));
  ASSERT_TRUE(Eventually([&] { return Filtering(*a) && Filtering(*b) && HwFilterOf(*a) == HW_FILTER_PROMISCUOUS; }));
  const uint32_t lanRules = GetFilterCount();
  EXPECT_GT(lanRules, 0u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    KillHost();
    ASSERT_TRUE(Eventually([&] { return Count(LiveLog(), Lost) == round + 1; }));
    EXPECT_TRUE(Eventually([] { return RegisteredThreads() == 0 && SenderPairs() == 0; }));
    // A new host knows nothing of the old one's settings.
    EXPECT_EQ(ModeOf(*a), 0u);
    EXPECT_EQ(GetFilterCount(), 0u);
    a->OidValues[OID_GEN_CURRENT_PACKET_FILTER] = FilterBytes(DefaultHwFilter);
    b->OidValues[OID_GEN_CURRENT_PACKET_FILTER] = FilterBytes(DefaultHwFilter);
    // Nothing else fails while it is away, nor is the loss told twice.
    EXPECT_NO_THROW(CoreRuleList->FlushUsageNow());
    EXPECT_NE(Engine->CommandServerPort(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Count(LiveLog(), Lost), round + 1);

    ASSERT_NO_FATAL_FAILURE(RestartServer());
    ASSERT_TRUE(Eventually([&] { return Count(LiveLog(), Restored) == round + 1; }));
    EXPECT_TRUE(Eventually([&] { return Filtering(*a) && Filtering(*b) && RegisteredThreads() == 2; }));
    EXPECT_TRUE(Eventually([&] { return HwFilterOf(*a) == HW_FILTER_PROMISCUOUS && HwFilterOf(*b) == HW_FILTER_PROMISCUOUS; }));
    EXPECT_EQ(GetFilterCount(), lanRules);
  }
  // The adapter-list event belongs to the driver that came back.
  TFakeAdapter* c = AddAdapter("C", {2, 0, 0, 0, 0, 3});
  EXPECT_TRUE(Eventually([&] { return RegisteredThreads() == 3 && Filtering(*c); }));

  EXPECT_NO_THROW(Engine->Stop());
  EXPECT_EQ(ModeOf(*a), 0u);
  ExpectNothingRunning();
  std::vector<std::string> log = LiveLog();
  // Bridging's own lines aside (under load the check of the promiscuous state may time out).
  log.erase(std::remove_if(log.begin(), log.end(),
                           [](const std::string& l) {
                             return l.find("bridged") != std::string::npos || l.find("promiscuous") != std::string::npos;
                           }),
            log.end());
  EXPECT_EQ(log, (std::vector<std::string>{Line("started"), Lost, Restored, Lost, Restored, Lost, Restored,
                                           Line("stopped")}));
  TLockGuard<TCoreSettings> guard(CoreSettings);
  CoreSettings.FilterUsed = false;
  CoreSettings.FilterList.Clear();
}

// Stopped while the driver is away, or while it has just gone or just come back, the engine
// stops cleanly: no error, nothing left running, the adapters passing frames.
TEST_F(EngineOverSocket, StopsCleanlyWhetherTheDriverIsAwayGoingOrComingBack) {
  TFakeAdapter* a = AddAdapter("A", {2, 0, 0, 0, 0, 1});
  struct TCase {
    const char* Name;
    bool WaitForLoss;
    bool Return;
    int DelayMs;
  };
  const TCase cases[] = {{"away", true, false, 0},
                         {"just gone", false, false, 0},
                         {"coming back", true, true, 0},
                         {"just back", true, true, 60}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(MachinePath("var/lib/Orvanta"));
    Engine = std::make_unique<TCoreMain>();
    Engine->Start();
    ASSERT_TRUE(Eventually([&] { return Filtering(*a); }));
    KillHost();
    if (c.WaitForLoss) {
      ASSERT_TRUE(Eventually([] { return Count(LiveLog(), Lost) == 1; }));
    }
    if (c.Return) {
      ASSERT_NO_FATAL_FAILURE(RestartServer());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.DelayMs));
    EXPECT_NO_THROW(Engine->Stop());
    Engine.reset();
    if (!c.Return) {
      ASSERT_NO_FATAL_FAILURE(RestartServer());
    }
    ExpectNothingRunning();
    EXPECT_EQ(ModeOf(*a), 0u);
    const std::vector<std::string> log = LiveLog();
    EXPECT_EQ(log.back(), Line("stopped"));
    for (const std::string& line : log) EXPECT_TRUE(line == Lost || line == Restored || line[0] == '2') << line;
  }
}

// Frames that wait for tokens as the driver goes are bound for adapters that are gone: they are
// dropped at once, rather than released over the next seconds to nowhere, taking the tokens of
// the traffic after the return and counted as received.
TEST_F(EngineOverSocket, FramesWaitingForTokensGoWithTheDriver) {
  TFakeAdapter* a = AddAdapter("A", {2, 0, 0, 0, 0, 1});
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  CoreRuleList->LockedAddItem(TestRule(1, 3000, 3000));  // two frames a second
  ASSERT_TRUE(Eventually([&] { return Filtering(*a); }));
  // IPv4 UDP frames of 1500 bytes to the adapter.
  TFrame frame(1500, 0);
  const uint8_t header[] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x08, 0x00, 0x45, 0, 0x05, 0xCE, 0, 0, 0, 0, 64, 17,
                            0, 0, 10, 0, 0, 2, 10, 0, 0, 1, 0x30, 0x39, 0x30, 0x39, 0x05, 0xBA};
  std::copy(std::begin(header), std::end(header), frame.begin());
  a->ReceiveFromNetwork(std::vector<TFrame>(30, frame));
  const auto queued = [] {
    TLockGuard<TContainerLock> guard(*CoreRuleList);
    TCoreRuleStreamList& streams = CoreRuleList->Items(0)->Streams();
    return streams.Count() == 0 ? 0 : streams.Values(0)->InQueue().Count();
  };
  const auto received = [] {
    TLockGuard<TContainerLock> guard(*CoreRuleList);
    return CoreRuleList->Items(0)->Streams().Values(0)->RecvBytes;
  };
  ASSERT_TRUE(Eventually([&] { return queued() >= 20; })) << queued();

  KillHost();
  ASSERT_TRUE(Eventually([] { return Count(LiveLog(), Lost) == 1; }));
  // The loss is told first, then the frames go.
  EXPECT_TRUE(Eventually([&] { return queued() == 0; })) << queued();
  const uint64_t counted = received();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(received(), counted);
  EXPECT_NO_THROW(Engine->Stop());
}

// A host that returns while another program holds the database is taken back at once: its
// adapters do not pass frames unfiltered until the database is free to take the adapter
// table.
TEST_F(EngineOverSocket, TakesTheDriverBackWhileAnotherProgramHoldsTheDatabase) {
  TFakeAdapter* a = AddAdapter("A", {2, 0, 0, 0, 0, 1});
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  ASSERT_TRUE(Eventually([&] { return Filtering(*a); }));
  KillHost();
  ASSERT_TRUE(Eventually([] { return Count(LiveLog(), Lost) == 1; }));
  {
    TDatabaseHolder holder(TCoreDB::DefaultFileName());
    ASSERT_NO_FATAL_FAILURE(RestartServer());
    // Well within the database's busy time-out of 10 s.
    EXPECT_TRUE(Eventually([&] { return Filtering(*a) && RegisteredThreads() == 1; }, std::chrono::seconds(3)));
  }
  EXPECT_TRUE(Eventually([] { return Count(LiveLog(), Restored) == 1; }, std::chrono::seconds(15)));
  EXPECT_NO_THROW(Engine->Stop());
}

namespace {

// One cell of a query on the database file as it is at its path, read without creating it:
// "" while there is no file or no value.
std::string StoredCell(const char* sql) {
  const std::vector<std::string> rows = ReadOnlyRows(TCoreDB::DefaultFileName(), sql);
  return rows.empty() ? "" : rows[0];
}

// Entries that the database cannot take go to a file of the test's instead of syslog.
class TSystemLogFile {
 public:
  TSystemLogFile() : FName(MachinePath("system.log")) {
    std::filesystem::remove(FName);
    SetEventLogFile(FName);
  }
  ~TSystemLogFile() { SetEventLogFile(""); }
  std::string Text() const { return ReadFile(FName); }

 private:
  std::string FName;
};

int CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

// While the database cannot be written the engine runs on: each failing job is logged once
// when it starts failing and once when it works again, nothing is logged as critical, and the
// bytes counted meanwhile reach the usage tables afterwards.
TEST_F(EngineStartStop, ADatabaseThatCannotBeWrittenEndsNothingAndTheCountsReachItAfterwards) {
  AddAdapter("A", {2, 0, 0, 0, 0, 1});
  TSystemLogFile systemLog;
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  TCoreRuleItem* rule = CoreRuleList->LockedAddItem(TestRule(0, 125000, 62500));
  const auto count = [&](uint32_t bytes) {
    TLockGuard<TContainerLock> lock(*CoreRuleList);
    rule->GetStream(FrameFrom("10.1.1.1"))->AddRecvBytes(bytes);
  };
  const auto readOnly = [](bool on) {
    TDBLockGuard lock(*CoreDB);
    CoreDB->ExecSQL(on ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0");
  };
  count(1000);
  readOnly(true);
  count(2000);
  // Two usage flushes (every 30 ticks) fail meanwhile.
  const uint32_t tick = CoreTimer->Tick();
  ASSERT_TRUE(Eventually([&] { return CoreTimer->Tick() >= tick + 70; }));
  readOnly(false);
  ASSERT_TRUE(Eventually([] { return StoredCell("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE") == "3000"; }));
  EXPECT_EQ(StoredCell("SELECT SUM(RECV_BYTES) FROM DAY_USAGE"), "3000");
  Engine.reset();

  const std::vector<std::string> log = StoredLog();
  const std::string readOnlyText = "Attempt to write a readonly database: attempt to write a readonly database";
  for (const char* job : {"TCoreRuleList", "TCoreLogger"}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(CountOf(log, "0|Database unavailable in " + std::string(job) + ": " + readOnlyText), 1);
    EXPECT_EQ(CountOf(log, "2|Database available again in " + std::string(job)), 1);
  }
  for (const std::string& line : log) EXPECT_EQ(line.find("Unexpected exception"), std::string::npos) << line;
  EXPECT_NE(systemLog.Text().find("Database unavailable in TCoreRuleList"), std::string::npos);
}

// A database file deleted under the engine is written anew from its open connection; another
// file put in its place is opened, the streams it lacks are stored in it again, the counts that
// the old file could not take are written into it, and the configuration is read from it.
TEST_F(EngineStartStop, ADatabaseFileDeletedOrReplacedUnderTheEngineIsOpenedAndTheCountsReachIt) {
  AddAdapter("A", {2, 0, 0, 0, 0, 1});
  TSystemLogFile systemLog;
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  // One stream per source address.
  auto perAddress = TestRule(0, 125000, 62500);
  perAddress->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem* rule = CoreRuleList->LockedAddItem(std::move(perAddress));
  const auto count = [&](const char* source, uint32_t bytes) {
    TLockGuard<TContainerLock> lock(*CoreRuleList);
    rule->GetStream(FrameFrom(source))->AddRecvBytes(bytes);
  };
  const auto usage = [] { return StoredCell("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE"); };
  const std::string path = CoreDB->FileName();
  count("10.1.1.1", 1000);
  ASSERT_TRUE(Eventually([&] { return usage() == "1000"; }));

  unlink(path.c_str());
  count("10.1.1.1", 500);
  ASSERT_TRUE(Eventually([&] { return usage() == "1500"; }));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string copy = path + ".copy";
  CoreDB->CreateBackup(copy, false);
  // A stream stored after the copy was taken, and a schedule that only the copy holds.
  count("10.2.2.2", 0);
  {
    TCoreDB other(copy);
    other.Open();
    TDBLockGuard lock(other);
    const std::string day = "'" + std::string(24, '1') + "'";
    other.ExecSQL("INSERT INTO SCHEDULE (NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES ('copy', " + day + ", " +
                  day + ", " + day + ", " + day + ", " + day + ", " + day + ", " + day + ")");
  }
  {
    TDBLockGuard lock(*CoreDB);
    CoreDB->ExecSQL("PRAGMA query_only = 1");
  }
  count("10.1.1.1", 700);
  count("10.2.2.2", 300);
  const uint32_t tick = CoreTimer->Tick();
  ASSERT_TRUE(Eventually([&] { return CoreTimer->Tick() >= tick + 35; }));
  EXPECT_EQ(usage(), "1500");
  ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return usage() == "2500"; })) << usage();
  EXPECT_EQ(StoredCell("SELECT count(*) FROM STREAM"), "2");
  EXPECT_EQ(StoredCell("SELECT SUM(RECV_BYTES) FROM DAY_USAGE"), "2500");
  EXPECT_TRUE(Eventually([] {
    TLockGuard<TContainerLock> guard(CoreScheduleList);
    return CoreScheduleList.Count() == 1;
  }));
  Engine.reset();

  const std::vector<std::string> log = StoredLog();
  EXPECT_EQ(CountOf(log, "1|Database file " + path +
                             " was removed while in use; it has been written anew from the open database"),
            1);
  EXPECT_EQ(CountOf(log, "1|Database file " + path + " was replaced while in use; the file now at its path is in use"),
            1);
  for (const std::string& line : log) EXPECT_EQ(line.find("Unexpected exception"), std::string::npos) << line;
}

// A reload that moves the usage page while a page request waits for the hold on flushes that
// the reload holds: the page server is stopped (which waits for that request) only once the
// reload has let go of every lock, so the request is answered, the reload ends, the page comes
// up on its new port, and commands go on.
TEST_F(EngineStartStop, AReloadMovesThePageWhileAPageRequestWaitsForItsFlushes) {
  AddAdapter("A", {2, 0, 0, 0, 0, 1});
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  // No flush or evaluation of the timer's takes the hold meanwhile.
  CoreTimer->RemoveTimer(&TCoreRuleList::FlushUsageNow);
  CoreTimer->RemoveTimer(&TCoreRuleList::UpdateQuotasWithNotices);
  auto rule = TestRule(0);
  rule->SetName("r");
  CoreRuleList->AddItem(std::move(rule));
  const auto storePage = [](uint16_t port) {
    TDBLockGuard lock(*CoreDB);
    CoreDB->ExecSQL("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('webinfo.enabled', 1)");
    CoreDB->ExecSQL("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('webinfo.port', " +
                    std::to_string(port) + ")");
  };
  const auto page = [](uint16_t port) {
    THttpClient http(port);
    return http.Send(THttpCall("GET", "/?output=json").Basic("r:")).Status;
  };
  const uint16_t first = FreePort();
  storePage(first);
  Engine->ReloadConfiguration();
  ASSERT_EQ(page(first), 200);

  uint16_t second = FreePort();
  while (second == first) second = FreePort();
  storePage(second);
  std::atomic<bool> pageWaits{false};
  long parkedStatus = 0;
  std::thread asker;
  // Once the reload holds flushes, a page request comes and waits for them.
  TCoreRuleList::Seams.HoldWaits = [&] {
    if (!Reloading) pageWaits = true;
  };
  TCoreRuleList::Seams.Taken = [&] {
    if (!Reloading || asker.joinable()) return;
    asker = std::thread([&] { parkedStatus = page(first); });
    EXPECT_TRUE(Eventually([&] { return pageWaits.load(); }, std::chrono::seconds(20)));
  };
  std::atomic<bool> reloaded{false};
  std::thread reloader([&] {
    Reloading = true;
    Engine->ReloadConfiguration();
    reloaded = true;
  });
  const bool ended = Eventually([&] { return reloaded.load(); }, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "the reload waits for the page request, which waits for the reload";
  if (!ended) std::abort();
  reloader.join();
  asker.join();
  TCoreRuleList::Seams = {};
  EXPECT_TRUE(pageWaits);
  EXPECT_EQ(parkedStatus, 200);
  EXPECT_EQ(page(second), 200);
  EXPECT_NE(page(first), 200);
  // The writer lock is free: a command's change goes through.
  CoreRuleList->AddItem(TestRule(0));
  TLockGuard<TContainerLock> lock(*CoreRuleList);
  EXPECT_EQ(CoreRuleList->Count(), 2);
}

// Another program's commit that comes between two reads of a reload (here of the settings and
// of the schedules) is either wholly in the configuration that the reload makes or not at all:
// the reload reads in one transaction, so the commit waits for its end, and the next reload
// takes it in whole.
TEST_F(EngineStartStop, AReloadReadsOneConfigurationWhateverAnotherProgramCommitsMeanwhile) {
  AddAdapter("A", {2, 0, 0, 0, 0, 1});
  Engine = std::make_unique<TCoreMain>();
  Engine->Start();
  // The reloads are this test's own: the timer's poll would take the commit in at once.
  CoreTimer->RemoveTimer(&TCoreMain::PollDataVersion);
  std::thread other;
  std::atomic<bool> committed{false};
  TCoreMain::BetweenReads = [&] {
    if (other.joinable()) return;
    other = std::thread([&] {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(TCoreDB::DefaultFileName().c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 20000);
      const std::string day = "'" + std::string(24, '1') + "'";
      const std::string change =
          "BEGIN; UPDATE CONFIG SET PARAM_VALUE = 'In' WHERE PARAM_NAME = 'label.recv'; "
          "INSERT OR IGNORE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('label.recv', 'In'); "
          "INSERT INTO SCHEDULE (NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES ('s', " +
          day + ", " + day + ", " + day + ", " + day + ", " + day + ", " + day + ", " + day + "); COMMIT";
      EXPECT_EQ(sqlite3_exec(db, change.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      sqlite3_close(db);
      committed = true;
    });
    // The other program has begun its write, and waits to commit it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  Engine->ReloadConfiguration();
  TCoreMain::BetweenReads = nullptr;
  const auto seen = [] {
    std::string label;
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      label = CoreSettings.RecvLabel;
    }
    TLockGuard<TContainerLock> lock(CoreScheduleList);
    return label + "|" + std::to_string(CoreScheduleList.Count());
  };
  const std::string first = seen();
  EXPECT_TRUE(first == "Received|0" || first == "In|1") << first;
  other.join();
  EXPECT_TRUE(committed);
  Engine->ReloadConfiguration();
  EXPECT_EQ(seen(), "In|1");
}
