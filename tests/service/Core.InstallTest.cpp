// The program's switches, installation and removal of the service as systemd units under
// $LM_ROOT (systemctl is the stand-in fake_systemctl, put first on PATH), and the service
// module's event-log entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common.Types.h"
#include "Core.Install.h"
#include "Core.Main.h"
#include "Core.Service.h"
#include "DBTestUtil.h"
#include "EventLog.h"
#include "Paths.h"
#include "Process.h"
#include "Registry.h"
#include "ServiceApp.h"
#include "ServiceManager.h"

namespace {

// systemctl is called with this suffixed name, whereas UnitFileName takes the bare service name.
const std::string Unit = "LMService.service";

// Gives each test an empty LM_ROOT of its own. What the tests inspect lies below it: the unit
// file, the registry and, in fake-systemd, the recorded calls, the unit's state and the files that
// steer the fake's answers. Delays between polls are added up instead of slept, so a timeout of
// half a minute passes at once.
class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the variables are changed, as setenv may invalidate what getenv returned;
    // TearDown restores both from these copies.
    FormerRoot = std::getenv("LM_ROOT") ? std::getenv("LM_ROOT") : "";
    FormerPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Root = (FormerRoot.empty() ? std::string("/tmp") : FormerRoot) + "/install/" + info->name();
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root + "/bin");
    std::filesystem::create_symlink(std::string(LM_SOURCE_DIR) + "/tests/service/fake_systemctl",
                                    Root + "/bin/systemctl");
    setenv("LM_ROOT", Root.c_str(), 1);
    // The fake's folder comes first, so only systemctl is replaced and other programs are still
    // found through the former PATH.
    setenv("PATH", (Root + "/bin:" + FormerPath).c_str(), 1);
    // This path ends up in the unit's ExecStart and in the registered ImagePath. The running
    // process is the test itself, not the program to be installed.
    Core::Install::ProgramFile = LMCORE_PATH;
    Waits() = 0;
    Core::Install::PollDelay = [](uint32_t ms) { Waits() += ms; };
  }
  void TearDown() override {
    // These settings belong to the whole process, so leaving them in place would affect tests that
    // run later.
    Core::Install::ProgramFile.clear();
    Core::Install::PollDelay = nullptr;
    SetEventLogFile("");
    setenv("LM_ROOT", FormerRoot.c_str(), 1);
    setenv("PATH", FormerPath.c_str(), 1);
  }

  // Static, so that the PollDelay callback, which captures nothing, can reach the sum without the
  // fixture object.
  static uint32_t& Waits() {
    static uint32_t waits = 0;
    return waits;
  }
  // The systemctl calls so far, and forgets them.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    // If systemctl was not called, the file is missing and the list stays empty, which several
    // tests rely on.
    std::ifstream in(Root + "/fake-systemd/calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    std::filesystem::remove(Root + "/fake-systemd/calls");
    return calls;
  }
  // Writes one of the files through which a test steers the fake: the unit's state, the outcome of
  // a start or stop, or a refusal.
  void Set(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(Root + "/fake-systemd");
    WriteFile(Root + "/fake-systemd/" + file, text + "\n");
  }
  std::string State() { return ReadFile(Root + "/fake-systemd/" + Unit + ".state"); }
  std::string UnitFile() { return TServiceManager::UnitFileName("LMService"); }
  bool UnitExists() { return std::filesystem::exists(UnitFile()); }
  // Reads the file anew on each call, so a check sees what is on disk at that moment.
  static TRegistryText Registry() { return TRegistry().Load(); }

  std::string FormerRoot, FormerPath, Root;
};

}  // namespace

