// LMCore as a process beside orvdrv in network namespaces, for the tests of the whole system:
// each test starts from a database of its own, runs LMCore in the foreground in namespace A
// (where orvdrv binds vetha), reads its database beside it, and compares what LMCore counted
// with the Ethernet bytes that the interfaces saw pass.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AdminClient.h"
#include "Common.Types.h"
#include "Core.DB.h"
#include "OrvdrvFixture.h"
#include "Paths.h"
#include "Process.h"
#include "ReadOnlyRows.h"
#include "RuleTestUtil.h"

class LMCoreFixture : public OrvdrvFixture {
 protected:
  void SetUp() override {
    OrvdrvFixture::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove_all(MachinePath("var/lib/Orvanta"));
  }
  void TearDown() override {
    KillChild(Core);
    OrvdrvFixture::TearDown();
  }

  // Ends a child of the test that may still run, and reaps it.
  static void KillChild(pid_t& pid) {
    if (pid > 0) {
      SignalProcess(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  // Starts LMCore in the foreground in namespace A (where the calling thread is) and waits for
  // the log's 'starts'-th start line; its standard error goes to the file 'errors' when given;
  // with 'openFiles', that is its open-file limit.
  void StartCore(long starts = 1, const std::string& errors = "", rlim_t openFiles = 0) {
    Core = fork();
    if (Core == 0) {
      if (!errors.empty()) {
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) dup2(fd, 2);
      }
      if (openFiles != 0) {
        const rlimit files{openFiles, openFiles};
        setrlimit(RLIMIT_NOFILE, &files);
      }
      const char* args[] = {LMCORE_PATH, "-f", nullptr};
      execv(LMCORE_PATH, const_cast<char* const*>(args));
      _exit(127);
    }
    ASSERT_GT(Core, 0);
    ASSERT_TRUE(WaitForLog(Line("started"), starts)) << "LMCore did not start";
  }

  static std::string Line(const char* state) { return "2|Lumora version " + GetProgramVersionText() + " " + state; }

  // The rows of a query, each as its columns joined with "|", read beside the running service.
  static std::vector<std::string> Rows(const char* sql) { return ReadOnlyRows(TCoreDB::DefaultFileName(), sql); }
  // The stored log, each entry as "<type>|<text>".
  static std::vector<std::string> Log() { return Rows("SELECT MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID"); }

  // The logger writes once a second. Waits until the line is in the log 'count' times.
  static bool WaitForLog(const std::string& line, long count = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return WaitForLogWhere([&](const std::string& row) { return row == line; }, count, limit);
  }
  // The same for a line that 'wanted' accepts.
  static bool WaitForLogWhere(const std::function<bool(const std::string&)>& wanted, long count = 1,
                              std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto rows = Log();
      if (std::count_if(rows.begin(), rows.end(), wanted) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Stores an enabled rule for all traffic at rate bytes a second each way, as the
  // administration console would before the service starts.
  static void StoreRule(int32_t rate, TRuleTracking tracking = TRuleTracking::rtNone) { StoreTestRule(rate, tracking); }

  // Ethernet bytes each way: received from the wire side, and sent towards it.
  struct TWireBytes {
    int64_t Recv = 0;
    int64_t Send = 0;
  };
  // The bytes that passed LMCore each way as the interfaces count them: the frames from the wire
  // side that it handed up the stack are received on orvdrv's TAP device (in A), the frames
  // from the stack that it handed to the wire are received on the client's interface (in B).
  TWireBytes WireBytes() const {
    const auto counter = [](const std::string& ns, const char* interface) {
      return std::atoll(Output("ip netns exec " + ns + " cat /sys/class/net/" + interface + "/statistics/rx_bytes").c_str());
    };
    return {counter(Ns->A(), "lmtap0"), counter(Ns->B(), "vethb")};
  }
  // The usage stored, once a read of the rules has written the counts (it waits up to 20 s for
  // a database that works), with the bytes that the interfaces counted just before and just
  // after: Stored is what the tables hold in all, each way. Taken once the interfaces' counts
  // have stood still for 300 ms (frames that waited for tokens are through).
  struct TStoredAndWire {
    TWireBytes Stored, Before, After;
  };
  TStoredAndWire StoredAndWire() const {
    TStoredAndWire s;
    s.Before = WireBytes();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const TWireBytes now = WireBytes();
      if (now.Recv == s.Before.Recv && now.Send == s.Before.Send) break;
      s.Before = now;
    }
    TAdminClient admin(8701);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!admin.Call(TXMLCommand::XmlGetRules).Ok() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::string> sums = Rows("SELECT TOTAL(RECV_BYTES) || '|' || TOTAL(SEND_BYTES) FROM HOUR_USAGE");
    if (!sums.empty()) {
      s.Stored.Recv = static_cast<int64_t>(std::atof(sums[0].c_str()));
      s.Stored.Send = static_cast<int64_t>(std::atof(sums[0].c_str() + sums[0].find('|') + 1));
    }
    s.After = WireBytes();
    return s;
  }
  // Every byte that passed LMCore between the two is stored, once: the tables grew each way by
  // the bytes that the interfaces counted, but for the frames (an ARP or neighbour exchange)
  // that passed while each of the two was read.
  static void ExpectEveryByteStoredOnce(const TStoredAndWire& start, const TStoredAndWire& end) {
    const auto expect = [](const char* way, int64_t stored, int64_t least, int64_t most) {
      RecordProperty(std::string(way) + "_stored", std::to_string(stored));
      RecordProperty(std::string(way) + "_passed", std::to_string(least) + ".." + std::to_string(most));
      EXPECT_GE(stored, least) << way << ": bytes that passed are not stored";
      EXPECT_LE(stored, most) << way << ": more bytes stored than passed";
    };
    expect("received", end.Stored.Recv - start.Stored.Recv, end.Before.Recv - start.After.Recv,
           end.After.Recv - start.Before.Recv);
    expect("sent", end.Stored.Send - start.Stored.Send, end.Before.Send - start.After.Send,
           end.After.Send - start.Before.Send);
  }

  pid_t Core = -1;
};
