/*
 * Installs and removes a service as a unit file plus a registry key, and passes start, stop and
 * state requests to systemctl. The unit file is the mark of existence: ServiceExists looks at
 * nothing else, and the calls that act on a service test it first. CreateService builds the text
 * with UnitText, puts the file in place, writes the key and enables the unit, taking file and key
 * away again if a later step fails. DeleteService disables the unit before it removes either. The
 * object holds no state, so each call looks at the disk afresh.
 */
#include "ServiceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "Paths.h"
#include "Process.h"
#include "Registry.h"
#include "SysUtils.h"

namespace {

constexpr uint32_t SystemctlTimeoutMs = 60000;

std::string UnitName(const std::string& name) { return name + ".service"; }

// The suffix alone is no target: "network.target" has 14 characters and is compared from position
// 7, while ".target" itself fails the size test.
bool IsTarget(const std::string& unit) {
  const std::string suffix = ".target";
  return unit.size() > suffix.size() && unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A unit-file value may not run over its line.
const std::string& CheckField(const std::string& value) {
  // Unsigned, so that bytes of UTF-8 text (0x80 and up) do not turn negative and fall below 0x20.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) throw EOSError(EINVAL, "Invalid character in a service's configuration");
  return value;
}

// A path as one quoted word of ExecStart: no specifier, variable or escape is expanded in it.
std::string QuoteExecPath(const std::string& path) {
  std::string quoted = "\"";
  for (char c : CheckField(path)) {
    // A backslash or quote gets a backslash before it; % and $ are doubled. So /opt/a$b%c becomes
    // "/opt/a$$b%%c", quotes included.
    if (c == '\\' || c == '"')
      quoted += '\\';
    else if (c == '%' || c == '$')
      quoted += c;
    quoted += c;
  }
  return quoted + "\"";
}

[[noreturn]] void SystemctlFailed(const std::vector<std::string>& args, int code) {
  std::string command = "systemctl";
  for (const std::string& a : args) command += " " + a;
  throw EOSError(EIO, Format("%s failed (exit code %d)", command, code));
}

}  // namespace

std::unique_ptr<TServiceManager> TServiceManager::Open() {
  const std::string folder = UnitFolder();
  if (!ForceDirectories(folder) || access(folder.c_str(), W_OK) != 0) return nullptr;
  return std::unique_ptr<TServiceManager>(new TServiceManager());
}

std::string TServiceManager::UnitFolder() { return MachinePath("etc/systemd/system"); }

std::string TServiceManager::UnitFileName(const std::string& Name) { return UnitFolder() + "/" + UnitName(Name); }

std::string TServiceManager::ServiceKey(const std::string& Name) {
  return "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\" + Name;
}

std::string TServiceManager::UnitText(const TServiceConfig& Config) {
  // Each unit is added with a space before it, which substr(1) drops below. With network.target
  // and db.service, After lists both and Requires only db.service.
  std::string after, required;
  for (const std::string& unit : Config.Dependencies) {
    after += " " + CheckField(unit);
    if (!IsTarget(unit)) required += " " + unit;
  }
  std::string text = "# Written by \"" + CheckField(Config.ImagePath) + " /INSTALL\", removed by its /UNINSTALL.\n";
  text += "[Unit]\nDescription=" + CheckField(Config.DisplayName) + "\n";
  if (!after.empty()) text += "After=" + after.substr(1) + "\n";
  if (!required.empty()) text += "Requires=" + required.substr(1) + "\n";
  text += "\n[Service]\n";
  // The program tells systemd once it has started, so a start waits for the service's own.
  text += "Type=notify\n";
  text += "ExecStart=" + QuoteExecPath(Config.ImagePath) + "\n";
  // A service that ends on an internal error is started again; one whose start failed
  // (exit code 1) is not, as starting it again would fail the same way.
  text += "Restart=on-failure\nRestartSec=5\nRestartPreventExitStatus=1\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

bool TServiceManager::ServiceExists(const std::string& Name) const {
  struct stat st {};
  return stat(UnitFileName(Name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool TServiceManager::QueryServiceStatus(const std::string& Name, TServiceState& State) const {
  if (!ServiceExists(Name)) return false;
  std::string output;
  // Only a negative code counts as failure here: is-active exits with a nonzero code for a stopped
  // unit too, and the word it prints tells the state. State is left untouched when the result is
  // false.
  if (Systemctl({"is-active", UnitName(Name)}, &output) < 0) return false;
  const std::string state = output.substr(0, output.find_first_of("\r\n"));
  if (state == "active" || state == "reloading")
    State = TServiceState::ssRunning;
  else if (state == "activating")
    State = TServiceState::ssStartPending;
  else if (state == "deactivating")
    State = TServiceState::ssStopPending;
  else if (state == "inactive" || state == "failed")
    State = TServiceState::ssStopped;
  else
    return false;
  return true;
}

bool TServiceManager::StartService(const std::string& Name) const {
  return ServiceExists(Name) && Systemctl({"start", "--no-block", UnitName(Name)}) == 0;
}

bool TServiceManager::ControlStop(const std::string& Name) const {
  return ServiceExists(Name) && Systemctl({"stop", "--no-block", UnitName(Name)}) == 0;
}

void TServiceManager::CreateService(const TServiceConfig& Config) const {
  if (ServiceExists(Config.Name)) throw EOSError(EEXIST, "The specified service already exists");
  // Built before any file is written, so an invalid field raises with nothing to undo.
  const std::string text = UnitText(Config);
  const std::string file = UnitFileName(Config.Name);
  const std::string temp = file + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::remove(temp.c_str());
      RaiseLastOSError(EIO);
    }
  }
  // Sets the mode independently of the umask, and before the rename puts the file under its final
  // name.
  chmod(temp.c_str(), 0644);
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    // Saved because remove may change errno.
    const int error = errno;
    std::remove(temp.c_str());
    RaiseLastOSError(error);
  }
  const std::string key = ServiceKey(Config.Name);
  try {
    TRegistry().Edit([&](TRegistryText& r) {
      r.WriteString(key, "ImagePath", Config.ImagePath);
      r.WriteString(key, "DisplayName", Config.DisplayName);
      return true;
    });
    // systemd may not run (an image being built): enabling works on the files alone.
    Systemctl({"daemon-reload"});
    // The exit code counts here, unlike that of daemon-reload: a unit that is not enabled would
    // not start with the system, so a failure undoes the installation.
    const std::vector<std::string> enable{"enable", UnitName(Config.Name)};
    if (const int code = Systemctl(enable); code != 0) SystemctlFailed(enable, code);
  } catch (...) {
    std::remove(file.c_str());
    try {
      TRegistry().Edit([&](TRegistryText& r) { return r.DeleteKey(key); });
    } catch (...) {
      // The first failure is the one to report.
    }
    // Rethrows the first exception; one caught by the inner handler has ended there.
    throw;
  }
}

void TServiceManager::DeleteService(const std::string& Name) const {
  if (!ServiceExists(Name)) throw EOSError(ENOENT, "The specified service does not exist as an installed service");
  const std::vector<std::string> disable{"disable", UnitName(Name)};
  // Done while the unit file is still there; a failure raises before anything is removed, so the
  // call can be repeated.
  if (const int code = Systemctl(disable); code != 0) SystemctlFailed(disable, code);
  if (std::remove(UnitFileName(Name).c_str()) != 0) RaiseLastOSError();
  // DeleteKey also takes the keys below this one, such as a Parameters key of the service.
  TRegistry().Edit([&](TRegistryText& r) { return r.DeleteKey(ServiceKey(Name)); });
  Systemctl({"daemon-reload"});
}

int TServiceManager::Systemctl(const std::vector<std::string>& Args, std::string* Output) {
  std::vector<std::string> command{"systemctl"};
  command.insert(command.end(), Args.begin(), Args.end());
  return RunProcess(command, SystemctlTimeoutMs, Output);
}
