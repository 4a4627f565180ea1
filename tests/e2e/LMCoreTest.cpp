// LMCore as a process beside orvdrv in network namespaces: it diverts the adapter's traffic
// through its packet threads while it runs, and stopping it, or killing it, gives the adapter
// back to pass-through at once.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AdminClient.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "OrvdrvFixture.h"
#include "Paths.h"

namespace {

class LMCoreProcess : public OrvdrvFixture {
 protected:
  void SetUp() override {
    OrvdrvFixture::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove_all(MachinePath("var/lib/Orvanta"));
  }
  void TearDown() override {
    if (Core > 0) {
      kill(Core, SIGKILL);
      waitpid(Core, nullptr, 0);
    }
    Core = -1;
    OrvdrvFixture::TearDown();
  }

  // Starts LMCore in the foreground in namespace A (where the calling thread is).
  void StartCore() {
    Core = fork();
    if (Core == 0) {
      const char* args[] = {LMCORE_PATH, "-f", nullptr};
      execv(LMCORE_PATH, const_cast<char* const*>(args));
      _exit(127);
    }
    ASSERT_GT(Core, 0);
    ASSERT_TRUE(WaitForLog(Line("started"))) << "LMCore did not start";
  }

  static std::string Line(const char* state) { return "2|Lumora version " + GetProgramVersionText() + " " + state; }

  // The stored log, each entry as "<type>|<text>". Read through a read-only connection of its
  // own: opening the database as the service does would bring its schema up to date, racing
  // the service that creates it.
  static std::vector<std::string> Log() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(TCoreDB::DefaultFileName().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* query = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID", -1, &query, nullptr) ==
          SQLITE_OK) {
        while (sqlite3_step(query) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(query, 1);
          rows.push_back(std::to_string(sqlite3_column_int(query, 0)) + "|" +
                         (text ? reinterpret_cast<const char*>(text) : ""));
        }
      }
      // Not there yet, or busy: the caller asks again.
      sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return rows;
  }
  // The logger writes once a second.
  static bool WaitForLog(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto rows = Log();
      if (std::find(rows.begin(), rows.end(), line) != rows.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t Core = -1;
};

}  // namespace

TEST_F(LMCoreProcess, DivertsTheAdapterAndGivesItBackWithinASecondOfTheStop) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EchoTransfer(*Ns, 4 << 20);
  // The command port answers (the user password is empty until one is set).
  TAdminClient admin(8701);
  EXPECT_TRUE(admin.Call(TXMLCommand::XmlGetSettings).Ok());

  // The adapter's frames wait for LMCore: while it is halted none reach the host.
  kill(Core, SIGSTOP);
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));
  kill(Core, SIGCONT);
  EXPECT_TRUE(PingFromB("10.201.0.1"));

  const auto t0 = std::chrono::steady_clock::now();
  kill(Core, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(Core, &status, 0), Core);
  const auto stopped = std::chrono::steady_clock::now() - t0;
  Core = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(stopped, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()
                                             << " ms";
  // Pass-through at once, without LMCore.
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  const auto log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), Line("stopped"));
}

TEST_F(LMCoreProcess, AKilledServiceLeavesNoInterception) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  // LMCore's handle is to be the driver's last.
  CloseFilterDriver(Driver);
  Driver = nullptr;
  kill(Core, SIGKILL);
  ASSERT_EQ(waitpid(Core, nullptr, 0), Core);
  Core = -1;
  // The driver lost its last handle: the adapter is back in its start-up mode.
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  EchoTransfer(*Ns, 1 << 20);
}
