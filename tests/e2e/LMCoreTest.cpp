// LMCore as a process beside orvdrv in network namespaces: it diverts the adapter's traffic
// through its packet threads while it runs, and stopping it, or killing it, gives the adapter
// back to pass-through at once.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../shared/HttpTestClient.h"
#include "AdminClient.h"
#include "Common.Groups.h"
#include "Common.Rule.h"
#include "Common.Settings.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "DBTestUtil.h"
#include "LMCoreFixture.h"
#include "OrvdrvFixture.h"
#include "Paths.h"
#include "ReadOnlyRows.h"
#include "RuleTestUtil.h"
#include "Process.h"

namespace {

class LMCoreProcess : public LMCoreFixture {
 protected:
  // A TCP transfer from B to A, as fast as the sender can, from its making to Stop; the bytes
  // that arrived so far. The sender goes on over a path that breaks and mends (the driver's
  // host gone and back), as long as its connection lives.
  class TTransferFromB {
   public:
    explicit TTransferFromB(TNamespacePair& ns) {
      uint16_t port = 0;
      FListener = TcpListener("10.201.0.1", port);
      EXPECT_GE(FListener, 0);
      FServer = std::thread([this] {
        pollfd p{FListener, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const int c = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        timeval tv{0, 100000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[65536];
        while (!FStop) {
          const ssize_t n = read(c, buffer, sizeof buffer);
          if (n > 0) FReceived += static_cast<uint64_t>(n);
          if (n == 0) break;
        }
        close(c);
      });
      FClient = std::thread([this, &ns, port] {
        ns.InB([&] {
          const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = inet_addr("10.201.0.1");
          to.sin_port = htons(port);
          if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
            close(c);
            return;
          }
          // Set once connected: the time-out would bound the connect too.
          timeval tv{0, 100000};
          setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          const std::vector<char> data(65536, 'x');
          while (!FStop) (void)!send(c, data.data(), data.size(), MSG_NOSIGNAL);
          close(c);
        });
      });
    }
    ~TTransferFromB() { Stop(); }
    uint64_t Received() const { return FReceived; }
    // The bytes a second that arrive over the next two seconds.
    double Rate() {
      const uint64_t r0 = FReceived;
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const uint64_t r1 = FReceived;
      return double(r1 - r0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    void Stop() {
      if (FListener < 0) return;
      FStop = true;
      FClient.join();
      shutdown(FListener, SHUT_RDWR);
      FServer.join();
      close(FListener);
      FListener = -1;
    }

   private:
    int FListener = -1;
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FReceived{0};
    std::thread FServer, FClient;
  };

  // TCP from B to A for three seconds; the bytes a second that arrived from the first second on.
  double TcpRateFromB() {
    TTransferFromB transfer(*Ns);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return transfer.Rate();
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

  // The sum of a column of the database, 0 while there is none.
  static int64_t Sum(const char* column, const char* table) {
    const auto rows = Rows((std::string("SELECT TOTAL(") + column + ") FROM " + table).c_str());
    return rows.empty() ? 0 : static_cast<int64_t>(std::atof(rows[0].c_str()));
  }

  // Traffic through a rule with a stream per peer while the database cannot be used, from Begin
  // until End 12 seconds later, and a peer not seen before, whose stream cannot be stored
  // meanwhile; with ReadDuring the rules are listed meanwhile. LMCore runs on, logs the outage
  // and its end, and once the database works again every byte that passed it is in
  // HOUR_USAGE and DAY_USAGE, once (as many bytes each way as the interfaces counted), and the
  // new peer's stream is stored.
  void ExpectAnOutageEndsNothingAndLosesNoCount(const std::function<void()>& begin, const std::function<void()>& end,
                                                bool readDuring = true) {
    ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
    ASSERT_NO_FATAL_FAILURE(StartCore());
    const TStoredAndWire start = StoredAndWire();
    ASSERT_EQ(Sh("ip -n " + Ns->B() + " addr add 10.201.0.3/24 dev vethb"), 0);
    TTransferFromB transfer(*Ns);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(begin());
    Sh("ip netns exec " + Ns->B() + " ping -n -q -c 3 -i 0.2 -W 1 -I 10.201.0.3 10.201.0.1");
    // The rules are listed meanwhile, from memory: the failed write of the counts before it is
    // logged, and the log cannot be stored either.
    TAdminClient admin(8701);
    if (readDuring) {
      const TAdminAnswer during = admin.Call(TXMLCommand::XmlGetRules);
      EXPECT_TRUE(during.Ok()) << during.Describe();
    }
    std::this_thread::sleep_until(began + std::chrono::seconds(12));
    ASSERT_NO_FATAL_FAILURE(end());
    const uint64_t received = transfer.Received();
    transfer.Stop();
    ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";
    // Reading the rules writes the counts first, once the database takes them again.
    ExpectEveryByteStoredOnce(start, StoredAndWire());
    EXPECT_GT(received, 1u << 19);
    EXPECT_EQ(Sum("RECV_BYTES", "DAY_USAGE"), Sum("RECV_BYTES", "HOUR_USAGE"));
    // The stream of the peer seen during the outage is stored.
    EXPECT_EQ(Rows("SELECT count(*) FROM STREAM WHERE ADDR_VALUE = '10.201.0.3'"), std::vector<std::string>{"1"});
    const bool ended = WaitForLogWhere(
        [](const std::string& line) { return line.find("|Database available again in ") != std::string::npos; });
    const auto log = Log();
    std::string text;
    for (const std::string& line : log) text += line + "\n";
    EXPECT_TRUE(ended) << text;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.rfind("0|Database unavailable in ", 0) == 0;
    })) << text;
    for (const std::string& line : log) {
      EXPECT_EQ(line.find("Unexpected exception"), std::string::npos) << line;
      EXPECT_EQ(line.find("Internal error"), std::string::npos) << line;
    }
    // Still there after the log flushes that follow.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";
    EXPECT_TRUE(admin.Call(TXMLCommand::XmlGetSettings).Ok());
  }

