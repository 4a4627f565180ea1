// The service framework: a program that holds one service, run by systemd (or in the
// foreground), installed with "/INSTALL" and removed with "/UNINSTALL" through the service
// manager (ServiceManager.h).
//
// Command line, each switch with a leading '-' or '/', in any letter case:
//   /INSTALL    registers the service: ServiceBeforeInstall, the unit, ServiceAfterInstall
//   /UNINSTALL  removes the service
//   /SILENT     with either: no message on the console
//   -f          runs the service in the foreground, its event-log entries copied to stderr
// Without a switch the service runs as systemd starts it. A run starts the service, tells
// systemd that it is ready, waits for SIGTERM or SIGINT, and stops it. A hangup (SIGHUP)
// stops a run in the foreground the same way, since its terminal has gone; a run as a service
// logs it and runs on: systemd never stops a service with it. Either way the service is told
// (ServiceHangup), so that it says so.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "EventLog.h"

// Whether an argument is the switch: '-' or '/' and its name, letter case aside.
bool FindCmdLineSwitch(int argc, const char* const* argv, std::string_view Switch);

class TService {
 public:
  TService() = default;
  virtual ~TService() = default;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // The service's form data.
  std::string Name;
  std::string DisplayName;
  bool AllowPause = true;
  bool AllowStop = true;
  uint32_t WaitHint = 5000;
  // Units of the service manager that the service depends on (ServiceManager.h).
  std::vector<std::string> Dependencies;
  // The event source's message table: event ID, text with %1 for the message.
  std::map<uint32_t, std::string> Messages;

  // Writes an entry of the event source named as the service: the text of EventID with Message
  // in place of %1 (the message alone for an ID the table lacks).
  void LogMessage(const std::string& Message, TEventLogType Type, uint16_t Category, uint32_t EventID);

  // Called by the framework. Started or Stopped set to false reports the start or the stop as
  // failed.
  virtual void ServiceStart(bool& /*Started*/) {}
  virtual void ServiceStop(bool& /*Stopped*/) {}
  virtual void ServiceBeforeInstall() {}
  virtual void ServiceAfterInstall() {}
  // What a foreground run shows once the service has started.
  virtual std::string StartedText() { return {}; }
  // A hangup arrived; Stopping tells whether the service stops for it (a run in the
  // foreground). Logs HangupText as a warning entry of the event source by default.
  virtual void ServiceHangup(bool Stopping);
  static std::string HangupText(bool Stopping);
};

class TServiceApplication {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts later
  // (the run waits for them), and ignores SIGPIPE. Call first thing in main.
  static void Initialize();
  // Does what the command line asks (above); the process's exit code: 0, or 1 when the start,
  // the installation or the removal failed.
  static int Run(TService& Service, int argc, const char* const* argv);
  // Tells systemd the service's state ("READY=1", "STOPPING=1") when it started the program.
  static void NotifyServiceManager(const std::string& State);
  // Whether SIGTERM or SIGINT waits to be taken (a stop asked for while the service starts).
  static bool StopRequested();

 private:
  // "/INSTALL" or "/UNINSTALL".
  static int Register(TService& Service, bool Silent, bool Install);
  static int RunService(TService& Service, bool Foreground);
};