TEST(ServiceSwitches, ALeadingDashOrSlashInAnyCase) {
  struct TCase {
    std::vector<const char*> Args;
    bool Found;
  };
  // Exactly one dash or slash may precede the name, and the whole word must match, so a second
  // dash, a missing letter and an extra letter all fail. The position among the arguments does not
  // matter.
  const TCase cases[] = {
      {{"-sinstall"}, true},   {{"/sinstall"}, true},     {{"-SINSTALL"}, true},   {{"/SInstall"}, true},
      {{"sinstall"}, false},   {{"--sinstall"}, false},   {{"-sinstal"}, false},   {{"-sinstallx"}, false},
      {{"-x", "/SINSTALL"}, true}, {{}, false},
  };
  for (const TCase& c : cases) {
    // The program's name comes first, as in main, so the real arguments begin at index 1.
    std::vector<const char*> argv{"LMCore"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ(FindCmdLineSwitch(int(argv.size()), argv.data(), "sinstall"), c.Found)
        << (c.Args.empty() ? "" : c.Args.back());
  }
}

TEST(ServiceUnit, QuotesTheProgramAndRefusesControlCharacters) {
  TServiceConfig config{"LMService", "Orvanta Lumora Service", "/opt/my lumora/%h$x\\\"LMCore",
                        {"network.target", "orvdrv.service"}};
  const std::string text = TServiceManager::UnitText(config);
  EXPECT_NE(text.find("\nDescription=Orvanta Lumora Service\n"), std::string::npos) << text;
  // After only sets the starting order, for both units. Requires makes the driver a condition for
  // running and leaves the network out.
  EXPECT_NE(text.find("\nAfter=network.target orvdrv.service\nRequires=orvdrv.service\n"), std::string::npos) << text;
  // The quotes keep the path with its space in one piece. systemd expands % and $ in this line, so
  // both are doubled, and a backslash or quote gets a backslash in front: %h$x\" becomes
  // %%h$$x\\\".
  EXPECT_NE(text.find("\nExecStart=\"/opt/my lumora/%%h$$x\\\\\\\"LMCore\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  // A line break in the path would begin a new directive in the unit file, here one that starts
  // another program, so it must be refused.
  config.ImagePath = "/opt/LMCore\nExecStartPre=/bin/evil";
  EXPECT_THROW(TServiceManager::UnitText(config), EOSError);
}

TEST_F(ServiceInstall, InstallRegistersEnablesAndStartsTheService) {
  Core::Install::InstallService();
  ASSERT_TRUE(UnitExists());
  // The order matters: systemd has to reload before it knows the new unit, and enabling precedes
  // starting. With --no-block the start returns without waiting, so is-active is needed to learn
  // how it went.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"daemon-reload", "enable " + Unit, "start --no-block " + Unit,
                                                   "is-active " + Unit}));
  // One delay of 1000 ms comes before the single look at the state.
  EXPECT_EQ(Waits(), 1000u);
  EXPECT_EQ(State(), "active\n");
  const std::string text = ReadFile(UnitFile());
  EXPECT_NE(text.find("\nExecStart=\"" + std::string(LMCORE_PATH) + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nRequires=orvdrv.service\n"), std::string::npos) << text;
  const TRegistryText r = Registry();
  EXPECT_EQ(r.ReadString(ServiceKey, "Description").Value, "Monitors and controls bandwidth usage.");
  EXPECT_EQ(r.ReadInteger(ServiceKey, "DelayedAutoStart").Value, 1u);
  EXPECT_EQ(r.ReadString(ServiceKey, "ImagePath").Value, LMCORE_PATH);
  EXPECT_EQ(r.ReadString(ServiceEventLogKey, "EventMessageFile").Value, LMCORE_PATH);
  EXPECT_EQ(r.ReadInteger(ServiceEventLogKey, "TypesSupported").Value, 1u);

  // Installed already: neither installed again nor started.
  Set(Unit + ".state", "inactive");
  const std::string before = ReadFile(UnitFile());
  Core::Install::InstallService();
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(ReadFile(UnitFile()), before);
  EXPECT_EQ(State(), "inactive\n");
}

TEST_F(ServiceInstall, UninstallStopsARunningServiceAndRemovesIt) {
  Core::Install::InstallService();
  // Drops the calls made by the installation, so that only those of the removal are compared
  // below.
  TakeCalls();
  Waits() = 0;
  Core::Install::UninstallService();
  // A running service is stopped before its unit is disabled and removed, and the reload comes
  // last so that systemd forgets the unit. The look right after the stop already finds it stopped,
  // which is why no delay is counted.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"is-active " + Unit, "stop --no-block " + Unit, "is-active " + Unit,
                                                   "disable " + Unit, "daemon-reload"}));
  EXPECT_EQ(Waits(), 0u);
  EXPECT_FALSE(UnitExists());
  EXPECT_FALSE(Registry().KeyExists(ServiceKey));
  // Removed already: nothing to do.
  Core::Install::UninstallService();
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(ServiceInstall, StatePollsEndAfterThirtySeconds) {
  Core::Install::InstallService();
  const auto manager = TServiceManager::Open();
  ASSERT_TRUE(manager);
  // Lets a stop leave the unit in deactivating, so that polling can end only by reaching its
  // limit.
  Set("stop-result", "deactivating");
  TakeCalls();
  Waits() = 0;
  EXPECT_FALSE(Core::Install::StopService(manager.get()));
  // The limit is made up of 30 delays of 1000 ms.
  EXPECT_EQ(Waits(), 30000u);
  EXPECT_EQ(TakeCalls().size(), 2u + 30u);  // the stop, the first look and 30 polls

  Set("start-result", "activating");
  Waits() = 0;
  EXPECT_FALSE(Core::Install::StartService(manager.get()));
  EXPECT_EQ(Waits(), 30000u);
  // A start waits before its first look, so the start and 30 polls make 31 calls, one fewer than
  // for the stop.
  EXPECT_EQ(TakeCalls().size(), 1u + 30u);
  // Without a manager the start reports failure.
  EXPECT_FALSE(Core::Install::StartService(nullptr));
}

