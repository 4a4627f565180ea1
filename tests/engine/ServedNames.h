// Host names that a test serves itself: a thread in a network and mount namespace of its own,
// whose /etc/hosts and /etc/resolv.conf are files of the test (bind-mounted over the real ones
// in that namespace only) and whose name server is a small DNS responder on 127.0.0.1:53.
// Threads that the body starts stay in the namespaces; nothing outside them sees any change.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/DnsMessageBuilder.h"
#include "../shared/DBTestUtil.h"

class TServedNames {
 public:
  // Reverse names ("1.0.9.10.in-addr.arpa") and the PTR target each answers with; others get
  // NXDOMAIN. hosts is the text of the namespace's /etc/hosts.
  TServedNames(std::map<std::string, std::string> ptr, std::string hosts)
      : FPTR(std::move(ptr)), FHosts(std::move(hosts)) {}

  // Called on the server thread with each query's name before it is answered.
  std::function<void(const std::string&)> OnQuery;
  // Queries are read and never answered.
  std::atomic<bool> Silent{false};

  // The names asked, in order.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> guard(FLock);
    return FAsked;
  }

  // Runs body on a thread inside the namespaces; why they cannot be made, or empty when body
  // ran. folder holds the namespace's files.
  std::string Run(const std::string& folder, const std::function<void()>& body) {
    std::string failure;
    std::thread inside([&] {
      failure = Enter(folder);
      if (!failure.empty()) return;
      std::thread server([this] { Serve(); });
      body();
      FStop = true;
      server.join();
      close(FSocket);
    });
    inside.join();
    return failure;
  }

  // "d.c.b.a.in-addr.arpa" or the nibble form under "ip6.arpa" for an address text.
  static std::string ReverseName(const std::string& address) {
    uint8_t b[16];
    std::string name;
    if (inet_pton(AF_INET, address.c_str(), b) == 1) {
      for (int i = 3; i >= 0; --i) name += std::to_string(b[i]) + ".";
      return name + "in-addr.arpa";
    }
    if (inet_pton(AF_INET6, address.c_str(), b) != 1) return std::string();
    static const char* digits = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
      name += digits[b[i] & 15];
      name += '.';
      name += digits[b[i] >> 4];
      name += '.';
    }
    return name + "ip6.arpa";
  }

 private:
  std::string Enter(const std::string& folder) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("no namespaces: ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts not private: ") + std::strerror(errno);
    const std::string hosts = folder + "/hosts", resolv = folder + "/resolv.conf";
    WriteFile(hosts, FHosts);
    WriteFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    for (const auto& [file, over] : {std::pair{hosts, "/etc/hosts"}, std::pair{resolv, "/etc/resolv.conf"}})
      if (mount(file.c_str(), over, nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind ") + over + ": " + std::strerror(errno);
    // The namespace's loopback is down at first.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = s >= 0 && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    if (s >= 0) close(s);
    if (!up) return std::string("loopback stays down: ") + std::strerror(errno);
    FSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      return std::string("no name server: ") + std::strerror(errno);
    return std::string();
  }

  void Serve() {
    uint8_t q[512];
    while (!FStop) {
      pollfd p{FSocket, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(FSocket, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Header, then one question: its labels, type and class.
      if (n < 17) continue;
      size_t at = 12;
      std::string name;
      while (at < static_cast<size_t>(n) && q[at] != 0 && q[at] < 64) {
        const size_t length = q[at];
        if (at + 1 + length >= static_cast<size_t>(n)) break;
        if (!name.empty()) name += '.';
        for (size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
        at += 1 + length;
      }
      if (at + 5 > static_cast<size_t>(n) || q[at] != 0) continue;
      const size_t questionEnd = at + 5;
      {
        std::lock_guard<std::mutex> guard(FLock);
        FAsked.push_back(name);
      }
      if (OnQuery) OnQuery(name);
      if (Silent) continue;
      std::vector<uint8_t> a(q, q + questionEnd);
      a[2] = 0x84 | (q[2] & 1);  // a response, authoritative, recursion as asked
      a[3] = 0x80;
      a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
      const auto found = FPTR.find(name);
      if (found == FPTR.end()) {
        a[3] |= 3;  // NXDOMAIN
      } else {
        a[7] = 1;
        const std::vector<uint8_t> target = DnsWireName(found->second);
        for (uint8_t byte : {0xC0, 0x0C, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C}) a.push_back(byte);
        a.push_back(static_cast<uint8_t>(target.size() >> 8));
        a.push_back(static_cast<uint8_t>(target.size()));
        a.insert(a.end(), target.begin(), target.end());
      }
      sendto(FSocket, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  const std::map<std::string, std::string> FPTR;
  const std::string FHosts;
  int FSocket = -1;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<std::string> FAsked;
};
