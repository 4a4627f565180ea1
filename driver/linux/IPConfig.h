// Moves the host's IP configuration of a bound interface (its addresses and the routes that
// go out through it) onto the TAP device that stands for it, and back on release. While
// bound, the interface's own protocol stack is kept from taking frames for itself: the
// frames reach the stack only through the TAP device, after the driver saw them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "LinkInfo.h"

// The claim of one process on one interface while it binds it: an exclusive lock on a file
// under $LM_ROOT/run/orvanta, which the kernel releases when the process dies. Records that
// a dead host left behind may be recovered only by the next holder of the claim.
class TInterfaceClaim {
 public:
  TInterfaceClaim() = default;
  ~TInterfaceClaim() { Release(); }
  TInterfaceClaim(const TInterfaceClaim&) = delete;
  TInterfaceClaim& operator=(const TInterfaceClaim&) = delete;

  // Raises ELinuxError when another process holds the interface, or the lock file cannot be
  // made.
  void Claim(const std::string& interfaceName);
  void Release();
  bool Held() const { return FFd >= 0; }

 private:
  int FFd = -1;
};

class TIPConfigMove {
 public:
  TIPConfigMove() = default;
  ~TIPConfigMove();  // releases, ignoring failures
  TIPConfigMove(const TIPConfigMove&) = delete;
  TIPConfigMove& operator=(const TIPConfigMove&) = delete;

  // Addresses and routes as the kernel reports them (RTM_NEWADDR, RTM_NEWROUTE messages).
  struct TConfig {
    std::vector<std::vector<uint8_t>> Addresses, Routes;
    bool Empty() const { return Addresses.empty() && Routes.empty(); }
  };

  // Keeps the interface's stack out (every frame it receives dropped on its ingress after the
  // packet socket saw it; also ARP off, IPv6 off, strict reverse-path filter), then
  // moves its addresses (IPv6 link-local ones excepted: the TAP device makes its own from
  // the same MAC address) and its routes onto the TAP device. A record that an earlier bind
  // left (its host died, or the interface went away while bound) gives the interface its
  // settings back first, and what it holds goes to the TAP device too. Raises ELinuxError
  // when the kernel cannot be asked; what could not be moved is listed in Failures().
  void Take(const TLinkInfo& interface, const TLinkInfo& tap);
  // Moves the addresses and routes that the TAP device holds now back onto the interface and
  // gives the interface its own settings back. When the interface went away, the record
  // keeps what the TAP device holds instead, for the next bind of an interface of that name.
  void Release();
  bool Taken() const { return FInterface.Index != 0; }
  // The last Release found the interface gone and kept the record.
  bool Kept() const { return FKept; }

  // What Follow did: the moves and the failures (each failure once), as text.
  struct TFollowed {
    std::vector<std::string> Moved, Failed;
  };
  // Moves the addresses and routes that appeared on the interface since (given to it by an
  // administrator, a network manager, a DHCP client) onto the TAP device, and keeps the
  // record equal to what the TAP device holds. Call it when the addresses or routes of
  // either changed, with the address and route notifications read (TLinkEvent::Messages).
  // Raises ELinuxError when the kernel cannot be asked.
  TFollowed Follow(const std::vector<std::vector<uint8_t>>& notifications = {});

  // While an interface is taken, a record of what it had is kept under
  // $LM_ROOT/run/orvanta. When a host died without releasing it, this gives the interface
  // its settings, addresses and routes back from that record and deletes it. False when
  // there is no record (or the interface is absent: the record waits for it). Call it
  // holding the interface's claim.
  static bool Recover(const std::string& interfaceName, std::vector<std::string>* failures = nullptr);

  // Addresses or routes that could not be moved (multipath routes, refusals), as text.
  const std::vector<std::string>& Failures() const { return FFailures; }
  // What Take gave the TAP device from the record of an earlier bind, as text.
  const std::vector<std::string>& FromRecord() const { return FFromRecord; }

 private:
  void Isolate();
  void Unisolate();
  // Writes the record with the interface's settings and the configuration, unless it says
  // that already.
  void Record(const TConfig& config);

  TLinkInfo FInterface, FTap;
  bool FHadNoArp = false;
  bool FHadIngressQueue = false;  // the interface had an ingress queue of its own
  bool FIngressDrop = false;      // ours is in place
  bool FKept = false;
  bool FDeletedIPv4 = false;  // the last move took an IPv4 address off the interface
  std::vector<std::pair<std::string, std::string>> FSaved;  // setting, value before
  std::vector<std::string> FFailures, FFromRecord;
  TConfig FStuck;                   // what could not be moved to the TAP device
  std::set<std::string> FReported;  // failures Follow reported
  std::string FRecordText;          // the record as last written
};
