// Traffic for the namespace tests: pings and a TCP transfer echoed back, both checked.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Netns.h"

// Pings an address from a namespace: true when every echo came back.
inline bool Ping(const std::string& ns, const std::string& address, int count = 2) {
  return Sh("ip netns exec " + ns + " ping -n -q -c " + std::to_string(count) + " -i 0.2 -W 1 " + address) == 0;
}

// A TCP socket listening on an IPv4 address of the calling thread's namespace, on a port the
// system picks (returned in port); -1 when it cannot be made.
inline int TcpListener(const char* address, uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(address);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(a.sin_port);
  return listener;
}

// Echoes one TCP connection on B's address 10.201.0.2; the client in the calling thread's
// namespace (A) sends the data and reads it all back.
inline void EchoTransfer(TNamespacePair& ns, size_t size) {
  int listener = -1;
  uint16_t port = 0;
  ns.InB([&] {
    listener = TcpListener("10.201.0.2", port);
    ASSERT_GE(listener, 0);
  });
  timeval tv{10, 0};
  std::thread server([&] {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0)
      if (write(c, buf, size_t(n)) != n) break;
    close(c);
  });
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 131 + (i >> 12));
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("10.201.0.2");
  to.sin_port = htons(port);
  std::vector<uint8_t> back;
  if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::thread sender([&] {
      size_t at = 0;
      while (at < data.size()) {
        const ssize_t n = write(c, data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      shutdown(c, SHUT_WR);
    });
    char buf[65536];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) back.insert(back.end(), buf, buf + n);
    sender.join();
  } else {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  close(c);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  server.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echoed data differs";
}

