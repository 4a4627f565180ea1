// The round trip through the engine's packet threads over orvdrv, beside orvdrv with the echo
// client of the forwarder harness, on the same set-up: a veth pair between namespaces A and B,
// orvdrv bound to A's end, every frame read in mode 3 and handed back. Measured in interleaved
// rounds (echo client, packet threads, ...), medians printed: UDP frames per second each way
// (64-byte and 1514-byte frames), TCP throughput each way, the frames per second that the
// packet threads handed back, the frames their full sender queues dropped, the process's peak
// memory, and the ratio threads / client.
// Needs root and `ip netns`; not run by CI: sudo <build>/bench/harness_threads [rounds].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EchoClient.h"
#include "EngineHost.h"
#include "Netns.h"
#include "Process.h"

namespace {

using TClock = std::chrono::steady_clock;
using TRunner = std::function<void(const std::function<void()>&)>;
constexpr double kSettle = 0.5, kWindow = 3.0;

// Runs a body in a namespace on its own thread; ready once it has set up its socket.
class TPeer {
 public:
  TPeer(const TRunner& in, std::function<void(std::atomic<bool>& ready)> body)
      : FThread([this, in, body = std::move(body)] {
          try {
            in([&] { body(FReady); });
          } catch (const std::exception& e) {
            std::fprintf(stderr, "harness_threads: %s\n", e.what());
          }
          FReady = true;
        }) {
    while (!FReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TPeer() { FThread.join(); }

 private:
  std::atomic<bool> FReady{false};
  std::thread FThread;
};

// What a counter gains per second over the window, after the traffic has settled.
double PerSecond(const std::atomic<uint64_t>& counter, const std::function<uint64_t()>& other = nullptr,
                 double* otherRate = nullptr) {
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
  const uint64_t c0 = counter.load(), o0 = other ? other() : 0;
  const auto t0 = TClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
  const uint64_t c1 = counter.load(), o1 = other ? other() : 0;
  const double seconds = std::chrono::duration<double>(TClock::now() - t0).count();
  if (otherRate) *otherRate = double(o1 - o0) / seconds;
  return double(c1 - c0) / seconds;
}

// UDP datagrams that make frames of frameSize bytes, offered as fast as the sender can;
// frames delivered per second.
double Udp(const TRunner& from, const TRunner& to, const char* address, uint32_t frameSize,
           const std::function<uint64_t()>& handed, double* handedRate) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> delivered{0};
  TPeer receiver(to, [&](std::atomic<bool>& ready) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 32 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    timeval tv{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in a = InetAddress(address, 9100);
    bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ready = true;
    static thread_local char buffers[64][2048];
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    while (!stop) {
      for (int i = 0; i < 64; ++i) {
        iov[i] = {buffers[i], sizeof buffers[i]};
        msgs[i].msg_hdr = msghdr{nullptr, 0, &iov[i], 1, nullptr, 0, 0};
      }
      const int n = recvmmsg(s, msgs.data(), 64, MSG_WAITFORONE, nullptr);
      if (n > 0) delivered += uint64_t(n);
    }
    close(s);
  });
  TPeer sender(from, [&](std::atomic<bool>& ready) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = InetAddress(address, 9100);
    connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    std::vector<char> payload(frameSize - 14 - 20 - 8, 0x5A);
    iovec iov{payload.data(), payload.size()};
    std::vector<mmsghdr> msgs(64);
    for (auto& m : msgs) m.msg_hdr = msghdr{nullptr, 0, &iov, 1, nullptr, 0, 0};
    ready = true;
    while (!stop) sendmmsg(s, msgs.data(), 64, 0);
    close(s);
  });
  const double rate = PerSecond(delivered, handed, handedRate);
  stop = true;
  return rate;
}

// One TCP stream, as fast as it goes; Mbit/s of payload delivered.
double Tcp(const TRunner& from, const TRunner& to, const char* address) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  TPeer server(to, [&](std::atomic<bool>& ready) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = InetAddress(address, 9101);
    bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    listen(l, 1);
    ready = true;
    const int c = accept(l, nullptr, nullptr);
    std::vector<char> buffer(1 << 18);
    for (ssize_t n; c >= 0 && (n = read(c, buffer.data(), buffer.size())) > 0;) bytes += uint64_t(n);
    if (c >= 0) close(c);
    close(l);
  });
  TPeer client(from, [&](std::atomic<bool>& ready) {
    ready = true;
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = InetAddress(address, 9101);
    if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      std::vector<char> buffer(1 << 16, 'x');
      while (!stop && write(c, buffer.data(), buffer.size()) > 0) {
      }
    }
    close(c);
  });
  const double rate = PerSecond(bytes) * 8 / 1e6;
  stop = true;
  return rate;
}

