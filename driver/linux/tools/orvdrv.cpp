// orvdrv: the packet filter driver as a process. Binds the interfaces named in the driver's
// registry values and on the command line, serves the control device on
// $LM_ROOT/run/orvdrv.sock and runs in the foreground (also under systemd) until SIGINT or
// SIGTERM, then gives every interface back. A hangup (SIGHUP) stops it the same way when it
// runs with -f, since its terminal has gone; without -f it is logged and ignored: systemd
// never stops a service with it, and a stray one must not take the filter away.
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverHost.h"

namespace {

std::mutex gHostLock;
TDriverHost* gHost = nullptr;  // guarded by gHostLock
bool gStopWanted = false;      // a stop before the host was there; guarded by gHostLock

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

// Waits for the signals (blocked in every thread) and acts on each; runs until the process ends.
void WaitForSignals(bool foreground, const THostLog& log) {
  const sigset_t set = HandledSignals();
  for (;;) {
    int received = 0;
    if (sigwait(&set, &received) != 0) continue;
    if (received == SIGHUP && !foreground) {
      log(LOG_WARNING, "Hangup signal ignored; SIGTERM stops orvdrv");
      continue;
    }
    if (received == SIGHUP) log(LOG_WARNING, "Hangup signal: the terminal has gone; giving every interface back");
    std::lock_guard<std::mutex> guard(gHostLock);
    gStopWanted = true;
    if (gHost != nullptr) gHost->Stop();
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: orvdrv [-f] [--tap TEMPLATE] [INTERFACE...]\n"
               "  -f              copy the log to stderr (a hangup then stops orvdrv)\n"
               "  --tap TEMPLATE  names of the TAP devices (default orv%%d)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool toStderr = false;
  std::string tapName = "orv%d";
  std::vector<std::string> interfaces;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-f" || a == "--foreground") {
      toStderr = true;
    } else if (a == "--tap" && i + 1 < argc) {
      tapName = argv[++i];
    } else if (a.empty() || a[0] == '-') {
      return Usage();
    } else {
      interfaces.push_back(a);
    }
  }
  openlog("orvdrv", LOG_PID | (toStderr ? LOG_PERROR : 0), LOG_DAEMON);
  const THostLog log = [](int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); };
  // Blocked before any thread starts, so every thread leaves them to the waiting one.
  const sigset_t signals = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread(WaitForSignals, toStderr, log).detach();
  int result = 0;
  try {
    TDriverHost host(log);
    {
      std::lock_guard<std::mutex> guard(gHostLock);
      gHost = &host;
      if (gStopWanted) host.Stop();
    }
    // The signal thread lets go of the host before it is freed, also on an exception.
    struct TRelease {
      ~TRelease() {
        std::lock_guard<std::mutex> guard(gHostLock);
        gHost = nullptr;
      }
    } release;
    host.Start(interfaces, tapName);
    host.Run();
    log(LOG_INFO, "Stopping");
    host.Shutdown();
  } catch (const std::exception& e) {
    log(LOG_ERR, e.what());
    result = 1;
  }
  closelog();
  return result;
}
