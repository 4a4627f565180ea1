// The whole system as it is used and abused: orvdrv on vetha and LMCore beside it in namespace
// A, peers in namespace B each sending TCP to A from an address of its own through a rule of
// 100 KB/s per address (and pinging through a quota rule before it), while administration
// clients from eight loopback addresses and usage-page clients ask nonstop.
//
//   sudo <build>/bench/harness_system load [seconds per phase, default 15]
//     the shaped rate of each peer and the ping time without, with and again without the
//     command load; the commands answered and their latency.
//   sudo <build>/bench/harness_system faults
//     faults together: orvdrv killed while another program holds the database (BEGIN EXCLUSIVE,
//     15 s) and new peers arrive, a configuration reload while orvdrv is away, a full disk,
//     LMCore killed and started again; then the usage tables against what the peers sent.
//   sudo <build>/bench/harness_system lock [command clients, default 40] [page clients, default 8]
//     another program holds the database for 15 s under that command load.
//   sudo <build>/bench/harness_system return [command clients, default 0]
//     orvdrv killed and started again while another program holds the database; how long
//     LMCore takes to take it back.
//
// Needs root and `ip netns`; not run by CI. Leaves nothing behind (namespaces, mount, folder).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AdminClient.h"
#include "Core.DB.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "DateUtils.h"
#include "EchoClient.h"
#include "HttpTestClient.h"
#include "Netns.h"
#include "ReadOnlyRows.h"
#include "RuleTestUtil.h"
#include "Process.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t Rate = 100000;
constexpr uint16_t CommandPort = 8701, PagePort = 8090, DataPort = 9400;
constexpr int FirstPeer = 10;

double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Clock() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
  return text;
}

void Say(const char* format, auto... args) {
  std::printf("%s  ", Clock().c_str());
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

std::vector<std::string> Rows(const char* sql, int busyMs = 2000) {
  return ReadOnlyRows(TCoreDB::DefaultFileName(), sql, busyMs);
}

int64_t Number(const char* sql) {
  const auto rows = Rows(sql, 20000);
  return rows.empty() ? -1 : std::atoll(rows[0].c_str());
}

// Runs fn on a thread of its own in the named network namespace.
std::thread InNamespace(const std::string& name, std::function<void()> fn) {
  return std::thread([name, fn = std::move(fn)] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter %s\n", name.c_str());
      return;
    }
    close(fd);
    fn();
  });
}

// ---- The database before the start: a quota rule for ICMP, a rule per address for the rest,
// the usage page on.

uint32_t QuotaRuleID = 0, RateRuleID = 0;

void StoreConfiguration() {
  TCoreDB db;
  db.Open();
  CoreDB = &db;
  const uint32_t quotaID = StoreDailyQuota();
  {
    TCoreRuleList rules;
    auto q = std::make_unique<TCoreRuleItem>();
    q->SetName("q");
    q->Enabled = true;
    q->Protocol = TRuleProtocol::rpIPv4ICMP;
    q->RateType = TRuleRateType::rtQuota;
    q->QuotaID = quotaID;
    q->Tracking = TRuleTracking::rtSrcIPAddr;
    QuotaRuleID = rules.LockedAddItem(std::move(q))->ID();
    auto r = std::make_unique<TCoreRuleItem>();
    r->SetName("r");
    r->Enabled = true;
    r->RateValue.SetIn(Rate);
    r->RateValue.SetOut(Rate);
    r->Tracking = TRuleTracking::rtSrcIPAddr;
    RateRuleID = rules.LockedAddItem(std::move(r))->ID();
  }
  StoreUsagePagePort(PagePort);
  CoreQuotaList.Clear();
  CoreDB = nullptr;
}

// ---- Processes ---------------------------------------------------------------------------------

struct TResources {
  long RssKB = 0, Threads = 0, Fds = 0;
};

TResources ResourcesOf(pid_t pid) {
  TResources r;
  if (pid <= 0) return r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.RssKB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) r.Threads = std::atol(line.c_str() + 8);
  }
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); ++it)
    ++r.Fds;
  return r;
}

class TSystem {
 public:
  TSystem() {
    FNs.EnterA();
    Sh("ip netns exec " + FNs.B() + " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off");
    StoreConfiguration();
  }
  ~TSystem() {
    if (Core > 0) {
      SignalProcess(Core, SIGKILL);
      waitpid(Core, nullptr, 0);
    }
    if (Host > 0) {
      SignalProcess(Host, SIGTERM);
      waitpid(Host, nullptr, 0);
    }
    FNs.Leave();
  }
  TNamespacePair& Ns() { return FNs; }

