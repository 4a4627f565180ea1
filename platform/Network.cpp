/*
 * Reads the machine's interface addresses through getifaddrs and queries the kernel's neighbour
 * cache over rtnetlink. The two address lists copy what they need before the system's list is
 * freed. A lookup dumps the neighbour table and keeps the best match; a probe first asks for the
 * route to find the interface, then requests resolution on it. Both neighbour calls open a socket
 * of their own, so they share no state, and a netlink exception ends as a result instead of
 * reaching the caller. A probe does not wait for the answer; a later lookup has to fetch it.
 */
#include "Network.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "Netlink.h"

std::vector<sockaddr_storage> LocalAddressList(int family) {
  std::vector<sockaddr_storage> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    sockaddr_storage s{};
    // The family's structure is smaller than sockaddr_storage; the rest of s stays zero.
    std::memcpy(&s, it->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    result.push_back(s);
  }
  freeifaddrs(list);
  return result;
}

std::vector<TAdapterAddresses> AdapterAddressList() {
  std::vector<TAdapterAddresses> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  // getifaddrs gives one entry per address, so an interface with a link-layer address, one IPv4
  // and two IPv6 addresses appears four times and is merged here by name. The reference holds only
  // until the next push_back, so the loop fetches it anew for each entry.
  auto adapterOf = [&result](const ifaddrs* it) -> TAdapterAddresses& {
    for (auto& a : result)
      if (a.Name == it->ifa_name) return a;
    result.push_back(TAdapterAddresses{it->ifa_name, if_nametoindex(it->ifa_name), {}, 0, {}});
    return result.back();
  };
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    TAdapterAddresses& adapter = adapterOf(it);
    // The adapter has been added by now, so an interface without any address is still listed.
    if (it->ifa_addr == nullptr) continue;
    switch (it->ifa_addr->sa_family) {
      case AF_PACKET: {
        // Loopback reports six zero bytes; it has no physical address.
        if (it->ifa_flags & IFF_LOOPBACK) break;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // Cut to the eight bytes of the field: a 20-byte hardware address keeps its first 8.
        adapter.PhysicalAddressLength = std::min<uint8_t>(ll->sll_halen, sizeof adapter.PhysicalAddress);
        std::memcpy(adapter.PhysicalAddress, ll->sll_addr, adapter.PhysicalAddressLength);
        break;
      }
      case AF_INET:
      case AF_INET6: {
        sockaddr_storage s{};
        std::memcpy(&s, it->ifa_addr,
                    it->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        adapter.Unicast.push_back(s);
        break;
      }
      default: break;
    }
  }
  freeifaddrs(list);
  // if_nametoindex gives 0 for an interface that has vanished meanwhile; such entries come first,
  // and the stable sort keeps equal indexes in listed order.
  std::stable_sort(result.begin(), result.end(),
                   [](const TAdapterAddresses& a, const TAdapterAddresses& b) { return a.Index < b.Index; });
  return result;
}

