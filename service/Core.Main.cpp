#include "Core.Main.h"

#include "Registry.h"

namespace Core::Main {

std::atomic<HANDLE> DriverHandle{nullptr};
uint16_t CommandPortNo = 8701;
std::atomic<bool> AdapterListChanging{false};
std::atomic<uint32_t> LastRealTimeUsageTick{0};
bool CommandPortReadFailed = false;

const char* const ServiceParametersKey =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\LMService\\Parameters";

void ReadCommandPort() {
  CommandPortNo = 8701;
  CommandPortReadFailed = false;
  const TRegistryText registry = TRegistry().Load();
  // A key that cannot be opened keeps the default silently.
  if (!registry.KeyExists(ServiceParametersKey)) return;
  const TRegValue<uint32_t> port = registry.ReadInteger(ServiceParametersKey, "CommandPort");
  if (port.OK())
    CommandPortNo = static_cast<uint16_t>(port.Value);
  else
    CommandPortReadFailed = true;
}

}  // namespace Core::Main
