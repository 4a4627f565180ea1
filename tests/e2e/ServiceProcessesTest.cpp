// LMCore and orvdrv as processes beside each other in network namespaces, facing what their
// surroundings do: a second LMCore on the same driver, a database that another program holds
// at the start or for long, and a hangup.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AdminClient.h"
#include "Common.Types.h"
#include "Core.Adapters.h"
#include "Core.DB.h"
#include "Core.Main.h"
#include "DBTestUtil.h"
#include "LMCoreFixture.h"
#include "Paths.h"
#include "ReadOnlyRows.h"
#include "Registry.h"
#include "RuleTestUtil.h"
#include "Process.h"

namespace {

using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether a signal waits to be taken by the process (its shared pending set).
bool SignalPending(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

class ServiceProcesses : public LMCoreFixture {
 protected:
  void TearDown() override {
    KillChild(Second);
    LMCoreFixture::TearDown();
  }

  // LMCore in namespace A (where the calling thread is), with -f or as systemd runs it, its
  // standard error in 'errors'; under the machine root 'root' when one is given.
  static pid_t SpawnCore(const std::string& errors, bool foreground = true, const std::string& root = "") {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
    if (!root.empty()) setenv("LM_ROOT", root.c_str(), 1);
    const char* args[] = {LMCORE_PATH, foreground ? "-f" : nullptr, nullptr};
    execv(LMCORE_PATH, const_cast<char* const*>(args));
    _exit(127);
  }

  // The stored log of the database under the root, each entry as "<type>|<text>".
  static std::vector<std::string> Log(const std::string& database = TCoreDB::DefaultFileName()) {
    return ReadOnlyRows(database, "SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID");
  }
  static bool WaitForLog(const std::string& line, const std::string& database = TCoreDB::DefaultFileName()) {
    return Eventually(
        [&] {
          const auto log = Log(database);
          return std::find(log.begin(), log.end(), line) != log.end();
        },
        20s);
  }
  static bool WaitForText(const std::string& path, const std::string& part, std::chrono::milliseconds limit) {
    return Eventually([&] { return Contains(ReadText(path), part); }, limit);
  }

  // The frames of the adapter wait for the LMCore that holds it: none reach the host while it
  // is halted.
  bool FramesWaitFor(pid_t core) {
    SignalProcess(core, SIGSTOP);
    const bool waited = !PingFromB("10.201.0.1", 1);
    SignalProcess(core, SIGCONT);
    return waited;
  }

  pid_t Second = -1;
};

// A second LMCore (a root, a database and a command port of its own, the same driver socket) is
// refused the adapter that the first filters: it says so and where to look, orvdrv's log names
// both processes, and the first keeps diverting and counting. Killed, the first gives the
// adapter back at once, although another handle of the driver stays open, and the second then
// takes it.
TEST_F(ServiceProcesses, ASecondLMCoreIsRefusedTheAdapterThatTheFirstFilters) {
  StoreTestRule(4 << 20);
  HostLog = MachinePath("orvdrv-refusal.log");
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  Core = SpawnCore(MachinePath("first.err"));
  ASSERT_TRUE(WaitForLog(Line("started")));
  ASSERT_TRUE(PingFromB("10.201.0.1"));

  const std::string root = MachinePath("second");
  const std::string socket = MachinePath("run/orvdrv.sock");
  const std::string relativeSocket = socket.substr(MachinePath("").size());
  std::filesystem::create_directories(root + "/" + relativeSocket.substr(0, relativeSocket.rfind('/')));
  std::filesystem::create_symlink(socket, root + "/" + relativeSocket);
  const std::string registry = root + "/" + RegistryFileName().substr(MachinePath("").size());
  std::filesystem::create_directories(registry.substr(0, registry.rfind('/')));
  TRegistryText values;
  values.WriteInteger(Core::Main::ServiceParametersKey, "CommandPort", 8711);
  std::ofstream(registry) << values.Text();
  const std::string secondDatabase = root + "/" + TCoreDB::DefaultFileName().substr(MachinePath("").size());

  const std::string errors = MachinePath("second.err");
  Second = SpawnCore(errors, true, root);
  const pid_t refusedPid = Second;
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return waitpid(Second, &status, WNOHANG) == Second; }, 30s)) << ReadText(errors);
  Second = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string refusal = Format(SAdapterNotTaken, "vetha");
  EXPECT_TRUE(Contains(ReadText(errors), refusal)) << ReadText(errors);
  const auto secondLog = Log(secondDatabase);
  EXPECT_NE(std::find(secondLog.begin(), secondLog.end(), "0|" + refusal), secondLog.end());
  const std::string told = "Adapter vetha refused to process " + std::to_string(refusedPid) + ": process " +
                           std::to_string(Core) + " filters it";
  EXPECT_TRUE(Contains(ReadText(HostLog), told)) << ReadText(HostLog);

  // The first still has the adapter, and counts what passes.
  EXPECT_TRUE(FramesWaitFor(Core));
  ASSERT_TRUE(PingFromB("10.201.0.1", 5));
  TAdminClient admin(8701);
  ASSERT_TRUE(admin.Call(TXMLCommand::XmlGetRules).Ok());
  const auto counted = ReadOnlyRows(TCoreDB::DefaultFileName(), "SELECT SUM(RECV_BYTES) FROM HOUR_USAGE");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_GE(std::atoll(counted[0].c_str()), 5 * 98);

  // kill -9 of the first while this process keeps its own handle open.
  SignalProcess(Core, SIGKILL);
  ASSERT_EQ(waitpid(Core, nullptr, 0), Core);
  Core = -1;
  EXPECT_TRUE(Eventually([&] { return PingFromB("10.201.0.1", 1); }, 10s)) << "the adapter stayed diverted";
  Second = SpawnCore(errors, true, root);
  ASSERT_TRUE(WaitForLog(Line("started"), secondDatabase)) << ReadText(errors);
  EXPECT_TRUE(Eventually([&] { return PingFromB("10.201.0.1", 1); }, 10s));
  EXPECT_TRUE(FramesWaitFor(Second));
}

