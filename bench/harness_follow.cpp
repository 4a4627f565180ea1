// How orvdrv follows a bound interface under churn: in two namespaces joined by a veth pair,
// orvdrv binds vetha while random steps change it (addresses added, added and removed at once,
// renewed, taken off the TAP device, device routes added, the MTU changed, the interface
// deleted and made again, orvdrv killed with SIGKILL and started again). After each step the
// TAP device must hold exactly the addresses and routes of a model of what was given, the
// interface none, and the TAP device's MTU must be the interface's (at most 1500); at the end
// orvdrv is stopped and the interface must hold them all. Prints the steps, the failures and
// how long a move took. Needs root; run by hand:
//   sudo <build>/bench/harness_follow [-r ROUNDS] [-s SEED] [-d ORVDRV-PROGRAM]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EchoClient.h"
#include "LinkInfo.h"
#include "Netns.h"
#include "Process.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The test addresses (10.251.x.1/24) and routes (10.252.x.0/24) an interface holds, without
// the routes the kernel makes from addresses.
std::set<std::string> Held(const std::string& ns, const std::string& interface) {
  std::set<std::string> held;
  auto take = [&](const std::string& text, size_t field) {
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.find("proto kernel") != std::string::npos) continue;
      size_t from = 0;
      for (size_t f = 0; f < field && from != std::string::npos; ++f) from = line.find_first_not_of(' ', line.find(' ', from));
      if (from == std::string::npos) continue;
      const std::string item = line.substr(from, line.find(' ', from) - from);
      if (item.rfind("10.251.", 0) == 0 || item.rfind("10.252.", 0) == 0) held.insert(item);
    }
  };
  take(Output("ip -n " + ns + " -o -4 addr show dev " + interface), 3);
  take(Output("ip -n " + ns + " route show dev " + interface), 0);
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 300;
  unsigned seed = unsigned(time(nullptr));
  std::string program = ORVDRV_PATH;  // another build's (with sanitizers) with -d
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "-r") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "-s") seed = unsigned(std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "-d") program = argv[i + 1];
  }
  if (const std::string why = NamespacesUnavailable(); !why.empty()) {
    std::fprintf(stderr, "harness_follow: %s\n", why.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::mt19937 random(seed);
  int failures = 0;
  std::vector<double> moveMs;
  std::string root;
  {
    TNamespacePair ns;
    root = getenv("LM_ROOT");
    std::filesystem::create_directories(root);
    ns.EnterA();
    const std::string a = "ip -n " + ns.A() + " ", b = "ip -n " + ns.B() + " ";
    auto wire = [&] {
      Sh("ip netns exec " + ns.B() + " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off");
    };
    wire();
    pid_t host = -1;
    HANDLE driver = nullptr;
    // Started, with an address given to the interface while orvdrv binds it, when one is
    // given; whether that address was given.
    auto start = [&](const std::string& meanwhile = {}) {
      host = SpawnOrvdrv(program.c_str(), {"vetha"}, root + "/orvdrv.log");
      bool given = false;
      if (!meanwhile.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        given = Sh(a + "addr add " + meanwhile + " dev vetha") == 0;
      }
      driver = WaitForDriver(1);
      if (!driver) std::fprintf(stderr, "orvdrv did not start\n"), ++failures;
      return given;
    };
    auto stop = [&](int signal) {
      if (driver) CloseFilterDriver(driver);
      driver = nullptr;
      SignalProcess(host, signal);
      waitpid(host, nullptr, 0);
    };
    start();
    std::set<std::string> model;  // what the TAP device must hold
    int next = 1;
    std::map<std::string, int> counts;
    for (int round = 0; round < rounds; ++round) {
      const int step = int(random() % 100);
      std::string what;
      if (step < 30 || model.empty()) {
        what = "add";
        const std::string address = "10.251." + std::to_string(next++ % 250 + 1) + ".1/24";
        const auto t0 = TClock::now();
        if (Sh(a + "addr add " + address + " dev vetha") == 0) {
          model.insert(address);
          Eventually([&] { return Held(ns.A(), "lmtap0").count(address) != 0; }, 3s);
          moveMs.push_back(std::chrono::duration<double, std::milli>(TClock::now() - t0).count());
        }
      } else if (step < 45) {
        what = "add and remove";
        const std::string address = "10.251." + std::to_string(next++ % 250 + 1) + ".1/24";
        if (Sh("printf 'addr add " + address + " dev vetha\\naddr del " + address + " dev vetha\\n' | " + a +
               "-batch -") != 0)
          model.insert(address);  // moved before the removal, which failed
      } else if (step < 60) {
        what = "renew";
        auto it = model.begin();
        std::advance(it, random() % model.size());
        if (it->rfind("10.251.", 0) == 0) Sh(a + "addr add " + *it + " dev vetha");
      } else if (step < 70) {
        what = "remove from the TAP device";
        auto it = model.begin();
        std::advance(it, random() % model.size());
        if (it->rfind("10.251.", 0) == 0 && Sh(a + "addr del " + *it + " dev lmtap0") == 0) model.erase(it);
      } else if (step < 80) {
        what = "route";
        const std::string route = "10.252." + std::to_string(next++ % 250 + 1) + ".0/24";
        if (Sh(a + "route add " + route + " dev vetha") == 0) model.insert(route);
      } else if (step < 88) {
        what = "MTU";
        Sh(a + "link set vetha mtu " + std::to_string(1280 + random() % 1000));
      } else if (step < 95) {
        what = "kill -9 and start, an address added meanwhile";
        stop(SIGKILL);
        const std::string address = "10.251." + std::to_string(next++ % 250 + 1) + ".1/24";
        if (start(address)) model.insert(address);
      } else {
        what = "interface made again";
        Sh(a + "link del vetha");
        Sh(a + "link add vetha type veth peer name vethb netns " + ns.B());
        wire();
        Sh(b + "link set vethb up");
        Sh(a + "link set vetha up");
      }
      ++counts[what];
      const bool held = Eventually([&] { return Held(ns.A(), "lmtap0") == model && Held(ns.A(), "vetha").empty(); }, 3s);
      const bool mtu = Eventually([&] {
        const auto v = QueryLink("vetha"), t = QueryLink("lmtap0");
        return v && t && t->MTU == std::min<uint32_t>(v->MTU, 1500);
      }, 3s);
      if (!held || !mtu) {
        ++failures;
        std::printf("round %d (%s): %s%s\n", round, what.c_str(), held ? "" : "addresses or routes differ; ",
                    mtu ? "" : "MTU differs");
        model = Held(ns.A(), "lmtap0");  // go on from what is there
      }
    }
    stop(SIGTERM);
    const bool back = Held(ns.A(), "vetha") == model;
    if (!back) ++failures;
    std::printf("seed %u, %d rounds:", seed, rounds);
    for (const auto& [what, n] : counts) std::printf(" %s %d,", what.c_str(), n);
    std::sort(moveMs.begin(), moveMs.end());
    if (!moveMs.empty())
      std::printf("\nmove of an added address: median %.1f ms, 99th %.1f ms, max %.1f ms\n", moveMs[moveMs.size() / 2],
                  moveMs[moveMs.size() * 99 / 100], moveMs.back());
    // A build with sanitizers reports in orvdrv's log.
    const std::string reports = Output("grep -h 'Sanitizer\\|runtime error' " + root + "/orvdrv.log");
    if (!reports.empty()) ++failures, std::printf("%s", reports.c_str());
    std::printf("given back at the end: %s; failures: %d\n", back ? "all" : "NOT all", failures);
    ns.Leave();
  }
  std::filesystem::remove_all(root);
  return failures ? 1 : 0;
}
