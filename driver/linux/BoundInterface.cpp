/*
 * Ties an interface to a TAP device and takes the pair apart again. Bind works from the claim to
 * the IP configuration, each step using what the earlier ones opened or queried, and a failure on
 * the way ends in Unbind. FollowMTU later compares both links afresh and changes the TAP device
 * only when its MTU differs.
 */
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
    // A host that died while bound left the interface with its offloads off; its IP
    // configuration is the record's, which Take gives back.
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
    // What an earlier bind recorded goes back to the interface, not bound after all.
    try {
      // Without the claim another process may hold the interface, so its record is left alone.
      if (FClaim.Held() && !FIPConfig.Taken()) TIPConfigMove::Recover(interfaceName);
    } catch (...) {
    }
    Unbind();
    throw;
  }
}

uint32_t TBoundInterface::TapMTU(uint32_t interfaceMTU, uint32_t decrement) {
  constexpr uint32_t kLeastMTU = 68;
  const uint32_t mtu = interfaceMTU < 1500 ? interfaceMTU : 1500;
  // The first test keeps the unsigned subtraction from wrapping. With a decrement of 40, 9000 is
  // capped to 1500 and gives 1460, while 100 would leave 60, below 68, and stays 100.
  return mtu > decrement && mtu - decrement >= kLeastMTU ? mtu - decrement : mtu;
}

uint32_t TBoundInterface::FollowMTU(uint32_t decrement) {
  if (!Bound()) return 0;
  const auto interface = QueryLink(FInterface.Index);
  const auto tap = QueryLink(FTap.Index());
  if (!interface || !tap) return 0;
  const uint32_t mtu = TapMTU(interface->MTU, decrement);
  if (tap->MTU == mtu) return 0;
  SetLinkMTU(FTap.Index(), mtu);
  return mtu;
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
  // Released after the steps above, so no other claimant gets the interface while its settings are
  // still going back.
  FClaim.Release();
  FInterface = {};
  if (!firstError.empty()) throw ELinuxError(firstError);
}
