/*
 * Starts a child with posix_spawnp and polls it to its end. Start keeps the read end of an
 * optional pipe; WaitFor alternates a non-blocking waitpid with short reads of that pipe, so a
 * talkative child does not stall on a full one. RunProcess joins the two and kills a child that
 * overruns its time. FPid stays set after the end, so an object runs one child only.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

std::string ProgramFileName() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

TChildProcess::~TChildProcess() {
  if (FOutputFd >= 0) close(FOutputFd);
}

bool TChildProcess::Start(const std::vector<std::string>& Args, bool CaptureOutput) {
  if (Args.empty() || FPid > 0) return false;
  int pipeFds[2] = {-1, -1};
  if (CaptureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (CaptureOutput) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  // The actions run in the order they were added: the pipe must become descriptor 1 before
  // everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The service blocks its stop signals in every thread and ignores SIGPIPE; the child starts
  // as any program would.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this copy of the write end is open, reading would never reach end of file.
  if (CaptureOutput) close(pipeFds[1]);
  if (error != 0) {
    if (CaptureOutput) close(pipeFds[0]);
    return false;
  }
  FPid = pid;
  FOutputFd = CaptureOutput ? pipeFds[0] : -1;
  return true;
}

bool TChildProcess::ReadOutput(int TimeoutMs) {
  // Without a pipe this sleeps instead, which keeps WaitFor's loop from spinning.
  if (FOutputFd < 0) {
    if (TimeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(TimeoutMs));
    return false;
  }
  pollfd p{FOutputFd, POLLIN, 0};
  if (poll(&p, 1, TimeoutMs) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(FOutputFd, buffer, sizeof buffer);
  if (n > 0) {
    // Bounded: what the callers read is a line or two.
    if (FOutput.size() < 65536) FOutput.append(buffer, static_cast<size_t>(n));
    // Also true for bytes dropped beyond the limit, so the pipe keeps draining.
    return true;
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(FOutputFd);
    FOutputFd = -1;
  }
  return false;
}

bool TChildProcess::WaitFor(uint32_t Milliseconds) {
  if (FPid <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
  // Once the child is reaped its pid may be reused, so FEnded keeps later calls from waiting for
  // it again.
  while (!FEnded) {
    int status = 0;
    const pid_t r = waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
      FEnded = true;
      // A child ended by SIGKILL (9) reports 137.
      FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // At most 5 ms pass before the child is checked again; with 2 ms left, the wait is 2.
    ReadOutput(static_cast<int>(std::min<long long>(left, 5)));
  }
  // What the child wrote before it ended (a process it left behind may hold the pipe open).
  while (ReadOutput(0)) {
  }
  return true;
}

int SignalProcess(pid_t Pid, int Signal) {
  if (Pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return kill(Pid, Signal);
}

int RunProcess(const std::vector<std::string>& Args, uint32_t Milliseconds, std::string* Output) {
  TChildProcess child;
  if (!child.Start(Args, Output != nullptr)) return -1;
  if (!child.WaitFor(Milliseconds)) {
    SignalProcess(child.Pid(), SIGKILL);
    // Reaps the killed child, which would otherwise remain as a zombie.
    child.WaitFor(UINT32_MAX);
    return -1;
  }
  if (Output) *Output = child.Output();
  return child.ExitCode();
}
