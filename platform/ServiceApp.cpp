/*
 * Runs one service object as a process, or adds it to and removes it from the service manager, as
 * the command line asks. Run picks the path: Register for installing and removing, RunService for
 * a run that starts the service, waits in sigwait and stops it. Initialize has to come first,
 * before other threads start, because sigwait and StopRequested both rely on the stop signals
 * being blocked and so kept pending.
 */
#include "ServiceApp.h"

#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "Process.h"
#include "SysUtils.h"
#include "ServiceManager.h"

namespace {

// One set serves both the blocking in Initialize and the sigwait in RunService; a signal waited
// for but not blocked could take its default action and end the process.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A note of a run in the foreground to its terminal, written by a thread of its own that is
// waited for a second at most: a terminal that takes nothing (stopped, as Ctrl-S stops it)
// holds up neither the start nor the stop. A note still waiting then is written when the
// terminal takes it again, or is lost with the process.
void Tell(std::string text) {
  // Shared with the detached thread, so the promise outlives this call when the wait below gives
  // up first.
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> done = written->get_future();
  std::thread([text = std::move(text), written] {
    WriteStandardError(text);
    written->set_value();
  }).detach();
  done.wait_for(std::chrono::seconds(1));
}

void Say(bool silent, FILE* to, const std::string& text) {
  if (!silent) std::fprintf(to, "%s\n", text.c_str());
}

}  // namespace

bool FindCmdLineSwitch(int argc, const char* const* argv, std::string_view Switch) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // The length test makes the match exact: for INSTALL (7 characters) "/install" has 8 and
    // matches, "--install" has 9 and does not. It also keeps a[0] from being read in an empty
    // argument.
    if (a.size() == Switch.size() + 1 && (a[0] == '-' || a[0] == '/') &&
        strncasecmp(a.data() + 1, Switch.data(), Switch.size()) == 0)
      return true;
  }
  return false;
}

void TService::LogMessage(const std::string& Message, TEventLogType Type, uint16_t Category, uint32_t EventID) {
  std::string text = Message;
  // Only the first %1 is replaced, and a %1 inside Message stays as it is, since the search comes
  // before the insertion.
  if (const auto it = Messages.find(EventID); it != Messages.end()) {
    text = it->second;
    if (const size_t at = text.find("%1"); at != std::string::npos) text.replace(at, 2, Message);
  }
  ReportEvent(Name, Type, Category, EventID, text);
}

std::string TService::HangupText(bool Stopping) {
  return Stopping ? "Hangup signal: the terminal has gone; the service stops"
                  : "Hangup signal ignored; SIGTERM stops the service";
}

void TService::ServiceHangup(bool Stopping) { LogMessage(HangupText(Stopping), TEventLogType::eltWarning, 0, 0); }

void TServiceApplication::Initialize() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void TServiceApplication::NotifyServiceManager(const std::string& State) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || (socketName[0] != '/' && socketName[0] != '@')) return;
  sockaddr_un address{};
  const size_t length = std::strlen(socketName);
  if (length >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketName, length);
  // A leading '@' stands for an abstract socket, whose name starts with a NUL byte. Every byte of
  // such a name counts, so the length given to sendto ends at the name's last character.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, State.data(), State.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
         socklen_t(offsetof(sockaddr_un, sun_path) + length));
  close(fd);
}

bool TServiceApplication::StopRequested() {
  sigset_t pending;
  sigemptyset(&pending);
  // Looks without taking: the signal stays pending, so a later sigwait still receives it.
  return sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

int TServiceApplication::Run(TService& Service, int argc, const char* const* argv) {
  const bool silent = FindCmdLineSwitch(argc, argv, "SILENT");
  if (FindCmdLineSwitch(argc, argv, "INSTALL")) return Register(Service, silent, true);
  if (FindCmdLineSwitch(argc, argv, "UNINSTALL")) return Register(Service, silent, false);
  return RunService(Service, FindCmdLineSwitch(argc, argv, "f"));
}

int TServiceApplication::Register(TService& Service, bool Silent, bool Install) {
  const std::string verb = Install ? "install" : "uninstall";
  try {
    const auto manager = TServiceManager::Open();
    if (!manager) throw EOSError(EACCES, "Cannot open the service manager: " + TServiceManager::UnitFolder());
    if (Install) {
      Service.ServiceBeforeInstall();
      manager->CreateService({Service.Name, Service.DisplayName, ProgramFileName(), Service.Dependencies});
      Service.ServiceAfterInstall();
    } else {
      manager->DeleteService(Service.Name);
    }
  } catch (const std::exception& e) {
    Say(Silent, stderr, "Service " + Service.Name + " failed to " + verb + ": " + e.what());
    return 1;
  }
  Say(Silent, stdout, "Service " + Service.Name + " " + verb + "ed");
  return 0;
}

int TServiceApplication::RunService(TService& Service, bool Foreground) {
  if (Foreground) SetEventLogEcho(true);
  bool started = true;
  Service.ServiceStart(started);
  // A start that a stop cut short is no failure.
  if (!started) return StopRequested() ? 0 : 1;
  // Sent only after a successful ServiceStart, since Type=notify in the unit makes systemd hold
  // the start open until this arrives.
  NotifyServiceManager("READY=1");
  if (Foreground) Tell(Service.DisplayName + " started; Ctrl-C stops it.\n" + Service.StartedText());
  const sigset_t set = StopSignals();
  for (;;) {
    int received = 0;
    // A stop that arrived during the start is still pending and is returned at once.
    if (sigwait(&set, &received) != 0) continue;
    if (received != SIGHUP) break;
    Service.ServiceHangup(Foreground);
    if (Foreground) break;
  }
  NotifyServiceManager("STOPPING=1");
  if (Foreground) Tell(Service.DisplayName + " stopping.\n");
  bool stopped = true;
  Service.ServiceStop(stopped);
  return 0;
}