  // Another program stores a schedule "night", which makes LMCore reload its configuration
  // within a tick.
  static void StoreScheduleAsAnotherProgram() {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(TCoreDB::DefaultFileName().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    const int result = sqlite3_exec(other, "INSERT INTO SCHEDULE (NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES "
                                    "('night', '0', '0', '0', '0', '0', '0', '0')", nullptr, nullptr, nullptr);
    const std::string message = sqlite3_errmsg(other);
    sqlite3_close(other);
    ASSERT_EQ(result, SQLITE_OK) << message;
  }

  // kill -9 of LMCore, whose handle is made the driver's last first.
  void KillCore() {
    CloseFilterDriver(Driver);
    Driver = nullptr;
    SignalProcess(Core, SIGKILL);
    ASSERT_EQ(waitpid(Core, nullptr, 0), Core);
    Core = -1;
  }
};

}  // namespace

TEST_F(LMCoreProcess, DivertsTheAdapterAndGivesItBackAtTheStop) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  EchoTransfer(*Ns, 4 << 20);
  // The command port answers (the user password is empty until one is set).
  TAdminClient admin(8701);
  EXPECT_TRUE(admin.Call(TXMLCommand::XmlGetSettings).Ok());

  // The adapter's frames wait for LMCore: while it is halted none reach the host.
  SignalProcess(Core, SIGSTOP);
  EXPECT_FALSE(PingFromB("10.201.0.1", 1));
  SignalProcess(Core, SIGCONT);
  EXPECT_TRUE(PingFromB("10.201.0.1"));

  const auto t0 = std::chrono::steady_clock::now();
  SignalProcess(Core, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(Core, &status, 0), Core);
  const auto stopped = std::chrono::steady_clock::now() - t0;
  Core = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Well under the database's busy time-out, which a stop that waited for anything would show;
  // a second is too tight for a loaded machine (1005 ms seen with sanitizers on 8 busy cores).
  EXPECT_LT(stopped, std::chrono::seconds(5)) << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()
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
  SignalProcess(Core, SIGTERM);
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
  ASSERT_NO_FATAL_FAILURE(KillCore());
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

// Rules that consoles add and delete come back after a restart in the order in which they ran,
// so the same rule goes on deciding: add A, B, C; delete A; delete B; add D, where C lets every
// frame pass and D blocks every frame. Then three consoles at once add rules at the end and
// delete the oldest, and a reload (another program wrote the database) and the next restart
// read their order as it ran.
TEST_F(LMCoreProcess, RulesComeBackInTheOrderTheyRanInAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  // The rules as XmlGetRules lists them, each as name#ID.
  const auto listed = [](TAdminClient& admin) {
    TAdminAnswer a = admin.Run(TXMLCommand::XmlGetRules);
    TRemotableList<TCoreRuleItem> rules;
    TAdminClient::ReadItems(a, rules);
    std::vector<std::string> order;
    for (const TCoreRuleItem* r : rules) order.push_back(r->Name() + "#" + std::to_string(r->ID()));
    return order;
  };
  const auto add = [](TAdminClient& admin, const std::string& name, int32_t rate) {
    TCoreRuleItem rule;
    rule.SetName(name);
    rule.Enabled = true;
    rule.RateValue.SetIn(rate);
    rule.RateValue.SetOut(rate);
    return admin.Call(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, rule); });
  };
  const auto del = [](TAdminClient& admin, const std::string& rule) {
    const int32_t id = std::stoi(rule.substr(rule.find('#') + 1));
    return admin.Call(TXMLCommand::XmlDelRule, [&](TXMLWriter& w) { w.WriteInteger("id", id); });
  };
  const auto restart = [&](long starts) {
    SignalProcess(Core, SIGTERM);
    ASSERT_EQ(waitpid(Core, nullptr, 0), Core);
    Core = -1;
    ASSERT_NO_FATAL_FAILURE(StartCore(starts));
  };