// LMCore started while another program holds its database exclusively, past the busy time-out
// of one try: it says so, waits, and starts once the database is free. Stopped while it waits,
// it ends cleanly.
TEST_F(ServiceProcesses, AStartWaitsForADatabaseThatAnotherProgramHolds) {
  StoreTestRule(4 << 20);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  std::optional<TDatabaseHolder> other(std::in_place, TCoreDB::DefaultFileName());
  const std::string errors = MachinePath("core.err");
  const std::string waiting = "Database unavailable at start: The database file is locked";
  Core = SpawnCore(errors);
  ASSERT_TRUE(WaitForText(errors, waiting, 20s)) << ReadText(errors);
  SignalProcess(Core, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(Core, &status, 0), Core);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << ReadText(errors);

  const auto held = std::chrono::steady_clock::now();
  Core = SpawnCore(errors);
  EXPECT_TRUE(WaitForText(errors, waiting, 20s)) << ReadText(errors);
  std::this_thread::sleep_until(held + 12s);
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended: " << ReadText(errors);
  other.reset();
  ASSERT_TRUE(WaitForLog(Line("started"))) << ReadText(errors);
  const auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("2|Database available again at start, after ", 0) == 0;
  })) << ReadText(errors);
  EXPECT_TRUE(Eventually([&] { return PingFromB("10.201.0.1", 1); }, 10s));
  EXPECT_TRUE(FramesWaitFor(Core));
}

// An entry logged while another program holds the database reaches the terminal of LMCore -f
// at once, not after the database write that waits for it.
TEST_F(ServiceProcesses, LogEntriesReachTheTerminalWhileAnotherProgramHoldsTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  const std::string errors = MachinePath("core.err");
  Core = SpawnCore(errors);
  ASSERT_TRUE(WaitForLog(Line("started")));
  TDatabaseHolder other(TCoreDB::DefaultFileName());
  const auto held = std::chrono::steady_clock::now();
  CloseFilterDriver(Driver);
  Driver = nullptr;
  SignalProcess(Host, SIGKILL);
  ASSERT_EQ(waitpid(Host, nullptr, 0), Host);
  Host = -1;
  // The first write that meets the lock gives up only after the 10 s busy time-out.
  EXPECT_TRUE(WaitForText(errors, "Connection to network driver lost; waiting for it to return", 8s));
  EXPECT_LT(std::chrono::steady_clock::now() - held, 8s) << ReadText(errors);
  other.Release();
  EXPECT_TRUE(WaitForLog("0|Connection to network driver lost; waiting for it to return"));
}

