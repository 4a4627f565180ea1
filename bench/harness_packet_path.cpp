// The packet path measured between two network namespaces joined by a veth pair, with the
// offloads off on both ends: A's end "vetha" is the bound interface, B stands for the network.
// Four paths, in one interleaved run of rounds (each round sets up and measures each path in
// turn, so a busy machine weighs on all of them alike), medians and spreads printed as a table
// with ratios to the bare forwarder:
//   veth     the pair alone;
//   orvfwd   the project's bare forwarder (packet socket <-> TAP device, a thread per
//            direction, no driver);
//   orvdrv   the driver host passing every frame (mode 0, no client);
//   echo     the driver host with a client of liborvapi.so in a process of its own that reads
//            every frame (mode 3) and sends it on.
// Each path: TCP into A's host and out of it, UDP datagrams of 18 bytes from B to A's host
// from 1 and from 4 senders, the path's CPU time (its processes') per frame during the TCP
// runs, and an overload probe: during a flood of 4 UDP senders, 50 TCP connects from B (each
// given 900 ms, less than the first retransmission), 7 broadcast ARP requests from B and 20
// pings.
// Needs root and `ip netns`; not run by CI. Usage:
//   harness_packet_path [-s SECONDS] [-r ROUNDS] [-p veth,orvfwd,m0,echo] [-v]
// (-p: the paths measured; -v: the messages of orvdrv, with the frames it dropped, to stderr).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EchoClient.h"
#include "LinkInfo.h"
#include "Netns.h"
#include "Offloads.h"
#include "PacketSocket.h"
#include "Process.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kAddrA = "10.201.0.1";
constexpr const char* kAddrB = "10.201.0.2";
constexpr size_t kUdpPayload = 18;
double gSeconds = 10, gWarmUp = 1;
bool gVerbose = false;  // the paths' own messages (orvdrv's count of dropped frames) to stderr
std::string gPaths = "veth,orvfwd,m0,echo";  // the paths measured

// Runs fn on a new thread in the namespace (A or B) while the caller goes on.
std::thread Spawn(const TNamespacePair& ns, bool inA, std::function<void()> fn) {
  return std::thread([&ns, inA, fn] {
    try {
      if (inA)
        ns.InA(fn);
      else
        ns.InB(fn);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "harness: %s\n", e.what());
    }
  });
}

// ---------------------------------------------------------------------------------------------
// What the path costs: the CPU time of its processes, and the frames that crossed vetha.

uint64_t CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return utime + stime;
}

uint64_t FramesOfVetha(const TNamespacePair& ns) {
  uint64_t frames = 0;
  ns.InA([&] {
    std::ifstream dev("/proc/thread-self/net/dev");
    for (std::string line; std::getline(dev, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || line.substr(0, colon).find("vetha") == std::string::npos) continue;
      std::istringstream v(line.substr(colon + 1));
      uint64_t x[10];
      for (auto& n : x) v >> n;
      frames = x[1] + x[9];  // received and sent packets
    }
  });
  return frames;
}

struct TCost {
  std::vector<pid_t> Pids;
  const TNamespacePair* Ns;
  uint64_t Ticks = 0, Frames = 0;
  void Start() {
    Ticks = 0;
    for (pid_t p : Pids) Ticks += CpuTicks(p);
    Frames = FramesOfVetha(*Ns);
  }
  // Microseconds of CPU per frame since Start; 0 when the path has no process.
  double PerFrame() const {
    if (Pids.empty()) return 0;
    uint64_t ticks = 0;
    for (pid_t p : Pids) ticks += CpuTicks(p);
    const uint64_t frames = FramesOfVetha(*Ns) - Frames;
    return frames ? double(ticks - Ticks) * 1e6 / double(sysconf(_SC_CLK_TCK)) / double(frames) : 0;
  }
};

// ---------------------------------------------------------------------------------------------
// Traffic.

