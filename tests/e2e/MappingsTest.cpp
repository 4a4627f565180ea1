// Port and URL mappings against a real host stack: orvdrv binds vetha in namespace A, and a
// client of the driver in this process treats every frame as the packet path does (sent
// frames restored before they are classified, received ones redirected on the pass path).
// Clients in namespace B talk to servers "behind" A at 10.203.0.0/24 that are A itself: the
// kernels on both sides check every address, port and checksum that the mappings wrote.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core.Frame.h"
#include "Core.HWMap.h"
#include "Core.Mappings.h"
#include "MappingRules.h"
#include "OrvdrvFixture.h"

namespace {

const std::string PortalURL = "http://portal.example/welcome?from=lan";

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(ip);
  a.sin_port = htons(port);
  return a;
}

int Socket(int type, int seconds = 10) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Datagrams larger than the path go out fragmented.
  const int dont = IP_PMTUDISC_DONT;
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  return fd;
}

// Sends a request to ip:port and reads the answer until the server closes; empty when the
// connection fails.
std::string Exchange(const char* ip, uint16_t port, const std::string& request) {
  const int fd = Socket(SOCK_STREAM);
  const sockaddr_in to = Address(ip, port);
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
  }
  close(fd);
  return answer;
}

class MappingsE2ETest : public OrvdrvFixture {
 protected:
  void SetUp() override {
    OrvdrvFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Sh("ip -n " + Ns->B() + " route add 10.203.0.0/24 via 10.201.0.1"), 0);
    ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
    const AdapterListRecord list = Adapters();
    std::memcpy(MAC.FValue.data(), list.CurrentAddress[0], 6);
    {
      TLockGuard<TContainerLock> guard(HWMap);
      HWMap.Clear();
      HWMap.Add(THWMap::MakeKey(MAC.FValue.data(), TAddrType::atIPv4), StrToIPAddr("10.201.0.1"));
    }
    {
      // The items' servers listen in A, this thread's namespace.
      TLockGuard<TContainerLock> guard(List);
      auto portal = std::make_unique<TCoreMappingItem>();
      portal->SetID(1);
      portal->MappingType = TMappingType::mtRedirectURL;
      portal->SetRedirectURL(PortalURL);
      List.Add(std::move(portal));
      auto local = std::make_unique<TCoreMappingItem>();
      local->SetID(2);
      local->MappingType = TMappingType::mtLocalPort;
      local->LocalPort = 3128;
      List.Add(std::move(local));
    }
    Rules.Add(10, 1, "80");
    Rules.Add(11, 2, "8080");
    const ADAPTER_HANDLE adapter = Adapter();
    Client = std::thread([this, adapter] {
      RunClient(Driver, adapter, TClientAction::Echo, Stop, Frames, [this](INTERMEDIATE_BUFFER& b) { Process(b); });
    });
  }

  void TearDown() override {
    Stop = true;
    if (Client.joinable()) Client.join();
    {
      TLockGuard<TContainerLock> guard(List);
      List.Clear();
    }
    {
      TLockGuard<TContainerLock> guard(HWMap);
      HWMap.Clear();
    }
    OrvdrvFixture::TearDown();
  }

  // The packet path's share: the restore before classification, the rule (here by its
  // destination port alone) and the redirect on the pass path.
  void Process(INTERMEDIATE_BUFFER& b) {
    TFrameInfo fi = ParseFrame(b);
    if (b.Direction == PACKET_FLAG_ON_SEND) {
      List.RestoreFrame(fi, b);
      return;
    }
    int32_t index = -1;
    uint32_t id = 0;
    if (fi.Flags.Contains(TFrameFlag::ffPorts) && (fi.DstPort == 80 || fi.DstPort == 8080)) {
      index = fi.DstPort == 80 ? 0 : 1;
      id = fi.DstPort == 80 ? 10 : 11;
    }
    List.RedirectFrame(MAC, Rules, index, id, b);
  }

  // A listener of A on 0.0.0.0:3128 of the given type.
  int LocalServer(int type) {
    const int fd = Socket(type);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = Address("0.0.0.0", 3128);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 8), 0);
    }
    return fd;
  }

  THWAddr MAC{};
  TCoreMappingList List;
  TTestRuleList Rules;
  std::atomic<bool> Stop{false};
  std::atomic<uint64_t> Frames{0};
  std::thread Client;
};

