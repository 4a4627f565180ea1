// Child processes: a program started from an argument list (never through a shell) and waited
// for with a time limit, its output optionally read back. What the service-control code runs:
// the program itself with its install switches, and systemctl.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The path of the running program's file.
std::string ProgramFileName();

class TChildProcess {
 public:
  TChildProcess() = default;
  // Closes the output pipe. A child that has not ended is left running.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts Args[0] (looked up on PATH when it holds no '/') with the environment and working
  // folder of this process, the signal mask empty and default signal handling, and only
  // descriptors 0 to 2 open; its standard output goes into a pipe when CaptureOutput is set.
  // False when it cannot be started.
  bool Start(const std::vector<std::string>& Args, bool CaptureOutput = false);
  // Waits up to Milliseconds for the child to end, reading its output meanwhile; true when it
  // has ended.
  bool WaitFor(uint32_t Milliseconds);

  // Once ended: the exit status, or 128 plus the number of the signal that ended it.
  int ExitCode() const { return FExitCode; }
  const std::string& Output() const { return FOutput; }
  pid_t Pid() const { return FPid; }

 private:
  // Reads what is there within TimeoutMs; true when it read something.
  bool ReadOutput(int TimeoutMs);

  pid_t FPid = -1;
  int FOutputFd = -1;
  bool FEnded = false;
  int FExitCode = -1;
  std::string FOutput;
};

// kill(2) of one process: a pid that names none (0, or the -1 of a failed fork or of a child
// already waited for) is refused with ESRCH, since kill would signal a whole process group or
// every process that the caller may signal.
int SignalProcess(pid_t Pid, int Signal);

// Runs the program to its end, at most Milliseconds: its exit code, or -1 when it could not be
// started or did not end in time. Its standard output lands in Output when given.
int RunProcess(const std::vector<std::string>& Args, uint32_t Milliseconds, std::string* Output = nullptr);
