#include "Network.h"

#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

std::vector<sockaddr_storage> LocalAddressList(int family) {
  std::vector<sockaddr_storage> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, it->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    result.push_back(s);
  }
  freeifaddrs(list);
  return result;
}

namespace {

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

class TNetlinkSocket {
 public:
  TNetlinkSocket() : FFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~TNetlinkSocket() {
    if (FFd >= 0) close(FFd);
  }
  int Fd() const { return FFd; }

 private:
  int FFd;
};

}  // namespace

bool LookupNeighbour(int family, const void* address, TNeighbourEntry& entry) {
  const size_t addrLen = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (addrLen == 0) return false;
  TNetlinkSocket sock;
  if (sock.Fd() < 0) return false;
  timeval timeout{2, 0};
  setsockopt(sock.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  struct {
    nlmsghdr Header;
    ndmsg Body;
  } request{};
  request.Header.nlmsg_len = sizeof request;
  request.Header.nlmsg_type = RTM_GETNEIGH;
  request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.Header.nlmsg_seq = 1;
  request.Body.ndm_family = static_cast<uint8_t>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.Fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0)
    return false;

  bool found = false;
  alignas(nlmsghdr) static thread_local char buffer[32768];
  for (;;) {
    ssize_t n = recv(sock.Fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return found;
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_family != family) continue;
      const void* dst = nullptr;
      const uint8_t* ll = nullptr;
      size_t llLen = 0;
      int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
           RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == addrLen) dst = RTA_DATA(a);
        if (a->rta_type == NDA_LLADDR) {
          ll = static_cast<const uint8_t*>(RTA_DATA(a));
          llLen = RTA_PAYLOAD(a);
        }
      }
      if (dst == nullptr || std::memcmp(dst, address, addrLen) != 0) continue;
      TNeighbourState state = StateOf(nd->ndm_state);
      if (found && Rank(state) <= Rank(entry.State)) continue;
      entry = TNeighbourEntry{};
      entry.State = state;
      entry.HWAddrLength = static_cast<uint8_t>(llLen < 6 ? llLen : 6);
      if (ll != nullptr) std::memcpy(entry.HWAddr, ll, entry.HWAddrLength);
      found = true;
    }
  }
}