// Counts what the counter gains over the measuring window after the warm-up; per second.
double Rate(const std::atomic<uint64_t>& counter, TCost* cost = nullptr, double* cpu = nullptr) {
  std::this_thread::sleep_for(std::chrono::duration<double>(gWarmUp));
  const uint64_t c0 = counter.load();
  if (cost) cost->Start();
  const auto t0 = TClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
  const uint64_t c1 = counter.load();
  if (cost && cpu) *cpu = cost->PerFrame();
  return double(c1 - c0) / std::chrono::duration<double>(TClock::now() - t0).count();
}

// A flood of UDP datagrams from 'senders' threads in B to A's host until stop.
std::vector<std::thread> Flood(const TNamespacePair& ns, unsigned senders, const std::atomic<bool>& stop,
                               uint16_t port) {
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < senders; ++i)
    threads.push_back(Spawn(ns, false, [&stop, port] {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = InetAddress(kAddrA, port);
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char data[kUdpPayload] = {};
      mmsghdr msgs[64];
      iovec iov{data, sizeof data};
      for (auto& m : msgs) {
        m.msg_hdr = {};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
      }
      while (!stop) sendmmsg(s, msgs, 64, MSG_DONTWAIT);
      close(s);
    }));
  return threads;
}

// A socket of A's host that takes every datagram to the port until stop, counting them.
std::thread Sink(const TNamespacePair& ns, uint16_t port, const std::atomic<bool>& stop, std::atomic<uint64_t>& received) {
  std::atomic<bool> ready{false};
  std::thread t = Spawn(ns, true, [&stop, &received, &ready, port] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 32 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    timeval tv{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = InetAddress(kAddrA, port);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ready = true;
    std::vector<uint8_t> bufs(64 * 2048);
    mmsghdr msgs[64];
    iovec iov[64];
    while (!stop) {
      for (int i = 0; i < 64; ++i) {
        iov[i] = {bufs.data() + i * 2048, 2048};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(s, msgs, 64, MSG_WAITFORONE, nullptr);
      if (n > 0) received += uint64_t(n);
    }
    close(s);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  return t;
}

// Datagrams per second that A's host receives from 'senders' senders in B.
double UdpRate(const TNamespacePair& ns, unsigned senders) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread receiver = Sink(ns, 9000, stop, received);
  std::vector<std::thread> flood = Flood(ns, senders, stop, 9000);
  const double rate = Rate(received);
  stop = true;
  for (auto& t : flood) t.join();
  receiver.join();
  return rate;
}

// Mbit/s of one TCP stream, into A's host (from B) or out of it.
double TcpRate(const TNamespacePair& ns, bool intoA, TCost& cost, double& cpu) {
  std::atomic<bool> stop{false}, ready{false};
  std::atomic<uint64_t> bytes{0};
  const char* server = intoA ? kAddrA : kAddrB;
  std::thread receiver = Spawn(ns, intoA, [&] {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = InetAddress(server, 9001);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    ready = true;
    pollfd p{l, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
      close(l);
      return;
    }
    const int c = accept(l, nullptr, nullptr);
    timeval tv{1, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buf(1 << 18);
    while (!stop) {
      const ssize_t n = read(c, buf.data(), buf.size());
      if (n > 0) bytes += uint64_t(n);
      if (n == 0) break;
    }
    close(c);
    close(l);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  std::thread sender = Spawn(ns, !intoA, [&] {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{1, 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = InetAddress(server, 9001);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::vector<char> buf(1 << 16, 'x');
      while (!stop) {
        if (write(c, buf.data(), buf.size()) < 0 && errno != EAGAIN) break;
      }
    }
    close(c);
  });
  const double rate = Rate(bytes, &cost, &cpu) * 8 / 1e6;
  stop = true;
  sender.join();
  receiver.join();
  return rate;
}

// ---------------------------------------------------------------------------------------------
// The overload probe.

struct TProbe {
  int Connects = 0, ConnectsFailed = 0, Arps = 0, ArpsUnanswered = 0, Pings = 0, PingsLost = 0;
};

// A broadcast ARP request from B for A's address; true when the reply comes within a second.
bool ArpFromB(const TNamespacePair& ns) {
  bool answered = false;
  ns.InB([&] {
    const auto b = QueryLink("vethb");
    if (!b) return;
    TPacketSocket s;
    s.Open(b->Index, 1 << 20);
    uint8_t request[42] = {};
    std::memset(request, 0xFF, 6);
    std::memcpy(request + 6, b->Address, 6);
    request[12] = 0x08, request[13] = 0x06;
    const uint8_t arp[8] = {0, 1, 8, 0, 6, 4, 0, 1};
    std::memcpy(request + 14, arp, 8);
    std::memcpy(request + 22, b->Address, 6);
    inet_pton(AF_INET, kAddrB, request + 28);
    inet_pton(AF_INET, kAddrA, request + 38);
    const TFrameRef ref{request, sizeof request};
    s.Send(&ref, 1);
    const auto until = TClock::now() + 1s;
    while (!answered && TClock::now() < until) {
      pollfd p{s.Handle(), POLLIN, 0};
      poll(&p, 1, 20);
      s.Receive(
          [](void* ctx, const uint8_t* f, uint32_t length) {
            uint8_t a[4];
            inet_pton(AF_INET, kAddrA, a);
            if (length >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 && std::memcmp(f + 28, a, 4) == 0)
              *static_cast<bool*>(ctx) = true;
          },
          &answered);
    }
  });
  return answered;
}

TProbe Overload(const TNamespacePair& ns) {
  TProbe probe;
  std::atomic<bool> stop{false};
  // A's host listens; it answers connects (and accepts them) all along.
  int listener = -1;
  ns.InA([&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = InetAddress(kAddrA, 9002);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 128);
  });
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    }
  });
  std::atomic<uint64_t> flooded{0};
  std::thread sink = Sink(ns, 9003, stop, flooded);
  std::vector<std::thread> flood = Flood(ns, 4, stop, 9003);
  std::this_thread::sleep_for(std::chrono::duration<double>(gWarmUp));
  std::thread pinger([&] {
    FILE* f = popen(("ip netns exec " + ns.B() + " ping -n -q -c 20 -i 0.2 -W 1 " + kAddrA + " 2>&1").c_str(), "r");
    char line[256];
    int received = 0;
    while (f && fgets(line, sizeof line, f))
      if (const char* at = std::strstr(line, " received")) {
        const char* start = at;
        while (start > line && start[-1] != ' ') --start;
        received = std::atoi(start);
      }
    if (f) pclose(f);
    probe.Pings = 20;
    probe.PingsLost = 20 - received;
  });
  for (int i = 0; i < 50; ++i) {
    ns.InB([&] {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a = InetAddress(kAddrA, 9002);
      bool ok = false;
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ok = true;
      } else if (errno == EINPROGRESS) {
        pollfd p{c, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        ok = poll(&p, 1, 900) == 1 && getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      close(c);
      ++probe.Connects;
      if (!ok) ++probe.ConnectsFailed;
    });
    if (i % 7 == 3) {
      ++probe.Arps;
      if (!ArpFromB(ns)) ++probe.ArpsUnanswered;
    }
  }
  pinger.join();
  stop = true;
  for (auto& t : flood) t.join();
  sink.join();
  acceptor.join();
  close(listener);
  return probe;
}

// ---------------------------------------------------------------------------------------------
// The paths.

enum class TPath { Veth, Forwarder, Driver, Echo };
const char* const kPathNames[] = {"veth", "orvfwd", "orvdrv m0", "orvdrv echo"};
const char* const kPathKeys[] = {"veth", "orvfwd", "m0", "echo"};

bool Chosen(int path) { return ("," + gPaths + ",").find(std::string(",") + kPathKeys[path] + ",") != std::string::npos; }

struct TFigures {
  double TcpIn = 0, TcpOut = 0, Udp1 = 0, Udp4 = 0, Cpu = 0;
  TProbe Probe;
};

pid_t SpawnIn(const TNamespacePair& ns, const std::vector<std::string>& argv) {
  pid_t pid = -1;
  ns.InA([&] {
    pid = fork();
    if (pid == 0) {
      std::vector<const char*> args;
      for (const auto& a : argv) args.push_back(a.c_str());
      args.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      if (!gVerbose) dup2(null, 2);
      execv(args[0], const_cast<char* const*>(args.data()));
      _exit(127);
    }
  });
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  SignalProcess(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The client in a process of its own: it echoes every frame until killed.
pid_t SpawnEchoClient() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  HANDLE driver = OpenFilterDriver("ORVDRV");
  AdapterListRecord list{};
  if (!driver || !GetTcpipBoundAdaptersInfo(driver, &list) || list.Count == 0) _exit(1);
  std::atomic<bool> never{false};
  std::atomic<uint64_t> frames{0};
  RunClient(driver, list.Handles[0], TClientAction::Echo, never, frames);
  _exit(0);
}

// Waits until A's host answers through the path.
bool Reachable(const TNamespacePair& ns) {
  for (int i = 0; i < 50; ++i) {
    if (Sh("ip netns exec " + ns.B() + " ping -n -q -c 1 -W 0.2 " + kAddrA) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TFigures Measure(TNamespacePair& ns, TPath path) {
  TCost cost;
  cost.Ns = &ns;
  TOffloadSwitch offloads;
  pid_t host = -1, client = -1;
  switch (path) {
    case TPath::Veth:
      ns.InA([&] { offloads.Disable("vetha"); });
      break;
    case TPath::Forwarder:
      host = SpawnIn(ns, {ORVFWD_PATH, "vetha", "lmtap%d"});
      cost.Pids = {host};
      break;
    case TPath::Driver:
    case TPath::Echo: {
      host = SpawnIn(ns, {ORVDRV_PATH, "-f", "--tap", "lmtap%d", "vetha"});
      HANDLE driver = host > 0 ? WaitForDriver(1) : nullptr;
      if (!driver) throw std::runtime_error("orvdrv did not start");
      CloseFilterDriver(driver);
      cost.Pids = {host};
      if (path == TPath::Echo) {
        client = SpawnEchoClient();
        cost.Pids.push_back(client);
      }
      break;
    }
  }
  if (!Reachable(ns)) throw std::runtime_error(std::string(kPathNames[int(path)]) + ": A's host is not reachable");
  TFigures f;
  double cpuIn = 0, cpuOut = 0;
  f.TcpIn = TcpRate(ns, true, cost, cpuIn);
  f.TcpOut = TcpRate(ns, false, cost, cpuOut);
  f.Cpu = (cpuIn + cpuOut) / 2;
  f.Udp1 = UdpRate(ns, 1);
  f.Udp4 = UdpRate(ns, 4);
  f.Probe = Overload(ns);
  Stop(client);
  Stop(host);
  if (path == TPath::Veth) ns.InA([&] { offloads.Restore(); });
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) gVerbose = true;
    if (i + 1 < argc && std::strcmp(argv[i], "-s") == 0) gSeconds = std::atof(argv[++i]);
    if (i + 1 < argc && std::strcmp(argv[i], "-r") == 0) rounds = std::atoi(argv[++i]);
    if (i + 1 < argc && std::strcmp(argv[i], "-p") == 0) gPaths = argv[++i];
  }
  if (const std::string why = NamespacesUnavailable(); !why.empty()) {
    std::fprintf(stderr, "harness_packet_path: %s\n", why.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    TNamespacePair ns;
    // B's end stands for the network: its offloads are off, so its frames are whole and carry
    // their checksums; A's are off while bound (and for the veth pair alone, switched off here).
    Sh("ip netns exec " + ns.B() + " ethtool -K vethb tx off tso off gso off gro off tx-udp-segmentation off");
    constexpr int kPaths = 4;
    std::vector<TFigures> figures[kPaths];
    std::printf("load average before: %s\n", LoadAverage().c_str());
    for (int round = 1; round <= rounds; ++round)
      for (int p = 0; p < kPaths; ++p) {
        if (!Chosen(p)) continue;
        std::printf("round %d: %s (load %s)\n", round, kPathNames[p], LoadAverage().c_str());
        std::fflush(stdout);
        figures[p].push_back(Measure(ns, TPath(p)));
      }
    std::printf("load average after: %s\n\n", LoadAverage().c_str());

    // Medians, with the spread of the rounds (lowest-highest) and the ratio to orvfwd.
    auto column = [&](int p, double TFigures::*field) {
      std::vector<double> v;
      for (const auto& f : figures[p]) v.push_back(f.*field);
      return v;
    };
    struct TColumn {
      const char* Name;
      double TFigures::*Field;
      const char* Format;
    };
    const TColumn columns[] = {{"TCP into host Mbit/s", &TFigures::TcpIn, "%.0f"},
                               {"TCP out of host Mbit/s", &TFigures::TcpOut, "%.0f"},
                               {"UDP 18 B, 1 sender /s", &TFigures::Udp1, "%.0f"},
                               {"UDP 18 B, 4 senders /s", &TFigures::Udp4, "%.0f"},
                               {"CPU us/frame (TCP)", &TFigures::Cpu, "%.2f"}};
    std::printf("| path | %s | %s | %s | %s | %s |\n|---|---|---|---|---|---|\n", columns[0].Name, columns[1].Name,
                columns[2].Name, columns[3].Name, columns[4].Name);
    for (int p = 0; p < kPaths; ++p) {
      if (figures[p].empty()) continue;
      std::printf("| %s |", kPathNames[p]);
      for (const TColumn& c : columns) {
        const std::vector<double> v = column(p, c.Field);
        const double median = Median(v), base = Median(column(int(TPath::Forwarder), c.Field));
        char text[128], low[32], high[32], m[32];
        std::snprintf(m, sizeof m, c.Format, median);
        std::snprintf(low, sizeof low, c.Format, *std::min_element(v.begin(), v.end()));
        std::snprintf(high, sizeof high, c.Format, *std::max_element(v.begin(), v.end()));
        if (base > 0 && median > 0)
          std::snprintf(text, sizeof text, " %s (%s-%s) %.2f |", m, low, high, median / base);
        else
          std::snprintf(text, sizeof text, " %s (%s-%s) |", m, low, high);
        std::printf("%s", text);
      }
      std::printf("\n");
    }
    std::printf("\nOverload probe, summed over %d rounds (a 4-sender flood into A's host meanwhile):\n\n", rounds);
    std::printf("| path | TCP connects failed | ARP requests unanswered | pings lost |\n|---|---|---|---|\n");
    for (int p = 0; p < kPaths; ++p) {
      if (figures[p].empty()) continue;
      TProbe sum;
      for (const auto& f : figures[p]) {
        sum.Connects += f.Probe.Connects, sum.ConnectsFailed += f.Probe.ConnectsFailed;
        sum.Arps += f.Probe.Arps, sum.ArpsUnanswered += f.Probe.ArpsUnanswered;
        sum.Pings += f.Probe.Pings, sum.PingsLost += f.Probe.PingsLost;
      }
      std::printf("| %s | %d of %d | %d of %d | %d of %d |\n", kPathNames[p], sum.ConnectsFailed, sum.Connects,
                  sum.ArpsUnanswered, sum.Arps, sum.PingsLost, sum.Pings);
    }
    std::printf("\nEach cell: median (lowest-highest) of %d rounds of %.0f s, then the ratio to orvfwd.\n", rounds,
                gSeconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harness_packet_path: %s\n", e.what());
    return 1;
  }
  return 0;
}
