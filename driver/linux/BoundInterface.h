// One interface bound with its two edges: the packet socket on the interface (lower edge)
// and the TAP device that stands for it towards the host's stack (upper edge), with the
// interface's offloads off and its IP configuration moved onto the TAP device. The bare
// forwarder and the orvdrv host bind interfaces through it.
#pragma once

#include <string>

#include "IPConfig.h"
#include "Offloads.h"
#include "PacketSocket.h"
#include "TapDevice.h"

class TBoundInterface {
 public:
  TBoundInterface() = default;
  ~TBoundInterface();  // unbinds, ignoring failures
  TBoundInterface(const TBoundInterface&) = delete;
  TBoundInterface& operator=(const TBoundInterface&) = delete;

  // Binds the interface in the calling thread's network namespace: offloads off, a TAP
  // device (tapName, may hold "%d") with its MAC address and MTU, the packet socket, and the
  // IP configuration moved onto the TAP device. What a host that died while bound left is
  // given back first: the offloads and settings to the interface, the addresses and routes
  // to the TAP device, as are those an interface of this name held when it went away while
  // bound. With splitControl the packet socket sorts control frames into a socket of their
  // own (TPacketSocket::Open). Raises ELinuxError, leaving nothing bound, also when another
  // process binds the interface.
  void Bind(const std::string& interfaceName, const std::string& tapName, bool splitControl = false);
  // Gives everything back in reverse order; every step runs, the first failure is raised.
  void Unbind();
  bool Bound() const { return FTap.IsOpen(); }

  // Addresses and routes that appeared on the interface go to the TAP device
  // (TIPConfigMove::Follow). Raises ELinuxError.
  TIPConfigMove::TFollowed FollowConfig(const std::vector<std::vector<uint8_t>>& notifications) {
    return FIPConfig.Follow(notifications);
  }
  // The TAP device takes the interface's MTU now (TapMTU). Returns its new MTU, or 0 when it
  // had that already or nothing is bound. Raises ELinuxError.
  uint32_t FollowMTU(uint32_t decrement);
  // The TAP device's MTU for an interface's: at most 1500, less the decrement unless that
  // leaves less than the least MTU of IPv4.
  static uint32_t TapMTU(uint32_t interfaceMTU, uint32_t decrement);
  const TLinkInfo& Interface() const { return FInterface; }
  TTapDevice& Tap() { return FTap; }
  const TTapDevice& Tap() const { return FTap; }
  TPacketSocket& Lower() { return FLower; }
  const TPacketSocket& Lower() const { return FLower; }
  const TIPConfigMove& IPConfig() const { return FIPConfig; }
  const TOffloadSwitch& Offloads() const { return FOffloads; }

 private:
  TLinkInfo FInterface;
  TInterfaceClaim FClaim;
  TOffloadSwitch FOffloads;
  TTapDevice FTap;
  TPacketSocket FLower;
  TIPConfigMove FIPConfig;
};