enum TFigure { fUdp64In, fUdp64Out, fUdp1514In, fUdp1514Out, fTcpIn, fTcpOut, fHanded64In, fHanded64Out, fCount };
constexpr const char* kFigureNames[fCount] = {
    "64-byte frames in (frames/s)",  "64-byte frames out (frames/s)", "1514-byte frames in (frames/s)",
    "1514-byte frames out (frames/s)", "TCP in (Mbit/s)",              "TCP out (Mbit/s)",
    "64-byte in, handed back (fr/s)", "64-byte out, handed back (fr/s)"};

using TFigures = std::vector<double>;

// "In": from the network (B) to A's host; "out": from A's host to the network (B).
TFigures MeasureAll(TNamespacePair& ns, const std::function<uint64_t()>& handed) {
  const TRunner inA = [&ns](const std::function<void()>& f) { ns.InA(f); };
  const TRunner inB = [&ns](const std::function<void()>& f) { ns.InB(f); };
  TFigures r(fCount, 0);
  r[fUdp64In] = Udp(inB, inA, "10.201.0.1", 64, handed, &r[fHanded64In]);
  r[fUdp64Out] = Udp(inA, inB, "10.201.0.2", 64, handed, &r[fHanded64Out]);
  r[fUdp1514In] = Udp(inB, inA, "10.201.0.1", 1514, nullptr, nullptr);
  r[fUdp1514Out] = Udp(inA, inB, "10.201.0.2", 1514, nullptr, nullptr);
  r[fTcpIn] = Tcp(inB, inA, "10.201.0.1");
  r[fTcpOut] = Tcp(inA, inB, "10.201.0.2");
  return r;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

long PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = NamespacesUnavailable(); !why.empty()) {
    std::fprintf(stderr, "harness_threads: %s\n", why.c_str());
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  pid_t host = -1;
  try {
    TNamespacePair ns;
    // B's end stands for the wire: frames no longer than the MTU.
    Sh("ip netns exec " + ns.B() + " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off");
    ns.EnterA();
    host = SpawnOrvdrv(ORVDRV_PATH, {"vetha"});
    HANDLE driver = host > 0 ? WaitForDriver(1) : nullptr;
    if (!driver) throw std::runtime_error("orvdrv did not start");
    TEngineHost engine(driver);
    ns.Leave();
    AdapterListRecord list{};
    GetTcpipBoundAdaptersInfo(driver, &list);

    std::vector<TFigures> client, threads;
    long peakClient = 0;
    uint64_t dropped = 0;
    for (int round = 1; round <= rounds; ++round) {
      std::printf("round %d of %d: orvdrv with the echo client...\n", round, rounds);
      std::fflush(stdout);
      {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> frames{0};
        std::thread echo([&] { RunClient(driver, list.Handles[0], TClientAction::Echo, stop, frames); });
        client.push_back(MeasureAll(ns, [&] { return frames.load(); }));
        stop = true;
        echo.join();
      }
      peakClient = PeakRssMiB();
      std::printf("round %d of %d: orvdrv with the engine's packet threads...\n", round, rounds);
      std::fflush(stdout);
      ns.EnterA();
      engine.StartThreads();
      ns.Leave();
      threads.push_back(MeasureAll(ns, [] { return TEngineHost::SentFrames(); }));
      dropped += TEngineHost::DroppedFrames();
      engine.StopThreads();
    }
    for (const std::string& line : engine.TakeLog()) std::printf("engine log: %s\n", line.c_str());
    CloseFilterDriver(driver);

    std::printf("\nmedians of %d rounds                  %14s %14s %9s\n", rounds, "echo client", "packet threads",
                "threads/client");
    for (int f = 0; f < fCount; ++f) {
      std::vector<double> c, t;
      for (const auto& r : client) c.push_back(r[f]);
      for (const auto& r : threads) t.push_back(r[f]);
      const double mc = Median(c), mt = Median(t);
      std::printf("%-38s %14.0f %14.0f %9.3f\n", kFigureNames[f], mc, mt, mc > 0 ? mt / mc : 0.0);
    }
    std::printf("frames the packet threads' full sender queues dropped: %llu\n",
                static_cast<unsigned long long>(dropped));
    std::printf("peak memory of this process: %ld MiB after the client's rounds, %ld MiB in all\n", peakClient,
                PeakRssMiB());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harness_threads: %s\n", e.what());
    if (host > 0) SignalProcess(host, SIGTERM), waitpid(host, nullptr, 0);
    return 1;
  }
  if (host > 0) SignalProcess(host, SIGTERM), waitpid(host, nullptr, 0);
  return 0;
}
