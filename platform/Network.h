// The machine's network facts: its own addresses and its neighbour cache.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

// The unicast addresses of the machine's interfaces that are up, of one family (AF_INET or
// AF_INET6), loopback left out, in the order the system lists them.
std::vector<sockaddr_storage> LocalAddressList(int family);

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
