// The two switches of the program that install and start the service ("sinstall") or stop and
// remove it ("suninstall"). Each runs the program itself with the framework's switch
// ("/INSTALL /SILENT" or "/UNINSTALL /SILENT") and waits for it; every failure ends the
// routine silently.
#pragma once

#include <cstdint>
#include <string>

class TServiceManager;

namespace Core::Install {

inline constexpr const char* ServiceName = "LMService";
// How long the child run may take, and the polls of the service's state.
inline constexpr uint32_t ChildTimeoutMs = 30000;
inline constexpr int StatePolls = 30;
inline constexpr uint32_t StatePollMs = 1000;

// The wait between two polls (nullptr: sleep); tests shorten it.
extern void (*PollDelay)(uint32_t Milliseconds);
// The program run with the framework's switch (empty: this program's own file); tests name the
// built program.
extern std::string ProgramFile;

bool ServiceExists(const TServiceManager& Manager);
bool ServiceRunning(const TServiceManager& Manager);
// Ask for a stop (a start), then poll the state up to 30 times a second apart until it is
// stopped (running); whether it got there. False without a manager or a service.
bool StopService(const TServiceManager* Manager);
bool StartService(const TServiceManager* Manager);

// Registers the service through a run of the program with "/INSTALL /SILENT" and starts it;
// a service that exists already is left as it is.
void InstallService();
// Stops a running service and removes it through a run with "/UNINSTALL /SILENT".
void UninstallService();

}  // namespace Core::Install
