// The machine's network facts: its own addresses and its neighbour cache.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// The unicast addresses of the machine's interfaces that are up, of one family (AF_INET or
// AF_INET6), loopback left out, in the order the system lists them.
std::vector<sockaddr_storage> LocalAddressList(int family);

// One network interface with its physical address and its unicast IP addresses.
struct TAdapterAddresses {
  std::string Name;
  uint32_t Index = 0;
  // The physical address; length 0 for interfaces without one (loopback, tunnels).
  uint8_t PhysicalAddress[8] = {};
  uint8_t PhysicalAddressLength = 0;
  // IPv4 and IPv6 unicast addresses (AF_INET, AF_INET6), in the order the system lists them.
  std::vector<sockaddr_storage> Unicast;
};

// Every interface, up or down, in the order of their indexes; empty when the system's list
// cannot be read.
std::vector<TAdapterAddresses> AdapterAddressList();

// States of a neighbour-cache entry, numbered as the service's callers expect them.
enum class TNeighbourState : uint8_t {
  Unreachable = 0,
  Incomplete = 1,
  Probe = 2,
  Delay = 3,
  Stale = 4,
  Reachable = 5,
  Permanent = 6,
};

struct TNeighbourEntry {
  uint8_t HWAddr[6] = {};
  uint8_t HWAddrLength = 0;
  TNeighbourState State = TNeighbourState::Unreachable;
};

// Looks the address (4 or 16 bytes in network order) up in the kernel's neighbour cache.
// When several interfaces know it, the entry in the best state wins. False when the address
// is not in the cache or the cache cannot be read.
bool LookupNeighbour(int family, const void* address, TNeighbourEntry& entry);

// Asks the kernel to resolve the address (4 or 16 bytes in network order) on the link that its
// route leads to, as traffic to it would: an ARP request or a neighbour solicitation (from the
// interface's link-local address, so none while that is tentative) goes out unless the cache
// already holds a usable entry. Needs CAP_NET_ADMIN. False when the address lies on no link of
// this machine (no route, a route through a gateway, an address of its own) or the kernel
// refuses; the answer, if any, arrives in the cache later.
bool ProbeNeighbour(int family, const void* address);
