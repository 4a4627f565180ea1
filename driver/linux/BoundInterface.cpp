#include "BoundInterface.h"

#include "Netlink.h"

TBoundInterface::~TBoundInterface() {
  try {
    Unbind();
  } catch (...) {
  }
}

void TBoundInterface::Bind(const std::string& interfaceName, const std::string& tapName, bool splitControl) {
  Unbind();
  try {
    FClaim.Claim(interfaceName);
    // A host that died while bound left the interface without its configuration.
    TIPConfigMove::Recover(interfaceName);
    TOffloadSwitch::Recover(interfaceName);
    const auto info = QueryLink(interfaceName);
    if (!info) throw ELinuxError("No interface " + interfaceName);
    if (!info->IsEthernet()) throw ELinuxError("The interface " + interfaceName + " is not an Ethernet interface");
    FInterface = *info;
    FOffloads.Disable(interfaceName);
    FTap.Open(tapName, info->Address, info->MTU);
    FTap.SetCarrier(info->Carrier);
    FLower.Open(info->Index, 16 << 20, splitControl);
    const auto tap = QueryLink(FTap.Index());
    if (!tap) throw ELinuxError("The TAP device " + FTap.Name() + " vanished");
    FIPConfig.Take(FInterface, *tap);
  } catch (...) {
    Unbind();
    throw;
  }
}

void TBoundInterface::Unbind() {
  std::string firstError;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      if (firstError.empty()) firstError = e.what();
    }
  };
  step([&] { FIPConfig.Release(); });
  step([&] { FLower.Close(); });
  step([&] { FTap.Close(); });
  step([&] { FOffloads.Restore(); });
  FClaim.Release();
  FInterface = {};
  if (!firstError.empty()) throw ELinuxError(firstError);
}
