/*
 * Ties the service framework's start and stop to the life of one engine. Start keeps a new
 * TCoreMain in FCoreMain only once its Start has returned; stop stops and destroys it. The hangup
 * and status handlers look at FCoreMain first and treat null as no running engine. The two install
 * handlers only edit the registry and swallow exceptions from it, so the installation does not
 * depend on them.
 */
#include "Core.Service.h"

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "Process.h"
#include "Registry.h"
#include "SysUtils.h"

const char* const ServiceEventLogKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\LMService";
const char* const ServiceKey = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\LMService";

TLMService* LMService = nullptr;

TLMService::TLMService() {
  Name = "LMService";
  DisplayName = "Orvanta Lumora Service";
  AllowPause = false;
  // The network stack, and the driver's process, which the service reaches through its socket.
  Dependencies = {"network.target", "orvdrv.service"};
  Messages = {
      {EVENT_STARTUP_ERROR, "Unexpected startup error occurred. Error message: %1\r\n"},
      {EVENT_SHUTDOWN_ERROR, "Unexpected shutdown error occurred. Error message: %1\r\n"},
  };
}

TLMService::~TLMService() = default;

void TLMService::ServiceStart(bool& Started) {
  try {
    // Held locally until Start returns: when it throws, the unfinished engine is destroyed here
    // and FCoreMain stays null for the other handlers.
    auto engine = std::make_unique<TCoreMain>();
    engine->Start();
    FCoreMain = std::move(engine);
  } catch (const std::exception& e) {
    LogMessage(e.what(), TEventLogType::eltError, 0, EVENT_STARTUP_ERROR);
    Started = false;
  }
}

void TLMService::ServiceStop(bool& /*Stopped*/) {
  try {
    if (FCoreMain) FCoreMain->Stop();
  } catch (const std::exception& e) {
    LogMessage(e.what(), TEventLogType::eltError, 0, EVENT_SHUTDOWN_ERROR);
  }
  // Outside the try block, so the engine is destroyed even when its Stop has thrown.
  FCoreMain.reset();
}

void TLMService::ServiceBeforeInstall() {
  try {
    TRegistry().Edit([](TRegistryText& r) { return r.DeleteKey(ServiceEventLogKey); });
  } catch (const std::exception&) {
    // A registry that cannot be written keeps its stale key; the installation goes on.
  }
}

// The two edits have a try block each, so a failure to register the event source does not keep the
// description from being written.
void TLMService::ServiceAfterInstall() {
  const std::string program = ProgramFileName();
  try {
    TRegistry().Edit([&](TRegistryText& r) {
      r.WriteString(ServiceEventLogKey, "EventMessageFile", program);
      r.WriteInteger(ServiceEventLogKey, "TypesSupported", 1);
      return true;
    });
  } catch (const std::exception&) {
    // Skipped when the key cannot be written.
  }
  try {
    TRegistry().Edit([](TRegistryText& r) {
      // Without an existing service key the edit ends here, with nothing written.
      if (!r.KeyExists(ServiceKey)) return false;
      r.WriteString(ServiceKey, "Description", "Monitors and controls bandwidth usage.");
      r.WriteInteger(ServiceKey, "DelayedAutoStart", 1);
      return true;
    });
  } catch (const std::exception&) {
    // Skipped when the key cannot be written.
  }
}

void TLMService::ServiceHangup(bool Stopping) {
  if (FCoreMain && CoreLogger != nullptr)
    CoreLogger->LogWarning(HangupText(Stopping));
  else
    TService::ServiceHangup(Stopping);
}

std::string TLMService::StartedText() {
  std::string text;
  // Port 0, which also stands for a missing engine, leaves the line out.
  if (const uint16_t port = FCoreMain ? FCoreMain->CommandServerPort() : 0)
    text += Format("  command port: %d on every IPv4 address (XML commands over HTTP POST, user admin)\n", port);
  if (CoreDB != nullptr) text += "  database: " + CoreDB->FileName() + "\n";
  bool enabled;
  uint16_t port;
  {
    // Both values are copied under one lock, so they belong to the same state of the settings.
    TLockGuard<TCoreSettings> guard(CoreSettings);
    enabled = CoreSettings.EnableWebInfo;
    port = CoreSettings.WebInfoPortNo;
  }
  text += enabled ? Format("  usage page: port %d on every IPv4 address\n", port)
                  : Format("  usage page: off (port %d when enabled)\n", port);
  return text;
}
