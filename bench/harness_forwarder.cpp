// The packet path against the plain veth pair: frames per second (64-byte and 1514-byte UDP
// frames) and TCP throughput, each way, over the veth pair alone (as it comes, then with A's
// offloads off as a bound interface has them), then with the bare forwarder bound to A's end
// (packet socket <-> TAP device), then with orvdrv bound to it passing frames (mode 0, no
// client), then with orvdrv and a client of liborvapi.so that reads every frame (mode 3) and
// sends it back. Prints the figures and their ratios.
// Needs root and `ip netns`; not run by CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "EchoClient.h"
#include "Forwarder.h"
#include "Netns.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr double kWarmUp = 0.5, kWindow = 3.0;
constexpr const char* kAddrA = "10.201.0.1";
constexpr const char* kAddrB = "10.201.0.2";

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Runs fn on a thread of namespace A or B (by the pair's runner) while the caller measures.
template <class Runner, class Fn>
std::thread Spawn(Runner runner, Fn fn) {
  return std::thread([runner, fn] {
    try {
      runner(fn);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "harness: %s\n", e.what());
    }
  });
}

// Counts what the counter gains over the window after the warm-up; per second.
double Rate(const std::atomic<uint64_t>& counter) {
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
  const uint64_t c0 = counter.load();
  const auto t0 = TClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
  const uint64_t c1 = counter.load();
  return double(c1 - c0) / std::chrono::duration<double>(TClock::now() - t0).count();
}

