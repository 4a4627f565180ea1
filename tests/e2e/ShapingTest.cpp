// Shaping live traffic: orvdrv on vetha, the engine in this process with one rule and the
// dequeue thread, UDP offered at twice the rule's rate through the interface each way. What
// arrives from the first second on is the rule's rate, within loose bounds (the harness in
// bench/ gives the tight figures).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Core.Dequeue.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "EngineHost.h"
#include "OrvdrvFixture.h"
#include "RuleTestUtil.h"

namespace {

using TClock = std::chrono::steady_clock;
// A datagram of 1472 bytes makes a 1514-byte frame.
constexpr size_t Payload = 1472, FrameBytes = Payload + 42;

class Shaping : public OrvdrvFixture {
 protected:
  void TearDown() override {
    Dequeue.reset();
    if (Engine) Engine->StopThreads();
    CoreRuleList = nullptr;
    Rules.reset();
    Engine.reset();
    OrvdrvFixture::TearDown();
  }

  void StartEngine(int32_t rate) {
    StartHost({"vetha"});
    Engine = std::make_unique<TEngineHost>(Driver);
    CoreSettings.SetMaxQueueSize(100);
    CoreSettings.SetDontQueueACK(true);
    Rules = std::make_unique<TCoreRuleList>();
    Rules->LockedAddItem(TestRule(1, rate, rate));
    CoreRuleList = Rules.get();
    Engine->StartThreads();
    Dequeue = StartThread<TDequeueThread>();
  }

  // UDP from one namespace to the other at rate x 2 bytes of frames a second for three
  // seconds; the frame bytes a second that arrived from the first second on.
  double Delivered(bool fromB, int32_t rate) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9200);
    inet_pton(AF_INET, fromB ? "10.201.0.1" : "10.201.0.2", &address.sin_addr);
    std::atomic<bool> stop{false}, ready{false};
    std::atomic<uint64_t> datagrams{0};
    const auto in = [this](bool b, const std::function<void()>& fn) { b ? Ns->InB(fn) : Ns->InA(fn); };
    std::thread receiver([&] {
      in(!fromB, [&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        timeval tv{0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ready = true;
        char buffer[2048];
        while (!stop)
          if (recv(s, buffer, sizeof buffer, 0) == ssize_t(Payload)) ++datagrams;
        close(s);
      });
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread sender([&] {
      in(fromB, [&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        std::vector<char> payload(Payload, 'x');
        const auto start = TClock::now();
        double sent = 0;
        while (!stop) {
          const double due = std::chrono::duration<double>(TClock::now() - start).count() * 2 * rate;
          for (; sent < due; sent += FrameBytes) send(s, payload.data(), payload.size(), 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(s);
      });
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t d0 = datagrams;
    const auto t0 = TClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t d1 = datagrams;
    const double seconds = std::chrono::duration<double>(TClock::now() - t0).count();
    stop = true;
    sender.join();
    receiver.join();
    return double(d1 - d0) * FrameBytes / seconds;
  }

  std::unique_ptr<TEngineHost> Engine;
  std::unique_ptr<TCoreRuleList> Rules;
  TThreadPtr<TDequeueThread> Dequeue;
};

TEST_F(Shaping, UdpAtTwiceTheRateIsCutToTheRateEachWay) {
  constexpr int32_t Rate = 250000;  // 2 Mbit/s
  ASSERT_NO_FATAL_FAILURE(StartEngine(Rate));
  const double in = Delivered(true, Rate), out = Delivered(false, Rate);
  EXPECT_GT(in, 0.9 * Rate);
  EXPECT_LT(in, 1.1 * Rate);
  EXPECT_GT(out, 0.9 * Rate);
  EXPECT_LT(out, 1.1 * Rate);
  // The stream was stored when the first frame made it.
  EXPECT_TRUE(Engine->TakeLog().empty());
  TLockGuard<TContainerLock> guard(*Rules);
  const TCoreRuleStreamItem& stream = *Rules->Items(0)->Streams().All()[0];
  EXPECT_GT(stream.RecvBytes, 2 * Rate);
  EXPECT_GT(stream.SendBytes, 2 * Rate);
}

}  // namespace