  TAdminClient admin(8701);
  for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(add(admin, name, TRuleRateValue::Unlimited).Ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(del(admin, listed(admin).front()).Ok());
  ASSERT_TRUE(add(admin, "D", TRuleRateValue::Blocked).Ok());
  const std::vector<std::string> ran = listed(admin);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].substr(0, 2), "C#");
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  ASSERT_NO_FATAL_FAILURE(restart(2));
  EXPECT_EQ(listed(admin), ran);
  EXPECT_TRUE(PingFromB("10.201.0.1"));

  std::atomic<int> failed{0};
  std::vector<std::thread> consoles;
  for (int seat = 0; seat < 3; ++seat) {
    consoles.emplace_back([&, seat] {
      TAdminClient console(8701);
      for (int i = 0; i < 15; ++i) {
        if (!add(console, std::to_string(seat) + "." + std::to_string(i), 100000 + i).Ok()) ++failed;
        if (i % 3 != 2) continue;
        const TAdminAnswer a = del(console, listed(console).front());
        // Another console may have deleted the same rule first.
        if (!a.Ok() && a.Message != SObjectNotFound) ++failed;
      }
    });
  }
  for (auto& c : consoles) c.join();
  EXPECT_EQ(failed.load(), 0);
  const std::vector<std::string> after = listed(admin);
  ASSERT_NO_FATAL_FAILURE(StoreScheduleAsAnotherProgram());
  // The reload has read the schedule, and the rules with it.
  EXPECT_TRUE(Eventually(
      [&] { return admin.Run(TXMLCommand::XmlGetSchedules).Body.find("night") != std::string::npos; },
      std::chrono::seconds(10)));
  EXPECT_EQ(listed(admin), after);
  ASSERT_NO_FATAL_FAILURE(restart(3));
  EXPECT_EQ(listed(admin), after);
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
    // Each start adds its own line: the earlier starts' lines are in the log already.
    ASSERT_NO_FATAL_FAILURE(StartCore(round + 1));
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
    // the pending usage first. An address resolution that the last kill left in its retry
    // holds the first echo back for up to a second.
    ASSERT_TRUE(Eventually([&] { return PingFromB("10.201.0.1", 1); }, std::chrono::seconds(10)));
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
    SignalProcess(Core, SIGKILL);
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

// orvdrv ending under LMCore, and LMCore under orvdrv: each takes the other back as it returns.
namespace {

class DriverReturn : public LMCoreProcess {
 protected:
  static constexpr int32_t Rate = 100000;  // bytes a second each way

  void KillHost() {
    ASSERT_EQ(SignalProcess(Host, SIGKILL), 0);
    ASSERT_EQ(waitpid(Host, nullptr, 0), Host);
    Host = -1;
    CloseFilterDriver(Driver);
    Driver = nullptr;
  }
  // LMCore has not ended.
  bool CoreRuns() const { return Core > 0 && waitpid(Core, nullptr, WNOHANG) == 0; }
  // Every byte received by the rules, once LMCore has written what it counted: a query of
  // the rules writes the pending usage first.
  static int64_t CountedBytes() {
    if (!TAdminClient(8701).Call(TXMLCommand::XmlGetRules).Ok()) return -1;
    const auto sum = Rows("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE");
    return sum.empty() ? 0 : std::atoll(sum[0].c_str());
  }
  static long Count(const std::string& line) {
    const auto log = Log();
    return std::count(log.begin(), log.end(), line);
  }
  // The driver's loss and its return, each said once per event, alternating from a loss on,
  // and nothing said at the critical level.
  static void ExpectLossAndReturnAlternate() {
    std::string last = Restored;
    for (const std::string& line : Log()) {
      EXPECT_EQ(line.find("Internal error"), std::string::npos) << line;
      if (line != Lost && line != Restored) continue;
      EXPECT_NE(line, last) << "said twice in a row";
      last = line;
    }
  }
  static inline const std::string Lost = "0|Connection to network driver lost; waiting for it to return";
  static inline const std::string Restored = "2|Connection to network driver restored; filtering resumed";
};

}  // namespace

// kill -9 of orvdrv during a shaped transfer, and a new orvdrv: LMCore says so once each way,
// keeps answering meanwhile, and shapes again within five seconds of the return, counting on.
TEST_F(DriverReturn, ShapingHoldsAgainWithinFiveSecondsOfOrvdrvsReturnAndTheCountsGrow) {
  StoreRule(Rate);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  TAdminClient admin(8701);
  {
    TTransferFromB transfer(*Ns);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double shaped = transfer.Rate();
    EXPECT_GT(shaped, 0.75 * Rate);
    EXPECT_LT(shaped, 1.05 * Rate);
    ASSERT_NO_FATAL_FAILURE(KillHost());
    ASSERT_TRUE(WaitForLog(Lost, 1, std::chrono::seconds(5)));
  }
  const int64_t before = CountedBytes();
  EXPECT_GT(before, 2 * Rate);
  // Away, LMCore answers its commands and writes its usage; it says nothing more.
  EXPECT_TRUE(admin.Call(TXMLCommand::XmlGetSettings).Ok());
  EXPECT_TRUE(admin.Call(TXMLCommand::XmlGetAdapters).Ok());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Count(Lost), 1);
  EXPECT_TRUE(CoreRuns());

  const auto back = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_TRUE(WaitForLog(Restored, 1, std::chrono::seconds(5)));
  const auto restored = std::chrono::steady_clock::now() - back;
  EXPECT_LT(restored, std::chrono::seconds(5));
  const double again = TcpRateFromB();
  EXPECT_GT(again, 0.75 * Rate) << std::chrono::duration_cast<std::chrono::milliseconds>(restored).count() << " ms";
  EXPECT_LT(again, 1.05 * Rate) << std::chrono::duration_cast<std::chrono::milliseconds>(restored).count() << " ms";
  EXPECT_GT(CountedBytes(), before + 2 * Rate);
  EXPECT_EQ(Count(Lost), 1);
  EXPECT_EQ(Count(Restored), 1);
  ExpectLossAndReturnAlternate();
}

