// make run's script (tools/run.sh) in a network namespace of its own: it makes the
// demonstration network, starts orvdrv and LMCore, lets the client's traffic through, and
// Ctrl-C leaves no namespace, veth, TAP device or moved address behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Netns.h"
#include "Traffic.h"
#include "Process.h"

namespace {

// The build folder that make run would pass: the one that holds driver/orvdrv.
std::string BuildFolder() {
  const std::string orvdrv = ORVDRV_PATH;
  return orvdrv.substr(0, orvdrv.size() - std::string("/driver/orvdrv").size());
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Ns = std::make_unique<TNamespacePair>();
    // The script's own network: in A, away from this machine's interfaces.
    Ns->EnterA();
    Client = "lmdemo" + std::to_string(getpid());
  }
  void TearDown() override {
    if (Script > 0) {
      SignalProcess(Script, SIGKILL);
      waitpid(Script, nullptr, 0);
    }
    if (Output >= 0) close(Output);
    if (!Client.empty()) Sh("ip netns del " + Client);
    if (Ns) Ns->Leave();
    Ns.reset();
  }

  // Starts the script with its stderr on a pipe.
  void Start() {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Script = fork();
    if (Script == 0) {
      dup2(fds[1], STDERR_FILENO);
      dup2(fds[1], STDOUT_FILENO);
      setenv("LM_DEMO_NS", Client.c_str(), 1);
      setenv("IFACE", "", 1);
      const std::string script = std::string(LM_SOURCE_DIR) + "/tools/run.sh";
      const std::string build = BuildFolder();
      execl("/bin/bash", "bash", script.c_str(), build.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    Output = fds[0];
    ASSERT_GT(Script, 0);
  }

  // Reads the script's output until it holds 'text'; false at its end or after 30 s.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Text.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{Output, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(Output, buffer, sizeof buffer);
      if (n <= 0) return false;
      Text.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Sends 'size' bytes from the client namespace to a listener on 198.51.100.1 in A; the
  // bytes that arrived.
  size_t TransferFromClient(size_t size) {
    uint16_t port = 0;
    const int listener = TcpListener("198.51.100.1", port);
    EXPECT_GE(listener, 0);
    size_t received = 0;
    std::thread server([&] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[65536];
      for (ssize_t n; (n = read(c, buffer, sizeof buffer)) > 0;) received += static_cast<size_t>(n);
      close(c);
    });
    Sh("head -c " + std::to_string(size) + " /dev/zero | timeout 20 ip netns exec " + Client + " nc -N 198.51.100.1 " +
       std::to_string(port));
    server.join();
    close(listener);
    return received;
  }

  std::unique_ptr<TNamespacePair> Ns;
  std::string Client;
  pid_t Script = -1;
  int Output = -1;
  std::string Text;
};

}  // namespace

TEST_F(RunScript, TheDemonstrationNetworkCarriesTrafficAndCtrlCGivesEverythingBack) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // LMCore's own lines, once it has started, come last.
  ASSERT_TRUE(WaitFor("usage page:")) << Text;
  EXPECT_NE(Text.find("command port: 8701"), std::string::npos) << Text;
  // The address has moved from the veth's near end to orvdrv's TAP device.
  EXPECT_EQ(Text.find("now on lmdemo0"), std::string::npos) << Text;
  EXPECT_EQ(Sh("ip -o addr show dev lmdemo0 | grep -q 198.51.100.1"), 1);

  EXPECT_TRUE(Ping(Client, "198.51.100.1"));
  // Full-size frames from the client pass too.
  EXPECT_EQ(TransferFromClient(16 << 20), size_t{16} << 20);

  ASSERT_EQ(SignalProcess(Script, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(Script, &status, 0), Script);
  Script = -1;
  WaitFor("network is removed");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << Text;
  EXPECT_NE(Sh("ip netns list | grep -qw " + Client), 0) << "the client namespace is left";
  EXPECT_NE(Sh("ip link show lmdemo0"), 0) << "the veth pair is left";
  EXPECT_NE(Sh("ip tuntap show | grep -q ."), 0) << "a TAP device is left";
  EXPECT_NE(Sh("ip -o addr | grep -q 198.51.100"), 0) << "an address is left";
}
