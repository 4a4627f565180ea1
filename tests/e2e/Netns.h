// Network namespaces for tests: two namespaces joined by a veth pair, created with `ip` under
// names of their own and deleted again whatever the test's outcome.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// An IPv4 socket address from its text and port.
inline sockaddr_in InetAddress(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Why the namespace tests cannot run here, or empty when they can.
std::string NamespacesUnavailable();

// Runs a shell command (set-up with `ip`); its exit status. Output goes to stderr when
// verbose, else nowhere.
int Sh(const std::string& command);
// What a shell command prints, stdout and stderr.
std::string Output(const std::string& command);
// Whether the condition holds within the time limit (polled every 10 ms).
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

class TNamespacePair {
 public:
  // Creates "<prefix>a<pid>-<n>" and "...b...", a veth pair "vetha" (in A) and "vethb" (in B),
  // 10.201.0.1/24 and fd00:201::1/64 on vetha, 10.201.0.2/24 and fd00:201::2/64 on vethb,
  // and in A a route 10.202.0.0/24 via 10.201.0.2. Raises std::runtime_error.
  TNamespacePair();
  ~TNamespacePair();  // deletes both namespaces

  const std::string& A() const { return FA; }
  const std::string& B() const { return FB; }
  // Runs fn on a thread inside namespace A or B and waits for it.
  void InA(const std::function<void()>& fn) const { Run(FFdA, fn); }
  void InB(const std::function<void()>& fn) const { Run(FFdB, fn); }
  // Moves the calling thread into A (threads it starts later stay there too) and back.
  void EnterA();
  void Leave();

 private:
  static void Run(int fd, const std::function<void()>& fn);
  std::string FA, FB;
  int FFdA = -1, FFdB = -1, FHome = -1;
};