// orvdrv as systemd runs it (without -f) ignores a hangup and filters on; with -f a hangup
// means that its terminal has gone: it gives every interface back, as on SIGTERM.
TEST_F(ServiceProcesses, AHangupStopsOrvdrvInTheForegroundAsSigtermDoesAndIsIgnoredOtherwise) {
  Host = fork();
  if (Host == 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 2) < 0) _exit(126);
    const char* args[] = {ORVDRV_PATH, "--tap", "lmtap%d", "vetha", nullptr};
    execv(ORVDRV_PATH, const_cast<char* const*>(args));
    _exit(127);
  }
  ASSERT_GT(Host, 0);
  Driver = WaitForDriver(1);
  ASSERT_NE(Driver, nullptr);
  ASSERT_EQ(SignalProcess(Host, SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return !SignalPending(Host, SIGHUP); }));
  EXPECT_EQ(waitpid(Host, nullptr, WNOHANG), 0) << "orvdrv ended on a hangup";
  EXPECT_TRUE(IsDriverLoaded(Driver));
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  CloseFilterDriver(Driver);
  Driver = nullptr;
  SignalProcess(Host, SIGTERM);
  ASSERT_EQ(waitpid(Host, nullptr, 0), Host);
  Host = -1;

  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  CloseFilterDriver(Driver);
  Driver = nullptr;
  ASSERT_EQ(SignalProcess(Host, SIGHUP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(Host, &status, 0), Host);
  Host = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The interface has its addresses back and answers by itself.
  EXPECT_TRUE(Contains(Output("ip -n " + Ns->A() + " -o addr show dev vetha"), "10.201.0.1/24"));
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
}

// LMCore as systemd runs it logs a hangup and runs on; with -f it logs it and stops as on
// SIGTERM, giving the adapter back.
TEST_F(ServiceProcesses, LMCoreSaysWhatAHangupDoesAndEndsOnlyInTheForeground) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  const std::string errors = MachinePath("core.err");
  Core = SpawnCore(errors, false);
  ASSERT_TRUE(WaitForLog(Line("started"))) << ReadText(errors);
  ASSERT_EQ(SignalProcess(Core, SIGHUP), 0);
  EXPECT_TRUE(WaitForLog("1|Hangup signal ignored; SIGTERM stops the service"));
  EXPECT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended on a hangup";
  EXPECT_TRUE(FramesWaitFor(Core));
  SignalProcess(Core, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(Core, &status, 0), Core);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  Core = SpawnCore(errors);
  ASSERT_TRUE(Eventually(
      [&] {
        const auto log = Log();
        return std::count(log.begin(), log.end(), Line("started")) == 2;
      },
      20s));
  ASSERT_EQ(SignalProcess(Core, SIGHUP), 0);
  ASSERT_EQ(waitpid(Core, &status, 0), Core);
  Core = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "1|Hangup signal: the terminal has gone; the service stops");
  EXPECT_EQ(log.back(), Line("stopped"));
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
}

}  // namespace

// LMCore -f whose terminal is stopped (as Ctrl-S stops it: every write to it waits) stops all
// the same when told to: its notes and the copies of its log wait for the terminal a bounded
// time only, the log's table gets the stop line, and the adapter passes again.
TEST_F(ServiceProcesses, LMCoreStopsWhileItsTerminalIsStopped) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  Core = fork();
  if (Core == 0) {
    if (dup2(terminal, 2) < 0) _exit(126);
    const char* args[] = {LMCORE_PATH, "-f", nullptr};
    execv(LMCORE_PATH, const_cast<char* const*>(args));
    _exit(127);
  }
  ASSERT_GT(Core, 0);
  ASSERT_TRUE(WaitForLog(Line("started")));
  std::string shown;
  ASSERT_TRUE(Eventually(
      [&] {
        pollfd readable{master, POLLIN, 0};
        char buffer[4096];
        while (poll(&readable, 1, 0) == 1) {
          const ssize_t n = read(master, buffer, sizeof buffer);
          if (n <= 0) break;
          shown.append(buffer, size_t(n));
        }
        return Contains(shown, "Ctrl-C stops it");
      },
      10s))
      << shown;
  // From now on every write to the terminal waits, the stop's first line too.
  ASSERT_EQ(tcflow(terminal, TCOOFF), 0);
  SignalProcess(Core, SIGTERM);
  int status = 0;
  EXPECT_TRUE(Eventually([&] { return waitpid(Core, &status, WNOHANG) == Core; }, 30s)) << "the stop hangs";
  if (WIFEXITED(status) || WIFSIGNALED(status)) Core = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Log().back(), Line("stopped"));
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  tcflow(terminal, TCOON);
  close(terminal);
  close(master);
}
