// An HTTP endpoint with the command port's limits in one network namespace, attacked from
// many addresses of another: idle connections from 64 addresses, 16 each, neither lock a
// normal client out while they last nor leave the port dead once the attacker vanishes (its
// packets dropped, its connections never closed); nor do connections busy before their login
// (stalled form bodies, logins of addresses slowed by their failures), more than the server
// holds.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "Core.Http.Server.h"
#include "LMCoreFixture.h"
#include "Netns.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int AttackAddresses = 64;    // 10.201.0.64 to 10.201.0.127
constexpr int ConnectionsEach = 16;

// POST with a login, as the command port; the command port's limits.
class TCommandLike : public TCoreHttpServer {
 public:
  TCommandLike() {
    SetAllowedMethods({TCoreHttpMethod::hmPost});
    SetLoginMethods({TCoreHttpMethod::hmPost});
    SetKeepAlive(true);
    TCoreHttpLimits limits = Limits();
    limits.MaxConnections = 1024;
    limits.MaxConnectionsPerAddress = ConnectionsEach;
    SetLimits(limits);
    SetPort(0);
  }
  ~TCommandLike() override { Stop(); }
  using TCoreHttpServer::SetLimits;

 protected:
  void DoPost(TCoreHttpRequest&, TCoreHttpResponse& response) override { response.Body << "<root/>"; }
  bool AuthorizePost(const std::string& user, const std::string& password, int32_t& level) override {
    level = 0;
    return user == "admin" && password == "secret";
  }
};

// A connection from source to 10.201.0.1:port, not blocking; -1 when it cannot be made.
int Connect(const std::string& source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in from = InetAddress(source.c_str(), 0), to = InetAddress("10.201.0.1", port);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The status of one request of the normal client on a new connection; 0 when none came
// within the limit.
int NormalRequest(uint16_t port, std::chrono::milliseconds limit, const std::string& credentials = "admin:secret",
                  const std::string& body = "") {
  const auto deadline = TClock::now() + limit;
  const int fd = Connect("10.201.0.2", port);
  if (fd < 0) return 0;
  const std::string text = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic " +
                           EncodeBase64(credentials) + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  std::string answer;
  size_t sent = 0;
  while (TClock::now() < deadline) {
    pollfd p{fd, short(sent < text.size() ? POLLOUT : POLLIN), 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (sent < text.size()) {
      const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      continue;
    }
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, size_t(n));
  }
  close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

}  // namespace

// The attacker's connections from addresses 10.201.0.(64 + i / 16), each sending text(i) when
// made and made again when the server closes it (or answers), until it vanishes: from then on
// it neither sends nor closes anything. open: those it holds.
void Attack(TNamespacePair& ns, uint16_t port, int addresses, const std::function<std::string(size_t)>& text,
            const std::atomic<bool>& vanished, const std::atomic<bool>& stop, std::atomic<int>& open) {
  ns.InB([&] {
    std::vector<int> fds(size_t(addresses) * ConnectionsEach, -1);
    std::vector<bool> sent(fds.size(), false);
    while (!stop) {
      int live = 0;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && !vanished) {
          char buffer[4096];
          const ssize_t n = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
          if (n >= 0 || (errno != EAGAIN && errno != ENOTCONN)) {
            close(fds[i]);
            fds[i] = -1;
          } else if (!sent[i] && !text(i).empty()) {
            const std::string t = text(i);
            sent[i] = send(fds[i], t.data(), t.size(), MSG_NOSIGNAL) == ssize_t(t.size());
          }
        }
        if (fds[i] < 0 && !vanished) {
          fds[i] = Connect("10.201.0." + std::to_string(64 + i / ConnectionsEach), port);
          sent[i] = false;
        }
        live += fds[i] >= 0;
      }
      open = live;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });
}

// Drops every IPv4 frame from 10.201.0.64/26 on its way out of B.
int Vanish(TNamespacePair& ns) {
  return Sh("ip netns exec " + ns.B() + " tc qdisc add dev vethb clsact && ip netns exec " + ns.B() +
            " tc filter add dev vethb egress bpf da bytecode "
            "'7,40 0 0 12,21 0 3 2048,32 0 0 26,84 0 0 4294967232,21 1 0 180944960,6 0 0 0,6 0 0 2'");
}

// The normal client is answered 20 times in a row while the attack lasts, and at once after
// the attacker vanishes (its packets dropped on their way out of B).
void ExpectServedThroughAndAfter(TNamespacePair& ns, const std::function<int()>& normal, std::atomic<bool>& vanished) {
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += normal() == 200;
  EXPECT_EQ(answered, 20);
  ASSERT_EQ(Vanish(ns), 0);
  vanished = true;
  const auto start = TClock::now();
  EXPECT_EQ(normal(), 200);
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(5));
}

