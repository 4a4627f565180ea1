// The service control manager on systemd. A service is the unit "<name>.service" in
// $LM_ROOT/etc/systemd/system together with its key in the registry, as the manager keeps
// one; it starts with the system (enabled for multi-user.target). Starting, stopping and
// asking for the state go to systemctl, which is looked up on PATH, so tests put a stand-in
// of their own first on PATH where systemd does not run.
#pragma once

#include <memory>
#include <string>
#include <vector>

enum class TServiceState { ssStopped, ssStartPending, ssStopPending, ssRunning };

struct TServiceConfig {
  std::string Name;         // the unit is Name + ".service"
  std::string DisplayName;  // the unit's description
  std::string ImagePath;    // the program, started without arguments
  // Units that the service comes after; those that are not targets are also required, so the
  // service starts only with them running.
  std::vector<std::string> Dependencies;
};

class TServiceManager {
 public:
  // The manager with full access: the unit folder exists or can be made, and this process may
  // write it. nullptr otherwise.
  static std::unique_ptr<TServiceManager> Open();

  static std::string UnitFolder();
  static std::string UnitFileName(const std::string& Name);
  // HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\<name>
  static std::string ServiceKey(const std::string& Name);
  // The unit's text. Raises EOSError (EINVAL) for a field holding a control character.
  static std::string UnitText(const TServiceConfig& Config);

  bool ServiceExists(const std::string& Name) const;
  // False when the service does not exist or systemctl cannot say.
  bool QueryServiceStatus(const std::string& Name, TServiceState& State) const;
  // Ask for a start or a stop and return at once; false when the service does not exist or
  // systemctl refuses.
  bool StartService(const std::string& Name) const;
  bool ControlStop(const std::string& Name) const;

  // Writes the unit and the service key, then enables the unit; on a failure nothing of it
  // is left. Raises EOSError: EEXIST when the service exists already.
  void CreateService(const TServiceConfig& Config) const;
  // Disables the unit, then removes it and the service key. Raises EOSError: ENOENT when the
  // service does not exist.
  void DeleteService(const std::string& Name) const;

  // Runs systemctl with the arguments (at most a minute); its exit code, -1 when it could not
  // run. Its standard output lands in Output when given.
  static int Systemctl(const std::vector<std::string>& Args, std::string* Output = nullptr);

 private:
  TServiceManager() = default;
};