// UDP datagrams that make frames of frameSize bytes, from the sender's namespace to the
// receiver's address; delivered frames per second.
template <class SendIn, class ReceiveIn>
double UdpFrames(SendIn sendIn, ReceiveIn receiveIn, const char* to, uint32_t frameSize) {
  const size_t payload = frameSize - 14 - 20 - 8;
  std::atomic<bool> stop{false}, ready{false};
  std::atomic<uint64_t> received{0};
  std::thread receiver = Spawn(receiveIn, [&] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 32 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    timeval tv{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = Address(to, 9000);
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
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread sender = Spawn(sendIn, [&] {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(to, 9000);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<uint8_t> data(payload, 0x5A);
    mmsghdr msgs[64];
    iovec iov{data.data(), payload};
    for (auto& m : msgs) {
      m.msg_hdr = {};
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    while (!stop) sendmmsg(s, msgs, 64, 0);
    close(s);
  });
  const double rate = Rate(received);
  stop = true;
  sender.join();
  receiver.join();
  return rate;
}

// TCP from the sender's namespace to a server at the receiver's address; Mbit/s.
template <class SendIn, class ReceiveIn>
double TcpThroughput(SendIn sendIn, ReceiveIn receiveIn, const char* to) {
  std::atomic<bool> stop{false}, ready{false};
  std::atomic<uint64_t> bytes{0};
  std::thread server = Spawn(receiveIn, [&] {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Address(to, 9001);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    ready = true;
    const int c = accept(l, nullptr, nullptr);
    std::vector<char> buf(1 << 18);
    ssize_t n;
    while (c >= 0 && (n = read(c, buf.data(), buf.size())) > 0) bytes += uint64_t(n);
    if (c >= 0) close(c);
    close(l);
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread client = Spawn(sendIn, [&] {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(to, 9001);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::vector<char> buf(1 << 16, 'x');
      while (!stop && write(c, buf.data(), buf.size()) > 0) {
      }
    }
    close(c);
  });
  const double rate = Rate(bytes) * 8 / 1e6;
  stop = true;
  client.join();
  server.join();
  return rate;
}

struct TFigures {
  double FramesIn64, FramesOut64, FramesIn1514, FramesOut1514, TcpIn, TcpOut;
};

TFigures MeasureAll(TNamespacePair& ns) {
  auto inA = [&ns](const std::function<void()>& f) { ns.InA(f); };
  auto inB = [&ns](const std::function<void()>& f) { ns.InB(f); };
  TFigures r{};
  // "In": from the network (B) to A's host; "out": from A's host to the network.
  r.FramesIn64 = UdpFrames(inB, inA, kAddrA, 64);
  r.FramesOut64 = UdpFrames(inA, inB, kAddrB, 64);
  r.FramesIn1514 = UdpFrames(inB, inA, kAddrA, 1514);
  r.FramesOut1514 = UdpFrames(inA, inB, kAddrB, 1514);
  r.TcpIn = TcpThroughput(inB, inA, kAddrA);
  r.TcpOut = TcpThroughput(inA, inB, kAddrB);
  return r;
}

}  // namespace

int main() {
  if (const std::string why = NamespacesUnavailable(); !why.empty()) {
    std::fprintf(stderr, "harness_forwarder: %s\n", why.c_str());
    return 2;
  }
  try {
    TNamespacePair ns;
    // B's end stands for the wire: frames no longer than the MTU.
    Sh("ip netns exec " + ns.B() + " ethtool -K vethb tso off gso off gro off tx-udp-segmentation off");
    std::printf("measuring the veth pair alone...\n");
    std::fflush(stdout);
    const TFigures direct = MeasureAll(ns);
    // The same pair with A's end as the forwarder leaves it: no offloads.
    std::printf("measuring the veth pair with A's offloads off...\n");
    std::fflush(stdout);
    TFigures plain{};
    {
      TOffloadSwitch off;
      ns.InA([&] { off.Disable("vetha"); });
      plain = MeasureAll(ns);
      ns.InA([&] { off.Restore(); });
    }

    TFigures forwarded{};
    uint64_t drops = 0;
    {
      TForwarder fwd;
      ns.InA([&] { fwd.Bind("vetha", "orvb%d"); });
      std::thread runner([&] {
        ns.InA([&] { fwd.Run(); });
      });
      std::printf("measuring with the forwarder on %s <-> %s...\n", "vetha", fwd.Tap().Name().c_str());
      std::fflush(stdout);
      forwarded = MeasureAll(ns);
      fwd.Stop();
      runner.join();
      drops = fwd.Lower().Received().Oversize;
      ns.InA([&] { fwd.Unbind(); });
    }

    std::printf("measuring with orvdrv on vetha passing every frame (mode 0)...\n");
    std::fflush(stdout);
    TFigures passed{};
    {
      ns.EnterA();
      const pid_t host = SpawnOrvdrv(ORVDRV_PATH, {"vetha"});
      ns.Leave();
      HANDLE driver = host > 0 ? WaitForDriver(1) : nullptr;
      if (!driver) throw std::runtime_error("orvdrv did not start");
      CloseFilterDriver(driver);
      passed = MeasureAll(ns);
      kill(host, SIGTERM);
      waitpid(host, nullptr, 0);
    }

    std::printf("measuring with orvdrv on vetha and a client echoing every frame...\n");
    std::fflush(stdout);
    TFigures driven{};
    uint64_t echoed = 0;
    {
      ns.EnterA();
      const pid_t host = SpawnOrvdrv(ORVDRV_PATH, {"vetha"});
      ns.Leave();
      HANDLE driver = host > 0 ? WaitForDriver(1) : nullptr;
      if (!driver) throw std::runtime_error("orvdrv did not start");
      AdapterListRecord list{};
      GetTcpipBoundAdaptersInfo(driver, &list);
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> frames{0};
      std::thread client([&] { RunClient(driver, list.Handles[0], TClientAction::Echo, stop, frames); });
      driven = MeasureAll(ns);
      stop = true;
      client.join();
      echoed = frames.load();
      CloseFilterDriver(driver);
      kill(host, SIGTERM);
      waitpid(host, nullptr, 0);
    }

    std::printf("\n%-32s %11s %11s %11s %11s %11s %9s %9s %9s %9s\n", "", "veth pair", "no offload", "forwarder",
                "orvdrv m0", "orvdrv m3", "fwd/veth", "fwd/nooff", "m0/veth", "m3/veth");
    auto row = [](const char* what, double a, double b, double c, double d, double e) {
      auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
      std::printf("%-32s %11.0f %11.0f %11.0f %11.0f %11.0f %9.3f %9.3f %9.3f %9.3f\n", what, a, b, c, d, e,
                  ratio(c, a), ratio(c, b), ratio(d, a), ratio(e, a));
    };
    row("64-byte frames in (frames/s)", direct.FramesIn64, plain.FramesIn64, forwarded.FramesIn64, passed.FramesIn64,
        driven.FramesIn64);
    row("64-byte frames out (frames/s)", direct.FramesOut64, plain.FramesOut64, forwarded.FramesOut64,
        passed.FramesOut64, driven.FramesOut64);
    row("1514-byte frames in (frames/s)", direct.FramesIn1514, plain.FramesIn1514, forwarded.FramesIn1514,
        passed.FramesIn1514, driven.FramesIn1514);
    row("1514-byte frames out (frames/s)", direct.FramesOut1514, plain.FramesOut1514, forwarded.FramesOut1514,
        passed.FramesOut1514, driven.FramesOut1514);
    row("TCP in (Mbit/s)", direct.TcpIn, plain.TcpIn, forwarded.TcpIn, passed.TcpIn, driven.TcpIn);
    row("TCP out (Mbit/s)", direct.TcpOut, plain.TcpOut, forwarded.TcpOut, passed.TcpOut, driven.TcpOut);
    std::printf("frames too long for the forwarder: %llu\n", static_cast<unsigned long long>(drops));
    std::printf("frames the orvdrv client echoed: %llu\n", static_cast<unsigned long long>(echoed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harness_forwarder: %s\n", e.what());
    return 1;
  }
  return 0;
}
