// Switches an interface's offloads off while it is bound and back on after: checksum
// offload on transmit, segmentation (TSO, GSO, ...) and receive coalescing (GRO, LRO), so
// every frame that crosses the edges is a whole frame of at most 1514 bytes with its
// checksums filled in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TOffloadSwitch {
 public:
  TOffloadSwitch() = default;
  ~TOffloadSwitch();  // restores, ignoring failures
  TOffloadSwitch(const TOffloadSwitch&) = delete;
  TOffloadSwitch& operator=(const TOffloadSwitch&) = delete;

  // Switches the offloads of the interface off, remembering what was asked for before.
  // Raises ELinuxError when the interface cannot be asked or changed.
  void Disable(const std::string& interfaceName);
  // Gives back what was asked for before Disable. Raises ELinuxError (the interface gone).
  void Restore();

  // While switched off, the offloads that were on are recorded under $LM_ROOT/run/orvanta.
  // When a host died without restoring them, this switches them on again from that record
  // and deletes it; false when there is no record or no such interface.
  static bool Recover(const std::string& interfaceName);

  // Offloads that are still on (fixed on by the device); empty when all went off.
  const std::vector<std::string>& StillOn() const { return FStillOn; }
  // The offload features of the interface that are on now.
  static std::vector<std::string> ActiveOffloads(const std::string& interfaceName);

 private:
  std::string FInterface;
  std::vector<uint32_t> FMask;       // the features we switched off, one bit each
  std::vector<uint32_t> FRequested;  // what was asked for before
  std::vector<std::string> FStillOn;
};