// A browser in B that asks a web server for a page gets the portal's redirect, over a
// connection whose every frame the mappings rewrote; many clients at once, some of them
// hostile, change nothing for the next one.
TEST_F(MappingsE2ETest, HttpToAnyServerIsAnsweredByThePortal) {
  std::string answer;
  Ns->InB([&] { answer = Exchange("10.203.0.80", 80, "GET /news/today.html HTTP/1.1\r\nHost: news.example\r\n\r\n"); });
  EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
  EXPECT_NE(answer.find("Location: " + PortalURL + "\r\n"), std::string::npos) << answer;

  Ns->InB([&] {
    std::vector<std::thread> clients;
    std::atomic<int> redirected{0};
    for (int i = 0; i < 24; ++i)
      clients.emplace_back([&, i] {
        const std::string ip = "10.203.0." + std::to_string(1 + i);
        std::string request;
        switch (i % 4) {
          case 0: request = "GET / HTTP/1.0\r\n\r\n"; break;
          case 1: request = std::string(3000, '\x01') + "\r\n\r\n"; break;
          case 2: request = "POST /login HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"; break;
          default: request = "GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n"; break;
        }
        const std::string got = Exchange(ip.c_str(), 80, request);
        if (i % 4 == 0 && got.find("Location: " + PortalURL) != std::string::npos) ++redirected;
        if (i % 4 == 2 && got.rfind("HTTP/1.1 405", 0) != 0) ADD_FAILURE() << "POST: " << got.substr(0, 40);
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(redirected, 6);
  });
  Ns->InB([&] { answer = Exchange("10.203.0.80", 80, "GET / HTTP/1.0\r\n\r\n"); });
  EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
}

// A local-port mapping carries a whole TCP transfer both ways, and UDP datagrams larger
// than a frame, which both kernels fragment: the host gets each datagram whole on the local
// port, and its fragmented answer reaches a client that accepts datagrams only from the
// address and port it contacted.
TEST_F(MappingsE2ETest, LocalPortCarriesTcpAndFragmentedUdp) {
  const int tcp = LocalServer(SOCK_STREAM);
  std::thread echo([tcp] {
    const int c = accept(tcp, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    ssize_t n;
    while ((n = recv(c, buf, sizeof buf, 0)) > 0)
      if (send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
    close(c);
  });
  std::vector<char> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 12));
  std::vector<char> back;
  Ns->InB([&] {
    const int fd = Socket(SOCK_STREAM);
    const sockaddr_in to = Address("10.203.0.53", 8080);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    std::thread sender([&] {
      (void)!send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
    });
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) back.insert(back.end(), buf, buf + n);
    sender.join();
    close(fd);
  });
  echo.join();
  close(tcp);
  EXPECT_TRUE(back == data) << back.size() << " bytes came back";

  const int udp = LocalServer(SOCK_DGRAM);
  std::atomic<int> whole{0};
  std::thread answer([&] {
    for (int i = 0; i < 3; ++i) {
      char buf[65536];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) return;
      whole += n == 4000;
      sendto(udp, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  int answers = 0;
  Ns->InB([&] {
    const int fd = Socket(SOCK_DGRAM, 3);
    const sockaddr_in to = Address("10.203.0.53", 8080);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    for (int i = 0; i < 3; ++i) {
      std::string datagram(4000, char('a' + i));
      ASSERT_EQ(send(fd, datagram.data(), datagram.size(), 0), 4000);
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      answers += n == 4000 && std::string(buf, size_t(n)) == datagram;
    }
    close(fd);
  });
  answer.join();
  close(udp);
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(answers, 3);
}

}  // namespace