TEST(HttpAttack, RequestsBusyBeforeTheirLoginLockNoClientOut) {
  if (const std::string why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TNamespacePair ns;
  ASSERT_EQ(Sh("for i in $(seq 64 127); do ip -n " + ns.B() + " addr add 10.201.0.$i/24 dev vethb || exit 1; done"), 0);
  TCommandLike server;
  // Fewer connections than the attackers make: 32 addresses of stalled forms and 16 of wrong
  // logins, 16 connections each.
  TCoreHttpLimits limits = server.Limits();
  limits.MaxConnections = 256;
  server.SetLimits(limits);
  ns.InA([&] { server.Start(); });
  const uint16_t port = server.GetBoundPorts().at(0);
  const std::string form = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 65536\r\n\r\nu";
  const std::string wrong = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + EncodeBase64("admin:wrong") +
                            "\r\nContent-Length: 0\r\n\r\n";
  std::atomic<bool> vanished{false}, stop{false};
  std::atomic<int> open{0};
  std::thread attacker([&] {
    Attack(ns, port, 48, [&](size_t i) { return i < 32 * ConnectionsEach ? form : wrong; }, vanished, stop, open);
  });
  ASSERT_TRUE(Eventually([&] { return open >= 256; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto normal = [&] {
    int status = 0;
    ns.InB([&] { status = NormalRequest(port, std::chrono::seconds(5)); });
    return status;
  };
  ExpectServedThroughAndAfter(ns, normal, vanished);
  stop = true;
  attacker.join();
}

TEST(HttpAttack, ManyAddressesNeitherLockTheClientOutNorLeaveThePortDeadOnceTheyVanish) {
  if (const std::string why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TNamespacePair ns;
  ASSERT_EQ(Sh("for i in $(seq 64 127); do ip -n " + ns.B() + " addr add 10.201.0.$i/24 dev vethb || exit 1; done"), 0);
  TCommandLike server;
  ns.InA([&] { server.Start(); });
  const uint16_t port = server.GetBoundPorts().at(0);

  // The attacker holds its connections, making each again when the server closes it, until it
  // vanishes: from then on it neither sends nor closes anything.
  std::atomic<bool> vanished{false}, stop{false};
  std::atomic<int> open{0};
  std::thread attacker([&] {
    Attack(ns, port, AttackAddresses, [](size_t) { return std::string(); }, vanished, stop, open);
  });
  ASSERT_TRUE(Eventually([&] { return open >= AttackAddresses * ConnectionsEach; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Every request of the normal client (in B, from B's own address) is answered while the
  // attack lasts, and after it has vanished.
  auto normal = [&] {
    int status = 0;
    ns.InB([&] { status = NormalRequest(port, std::chrono::seconds(5)); });
    return status;
  };
  ExpectServedThroughAndAfter(ns, normal, vanished);
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += normal() == 200;
  EXPECT_EQ(answered, 10);

  stop = true;
  attacker.join();
}

// LMCore under an open-file limit of 1024 fits its servers' connection limits to it and says
// so; an idle flood of more connections than the command port then holds neither locks the
// administrator out nor leaves the port dead once the attacker vanishes.
class HttpAttackOnLMCore : public LMCoreFixture {};

TEST_F(HttpAttackOnLMCore, ALowOpenFileLimitIsSharedAndAnIdleFloodLocksNoOneOut) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore(1, "", 1024));
  ASSERT_TRUE(WaitForLogWhere([](const std::string& line) {
    return line.find("The HTTP server on port 8701 takes at most ") != std::string::npos &&
           line.find("the open-file limit is 1024") != std::string::npos;
  }));
  constexpr int Addresses = 32;  // 512 connections
  ASSERT_EQ(Sh("for i in $(seq 64 95); do ip -n " + Ns->B() + " addr add 10.201.0.$i/24 dev vethb || exit 1; done"), 0);
  std::atomic<bool> vanished{false}, stop{false};
  std::atomic<int> open{0};
  std::thread attacker([&] {
    Attack(*Ns, 8701, Addresses, [](size_t) { return std::string(); }, vanished, stop, open);
  });
  ASSERT_TRUE(Eventually([&] { return open >= Addresses * ConnectionsEach; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string envelope = TAdminClient::Envelope(TXMLCommand::XmlGetSettings);
  auto normal = [&] {
    int status = 0;
    Ns->InB([&] { status = NormalRequest(8701, std::chrono::seconds(5), "admin:", envelope); });
    return status;
  };
  ExpectServedThroughAndAfter(*Ns, normal, vanished);
  stop = true;
  attacker.join();
}
