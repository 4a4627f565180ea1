// The whole system across deaths of its processes: orvdrv on vetha and LMCore beside it in
// namespace A, one rule at 100 KB/s each way, UDP from B to A offered at four times the rate.
// orvdrv is killed (-9) and started again after a pause, several times; then LMCore is killed
// and started again. Meanwhile 100 administration clients (the command server takes 128 at once) run commands while the driver is
// away. Printed: the bytes of frames delivered each second, the seconds from each restart to
// the first shaped second, the commands answered, and LMCore's log lines about the driver.
// Needs root and `ip netns`; not run by CI:
//   sudo <build>/bench/harness_reconnect [seconds away, default 11] [kills, default 3]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/engine/RuleTestUtil.h"
#include "AdminClient.h"
#include "Core.DB.h"
#include "Core.Rule.h"
#include "EchoClient.h"
#include "Netns.h"
#include "ReadOnlyRows.h"
#include "Process.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr int32_t Rate = 100000;
constexpr size_t Payload = 1472, FrameBytes = Payload + 42;

std::vector<std::string> LogLines() {
  return ReadOnlyRows(TCoreDB::DefaultFileName(),
                      "SELECT MESSAGE_TIME || ' ' || MESSAGE_TYPE, MESSAGE_TEXT FROM EVENT ORDER BY ID");
}

pid_t StartCore() {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const char* args[] = {LMCORE_PATH, "-f", nullptr};
    execv(LMCORE_PATH, const_cast<char* const*>(args));
    _exit(127);
  }
  return pid;
}

void Kill(pid_t& pid) {
  SignalProcess(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int away = argc > 1 ? std::atoi(argv[1]) : 11;
  const int kills = argc > 2 ? std::atoi(argv[2]) : 3;
  if (const std::string why = NamespacesUnavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  TNamespacePair ns;
  ns.EnterA();
  Sh("ip netns exec " + ns.B() + " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off");
  StoreTestRule(Rate);
  pid_t host = SpawnOrvdrv(ORVDRV_PATH, {"vetha"});
  if (HANDLE h = WaitForDriver(1)) CloseFilterDriver(h);
  pid_t core = StartCore();
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> delivered{0};
  std::thread receiver([&] {
    ns.InA([&] {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in at = InetAddress("10.201.0.1", 9300);
      bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
      timeval tv{0, 100000};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[2048];
      while (!stop)
        if (recv(s, buffer, sizeof buffer, 0) == ssize_t(Payload)) delivered += FrameBytes;
      close(s);
    });
  });
  std::thread sender([&] {
    ns.InB([&] {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = InetAddress("10.201.0.1", 9300);
      connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::vector<char> payload(Payload, 'x');
      const auto start = TClock::now();
      double sent = 0;
      while (!stop) {
        const double due = std::chrono::duration<double>(TClock::now() - start).count() * 4 * Rate;
        for (; sent < due; sent += FrameBytes) send(s, payload.data(), payload.size(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(s);
    });
  });

  int second = 0;
  std::vector<std::string> events;
  // One second of traffic: its line, and whether it was shaped (within 30 % of the rate).
  const auto tick = [&](const std::string& event) {
    const uint64_t d0 = delivered;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t bytes = delivered - d0;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
    std::printf("%4d s  %s  %8llu B/s  %s\n", ++second, clock, static_cast<unsigned long long>(bytes), event.c_str());
    if (std::getenv("NEIGH")) (void)!std::system(("ip -n " + ns.B() + " neigh show dev vethb; ip -n " + ns.A() + " -s -s link show lmtap0 | grep -A1 RX: | tail -1").c_str());
    std::fflush(stdout);
    return bytes > 0.7 * Rate && bytes < 1.3 * Rate;
  };
  const auto untilShaped = [&](const char* what) {
    for (int s = 1; s <= 30; ++s)
      if (tick(s == 1 ? what : "")) {
        events.push_back(std::string(what) + ": shaped again in " + std::to_string(s) + " s");
        return;
      }
    events.push_back(std::string(what) + ": not shaped within 30 s");
  };

  for (int s = 0; s < 4; ++s) tick(s == 0 ? "LMCore and orvdrv run" : "");
  for (int k = 0; k < kills; ++k) {
    Kill(host);
    std::atomic<int> answered{0}, refused{0};
    std::atomic<bool> clientsStop{false};
    std::vector<std::thread> clients;
    if (k == 0 && std::getenv("NO_CLIENTS") == nullptr)
      for (int c = 0; c < 100; ++c)
        clients.emplace_back([&] {
          TAdminClient admin(8701);
          while (!clientsStop) (admin.Call(TXMLCommand::XmlGetRules).Ok() ? answered : refused)++;
        });
    for (int s = 0; s < away; ++s) tick(s == 0 ? "orvdrv killed" : "");
    clientsStop = true;
    for (auto& t : clients) t.join();
    if (k == 0)
      events.push_back("while away: " + std::to_string(answered) + " commands answered, " + std::to_string(refused) +
                       " not");
    host = SpawnOrvdrv(ORVDRV_PATH, {"vetha"});
    untilShaped("orvdrv started again");
    for (int s = 0; s < 3; ++s) tick("");
  }
  Kill(core);
  for (int s = 0; s < 3; ++s) tick(s == 0 ? "LMCore killed" : "");
  core = StartCore();
  untilShaped("LMCore started again");

  stop = true;
  sender.join();
  receiver.join();
  SignalProcess(core, SIGTERM);
  int status = 0;
  waitpid(core, &status, 0);
  SignalProcess(host, SIGTERM);
  waitpid(host, nullptr, 0);
  std::printf("\n");
  for (const std::string& e : events) std::printf("%s\n", e.c_str());
  std::printf("LMCore ended with %d; its log:\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  for (const std::string& line : LogLines()) std::printf("  %s\n", line.c_str());
  ns.Leave();
  // The namespaces' own root under /tmp, and nothing else.
  const char* root = std::getenv("LM_ROOT");
  if (root != nullptr && std::string(root).rfind("/tmp/e2e-", 0) == 0) std::filesystem::remove_all(root);
  return 0;
}
