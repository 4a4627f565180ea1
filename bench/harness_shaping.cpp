// Shaping accuracy on a routed path: namespaces A -> R -> B joined by veth pairs, R forwarding,
// orvdrv and the engine (packet threads, one rule, the dequeue thread) on R's interface towards
// B. For each rate R (800 kbit/s, 8 Mbit/s, 80 Mbit/s and the highest rate the path carries)
// one TCP stream and UDP offered at 2R (iperf3) run from A to B, first through the rule at R,
// then with the rule unlimited and the kernel's tbf (10 ms burst, at least one full frame) at R
// on the same interface. Figure: Ethernet bytes that B's interface received per second between
// t = 2 s and the end of the run, divided by R.
// Needs root, `ip netns`, tc and iperf3; not run by CI:
//   sudo <build>/bench/harness_shaping [seconds per run, default 8]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/engine/RuleTestUtil.h"
#include "Core.Dequeue.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "EchoClient.h"
#include "EngineHost.h"
#include "Netns.h"
#include "Process.h"

namespace {

using TClock = std::chrono::steady_clock;

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

void Must(const std::string& command) {
  if (Sh(command) != 0) throw std::runtime_error("failed: " + command);
}

// Three namespaces: A (10.210.1.1) - R (10.210.1.2 | 10.210.2.1) - B (10.210.2.2).
class TRoutedPath {
 public:
  TRoutedPath() {
    const std::string tag = std::to_string(getpid());
    A = "lmshapea" + tag, R = "lmshaper" + tag, B = "lmshapeb" + tag;
    const std::string a = "ip -n " + A + " ", r = "ip -n " + R + " ", b = "ip -n " + B + " ";
    for (const std::string& ns : {A, R, B}) Must("ip netns add " + ns);
    const std::string steps[] = {
        a + "link add vetha type veth peer name vethra netns " + R,
        b + "link add vethb type veth peer name vethrb netns " + R,
        a + "addr add 10.210.1.1/24 dev vetha",
        r + "addr add 10.210.1.2/24 dev vethra",
        r + "addr add 10.210.2.1/24 dev vethrb",
        b + "addr add 10.210.2.2/24 dev vethb",
        a + "link set lo up", r + "link set lo up", b + "link set lo up",
        a + "link set vetha up", r + "link set vethra up", r + "link set vethrb up", b + "link set vethb up",
        a + "route add 10.210.2.0/24 via 10.210.1.2",
        b + "route add 10.210.1.0/24 via 10.210.2.1",
        "ip netns exec " + R + " sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const std::string& s : steps) Must(s);
    // Frames no longer than the MTU everywhere: what the wire would carry.
    for (const auto& [ns, dev] : {std::pair{A, "vetha"}, {R, "vethra"}, {R, "vethrb"}, {B, "vethb"}})
      Sh("ip netns exec " + ns + " ethtool -K " + dev + " tso off gso off gro off tx-udp-segmentation off");
    FHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    FR = open(("/run/netns/" + R).c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~TRoutedPath() {
    Leave();
    close(FR);
    close(FHome);
    for (const std::string& ns : {A, R, B}) Sh("ip netns del " + ns);
  }
  void EnterR() {
    if (setns(FR, CLONE_NEWNET) != 0) throw std::runtime_error("Cannot enter " + R);
  }
  void Leave() { setns(FHome, CLONE_NEWNET); }

  // Bytes that B's interface has received (whole Ethernet frames).
  uint64_t ReceivedAtB() const {
    const std::string out = Capture("ip -n " + B + " -s -j link show vethb");
    const size_t at = out.find("\"rx\":{\"bytes\":");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 14, nullptr, 10);
  }

  std::string A, R, B;

 private:
  int FHome = -1, FR = -1;
};

pid_t Spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1), dup2(null, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  SignalProcess(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Ethernet bytes per second delivered to B between t = 2 s and t = seconds, with iperf3 from
// A at rate bits/s for UDP (0: one TCP stream).
double Delivered(TRoutedPath& path, double seconds, uint64_t udpBits) {
  const pid_t server = Spawn({"ip", "netns", "exec", path.B, "iperf3", "-s", "-1", "-p", "5201"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> client = {"ip",         "netns", "exec", path.A, "iperf3", "-c", "10.210.2.2", "-p", "5201",
                                     "-t",         std::to_string(int(seconds) + 2)};
  if (udpBits != 0) client.insert(client.end(), {"-u", "-b", std::to_string(udpBits), "-l", "1472"});
  const auto start = TClock::now();
  const pid_t sender = Spawn(client);
  const auto at = [&](double t) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(t)));
    const auto t0 = TClock::now();
    const uint64_t bytes = path.ReceivedAtB();
    const auto t1 = TClock::now();
    return std::pair{bytes, std::chrono::duration<double>(t0 - start + (t1 - t0) / 2).count()};
  };
  const auto [b0, t0] = at(2.0);
  const auto [b1, t1] = at(seconds);
  Stop(sender);
  Stop(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return double(b1 - b0) / (t1 - t0);
}

// The rule's rate in bytes per second (Unlimited: 0); its streams follow at once.
void SetRate(TCoreRuleList& list, int32_t rate) {
  TLockGuard<TContainerLock> guard(list);
  TCoreRuleItem& rule = *list.Items(0);
  rule.RateValue.SetIn(rate);
  rule.RateValue.SetOut(rate);
  for (TCoreRuleStreamItem* s : rule.Streams().All()) {
    s->SetRule(&rule);
    s->InQueue().Clear();
    s->OutQueue().Clear();
  }
}

void Tbf(const TRoutedPath& path, uint64_t bits) {
  Sh("ip netns exec " + path.R + " tc qdisc del dev vethrb root");
  if (bits == 0) return;
  // A 10 ms burst; tbf cannot pass a frame larger than its burst.
  const uint64_t burst = std::max<uint64_t>(bits / 8 / 100, 1600);
  Must("ip netns exec " + path.R + " tc qdisc add dev vethrb root tbf rate " + std::to_string(bits) + "bit burst " +
       std::to_string(burst) + " latency 100ms");
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = NamespacesUnavailable(); !why.empty()) {
    std::fprintf(stderr, "harness_shaping: %s\n", why.c_str());
    return 2;
  }
  if (Sh("iperf3 --version") != 0 || Sh("tc -V") != 0) {
    std::fprintf(stderr, "harness_shaping: needs iperf3 and tc\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::max(4.0, std::atof(argv[1])) : 8.0;
  const char* root = getenv("LM_ROOT");
  const std::string lmRoot = std::string(root && *root ? root : "/tmp") + "/shaping-" + std::to_string(getpid());
  setenv("LM_ROOT", lmRoot.c_str(), 1);
  pid_t host = -1;
  int status = 0;
  try {
    TRoutedPath path;
    path.EnterR();
    host = SpawnOrvdrv(ORVDRV_PATH, {"vethrb"});
    HANDLE driver = host > 0 ? WaitForDriver(1) : nullptr;
    if (!driver) throw std::runtime_error("orvdrv did not start");
    TEngineHost engine(driver);
    CoreSettings.SetMaxQueueSize(500);
    CoreSettings.SetDontQueueACK(true);
    auto rules = std::make_unique<TCoreRuleList>();
    // Stored, as its streams are when frames make them.
    rules->LockedAddItem(TestRule(1, TRuleRateValue::Unlimited, TRuleRateValue::Unlimited));
    CoreRuleList = rules.get();
    engine.StartThreads();
    auto dequeue = StartThread<TDequeueThread>();
    path.Leave();

    // The highest rate: what one TCP stream moves through the path with the rule unlimited.
    const double top = Delivered(path, seconds, 0) * 8;
    std::printf("the path carries %.1f Mbit/s (one TCP stream, rule unlimited)\n\n", top / 1e6);
    std::printf("%14s %5s %10s %10s\n", "rate", "load", "engine", "tbf");
    const uint64_t rates[] = {800000, 8000000, 80000000, uint64_t(top)};
    for (uint64_t bits : rates) {
      for (bool udp : {false, true}) {
        const uint64_t offered = udp ? 2 * bits : 0;
        SetRate(*rules, int32_t(std::min<uint64_t>(bits / 8, INT32_MAX)));
        const double shaped = Delivered(path, seconds, offered) * 8 / double(bits);
        SetRate(*rules, TRuleRateValue::Unlimited);
        Tbf(path, bits);
        const double kernel = Delivered(path, seconds, offered) * 8 / double(bits);
        Tbf(path, 0);
        std::printf("%9.3f Mbit %5s %10.4f %10.4f\n", double(bits) / 1e6, udp ? "UDP" : "TCP", shaped, kernel);
        std::fflush(stdout);
      }
    }
    std::printf("\nframes the sender queues dropped: %llu\n",
                static_cast<unsigned long long>(TEngineHost::DroppedFrames()));
    dequeue.reset();
    engine.StopThreads();
    for (const std::string& line : engine.TakeLog()) std::printf("engine log: %s\n", line.c_str());
    CoreRuleList = nullptr;
    rules.reset();
    CloseFilterDriver(driver);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harness_shaping: %s\n", e.what());
    status = 1;
  }
  Stop(host);
  return status;
}