  void StartHost() {
    const auto t0 = TClock::now();
    Host = SpawnOrvdrv(ORVDRV_PATH, {"vetha"}, std::string(getenv("LM_ROOT")) + "/orvdrv.log");
    if (HANDLE h = WaitForDriver(1, 30s)) CloseFilterDriver(h);
    else Say("orvdrv does not serve its socket");
    if (TClock::now() - t0 > 2s) Say("orvdrv took %.1f s to serve its adapter", Seconds(TClock::now() - t0));
  }
  void KillHost() {
    SignalProcess(Host, SIGKILL);
    waitpid(Host, nullptr, 0);
    Host = -1;
  }
  // Starts LMCore and waits until it says it runs (on its standard error, so that a database
  // that another program holds cannot delay the look).
  bool StartCore() {
    const long before = StartLines();
    Core = fork();
    if (Core == 0) {
      const int fd = open((std::string(getenv("LM_ROOT")) + "/lmcore.err").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) dup2(fd, 2);
      const char* args[] = {LMCORE_PATH, "-f", nullptr};
      execv(LMCORE_PATH, const_cast<char* const*>(args));
      _exit(127);
    }
    const auto deadline = TClock::now() + 30s;
    while (TClock::now() < deadline) {
      if (StartLines() > before) return true;
      if (waitpid(Core, nullptr, WNOHANG) == Core) {
        Core = -1;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void KillCore() {
    SignalProcess(Core, SIGKILL);
    waitpid(Core, nullptr, 0);
    Core = -1;
  }
  // SIGTERM; the exit code, or -1.
  int StopCore() {
    SignalProcess(Core, SIGTERM);
    int status = 0;
    waitpid(Core, &status, 0);
    Core = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether LMCore still runs; reports how it ended when it has.
  bool CoreRuns() {
    if (Core <= 0) return false;
    int status = 0;
    if (waitpid(Core, &status, WNOHANG) != Core) return true;
    Say("LMCore ENDED: %s %d", WIFEXITED(status) ? "exit" : "signal",
        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    Core = -1;
    return false;
  }
  static long StartLines() {
    std::ifstream in(std::string(getenv("LM_ROOT")) + "/lmcore.err");
    long n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("Service started") != std::string::npos;
    return n;
  }
  static long CountLog(const char* like) {
    return Number((std::string("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE '") + like + "'").c_str());
  }

  pid_t Host = -1, Core = -1;

 private:
  TNamespacePair FNs;
};

// ---- Peers: TCP from B to A, each from an address of its own ----------------------------------

class TPeers {
 public:
  explicit TPeers(TNamespacePair& ns) : FNs(ns) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Bound to any address: A's address moves between vetha and the TAP device.
    const sockaddr_in at = InetAddress("0.0.0.0", DataPort);
    if (bind(FListener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(FListener, 256) != 0)
      throw std::runtime_error("listener");
    FAcceptor = std::thread([this] { Accept(); });
    FUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in udpAt = InetAddress("0.0.0.0", DataPort + 1);
    bind(FUdp, reinterpret_cast<const sockaddr*>(&udpAt), sizeof udpAt);
    timeval tv{0, 200000};
    setsockopt(FUdp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    FUdpReader = std::thread([this] {
      char buffer[2048];
      while (!FStop) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(FUdp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) FReceived[ntohl(from.sin_addr.s_addr) & 0xff] += static_cast<uint64_t>(n);
      }
    });
  }
  ~TPeers() {
    FStop = true;
    for (auto& t : FSenders) t.join();
    FUdpReader.join();
    close(FUdp);
    shutdown(FListener, SHUT_RDWR);
    FAcceptor.join();
    std::lock_guard<std::mutex> guard(FLock);
    for (auto& t : FReaders) t.join();
    close(FListener);
  }
  // Peer n (0..) sends from 10.201.0.(10+n); its address is added to vethb first.
  void Add() {
    const int n = FCount++;
    const std::string address = "10.201.0." + std::to_string(FirstPeer + n);
    Sh("ip -n " + FNs.B() + " addr add " + address + "/24 dev vethb");
    FSenders.push_back(InNamespace(FNs.B(), [this, address] { Send(address); }));
  }
  // A peer that offers UDP at twice the rule's rate: what arrives is what the shaping lets
  // through, without TCP's back-off after a loss.
  void AddUdp() {
    const int n = FCount++;
    FUdpPeers.insert(n);
    const std::string address = "10.201.0." + std::to_string(FirstPeer + n);
    Sh("ip -n " + FNs.B() + " addr add " + address + "/24 dev vethb");
    FSenders.push_back(InNamespace(FNs.B(), [this, address] {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in from = InetAddress(address.c_str(), 0);
      bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      const sockaddr_in to = InetAddress("10.201.0.1", DataPort + 1);
      const std::vector<char> payload(1472, 'u');
      const auto start = TClock::now();
      double sent = 0;
      while (!FStop) {
        const double due = Seconds(TClock::now() - start) * 2 * Rate;
        for (; sent < due; sent += 1514)
          sendto(s, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(1ms);
      }
      close(s);
    }));
  }
  bool IsUdp(size_t peer) const { return FUdpPeers.count(int(peer)) > 0; }
  int Count() const { return FCount; }
  std::vector<uint64_t> Received() const {
    std::vector<uint64_t> r;
    for (int i = 0; i < FCount; ++i) r.push_back(FReceived[FirstPeer + i]);
    return r;
  }
  // Pings A from every peer's address, count times each at once; the replies missed.
  int Ping(int count, double interval) {
    std::string cmd = "ip netns exec " + FNs.B() + " bash -c 'pids=; for i in $(seq " + std::to_string(FirstPeer) +
                      " " + std::to_string(FirstPeer + FCount - 1) + "); do ping -n -q -c " + std::to_string(count) +
                      " -i " + std::to_string(interval) +
                      " -W 2 -I 10.201.0.$i 10.201.0.1 >/dev/null & pids=\"$pids $!\"; done; f=0; for p in $pids; "
                      "do wait $p || f=$((f+1)); done; exit $f'";
    return Sh(cmd);
  }

 private:
  void Accept() {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const int c = accept4(FListener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (FStop) return;
        continue;
      }
      const int peer = ntohl(from.sin_addr.s_addr) & 0xff;
      std::lock_guard<std::mutex> guard(FLock);
      FReaders.emplace_back([this, c, peer] {
        timeval tv{0, 200000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[65536];
        while (!FStop) {
          const ssize_t n = read(c, buffer, sizeof buffer);
          if (n > 0) FReceived[peer] += static_cast<uint64_t>(n);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        close(c);
      });
    }
  }
  // Connects again whenever the connection breaks.
  void Send(const std::string& address) {
    const std::vector<char> data(65536, 'x');
    while (!FStop) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in from = InetAddress(address.c_str(), 0);
      bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      timeval tv{1, 0};
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      const sockaddr_in to = InetAddress("10.201.0.1", DataPort);
      if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        tv = {0, 100000};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        while (!FStop) {
          const ssize_t n = send(s, data.data(), data.size(), MSG_NOSIGNAL);
          if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
      }
      close(s);
      if (!FStop) std::this_thread::sleep_for(200ms);
    }
  }

  TNamespacePair& FNs;
  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::atomic<int> FCount{0};
  std::set<int> FUdpPeers;
  int FUdp = -1;
  std::thread FUdpReader;
  std::array<std::atomic<uint64_t>, 256> FReceived{};
  std::thread FAcceptor;
  std::vector<std::thread> FSenders;
  std::mutex FLock;
  std::vector<std::thread> FReaders;
};

// ---- Command load ---------------------------------------------------------------------------------

class TCommandLoad {
 public:
  enum TKind { kRules, kStreams, kLive, kGrouped, kUngrouped, kQuota, kPage, kCount };
  static constexpr const char* Names[kCount] = {"GetRules",        "GetStreams",    "GetRealTimeUsage", "GetUsageGrouped",
                                                "GetUsageUngroup", "GetQuotaUsage", "usage page"};

  TCommandLoad(int admins, int pages) {
    for (int i = 0; i < admins; ++i)
      FThreads.emplace_back([this, i] { Admin("127.0.0." + std::to_string(2 + i % 8), i); });
    for (int i = 0; i < pages; ++i)
      FThreads.emplace_back([this, i] { Page("127.0.0." + std::to_string(20 + i % 8), i); });
  }
  ~TCommandLoad() { Stop(); }
  void Stop() {
    FStop = true;
    for (auto& t : FThreads) t.join();
    FThreads.clear();
  }
  struct TStats {
    uint64_t Ok = 0, Failed = 0;
    std::vector<double> Latency;
    std::string LastError;
  };
  // The figures since the last call, cleared.
  std::array<TStats, kCount> Take() {
    std::lock_guard<std::mutex> guard(FLock);
    auto s = FStats;
    FStats = {};
    return s;
  }
  // Every answer so far: successes and failures.
  std::pair<uint64_t, uint64_t> Answers() const { return {FOk.load(), FFailed.load()}; }
  static void Print(const std::array<TStats, kCount>& stats, double seconds) {
    for (int k = 0; k < kCount; ++k) {
      auto lat = stats[k].Latency;
      std::sort(lat.begin(), lat.end());
      const auto at = [&](double q) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(q * lat.size()))]; };
      std::printf("    %-16s %7.1f/s ok, %5llu failed; latency p50 %6.1f ms p99 %7.1f ms max %7.1f ms %s\n", Names[k],
                  double(stats[k].Ok) / seconds, static_cast<unsigned long long>(stats[k].Failed), at(0.5) * 1e3,
                  at(0.99) * 1e3, lat.empty() ? 0.0 : lat.back() * 1e3, stats[k].LastError.substr(0, 100).c_str());
    }
  }

 private:
  void Note(TKind kind, bool ok, double seconds, const std::string& error) {
    (ok ? FOk : FFailed)++;
    std::lock_guard<std::mutex> guard(FLock);
    TStats& s = FStats[kind];
    (ok ? s.Ok : s.Failed)++;
    s.Latency.push_back(seconds);
    if (!ok) s.LastError = error;
  }
  void Admin(const std::string& source, int index) {
    TAdminClient admin(CommandPort, "admin", "", TAdminClient::TLogin::Basic, source);
    for (int step = index; !FStop; ++step) {
      const TKind kind = static_cast<TKind>(step % kPage);
      const auto t0 = TClock::now();
      TAdminAnswer a;
      switch (kind) {
        case kRules: a = admin.Call(TXMLCommand::XmlGetRules); break;
        case kStreams:
          a = admin.Call(TXMLCommand::XmlGetStreams, [](TXMLWriter& w) { w.WriteCardinal("id", RateRuleID); });
          break;
        case kLive: a = admin.Call(TXMLCommand::XmlGetRealTimeUsage, [](TXMLWriter& w) { w.WriteInteger("items", 50); }); break;
        case kGrouped:
        case kUngrouped:
          a = admin.Call(kind == kGrouped ? TXMLCommand::XmlGetUsageGrouped : TXMLCommand::XmlGetUsageUngrouped,
                         [](TXMLWriter& w) {
                           w.WriteCardinal("id", RateRuleID);
                           w.WriteBoolean("limit", true);
                           w.WriteDate("day", Date());
                         });
          break;
        default:
          a = admin.Call(TXMLCommand::XmlGetQuotaUsage, [](TXMLWriter& w) { w.WriteCardinal("id", QuotaRuleID); });
          break;
      }
      Note(kind, a.Ok(), Seconds(TClock::now() - t0), a.Describe());
      if (!a.Ok()) std::this_thread::sleep_for(100ms);
    }
  }
  void Page(const std::string& source, int index) {
    THttpClient page(PagePort, source);
    for (int step = index; !FStop; ++step) {
      const auto t0 = TClock::now();
      const THttpReply r = page.Send(THttpCall("GET", step % 2 ? "/?output=json" : "/").Basic(step % 3 ? "r:" : "q:"));
      Note(kPage, r.Status == 200, Seconds(TClock::now() - t0), r.Error.empty() ? std::to_string(r.Status) : r.Error);
      if (r.Status != 200) std::this_thread::sleep_for(100ms);
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FOk{0}, FFailed{0};
  std::mutex FLock;
  std::array<TStats, kCount> FStats;
  std::vector<std::thread> FThreads;
};

// ---- Measuring -------------------------------------------------------------------------------------

// Per-second payload rates of every peer over a phase, and ping times from B.
struct TPhase {
  std::vector<std::vector<double>> PerSecond;  // [peer][second]
  std::vector<double> PingMs;
};

TPhase Measure(TPeers& peers, int seconds, TNamespacePair& ns) {
  TPhase phase;
  phase.PerSecond.resize(size_t(peers.Count()));
  std::atomic<bool> stop{false};
  std::mutex lock;
  // One ping every 100 ms from B's own address, through the quota rule.
  std::thread pinger = InNamespace(ns.B(), [&] {
    while (!stop) {
      const std::string out = Output("ping -n -c 1 -W 2 10.201.0.1");
      const size_t at = out.find("time=");
      std::lock_guard<std::mutex> guard(lock);
      phase.PingMs.push_back(at == std::string::npos ? 2000.0 : std::atof(out.c_str() + at + 5));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto before = peers.Received();
  auto t0 = TClock::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
    const auto now = peers.Received();
    for (size_t p = 0; p < now.size(); ++p) phase.PerSecond[p].push_back(double(now[p] - before[p]));
    before = now;
  }
  stop = true;
  pinger.join();
  return phase;
}

void PrintPhase(const char* name, const TPhase& phase) {
  std::printf("  %s\n", name);
  double total = 0;
  for (size_t p = 0; p < phase.PerSecond.size(); ++p) {
    const auto& v = phase.PerSecond[p];
    if (v.size() < 3) continue;
    // The first second may hold a burst or a ramp.
    const std::vector<double> w(v.begin() + 1, v.end());
    double sum = 0;
    for (double x : w) sum += x;
    const double mean = sum / double(w.size());
    total += mean;
    std::printf("    peer %zu: %8.0f B/s payload (%.3f of the rate), seconds from %.0f to %.0f\n", p, mean, mean / Rate,
                *std::min_element(w.begin(), w.end()), *std::max_element(w.begin(), w.end()));
  }
  auto ping = phase.PingMs;
  std::sort(ping.begin(), ping.end());
  if (!ping.empty())
    std::printf("    all peers %.0f B/s; ping from B: %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", total, ping.size(),
                ping[ping.size() / 2], ping[std::min(ping.size() - 1, size_t(0.99 * ping.size()))], ping.back());
  std::fflush(stdout);
}

void PrintResources(TSystem& sys) {
  const TResources c = ResourcesOf(sys.Core), h = ResourcesOf(sys.Host);
  Say("LMCore rss %ld KB, %ld threads, %ld fds; orvdrv rss %ld KB, %ld threads, %ld fds", c.RssKB, c.Threads, c.Fds,
      h.RssKB, h.Threads, h.Fds);
}

int LoadMode(int seconds) {
  TSystem sys;
  sys.StartHost();
  if (!sys.StartCore()) return 1;
  TPeers peers(sys.Ns());
  for (int i = 0; i < 4; ++i) peers.Add();
  std::this_thread::sleep_for(3s);
  PrintPhase("without command load", Measure(peers, seconds, sys.Ns()));
  PrintResources(sys);
  {
    TCommandLoad load(120, 16);
    std::this_thread::sleep_for(2s);
    load.Take();
    const auto t0 = TClock::now();
    const TPhase phase = Measure(peers, seconds, sys.Ns());
    const auto stats = load.Take();
    PrintPhase("with 120 command clients and 16 page clients", phase);
    TCommandLoad::Print(stats, Seconds(TClock::now() - t0));
    PrintResources(sys);
  }
  PrintPhase("without command load again", Measure(peers, seconds, sys.Ns()));
  std::printf("LMCore %s\n", sys.CoreRuns() ? "runs" : "ENDED");
  return 0;
}

// ---- Faults ------------------------------------------------------------------------------------------

// Another program's connection: holds the database exclusively, or changes the configuration.
class TOtherProgram {
 public:
  // BEGIN EXCLUSIVE for the time given, from a thread of its own; false when it could not
  // take the lock within 10 s.
  static bool HoldDatabase(std::chrono::milliseconds span, std::thread& holder) {
    sqlite3* db = nullptr;
    if (sqlite3_open(TCoreDB::DefaultFileName().c_str(), &db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Say("another program could not lock the database: %s", sqlite3_errmsg(db));
      sqlite3_close(db);
      return false;
    }
    holder = std::thread([db, span] {
      std::this_thread::sleep_for(span);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      Say("another program let the database go");
    });
    return true;
  }
  // A schedule row inserted: the service reloads its configuration.
  static bool AddSchedule() {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(TCoreDB::DefaultFileName().c_str(), &db) == SQLITE_OK;
    sqlite3_busy_timeout(db, 20000);
    ok = ok && sqlite3_exec(db, "INSERT INTO SCHEDULE (NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES ('night ' || "
                                "hex(randomblob(4)), '0', '0', '0', '0', '0', '0', '0')",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) Say("the schedule could not be added: %s", sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
  }
};

// The database's folder on a small file system of its own, which can be filled.
class TSmallDisk {
 public:
  TSmallDisk() {
    FFolder = std::string(getenv("LM_ROOT")) + "/var/lib/Orvanta/Lumora";
    std::filesystem::create_directories(FFolder);
    if (mount("lmharness", FFolder.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
      throw std::runtime_error("cannot mount a tmpfs on " + FFolder);
  }
  ~TSmallDisk() {
    Free();
    umount2(FFolder.c_str(), MNT_DETACH);
  }
  void Fill() {
    const int fd = open((FFolder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<char> block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  void Free() { unlink((FFolder + "/filler").c_str()); }

 private:
  std::string FFolder;
};

// A line a second: what each peer received, and the events of that second.
class TTimeline {
 public:
  explicit TTimeline(TPeers& peers, TCommandLoad* load = nullptr) : FPeers(peers), FLoad(load), FStart(TClock::now()) {
    FThread = std::thread([this] { Run(); });
  }
  ~TTimeline() {
    FStop = true;
    FThread.join();
  }
  void Event(const std::string& text) {
    std::lock_guard<std::mutex> guard(FLock);
    FEvents += (FEvents.empty() ? "" : "; ") + text;
  }
  // The seconds since the last event named so, whose peers all got their shaped rate.
  // Per second: bytes of each peer.
  std::vector<std::vector<uint64_t>> History() {
    std::lock_guard<std::mutex> guard(FLock);
    return FHistory;
  }

 private:
  void Run() {
    auto before = FPeers.Received();
    for (int s = 1; !FStop; ++s) {
      std::this_thread::sleep_until(FStart + std::chrono::seconds(s));
      const auto now = FPeers.Received();
      std::string line;
      std::vector<uint64_t> second;
      for (size_t p = 0; p < now.size(); ++p) {
        const uint64_t bytes = now[p] - (p < before.size() ? before[p] : 0);
        second.push_back(bytes);
        char cell[16];
        std::snprintf(cell, sizeof cell, "%4.0f", double(bytes) / 1000);
        line += cell;
      }
      before = now;
      if (FLoad != nullptr) {
        const auto [ok, failed] = FLoad->Answers();
        line += "  cmds " + std::to_string(ok - FAnswered.first) + " ok " + std::to_string(failed - FAnswered.second) +
                " failed";
        FAnswered = {ok, failed};
      }
      std::lock_guard<std::mutex> guard(FLock);
      FHistory.push_back(second);
      Say("%4d s KB/s:%s  %s", s, line.c_str(), FEvents.c_str());
      FEvents.clear();
    }
  }

  TPeers& FPeers;
  TCommandLoad* FLoad;
  std::pair<uint64_t, uint64_t> FAnswered{0, 0};
  TClock::time_point FStart;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::string FEvents;
  std::vector<std::vector<uint64_t>> FHistory;
  std::thread FThread;
};

// Whether every UDP peer gets its shaped rate (within 25 %) for three seconds in a row within
// the time limit; the seconds it took, or -1.
int SecondsUntilShaped(TPeers& peers, int limit) {
  int inRow = 0;
  auto before = peers.Received();
  for (int s = 1; s <= limit; ++s) {
    std::this_thread::sleep_for(1s);
    const auto now = peers.Received();
    bool shaped = true;
    for (size_t p = 0; p < now.size(); ++p) {
      if (!peers.IsUdp(p)) continue;
      const double rate = double(now[p] - (p < before.size() ? before[p] : 0)) / (1472.0 / 1514 * Rate);
      shaped = shaped && rate > 0.75 && rate < 1.25;
    }
    before = now;
    inRow = shaped ? inRow + 1 : 0;
    if (inRow == 3) return s - 2;
  }
  return -1;
}

// The usage tables against the traffic: per peer, what HOUR_USAGE holds of its received bytes.
std::map<std::string, int64_t> StoredPerPeer() {
  std::map<std::string, int64_t> stored;
  for (const std::string& row :
       Rows(("SELECT S.ADDR_VALUE, SUM(H.RECV_BYTES) FROM HOUR_USAGE H JOIN STREAM S ON S.ID = H.STREAM_ID WHERE "
             "S.RULE_ID = " + std::to_string(RateRuleID) + " GROUP BY 1").c_str(),
            20000)) {
    const size_t bar = row.find('|');
    stored[row.substr(0, bar)] = std::atoll(row.c_str() + bar + 1);
  }
  return stored;
}

// What a whole check finds: the database sound and consistent, every counted byte of the
// peers stored, the log without internal errors and each loss and return told once.
struct TChecks {
  int Failures = 0;
  void Expect(bool ok, const std::string& what) {
    if (!ok) ++Failures;
    Say("%s %s", ok ? "ok  " : "FAIL", what.c_str());
  }
};

void CheckDatabase(TChecks& checks) {
  checks.Expect(Rows("PRAGMA integrity_check", 20000) == std::vector<std::string>{"ok"}, "integrity_check ok");
  const auto days = Rows("SELECT STREAM_ID, DAY, RECV_BYTES, SEND_BYTES FROM DAY_USAGE ORDER BY 1, 2", 20000);
  const auto sums = Rows(
      "SELECT STREAM_ID, DAY, SUM(RECV_BYTES), SUM(SEND_BYTES) FROM HOUR_USAGE GROUP BY 1, 2 ORDER BY 1, 2", 20000);
  checks.Expect(days == sums, "every day row is the sum of its hours (" + std::to_string(days.size()) + " day rows)");
  const auto bad = Rows("SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE '%Unexpected exception%' OR "
                        "MESSAGE_TEXT LIKE '%Internal error%' OR MESSAGE_TYPE = 3",
                        20000);
  for (const std::string& line : bad) Say("  %s", line.c_str());
  checks.Expect(bad.empty(), "no unexpected exception or internal error in EVENT");
  // Loss and return alternate, each told once.
  std::string last;
  int repeats = 0, losses = 0;
  for (const std::string& line : Rows("SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TEXT LIKE 'Connection to network driver%' "
                                      "OR MESSAGE_TEXT LIKE 'Lumora version%' ORDER BY ID",
                                      20000)) {
    if (line.rfind("Lumora version", 0) == 0) {
      last.clear();
      continue;
    }
    if (line == last) ++repeats;
    if (line.find("lost") != std::string::npos) ++losses;
    last = line;
  }
  checks.Expect(repeats == 0, "each driver loss and return told once (" + std::to_string(losses) + " losses)");
}

void PrintLog() {
  std::printf("LMCore's log:\n");
  for (const std::string& line :
       Rows("SELECT MESSAGE_TIME || ' ' || MESSAGE_TYPE || ' ' || MESSAGE_TEXT FROM EVENT ORDER BY ID", 20000))
    std::printf("  %s\n", line.c_str());
  std::fflush(stdout);
}

// What LMCore has counted of each peer's received bytes (the streams' totals, which start from
// DAY_USAGE), as the streams command shows them; empty when it does not answer.
std::map<std::string, int64_t> CountedPerPeer() {
  std::map<std::string, int64_t> counted;
  const TAdminAnswer a = TAdminClient(CommandPort).Call(TXMLCommand::XmlGetStreams, [](TXMLWriter& w) {
    w.WriteCardinal("id", RateRuleID);
  });
  if (!a.Ok()) return counted;
  for (size_t at = 0; (at = a.Body.find("<addrdata>", at)) != std::string::npos;) {
    at += 10;
    const std::string address = a.Body.substr(at, a.Body.find('<', at) - at);
    const size_t bytes = a.Body.find("<recvbytes>", at);
    if (bytes != std::string::npos) counted[address] = std::atoll(a.Body.c_str() + bytes + 11);
  }
  return counted;
}

// A clean stop of LMCore writes what it counted: after it, DAY_USAGE holds at least what the
// streams showed just before it.
void StopCoreAndCheckCounts(TChecks& checks, TSystem& sys) {
  const auto counted = CountedPerPeer();
  checks.Expect(!counted.empty(), "the streams command answers before the stop");
  checks.Expect(sys.StopCore() == 0, "LMCore stopped with exit code 0");
  std::map<std::string, int64_t> stored;
  for (const std::string& row :
       Rows(("SELECT S.ADDR_VALUE, SUM(D.RECV_BYTES) FROM DAY_USAGE D JOIN STREAM S ON S.ID = D.STREAM_ID WHERE "
             "S.RULE_ID = " + std::to_string(RateRuleID) + " GROUP BY 1").c_str(),
            20000)) {
    const size_t bar = row.find('|');
    stored[row.substr(0, bar)] = std::atoll(row.c_str() + bar + 1);
  }
  for (const auto& [address, bytes] : counted)
    checks.Expect(stored[address] >= bytes, "stream " + address + ": " + std::to_string(bytes) + " counted, " +
                                                std::to_string(stored[address]) + " in DAY_USAGE after the stop");
}

int FaultsMode() {
  TSystem sys;
  TSmallDisk disk;
  // StoreConfiguration ran before the mount: store it again on the small disk.
  StoreConfiguration();
  sys.StartHost();
  if (!sys.StartCore()) return 1;
  TPeers peers(sys.Ns());
  for (int i = 0; i < 3; ++i) peers.Add();
  peers.AddUdp();
  TChecks checks;
  TCommandLoad load(40, 8);
  TTimeline timeline(peers, &load);
  std::this_thread::sleep_for(4s);

  // 1. orvdrv killed while another program holds the database for 15 s, new peers arriving
  // meanwhile; orvdrv back while the lock still holds.
  {
    std::thread holder;
    timeline.Event("database locked 15 s");
    TOtherProgram::HoldDatabase(15s, holder);
    std::this_thread::sleep_for(2s);
    timeline.Event("orvdrv killed");
    sys.KillHost();
    std::this_thread::sleep_for(2s);
    timeline.Event("2 new peers");
    peers.Add();
    peers.AddUdp();
    std::this_thread::sleep_for(2s);
    timeline.Event("orvdrv started");
    sys.StartHost();
    const int shaped = SecondsUntilShaped(peers, 20);
    checks.Expect(shaped >= 0, "shaped again " + std::to_string(shaped) + " s after orvdrv's return during the lock");
    holder.join();
  }
  checks.Expect(sys.CoreRuns(), "LMCore runs after the lock");
  std::this_thread::sleep_for(3s);

  // 2. A reload while orvdrv is away.
  {
    timeline.Event("orvdrv killed");
    sys.KillHost();
    std::this_thread::sleep_for(2s);
    timeline.Event("schedule added");
    checks.Expect(TOtherProgram::AddSchedule(), "schedule added while orvdrv is away");
    std::this_thread::sleep_for(3s);
    timeline.Event("orvdrv started");
    sys.StartHost();
    const int shaped = SecondsUntilShaped(peers, 20);
    checks.Expect(shaped >= 0, "shaped again " + std::to_string(shaped) + " s after orvdrv's return after a reload");
  }

  // 3. A full disk for 15 s, orvdrv killed and back meanwhile, a new peer.
  {
    timeline.Event("disk full");
    disk.Fill();
    std::this_thread::sleep_for(3s);
    timeline.Event("orvdrv killed");
    sys.KillHost();
    timeline.Event("new peer");
    peers.AddUdp();
    std::this_thread::sleep_for(3s);
    timeline.Event("orvdrv started");
    sys.StartHost();
    const int shaped = SecondsUntilShaped(peers, 20);
    checks.Expect(shaped >= 0, "shaped again " + std::to_string(shaped) + " s after orvdrv's return on a full disk");
    std::this_thread::sleep_for(3s);
    timeline.Event("disk freed");
    disk.Free();
  }
  checks.Expect(sys.CoreRuns(), "LMCore runs after the full disk");
  std::this_thread::sleep_for(5s);
  load.Stop();
  load.Take();
  // The first life ends cleanly: every byte counted is stored.
  timeline.Event("LMCore stopped");
  StopCoreAndCheckCounts(checks, sys);

  // 4. LMCore killed while another program holds the database, started again.
  checks.Expect(sys.StartCore(), "LMCore started again");
  std::this_thread::sleep_for(5s);
  {
    const auto before = StoredPerPeer();
    std::thread holder;
    timeline.Event("database locked 15 s");
    TOtherProgram::HoldDatabase(15s, holder);
    std::this_thread::sleep_for(3s);
    timeline.Event("LMCore killed");
    sys.KillCore();
    std::this_thread::sleep_for(2s);
    timeline.Event("LMCore started");
    const bool started = sys.StartCore();
    checks.Expect(started, "LMCore started while the database is locked");
    holder.join();
    if (!started) {
      timeline.Event("LMCore started");
      checks.Expect(sys.StartCore(), "LMCore started after the lock");
    }
    const auto after = StoredPerPeer();
    bool kept = true;
    for (const auto& [address, bytes] : before) kept = kept && after.count(address) && after.at(address) >= bytes;
    checks.Expect(kept, "what was stored before LMCore's kill is still stored");
  }
  const int shaped = SecondsUntilShaped(peers, 20);
  checks.Expect(shaped >= 0, "shaped again " + std::to_string(shaped) + " s after LMCore's restart");
  std::this_thread::sleep_for(5s);
  timeline.Event("LMCore stopped");
  StopCoreAndCheckCounts(checks, sys);
  CheckDatabase(checks);
  PrintLog();
  std::printf("%d checks failed\n", checks.Failures);
  return checks.Failures == 0 ? 0 : 1;
}

// Ad hoc: orvdrv killed and started again while another program holds the database, with
// the command load given; how long LMCore takes it back.
int ReturnMode(int admins) {
  TSystem sys;
  sys.StartHost();
  if (!sys.StartCore()) return 1;
  TPeers peers(sys.Ns());
  for (int i = 0; i < 2; ++i) peers.Add();
  std::unique_ptr<TCommandLoad> load;
  if (admins > 0) load = std::make_unique<TCommandLoad>(admins, admins / 8);
  TTimeline timeline(peers);
  std::this_thread::sleep_for(3s);
  std::thread holder;
  if (!getenv("NO_LOCK")) {
    timeline.Event("database locked 15 s");
    TOtherProgram::HoldDatabase(15s, holder);
  }
  std::this_thread::sleep_for(1s);
  timeline.Event("orvdrv killed");
  sys.KillHost();
  std::this_thread::sleep_for(1s);
  timeline.Event("orvdrv started");
  sys.StartHost();
  if (const char* file = getenv("PID_OUT")) std::ofstream(file) << sys.Core << "\n";
  if (holder.joinable()) holder.join();
  std::this_thread::sleep_for(3s);
  PrintLog();
  return 0;
}

// Ad hoc: another program holds the database for 15 s under the command load given.
int LockMode(int admins, int pages) {
  TSystem sys;
  sys.StartHost();
  if (!sys.StartCore()) return 1;
  TPeers peers(sys.Ns());
  peers.Add();
  peers.AddUdp();
  TCommandLoad load(admins, pages);
  TTimeline timeline(peers, &load);
  std::this_thread::sleep_for(3s);
  load.Take();
  std::thread holder;
  timeline.Event("database locked 15 s");
  TOtherProgram::HoldDatabase(15s, holder);
  if (const char* file = getenv("PID_OUT")) std::ofstream(file) << sys.Core << "\n";
  holder.join();
  const auto during = load.Take();
  std::this_thread::sleep_for(5s);
  TCommandLoad::Print(during, 15);
  PrintLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = NamespacesUnavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string mode = argc > 1 ? argv[1] : "load";
  int status = 2;
  try {
    if (mode == "load") status = LoadMode(argc > 2 ? std::atoi(argv[2]) : 15);
    if (mode == "faults") status = FaultsMode();
    if (mode == "lock") status = LockMode(argc > 2 ? std::atoi(argv[2]) : 40, argc > 3 ? std::atoi(argv[3]) : 8);
    if (mode == "return") status = ReturnMode(argc > 2 ? std::atoi(argv[2]) : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harness_system: %s\n", e.what());
    status = 1;
  }
  // The namespaces' own root under /tmp, and nothing else.
  const char* root = std::getenv("LM_ROOT");
  if (root != nullptr && std::string(root).rfind("/tmp/e2e-", 0) == 0) {
    // KEEP_LOGS=folder: orvdrv's and LMCore's output and the database go there first.
    if (const char* keep = std::getenv("KEEP_LOGS")) {
      std::filesystem::create_directories(keep);
      for (const char* file : {"orvdrv.log", "lmcore.err"})
        std::filesystem::copy(std::string(root) + "/" + file, std::string(keep) + "/" + file,
                              std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove_all(root);
  }
  return status;
}