namespace {

// The length of an address of the family; 0 for other families.
size_t AddressLength(int family) { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

// The kernel's state is a bit mask, so the order of the tests decides when several bits are set.
// An entry that needs no resolution (NUD_NOARP) counts as permanent; a failed one or one without a
// state falls through to Unreachable.
TNeighbourState StateOf(uint16_t nud) {
  if (nud & NUD_PERMANENT) return TNeighbourState::Permanent;
  if (nud & NUD_NOARP) return TNeighbourState::Permanent;
  if (nud & NUD_REACHABLE) return TNeighbourState::Reachable;
  if (nud & NUD_STALE) return TNeighbourState::Stale;
  if (nud & NUD_DELAY) return TNeighbourState::Delay;
  if (nud & NUD_PROBE) return TNeighbourState::Probe;
  if (nud & NUD_INCOMPLETE) return TNeighbourState::Incomplete;
  return TNeighbourState::Unreachable;
}

// Higher is better when several interfaces hold the same address.
int Rank(TNeighbourState s) {
  // This follows the enum's numbers except at the top, where Reachable beats Permanent.
  switch (s) {
    case TNeighbourState::Reachable: return 6;
    case TNeighbourState::Permanent: return 5;
    case TNeighbourState::Stale: return 4;
    case TNeighbourState::Delay: return 3;
    case TNeighbourState::Probe: return 2;
    case TNeighbourState::Incomplete: return 1;
    default: return 0;
  }
}

// The interface through which the address is reached directly, or 0 when it is not.
uint32_t DirectInterface(TNetlinkSocket& sock, int family, const void* address, size_t addrLen) {
  TNetlinkMessage query(RTM_GETROUTE, NLM_F_REQUEST);
  rtmsg& rt = query.Fixed<rtmsg>();
  rt.rtm_family = static_cast<uint8_t>(family);
  // The prefix length in bits, 32 or 128, asks about this one address. rt is not used after Attr,
  // which may move the buffer.
  rt.rtm_dst_len = static_cast<uint8_t>(addrLen * 8);
  query.Attr(RTA_DST, address, addrLen);
  uint32_t oif = 0;
  const int error = sock.Request(query, [&](const nlmsghdr* h) {
    const rtmsg* route = h->nlmsg_type == RTM_NEWROUTE ? FixedOf<rtmsg>(h) : nullptr;
    // Other route types, such as the local route of the machine's own address, leave oif at 0.
    if (route == nullptr || route->rtm_type != RTN_UNICAST) return;
    const TAttrReader attrs = AttributesOf<rtmsg>(h);
    // Through a gateway, the neighbour to resolve would be the gateway.
    if (attrs.Find(RTA_GATEWAY) != nullptr || attrs.Find(RTA_VIA) != nullptr) return;
    attrs.U32(RTA_OIF, oif);
  });
  return error == 0 ? oif : 0;
}

}  // namespace

bool LookupNeighbour(int family, const void* address, TNeighbourEntry& entry) {
  const size_t addrLen = AddressLength(family);
  if (addrLen == 0) return false;
  bool found = false;
  try {
    TNetlinkSocket sock;
    TNetlinkMessage request(RTM_GETNEIGH, NLM_F_REQUEST);
    request.Fixed<ndmsg>().ndm_family = static_cast<uint8_t>(family);
    sock.Dump(request, [&](const nlmsghdr* h) {
      const ndmsg* nd = h->nlmsg_type == RTM_NEWNEIGH ? FixedOf<ndmsg>(h) : nullptr;
      if (nd == nullptr || nd->ndm_family != family) return;
      TAttrReader attrs = AttributesOf<ndmsg>(h);
      size_t dstLen = 0, llLen = 0;
      const void* dst = attrs.Find(NDA_DST, 0, &dstLen);
      // The length is compared first, so memcmp never reads past a shorter attribute.
      if (dst == nullptr || dstLen != addrLen || std::memcmp(dst, address, addrLen) != 0) return;
      const void* ll = attrs.Find(NDA_LLADDR, 0, &llLen);
      if (ll == nullptr) llLen = 0;
      TNeighbourState state = StateOf(nd->ndm_state);
      // The first match is taken in whatever state; a later one must rank strictly higher. After
      // Stale (4), Reachable (6) replaces it and another Stale does not.
      if (found && Rank(state) <= Rank(entry.State)) return;
      // Starting from a blank entry keeps no address bytes of the match it replaces.
      entry = TNeighbourEntry{};
      entry.State = state;
      entry.HWAddrLength = static_cast<uint8_t>(std::min<size_t>(llLen, sizeof entry.HWAddr));
      if (ll != nullptr) std::memcpy(entry.HWAddr, ll, entry.HWAddrLength);
      found = true;
    });
  } catch (const Exception&) {
    // The cache could not be read: what was found so far stands.
  }
  return found;
}

// True means only that the kernel accepted the request, not that the neighbour answered.
bool ProbeNeighbour(int family, const void* address) {
  const size_t addrLen = AddressLength(family);
  if (addrLen == 0) return false;
  try {
    TNetlinkSocket sock;
    const uint32_t oif = DirectInterface(sock, family, address, addrLen);
    if (oif == 0) return false;
    // NTF_USE makes the kernel treat the entry as traffic would: it creates it when absent and
    // starts resolving it when it holds no usable address.
    TNetlinkMessage request(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_CREATE);
    ndmsg& nd = request.Fixed<ndmsg>();
    nd.ndm_family = static_cast<uint8_t>(family);
    nd.ndm_ifindex = static_cast<int32_t>(oif);
    nd.ndm_state = NUD_INCOMPLETE;
    nd.ndm_flags = NTF_USE;
    request.Attr(NDA_DST, address, addrLen);
    return sock.Request(request) == 0;
  } catch (const Exception&) {
    return false;
  }
}
