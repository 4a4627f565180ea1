// orvdrv: the packet filter driver as a process. Binds the interfaces named in the driver's
// registry values and on the command line, serves the control device on
// $LM_ROOT/run/orvdrv.sock and runs in the foreground (also under systemd) until SIGINT or
// SIGTERM, then gives every interface back.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DriverHost.h"

namespace {

std::atomic<TDriverHost*> gHost{nullptr};

void OnSignal(int) {
  if (TDriverHost* host = gHost.load()) host->Stop();  // writes to an eventfd: safe in a signal handler
}

int Usage() {
  std::fprintf(stderr,
               "usage: orvdrv [-f] [--tap TEMPLATE] [INTERFACE...]\n"
               "  -f              copy the log to stderr\n"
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
  auto log = [](int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); };
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int result = 0;
  try {
    TDriverHost host(log);
    gHost = &host;
    // The handler lets go of the host before it is freed, also on an exception.
    struct TRelease {
      ~TRelease() { gHost = nullptr; }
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
