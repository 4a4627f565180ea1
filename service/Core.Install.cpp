/*
 * Installs, starts, stops and removes the service by combining a child run of the program with
 * queries to the service manager. Installing runs the child first and then starts the service;
 * removing stops a running service first and then runs the child. Both open the manager themselves
 * and return quietly when that fails.
 */
#include "Core.Install.h"

#include <chrono>
#include <thread>

#include "Process.h"
#include "ServiceManager.h"

namespace Core::Install {

void (*PollDelay)(uint32_t Milliseconds) = nullptr;
std::string ProgramFile;

namespace {

void Delay(uint32_t ms) {
  if (PollDelay != nullptr)
    PollDelay(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool InState(const TServiceManager& manager, TServiceState wanted) {
  TServiceState state;
  // A failed query counts as not being in the wanted state, and state is read only after a
  // successful one.
  return manager.QueryServiceStatus(ServiceName, state) && state == wanted;
}

// Runs the program with the framework's switch and waits for it; true when it ended in time.
bool RunSelf(const char* frameworkSwitch) {
  const std::string program = ProgramFile.empty() ? ProgramFileName() : ProgramFile;
  if (program.empty()) return false;
  TChildProcess child;
  if (!child.Start({program, frameworkSwitch, "/SILENT"})) return false;
  return child.WaitFor(ChildTimeoutMs);
}

}  // namespace

bool ServiceExists(const TServiceManager& Manager) { return Manager.ServiceExists(ServiceName); }

bool ServiceRunning(const TServiceManager& Manager) { return InState(Manager, TServiceState::ssRunning); }

bool StopService(const TServiceManager* Manager) {
  if (Manager == nullptr || !Manager->ServiceExists(ServiceName)) return false;
  if (!Manager->ControlStop(ServiceName)) return false;
  // Looks once before the first delay, so a service that stops at once costs no wait. Otherwise up
  // to 30 polls of 1000 ms follow.
  bool stopped = InState(*Manager, TServiceState::ssStopped);
  for (int polls = 0; !stopped && polls < StatePolls; ++polls) {
    Delay(StatePollMs);
    stopped = InState(*Manager, TServiceState::ssStopped);
  }
  return stopped;
}

bool StartService(const TServiceManager* Manager) {
  if (Manager == nullptr || !Manager->ServiceExists(ServiceName)) return false;
  if (!Manager->StartService(ServiceName)) return false;
  // Unlike the stop, each look comes after a delay, so even a quick start takes one poll interval.
  for (int polls = 0; polls < StatePolls; ++polls) {
    Delay(StatePollMs);
    if (InState(*Manager, TServiceState::ssRunning)) return true;
  }
  return false;
}

void InstallService() {
  const auto manager = TServiceManager::Open();
  if (!manager) return;
  if (ServiceExists(*manager)) return;
  // RunSelf reports only that the child ended in time, not that it registered anything, so
  // existence is checked again before the start.
  if (RunSelf("/INSTALL") && ServiceExists(*manager)) StartService(manager.get());
}

void UninstallService() {
  const auto manager = TServiceManager::Open();
  if (!manager) return;
  if (!ServiceExists(*manager)) return;
  // The result is ignored, so removal is attempted even when the service did not reach the stopped
  // state in time.
  if (ServiceRunning(*manager)) StopService(manager.get());
  RunSelf("/UNINSTALL");
}

}  // namespace Core::Install