// orvdrv killed and left away: LMCore stays up, answers its commands and its usage page, and
// stops cleanly at once.
TEST_F(DriverReturn, LMCoreStaysUpWhileOrvdrvIsAwayAndStopsCleanly) {
  const std::string errors = MachinePath("lmcore.err");
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore(1, errors));
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  // The usage page on.
  TAdminClient admin(8701);
  TCommonSettings settings;
  TAdminAnswer answer = admin.Call(TXMLCommand::XmlGetSettings);
  ASSERT_TRUE(answer.Ok()) << answer.Describe();
  TAdminClient::ReadItem(answer, settings);
  settings.EnableWebInfo = true;
  settings.WebInfoPortNo = 8702;
  ASSERT_NO_THROW(admin.Run(TXMLCommand::XmlSetSettings, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, settings); }));
  THttpClient page(8702);
  const long served = page.Send(THttpCall("GET", "/")).Status;
  EXPECT_TRUE(served == 200 || served == 401) << served;

  ASSERT_NO_FATAL_FAILURE(KillHost());
  ASSERT_TRUE(WaitForLog(Lost, 1, std::chrono::seconds(5)));
  for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
    EXPECT_TRUE(admin.Call(TXMLCommand::XmlGetRules).Ok());
    EXPECT_EQ(page.Send(THttpCall("GET", "/")).Status, served);
  }
  EXPECT_TRUE(CoreRuns());

  const auto t0 = std::chrono::steady_clock::now();
  SignalProcess(Core, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(Core, &status, 0), Core);
  Core = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto log = Log();
  EXPECT_EQ(log.back(), Line("stopped"));
  EXPECT_EQ(std::count(log.begin(), log.end(), Lost), 1);
  for (const std::string& line : log) EXPECT_TRUE(line == Lost || line[0] == '2') << line;
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said.find("Unexpected"), std::string::npos) << said;
  unlink(errors.c_str());
}

// orvdrv killed three times in a row, the next one started at once, each killed at a moment
// of its own (before, while and after LMCore takes it back): LMCore ends up shaping with the
// last one, and each loss and return was said once.
TEST_F(DriverReturn, ThreeKillsInARowEndWithTheLastOrvdrvTakenBack) {
  StoreRule(Rate);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  for (const int after : {0, 700, 2000}) {
    SCOPED_TRACE(after);
    ASSERT_NO_FATAL_FAILURE(KillHost());
    ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
  }
  const long restored = Count(Restored);
  ASSERT_NO_FATAL_FAILURE(KillHost());
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_TRUE(WaitForLog(Restored, restored + 1, std::chrono::seconds(5)));
  EXPECT_TRUE(CoreRuns());
  EXPECT_TRUE(PingFromB("10.201.0.1"));
  const double rate = TcpRateFromB();
  EXPECT_GT(rate, 0.75 * Rate);
  EXPECT_LT(rate, 1.05 * Rate);
  EXPECT_GE(Count(Lost), 2);
  ExpectLossAndReturnAlternate();
}

// kill -9 of LMCore while orvdrv runs: orvdrv gives the adapter back at once, and a new LMCore
// takes it and shapes.
TEST_F(DriverReturn, AKilledLMCoresAdapterIsTakenByTheNextOne) {
  StoreRule(Rate);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_NO_FATAL_FAILURE(KillCore());
  EXPECT_TRUE(PingFromB("10.201.0.1", 1));
  EXPECT_GT(TcpRateFromB(), 10.0 * Rate);

  ASSERT_NO_FATAL_FAILURE(StartCore(2));
  const double rate = TcpRateFromB();
  EXPECT_GT(rate, 0.75 * Rate);
  EXPECT_LT(rate, 1.05 * Rate);
}

