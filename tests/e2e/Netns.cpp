/*
 * Builds two network namespaces joined by a veth link, runs test code inside them and removes them
 * afterwards. The constructor runs its set-up as shell commands through Sh, then keeps descriptors
 * of both namespaces and of the one its thread was in. EnterA and Leave move the calling thread
 * itself, while Run leaves the caller where it is and uses a short-lived thread.
 */
#include "Netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <vector>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "ProcessRoot.h"

std::string NamespacesUnavailable() {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (Sh("ip netns list") != 0) return "`ip netns` is unavailable";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is unavailable";
  return {};
}

// Gives the exit code, or -1 when the shell did not exit normally. The redirection silences only
// the last command of a pipeline.
int Sh(const std::string& command) {
  const int r = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string Output(const std::string& command) {
  std::string text;
  if (FILE* f = popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    pclose(f);
  }
  return text;
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

std::atomic<int> gCounter{0};

// Namespaces left behind by a test program that crashed: their owner's process is gone.
void DeleteOrphans() {
  DIR* d = opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> orphans;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Both prefixes are 7 characters long and strtol stops at the dash: "lmtesta4711-0" gives
    // 4711.
    if (name.rfind("lmtesta", 0) != 0 && name.rfind("lmtestb", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 7, nullptr, 10);
    // Signal 0 only probes for the process; any error but ESRCH leaves the namespace alone.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) orphans.push_back(name);
  }
  closedir(d);
  for (const auto& name : orphans) Sh("ip netns del " + name);
}

}  // namespace

TNamespacePair::TNamespacePair() {
  DeleteOrphans();
  // Interfaces of the same name live in every test's namespaces: records kept by interface
  // name go to a folder of this process.
  static const std::string root = MakeProcessRoot("e2e-");
  (void)root;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(gCounter++);
  FA = "lmtesta" + tag;
  FB = "lmtestb" + tag;
  const std::string a = "ip -n " + FA + " ", b = "ip -n " + FB + " ";
  // Order matters: the route comes last because its gateway must be reachable through vetha.
  const std::string steps[] = {
      "ip netns add " + FA,
      "ip netns add " + FB,
      a + "link add vetha type veth peer name vethb netns " + FB,
      a + "link set lo up",
      b + "link set lo up",
      a + "addr add 10.201.0.1/24 dev vetha",
      a + "addr add fd00:201::1/64 dev vetha nodad",
      b + "addr add 10.201.0.2/24 dev vethb",
      b + "addr add fd00:201::2/64 dev vethb nodad",
      a + "link set vetha up",
      b + "link set vethb up",
      a + "route add 10.202.0.0/24 via 10.201.0.2",
  };
  for (const auto& s : steps) {
    if (Sh(s) != 0) {
      // The destructor does not run when a constructor throws, so a half-built pair is removed
      // here.
      Sh("ip netns del " + FA);
      Sh("ip netns del " + FB);
      throw std::runtime_error("Namespace set-up failed: " + s);
    }
  }
  FFdA = open(("/run/netns/" + FA).c_str(), O_RDONLY | O_CLOEXEC);
  FFdB = open(("/run/netns/" + FB).c_str(), O_RDONLY | O_CLOEXEC);
  // A namespace belongs to a thread, hence thread-self.
  FHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

TNamespacePair::~TNamespacePair() {
  Leave();
  // An open descriptor would keep a namespace alive after its name is deleted.
  for (int fd : {FFdA, FFdB, FHome})
    if (fd >= 0) close(fd);
  Sh("ip netns del " + FA);
  Sh("ip netns del " + FB);
}

void TNamespacePair::EnterA() {
  if (setns(FFdA, CLONE_NEWNET) != 0) throw std::runtime_error("Cannot enter " + FA);
}

void TNamespacePair::Leave() {
  if (FHome >= 0) setns(FHome, CLONE_NEWNET);
}

void TNamespacePair::Run(int fd, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      if (setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("Cannot enter a namespace");
      fn();
    } catch (...) {
      // An exception leaving the thread would end the process, so it is carried over and rethrown
      // after the join.
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}
