// LMCore as a process beside orvdrv in network namespaces: it diverts the adapter's traffic
// through its packet threads while it runs, and stopping it, or killing it, gives the adapter
// back to pass-through at once.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../shared/HttpTestClient.h"
#include "AdminClient.h"
#include "Common.Rule.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "DBTestUtil.h"
#include "OrvdrvFixture.h"
#include "Paths.h"
#include "RuleTestUtil.h"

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

  // The rows of a query, each as its columns joined with "|". Read through a read-only
  // connection of its own: opening the database as the service does would bring its schema up
  // to date, racing the service that creates it. Empty while the table is not there or busy.
  static std::vector<std::string> Rows(const char* sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(TCoreDB::DefaultFileName().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* query = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK) {
        while (sqlite3_step(query) == SQLITE_ROW) {
          std::string row;
          for (int i = 0; i < sqlite3_column_count(query); ++i) {
            const unsigned char* text = sqlite3_column_text(query, i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
          }
          rows.push_back(row);
        }
      }
      sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return rows;
  }
  // The stored log, each entry as "<type>|<text>".
  static std::vector<std::string> Log() { return Rows("SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID"); }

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

  // Stores an enabled rule for all traffic at rate bytes a second each way, as the
  // administration console would before the service starts.
  static void StoreRule(int32_t rate, TRuleTracking tracking = TRuleTracking::rtNone) {
    TCoreDB db;
    db.Open();
    CoreDB = &db;
    {
      TCoreRuleList rules;
      auto rule = TestRule(1, rate, rate);
      rule->Tracking = tracking;
      rules.LockedAddItem(std::move(rule));
    }
    CoreDB = nullptr;
  }

  // TCP from B to A for three seconds, as fast as the sender can; the bytes a second that
  // arrived from the first second on.
  double TcpRateFromB() {
    uint16_t port = 0;
    const int listener = TcpListener("10.201.0.1", port);
    EXPECT_GE(listener, 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread server([&] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{0, 100000};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[65536];
      while (!stop) {
        const ssize_t n = read(c, buffer, sizeof buffer);
        if (n > 0) received += static_cast<uint64_t>(n);
        if (n == 0) break;
      }
      close(c);
    });
    std::thread client([&] {
      Ns->InB([&] {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{0, 100000};
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("10.201.0.1");
        to.sin_port = htons(port);
        if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ADD_FAILURE() << "connect: " << std::strerror(errno);
          close(c);
          return;
        }
        const std::vector<char> data(65536, 'x');
        while (!stop) (void)!send(c, data.data(), data.size(), MSG_NOSIGNAL);
        close(c);
      });
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t r0 = received;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t r1 = received;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    client.join();
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    return double(r1 - r0) / seconds;
  }

  // Every hour's usage, "<stream>|<day>|<hour>" to "<received>|<sent>", as one committed
  // state: empty while the table is not there or the service holds the database.
  static std::map<std::string, std::string> HourUsage() {
    std::map<std::string, std::string> usage;
    for (const std::string& row : Rows("SELECT STREAM_ID || '|' || DAY || '|' || HOUR, RECV_BYTES, SEND_BYTES FROM HOUR_USAGE")) {
      const size_t bar = row.find('|', row.find('|', row.find('|') + 1) + 1);
      usage[row.substr(0, bar)] = row.substr(bar + 1);
    }
    return usage;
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

TEST_F(LMCoreProcess, ARuleStoredBeforeTheStartLimitsATcpTransferToItsRate) {
  constexpr int32_t Rate = 250000;  // 2 Mbit/s of frames
  StoreRule(Rate);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  // Payload bytes: the frames' headers take about 4 % of the rate.
  const double rate = TcpRateFromB();
  EXPECT_GT(rate, 0.75 * Rate);
  EXPECT_LT(rate, 1.05 * Rate);

  // The stop writes the last counts: the transfer is in the rule's hourly usage.
  kill(Core, SIGTERM);
  ASSERT_EQ(waitpid(Core, nullptr, 0), Core);
  Core = -1;
  const auto received = Rows("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_GT(std::atoll(received[0].c_str()), 2 * Rate);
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

// A rule added over the command port shapes the adapter's traffic from then on, and deleting
// it lets the traffic run free again.
TEST_F(LMCoreProcess, ARuleAddedOverHttpShapesATcpTransferAtOnce) {
  constexpr int32_t Rate = 64 << 10;
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  TAdminClient admin(8701);
  TCoreRuleItem rule;
  rule.SetName("slow TCP");
  rule.Enabled = true;
  rule.Protocol = TRuleProtocol::rpIPv4TCP;
  rule.RateValue.SetIn(Rate);
  rule.RateValue.SetOut(Rate);
  ASSERT_NO_THROW(admin.Run(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, rule); }));
  const double shaped = TcpRateFromB();
  EXPECT_GT(shaped, 0.75 * Rate);
  EXPECT_LT(shaped, 1.05 * Rate);

  ASSERT_NO_THROW(admin.Run(TXMLCommand::XmlDelAllRules));
  const double free = TcpRateFromB();
  EXPECT_GT(free, 10.0 * Rate) << "shaped " << shaped;
}

// kill -9 while the usage is being written, again and again, loses no committed flush: after
// each start the database is whole, every hour row seen before the kill is still there with
// at least its bytes, and each day holds the sum of its hours.
TEST_F(LMCoreProcess, AKillDuringUsageFlushesKeepsTheDatabaseAndTheFlushedUsage) {
  StoreRule(4 << 20);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  std::mt19937 random(std::random_device{}());
  std::map<std::string, std::string> flushed;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    ASSERT_NO_FATAL_FAILURE(StartCore());
    EXPECT_EQ(Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // "<received>|<sent>": one of the two counts.
    auto count = [](const std::string& bytes, int sent) { return std::atoll(bytes.c_str() + (sent ? bytes.find('|') + 1 : 0)); };
    const auto usage = HourUsage();
    for (const auto& [hour, bytes] : flushed) {
      const auto it = usage.find(hour);
      ASSERT_NE(it, usage.end()) << hour << " lost";
      EXPECT_GE(count(it->second, 0), count(bytes, 0)) << hour;
      EXPECT_GE(count(it->second, 1), count(bytes, 1)) << hour;
    }
    EXPECT_EQ(Rows("SELECT STREAM_ID, DAY, RECV_BYTES, SEND_BYTES FROM DAY_USAGE ORDER BY 1, 2"),
              Rows("SELECT STREAM_ID, DAY, SUM(RECV_BYTES), SUM(SEND_BYTES) FROM HOUR_USAGE GROUP BY 1, 2 ORDER BY 1, 2"));
    if (round == 3) break;

    // Traffic counted by the rule, and the rule list read over and over: each read writes
    // the pending usage first.
    ASSERT_TRUE(PingFromB("10.201.0.1"));
    std::atomic<bool> stop{false};
    std::thread traffic([&] { TcpRateFromB(); });
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
      TAdminClient admin(8701);
      while (!stop)
        if (admin.Call(TXMLCommand::XmlGetRules).Ok()) ++flushes;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // What the flushes so far committed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::map<std::string, std::string> seen;
    while ((seen = HourUsage()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(random)));
    kill(Core, SIGKILL);
    const pid_t killed = waitpid(Core, nullptr, 0);
    stop = true;
    flusher.join();
    traffic.join();
    ASSERT_EQ(killed, Core);
    Core = -1;
    ASSERT_FALSE(seen.empty()) << "no usage flushed in " << flushes << " reads of the rules";
    ASSERT_GE(seen.size(), flushed.size()) << "usage rows lost while running";
    flushed = seen;
  }
}

// Peers never seen before ping the host while another program holds the database exclusively:
// every echo comes back, since new streams are made in memory and the usage is written
// without the rule list's lock; once the database is free the streams are stored with their
// bytes.
TEST_F(LMCoreProcess, NewPeersPassWhileAnotherProgramHoldsTheDatabase) {
  StoreRule(4 << 20, TRuleTracking::rtSrcIPAddr);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(PingFromB("10.201.0.1"));
  constexpr int Peers = 40, FirstPeer = 100;
  for (int i = 0; i < Peers; ++i)
    ASSERT_EQ(Sh("ip netns exec " + Ns->B() + " ip addr add 10.201.0." + std::to_string(FirstPeer + i) + "/24 dev vethb"), 0);

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(TCoreDB::DefaultFileName().c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 10000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked = std::chrono::steady_clock::now();
  // Three echoes from each peer, all peers at once; the count of peers that missed one.
  const std::string pings = "pids=; for i in $(seq " + std::to_string(FirstPeer) + " " + std::to_string(FirstPeer + Peers - 1) +
                            "); do ping -n -q -c 3 -i 0.3 -W 2 -I 10.201.0.$i 10.201.0.1 >/dev/null & pids=\"$pids $!\"; "
                            "done; failed=0; for p in $pids; do wait $p || failed=$((failed+1)); done; exit $failed";
  const int missed = Sh("ip netns exec " + Ns->B() + " bash -c '" + pings + "'");
  const double during = std::chrono::duration<double>(std::chrono::steady_clock::now() - locked).count();
  // A lock of 9 s: under the old packet path the first new peer's stream row alone held every
  // frame that long. (Just under the service's 10 s busy time-out, which ends the service
  // through its data-version poll when passed.)
  std::this_thread::sleep_until(locked + std::chrono::seconds(9));
  EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_EQ(missed, 0) << "peers that missed an echo while the database was held";
  EXPECT_LT(during, 9.0) << "the pings ended after the lock";
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";

  // A read of the rules writes the usage first; every peer has its row and its bytes.
  const std::string stored =
      "SELECT COUNT(*) FROM STREAM S WHERE S.ADDR_VALUE LIKE '10.201.0.1__' AND (SELECT SUM(RECV_BYTES) FROM "
      "HOUR_USAGE H WHERE H.STREAM_ID = S.ID) >= 3 * 98";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> count;
  do {
    TAdminClient(8701).Call(TXMLCommand::XmlGetRules);
    count = Rows(stored.c_str());
  } while ((count.empty() || count[0] != std::to_string(Peers)) && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(200)), true));
  EXPECT_EQ(count, std::vector<std::string>{std::to_string(Peers)});
}

// Another program changes the configuration while traffic is counted: the reload that follows
// writes what was counted first, so the bytes are in the hourly usage although the service is
// then killed before its own periodic flush.
TEST_F(LMCoreProcess, AReloadWritesWhatWasCountedBeforeIt) {
  StoreRule(4 << 20);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(PingFromB("10.201.0.1", 5));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(TCoreDB::DefaultFileName().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO SCHEDULE (NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES ('night', "
                         "'0', '0', '0', '0', '0', '0', '0')", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  // The reload follows within a tick; the periodic flush comes only 30 ticks after the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> received;
  while ((received = Rows("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE")).empty() || received[0].empty()) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(Core, SIGKILL);
  waitpid(Core, nullptr, 0);
  Core = -1;
  ASSERT_EQ(received.size(), 1u);
  EXPECT_GE(std::atoll(received[0].c_str()), 5 * 98) << "the echo requests counted before the reload";
}

// Pings through a quota rule while another program holds the database exclusively, and
// meanwhile the rule's quota is evaluated (the quota-usage command evaluates as the periodic
// job does) and its usage page is asked for: every echo comes back, since neither holds the
// rules while it waits for the database; both answer once the database is free.
TEST_F(LMCoreProcess, PingsThroughAQuotaRulePassWhileQuotasAndThePageWaitForTheDatabase) {
  constexpr uint16_t PagePort = 8090;
  uint32_t ruleID = 0;
  {
    TCoreDB db;
    db.Open();
    CoreDB = &db;
    auto quota = std::make_unique<TCoreQuotaItem>();
    quota->SetName("daily");
    quota->InitialRate.SetIn(4 << 20);
    quota->InitialRate.SetOut(4 << 20);
    quota->ReducedRate.SetIn(1 << 20);
    quota->ReducedRate.SetOut(1 << 20);
    quota->Threshold.SetIn(1000);
    quota->Threshold.SetOut(1000);
    quota->Period = TQuotaPeriod::qpPerDay;
    const uint32_t quotaID = CoreQuotaList.LockedAddItem(std::move(quota))->ID();
    {
      TCoreRuleList rules;
      auto rule = TestRule(0);
      rule->SetName("q");
      rule->RateType = TRuleRateType::rtQuota;
      rule->QuotaID = quotaID;
      ruleID = rules.LockedAddItem(std::move(rule))->ID();
    }
    {
      TDBLockGuard lock(db);
      db.ExecSQL("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('webinfo.enabled', '1'), "
                 "('webinfo.port', '" + std::to_string(PagePort) + "')");
    }
    CoreQuotaList.Clear();
    CoreDB = nullptr;
  }
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(PingFromB("10.201.0.1"));
  ASSERT_EQ(THttpClient(PagePort).Send(THttpCall("GET", "/?output=json").Basic("q:")).Status, 200);

  constexpr int Pings = 25;
  int lost = -1;
  std::chrono::duration<double> quotaTook{}, pageTook{};
  TAdminAnswer quotaUsage;
  THttpReply page;
  {
    TDatabaseHolder holder(TCoreDB::DefaultFileName());
    const auto locked = std::chrono::steady_clock::now();
    std::thread evaluation([&] {
      quotaUsage = TAdminClient(8701).Call(TXMLCommand::XmlGetQuotaUsage, [&](TXMLWriter& w) { w.WriteCardinal("id", ruleID); });
      quotaTook = std::chrono::steady_clock::now() - locked;
    });
    std::thread asker([&] {
      page = THttpClient(PagePort).Send(THttpCall("GET", "/?output=json").Basic("q:"));
      pageTook = std::chrono::steady_clock::now() - locked;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The replies that did not come back.
    lost = Sh("ip netns exec " + Ns->B() + " bash -c 'n=$(ping -n -q -c " + std::to_string(Pings) +
              " -i 0.3 -W 2 10.201.0.1 | sed -n \"s/.* \\([0-9]*\\) received.*/\\1/p\"); exit $((" +
              std::to_string(Pings) + " - ${n:-0}))'");
    // Held 9 s: just under the service's 10 s busy time-out, past which its data-version poll
    // fails and ends it.
    std::this_thread::sleep_until(locked + std::chrono::seconds(9));
    holder.Release();
    evaluation.join();
    asker.join();
  }
  EXPECT_EQ(lost, 0) << "echoes lost while the database was held";
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";
  EXPECT_TRUE(quotaUsage.Ok()) << quotaUsage.Describe();
  EXPECT_NE(quotaUsage.Body.find("<usedvalue>"), std::string::npos) << quotaUsage.Body;
  EXPECT_GE(quotaTook.count(), 8.5) << "the evaluation did not wait for the database";
  EXPECT_EQ(page.Status, 200) << page.Body;
  EXPECT_NE(page.Body.find("\"quota\""), std::string::npos) << page.Body;
  EXPECT_GE(pageTook.count(), 8.5) << "the page did not wait for the database";
}