TEST_F(ServiceInstall, FailuresEndSilentlyAndLeaveNothingHalfDone) {
  // systemctl refuses to enable the unit: the registration is undone, nothing is started.
  Set("fail-enable", "");
  Core::Install::InstallService();
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"daemon-reload", "enable " + Unit}));
  // Both traces of the registration must go, the unit file and the registry key; one left behind
  // would make a half-installed service.
  EXPECT_FALSE(UnitExists());
  EXPECT_FALSE(Registry().KeyExists(ServiceKey));

  // No access to the unit folder: nothing at all.
  std::filesystem::remove(Root + "/fake-systemd/fail-enable");
  std::filesystem::remove_all(Root + "/etc/systemd");
  // A plain file in place of the folder blocks the creation of units even for root, whom folder
  // permissions would not stop.
  WriteFile(Root + "/etc/systemd", "not a folder");
  Core::Install::InstallService();
  Core::Install::UninstallService();
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(ServiceInstall, TheProgramsSwitches) {
  // Runs the real program as a child process. It inherits LM_ROOT and PATH and so works on this
  // test's folder with the fake systemctl, but the hooks set in SetUp do not reach it.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), LMCORE_PATH);
    std::string out;
    return RunProcess(args, 60000, &out);
  };
  // Both switches: the installation wins; the exit code is 0 whatever happens.
  EXPECT_EQ(run({"-SUNINSTALL", "/sinstall"}), 0);
  EXPECT_TRUE(UnitExists());
  EXPECT_EQ(State(), "active\n");
  EXPECT_EQ(run({"/suninstall"}), 0);
  EXPECT_FALSE(UnitExists());
  // The framework's own: a second /INSTALL fails, and says so unless silent.
  EXPECT_EQ(run({"/INSTALL", "/SILENT"}), 0);
  // Being silent does not hide the failure from the caller: the exit code is still 1, unlike with
  // the program's own two switches.
  EXPECT_EQ(run({"-install", "-silent"}), 1);
  EXPECT_EQ(run({"/UNINSTALL"}), 0);
  EXPECT_EQ(run({"/UNINSTALL"}), 1);
  // Anything else is no run of the service.
  EXPECT_EQ(run({"--help"}), 2);
  EXPECT_EQ(run({"-f", "extra"}), 2);
}

TEST_F(ServiceInstall, AFailedStartIsWrittenToTheEventLog) {
  // No driver here: the engine's start fails.
  SetEventLogFile(Root + "/events");
  TLMService service;
  // Set to true beforehand, so the false expected below must come from ServiceStart.
  bool started = true;
  service.ServiceStart(started);
  EXPECT_FALSE(started);
  // After the failed start no engine object is left behind.
  EXPECT_EQ(service.CoreMain(), nullptr);
  bool stopped = true;
  // A stop must also work when there is no engine to shut down.
  service.ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  // The engine's log entries go to the system log as they are logged, before the event of
  // the failed start.
  EXPECT_EQ(ReadFile(Root + "/events"),
            "LMService|1|0|0x00000000|Error loading network driver\n"
            "LMService|4|0|0x00000000|Lumora version " + GetProgramVersionText() + " stopped\n"
            "LMService|1|0|0xC0000001|Unexpected startup error occurred. Error message: "
            "Error loading network driver\r\n\n");
}
