// The service module: LMService, whose start builds the engine (TCoreMain) and whose stop
// takes it down; its installation registers the event source and the service's description.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ServiceApp.h"

class TCoreMain;

// Event IDs of the program's message table.
inline constexpr uint32_t EVENT_STARTUP_ERROR = 0xC0000001;
inline constexpr uint32_t EVENT_SHUTDOWN_ERROR = 0xC0000002;

// The service's registry keys (HKEY_LOCAL_MACHINE).
extern const char* const ServiceEventLogKey;
extern const char* const ServiceKey;

class TLMService : public TService {
 public:
  TLMService();
  ~TLMService() override;

  // Builds the engine; a failure goes to the event log (event 0xC0000001) and fails the start.
  void ServiceStart(bool& Started) override;
  // Takes the engine down; a failure goes to the event log (event 0xC0000002), the stop still
  // counts as done.
  void ServiceStop(bool& Stopped) override;
  // Removes a stale event source.
  void ServiceBeforeInstall() override;
  // Registers the event source and writes the service's description and delayed start.
  void ServiceAfterInstall() override;
  // The database and the usage page of the running engine.
  std::string StartedText() override;
  // Logs the hangup in the engine's log (EVENT, and its copy in syslog) while the engine runs.
  void ServiceHangup(bool Stopping) override;

  TCoreMain* CoreMain() const { return FCoreMain.get(); }

 private:
  std::unique_ptr<TCoreMain> FCoreMain;
};

// The program's one instance, made by the program entry; null before.
extern TLMService* LMService;