// The database's folder on a small file system that fills up for 12 seconds.
TEST_F(LMCoreProcess, AFullDiskEndsNothingAndLosesNoCount) {
  const std::string folder = MachinePath("var/lib/Orvanta/Lumora");
  ASSERT_TRUE(ForceDirectories(folder));
  ASSERT_EQ(mount("lmtest", folder.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
  struct TMount {
    std::string Folder;
    // LMCore may still hold the file: the mount goes once it has ended.
    ~TMount() { umount2(Folder.c_str(), MNT_DETACH); }
  } mounted{folder};
  StoreRule(1 << 20, TRuleTracking::rtSrcIPAddr);
  const std::string filler = folder + "/filler";
  ExpectAnOutageEndsNothingAndLosesNoCount(
      [&] {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(65536, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
      },
      [&] { ASSERT_EQ(unlink(filler.c_str()), 0); });
}

namespace {

// Sets or clears the immutable flag of a file; false where the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The database file made immutable for 12 seconds: no write reaches it, and reads fail too
// once a write has left its journal behind.
TEST_F(LMCoreProcess, AnImmutableDatabaseFileEndsNothingAndLosesNoCount) {
  StoreRule(1 << 20, TRuleTracking::rtSrcIPAddr);
  const std::string db = TCoreDB::DefaultFileName();
  if (!SetImmutable(db, true)) GTEST_SKIP() << "the file system of " << db << " has no immutable flag";
  SetImmutable(db, false);
  struct TMutable {
    std::string Path;
    ~TMutable() { SetImmutable(Path, false); }
  } restore{db};
  ExpectAnOutageEndsNothingAndLosesNoCount([&] { ASSERT_TRUE(SetImmutable(db, true)); },
                                           [&] { ASSERT_TRUE(SetImmutable(db, false)); });
}

// Another connection holds an exclusive lock for 12 seconds, beyond the service's busy time-out.
TEST_F(LMCoreProcess, AnotherConnectionsLongLockEndsNothingAndLosesNoCount) {
  StoreRule(1 << 20, TRuleTracking::rtSrcIPAddr);
  std::optional<TDatabaseHolder> other;
  ExpectAnOutageEndsNothingAndLosesNoCount(
      [&] { other.emplace(TCoreDB::DefaultFileName()); },
      [&] { other->Release(); },
      // A read meanwhile would hold the service's database for the busy time-out, so that its
      // timer's jobs would not meet the lock themselves.
      false);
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
  const TStoredAndWire start = StoredAndWire();
  constexpr int Peers = 40, FirstPeer = 100;
  for (int i = 0; i < Peers; ++i)
    ASSERT_EQ(Sh("ip netns exec " + Ns->B() + " ip addr add 10.201.0." + std::to_string(FirstPeer + i) + "/24 dev vethb"), 0);

  TDatabaseHolder holder(TCoreDB::DefaultFileName());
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
  holder.Release();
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
  ExpectEveryByteStoredOnce(start, StoredAndWire());
}

// Another program changes the configuration while traffic is counted: the reload that follows
// writes what was counted first, so the bytes are in the hourly usage although the service is
// then killed before its own periodic flush.
TEST_F(LMCoreProcess, AReloadWritesWhatWasCountedBeforeIt) {
  StoreRule(4 << 20);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(PingFromB("10.201.0.1", 5));
  ASSERT_NO_FATAL_FAILURE(StoreScheduleAsAnotherProgram());
  // The reload follows within a tick; the periodic flush comes only 30 ticks after the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> received;
  while ((received = Rows("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE")).empty() || received[0].empty()) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  SignalProcess(Core, SIGKILL);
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
    const uint32_t quotaID = StoreDailyQuota();
    {
      TCoreRuleList rules;
      auto rule = TestRule(0);
      rule->SetName("q");
      rule->RateType = TRuleRateType::rtQuota;
      rule->QuotaID = quotaID;
      ruleID = rules.LockedAddItem(std::move(rule))->ID();
    }
    StoreUsagePagePort(PagePort);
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

// ---- Configuration commands and orvdrv's return during another program's lock ---------------

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A command over its own console, which waits for the answer as long as LMCore may take: each
// command waits for the database behind the timer's jobs, each of which waits for it up to the
// busy time-out.
TAdminAnswer PatientCall(TXMLCommand command, const std::function<void(TXMLWriter&)>& payload = {}) {
  TAdminClient admin(8701);
  admin.SetTimeout(180);
  return admin.Call(command, payload);
}

// The rules as LMCore answers them, in their order: "name enabled"; their IDs into ids.
std::vector<std::string> ShownRules(std::vector<uint32_t>* ids = nullptr) {
  TAdminAnswer answer = PatientCall(TXMLCommand::XmlGetRules);
  EXPECT_TRUE(answer.Ok()) << answer.Describe();
  if (!answer.Ok()) return {"(no answer)"};
  TRemotableList<TCoreRuleItem> rules;
  TAdminClient::ReadItems(answer, rules);
  std::vector<std::string> shown;
  for (const TCoreRuleItem* rule : rules) {
    shown.push_back(rule->Name() + (rule->Enabled ? " 1" : " 0"));
    if (ids != nullptr) ids->push_back(rule->ID());
  }
  return shown;
}

std::unique_ptr<TCoreRuleItem> FastRule(const std::string& name) {
  auto rule = TestRule(0, 4 << 20, 4 << 20);
  rule->SetName(name);
  return rule;
}

// UDP datagrams of 1400 bytes from B to A's 10.201.0.1, about 2.8 MB a second, from its making
// to its end; the bytes that arrived so far. Unlike TCP it does not slow down where frames are
// dropped, so what arrives is what the rule lets through.
class TUdpFlood {
 public:
  explicit TUdpFlood(TNamespacePair& ns) {
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = InetAddress("10.201.0.1", 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t port = ntohs(a.sin_port);
    FReceiver = std::thread([this] {
      char buffer[2048];
      pollfd p{FSocket, POLLIN, 0};
      while (!FStop)
        if (poll(&p, 1, 100) > 0) {
          const ssize_t n = recv(FSocket, buffer, sizeof buffer, 0);
          if (n > 0) FReceived += static_cast<uint64_t>(n);
        }
    });
    FSender = std::thread([this, &ns, port] {
      ns.InB([&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = InetAddress("10.201.0.1", port);
        const std::vector<char> datagram(1400, 'u');
        while (!FStop) {
          (void)!sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        close(s);
      });
    });
  }
  ~TUdpFlood() {
    FStop = true;
    FSender.join();
    FReceiver.join();
    close(FSocket);
  }
  uint64_t Received() const { return FReceived; }
  // The bytes a second that arrive over the next two seconds.
  double Rate() {
    const uint64_t r0 = FReceived;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return double(FReceived - r0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  int FSocket = -1;
  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FReceived{0};
  std::thread FReceiver, FSender;
};

}  // namespace

// Echo requests every 0.1 s all come back while rules are added, edited, moved and disabled
// during another program's long exclusive lock; each command that fails for the lock has
// changed nothing, and what LMCore shows is what its database holds, also after a restart.
// LM_LOCK_SECONDS lengthens the lock (25 s by default) for measurements by hand; the test
// prints the latencies it saw.
TEST_F(LMCoreProcess, FramesPassWhileRulesChangeDuringALockAndAFailedCommandChangesNothing) {
  using C = TXMLCommand;
  const char* env = std::getenv("LM_LOCK_SECONDS");
  const int lockSeconds = env != nullptr ? std::max(12, std::atoi(env)) : 25;
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  const auto item = [](const TRemotable& rule) { return [&rule](TXMLWriter& w) { TAdminClient::WriteItem(w, rule); }; };
  for (const char* name : {"r1", "r2", "r3"}) ASSERT_TRUE(PatientCall(C::XmlAddRule, item(*FastRule(name))).Ok());
  ASSERT_TRUE(PingFromB("10.201.0.1"));
  std::vector<uint32_t> ids;
  ASSERT_EQ(ShownRules(&ids), (std::vector<std::string>{"r1 1", "r2 1", "r3 1"}));
  auto edited = FastRule("edited");
  edited->SetID(ids[1]);
  const auto added = FastRule("added");

  struct TCommand {
    const char* Name;
    C Command;
    std::function<void(TXMLWriter&)> Payload;
    TAdminAnswer Answer;
    double Took = 0;
  } commands[] = {
      {"add", C::XmlAddRule, item(*added), {}, 0},
      {"edit", C::XmlEditRule, item(*edited), {}, 0},
      {"move", C::XmlMoveRule,
       [&](TXMLWriter& w) {
         w.WriteCardinal("sid", ids[2]);
         w.WriteCardinal("tid", ids[0]);
       },
       {}, 0},
      {"disable", C::XmlEnableDisableRules, [](TXMLWriter& w) { w.WriteBoolean("enabled", false); }, {}, 0},
  };

  std::optional<TDatabaseHolder> other;
  other.emplace(TCoreDB::DefaultFileName());
  const auto locked = TClock::now();
  // One echo request every 0.1 s for the whole lock; the count of echoes that did not come back.
  const int pings = lockSeconds * 10 - 10;
  int lost = -1;
  std::thread pinger([&] {
    lost = Sh("ip netns exec " + Ns->B() + " bash -c 'n=$(ping -n -q -c " + std::to_string(pings) +
              " -i 0.1 -W 2 10.201.0.1 | sed -n \"s/.* \\([0-9]*\\) received.*/\\1/p\"); exit $((" +
              std::to_string(pings) + " - ${n:-0}))'");
  });
  std::vector<std::thread> consoles;
  for (TCommand& command : commands)
    consoles.emplace_back([&command] {
      const auto sent = TClock::now();
      command.Answer = PatientCall(command.Command, command.Payload);
      command.Took = Seconds(TClock::now() - sent);
    });
  // A login, and a read of the settings and of the rules, meanwhile.
  std::pair<bool, double> login, settings, rules;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto timed = [](C command) {
      const auto sent = TClock::now();
      const bool ok = PatientCall(command).Ok();
      return std::make_pair(ok, Seconds(TClock::now() - sent));
    };
    login = timed(C::XmlGetAdapters);
    settings = timed(C::XmlGetSettings);
    rules = timed(C::XmlGetRules);
  });
  std::this_thread::sleep_until(locked + std::chrono::seconds(lockSeconds));
  other.reset();
  const double held = Seconds(TClock::now() - locked);
  for (std::thread& t : consoles) t.join();
  reader.join();
  pinger.join();
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";

  std::printf("lock held %.1f s; %d echo requests, %d lost\n", held, pings, lost);
  std::printf("during the lock: login %.2f s, XmlGetSettings %.2f s, XmlGetRules %.2f s\n", login.second,
              settings.second, rules.second);
  for (const TCommand& command : commands)
    std::printf("%s: %s after %.1f s%s%s\n", command.Name, command.Answer.Ok() ? "stored" : "failed", command.Took,
                command.Answer.Ok() ? "" : ": ", command.Answer.Ok() ? "" : command.Answer.Message.c_str());
  EXPECT_EQ(lost, 0) << "echoes lost while the database was held";
  EXPECT_TRUE(login.first && settings.first && rules.first);

  const std::vector<std::string> after = ShownRules();
  const auto at = [&](const std::string& name) {
    for (size_t i = 0; i < after.size(); ++i)
      if (after[i].rfind(name + " ", 0) == 0) return static_cast<int>(i);
    return -1;
  };
  for (const TCommand& command : commands) {
    SCOPED_TRACE(command.Name);
    ASSERT_EQ(command.Answer.HttpStatus, 200) << command.Answer.Describe();
    if (command.Answer.Ok()) continue;
    const std::string what = command.Name;
    if (what == "add") {
      EXPECT_EQ(at("added"), -1);
    } else if (what == "edit") {
      EXPECT_TRUE(at("edited") < 0 && at("r2") >= 0);
    } else if (what == "move") {
      EXPECT_LT(at("r1"), at("r3"));
    } else if (what == "disable") {
      for (const std::string& rule : after) EXPECT_EQ(rule.back(), '1') << rule;
    }
  }
  // The database holds what LMCore showed: a restart shows the same.
  SignalProcess(Core, SIGTERM);
  ASSERT_EQ(waitpid(Core, nullptr, 0), Core);
  Core = -1;
  ASSERT_NO_FATAL_FAILURE(StartCore(2));
  EXPECT_EQ(ShownRules(), after);
}

// orvdrv killed and started again while another program holds the database and a console reads
// the settings over and over: LMCore takes orvdrv back without waiting for the database, and a
// flood through a rule of 200 kB/s is shaped to it again within 5 seconds of the return.
TEST_F(DriverReturn, ShapingHoldsAgainWithinFiveSecondsOfOrvdrvsReturnWhileAConsoleReadsTheSettingsDuringALock) {
  constexpr int32_t Limit = 200000;
  StoreRule(Limit);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(PingFromB("10.201.0.1"));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failed{0};
  std::atomic<int64_t> slowest{0};
  std::thread console([&] {
    TAdminClient admin(8701);
    while (!stop) {
      const auto sent = TClock::now();
      if (admin.Call(TXMLCommand::XmlGetSettings).Ok())
        ++reads;
      else
        ++failed;
      slowest = std::max<int64_t>(slowest,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - sent).count());
    }
  });
  std::optional<TDatabaseHolder> other;
  other.emplace(TCoreDB::DefaultFileName());
  const auto locked = TClock::now();
  ASSERT_NO_FATAL_FAILURE(KillHost());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto back = TClock::now();
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  // The host's address is back on its side once orvdrv has set itself up.
  ASSERT_TRUE(Eventually([] { return Sh("ip -4 addr | grep -q 'inet 10.201.0.1/'") == 0; }));
  uint64_t firstFive = 0;
  double rate = 0;
  {
    TUdpFlood flood(*Ns);
    std::this_thread::sleep_until(back + std::chrono::seconds(5));
    firstFive = flood.Received();
    rate = flood.Rate();
  }
  const double lockedFor = Seconds(TClock::now() - locked);
  other.reset();
  stop = true;
  console.join();
  ASSERT_TRUE(CoreRuns());

  std::printf("lock held %.1f s; %llu payload bytes in the first 5 s after orvdrv's return, then %.0f bytes/s "
              "(rule: %d bytes/s of frames)\n",
              lockedFor, static_cast<unsigned long long>(firstFive), rate, Limit);
  std::printf("XmlGetSettings meanwhile: %d answered, %d failed, slowest %lld ms\n", reads.load(), failed.load(),
              static_cast<long long>(slowest.load()));
  EXPECT_LT(rate, 1.05 * Limit) << "not shaped 5 s after orvdrv returned";
  EXPECT_GT(rate, 0.5 * Limit);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(reads, 0);
}

// ---- The usage page moved, and many commands, during another program's locks ------------------

namespace {

// Another program's change of the usage page's port, followed at once by its exclusive hold of
// the database for holdMs: the commit, then BEGIN EXCLUSIVE on the same connection.
void MovePageThenHold(uint16_t port, int holdMs) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(TCoreDB::DefaultFileName().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 20000);
  const std::string move =
      "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('webinfo.port', '" + std::to_string(port) + "')";
  EXPECT_EQ(sqlite3_exec(db, move.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

long PageStatus(uint16_t port, long timeoutSeconds) {
  THttpClient http(port);
  http.SetTimeout(timeoutSeconds);
  return http.Send(THttpCall("GET", "/?output=json").Basic("rule 1:")).Status;
}

}  // namespace

// Logged-in page readers ask in a loop while another program moves the usage page back and
// forth, each move followed at once by a 2.5 s hold of the database while traffic flows: each
// reload ends with the page on its new port, every reader's request is answered (or refused
// by a port that is closed), and a command answers after the moves.
TEST_F(LMCoreProcess, ThePageMovesBackAndForthUnderLocksWhileReadersAsk) {
  const uint16_t ports[2] = {8093, 8094};
  StoreRule(4 << 20);
  {
    TCoreDB db;
    db.Open();
    CoreDB = &db;
    StoreUsagePagePort(ports[0]);
    CoreDB = nullptr;
  }
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(Eventually([&] { return PageStatus(ports[0], 5) == 200; }, std::chrono::seconds(10)));
  TUdpFlood flood(*Ns);

  constexpr int Readers = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, hung{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < Readers; ++i) {
    readers.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        // Either port: the one that is closed refuses at once. A request that the page has
        // not answered in 60 s counts as hung.
        const auto asked = std::chrono::steady_clock::now();
        if (PageStatus(ports[(i + n) % 2], 60) == 200) ++answered;
        if (std::chrono::steady_clock::now() - asked >= std::chrono::seconds(59)) ++hung;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::vector<double> moved;
  for (int move = 1; move <= 4; ++move) {
    const uint16_t to = ports[move % 2];
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(MovePageThenHold(to, 2500));
    const bool up = Eventually([&] { return PageStatus(to, 5) == 200; }, std::chrono::seconds(40));
    moved.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    ASSERT_TRUE(up) << "the page did not come up on port " << to << " after move " << move;
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  std::printf("page moves, each with a 2.5 s hold, up on the new port after (s):");
  for (const double s : moved) std::printf(" %.2f", s);
  std::printf("; %d page answers\n", answered.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(hung.load(), 0) << "page requests hung";
  EXPECT_EQ(PageStatus(ports[0], 5), 200);
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";
  TAdminClient admin(8701);
  admin.SetTimeout(20);
  auto group = std::make_unique<TCommonGroupItem>();
  group->SetName("after the moves");
  const TAdminAnswer added = admin.Call(TXMLCommand::XmlAddGroup, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, *group); });
  EXPECT_TRUE(added.Ok()) << added.Describe();
  EXPECT_TRUE(admin.Call(TXMLCommand::XmlGetRules).Ok());
}

// During another program's long lock, commands from many addresses that each wait at most 15 s
// for an answer all get one (success, or the database's message once their wait has run out
// or at once while many wait); what was stored is what was acknowledged; another console's
// XmlGetSettings is answered at once all the while. LM_LOCK_SECONDS sets the lock (12 s by
// default; 40 is the figure to try by hand), and the test prints what it measured.
TEST_F(LMCoreProcess, ManyCommandsDuringALongLockAreEachAnsweredAndStoreWhatTheyTold) {
  const char* env = std::getenv("LM_LOCK_SECONDS");
  const int lockSeconds = env != nullptr ? std::max(4, std::atoi(env)) : 12;
  constexpr int Consoles = 80;
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(TAdminClient(8701).Call(TXMLCommand::XmlGetSettings).Ok());

  struct TConsole {
    TAdminAnswer Answer;
    double Took = 0;
  };
  std::vector<TConsole> consoles(Consoles);
  std::vector<std::thread> threads;
  double settingsWorst = 0;
  int settingsAsked = 0, settingsFailed = 0;
  {
    TDatabaseHolder other(TCoreDB::DefaultFileName());
    const auto locked = std::chrono::steady_clock::now();
    // Spread over the lock: those that come late still wait when it ends, and get through.
    for (int i = 0; i < Consoles; ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_until(locked + std::chrono::milliseconds(int64_t(lockSeconds) * 1000 * i / Consoles));
        TAdminClient admin(8701, "admin", "", TAdminClient::TLogin::Basic, "127.0.3." + std::to_string(i + 1));
        admin.SetTimeout(15);
        auto group = std::make_unique<TCommonGroupItem>();
        group->SetName("g" + std::to_string(i));
        const auto sent = std::chrono::steady_clock::now();
        consoles[i].Answer =
            admin.Call(TXMLCommand::XmlAddGroup, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, *group); });
        consoles[i].Took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      });
    }
    TAdminClient reader(8701);
    reader.SetTimeout(15);
    while (std::chrono::steady_clock::now() < locked + std::chrono::seconds(lockSeconds)) {
      const auto asked = std::chrono::steady_clock::now();
      if (!reader.Call(TXMLCommand::XmlGetSettings).Ok()) ++settingsFailed;
      ++settingsAsked;
      settingsWorst = std::max(settingsWorst, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  for (std::thread& t : threads) t.join();

  std::vector<std::string> acknowledged;
  int refused = 0, unanswered = 0;
  double worst = 0;
  for (int i = 0; i < Consoles; ++i) {
    const TAdminAnswer& a = consoles[i].Answer;
    worst = std::max(worst, consoles[i].Took);
    if (a.HttpStatus != 200) {
      ++unanswered;
      ADD_FAILURE() << "console " << i << " got no answer within 15 s: " << a.Describe();
    } else if (a.Status) {
      acknowledged.push_back("g" + std::to_string(i));
    } else {
      ++refused;
      EXPECT_EQ(a.Message, "The database file is locked: database is locked") << "console " << i;
    }
  }
  std::printf("lock %d s: %d consoles, %zu stored, %d refused, %d unanswered, slowest answer %.2f s; "
              "XmlGetSettings %d times, slowest %.3f s, %d failed\n",
              lockSeconds, Consoles, acknowledged.size(), refused, unanswered, worst, settingsAsked, settingsWorst,
              settingsFailed);
  EXPECT_EQ(settingsFailed, 0);
  EXPECT_LT(settingsWorst, 5.0) << "a console's settings waited for the writers";
  std::sort(acknowledged.begin(), acknowledged.end());
  std::vector<std::string> stored = Rows("SELECT NAME FROM ADDR_GROUP ORDER BY NAME");
  EXPECT_EQ(stored, acknowledged);
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";
}
