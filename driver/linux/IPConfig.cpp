#include "IPConfig.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <type_traits>

#include "Netlink.h"

namespace {

using TMessage = std::vector<uint8_t>;

const nlmsghdr* Header(const TMessage& m) { return reinterpret_cast<const nlmsghdr*>(m.data()); }

std::string AddressText(int family, const void* a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, a, text, sizeof text);
  return text;
}

// The addresses of an interface that move with it.
std::vector<TMessage> ReadAddresses(TNetlinkSocket& nl, int index) {
  TNetlinkMessage q(RTM_GETADDR, 0);
  q.Fixed<ifaddrmsg>().ifa_family = AF_UNSPEC;
  std::vector<TMessage> result;
  nl.Dump(q, [&](const nlmsghdr* h) {
    const auto* ifa = FixedOf<ifaddrmsg>(h);
    if (h->nlmsg_type != RTM_NEWADDR || !ifa || static_cast<int>(ifa->ifa_index) != index) return;
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
    if (ifa->ifa_family == AF_INET6 && ifa->ifa_scope == RT_SCOPE_LINK) return;
    const auto* p = reinterpret_cast<const uint8_t*>(h);
    result.emplace_back(p, p + h->nlmsg_len);
  });
  return result;
}

uint32_t TableOf(const nlmsghdr* h) {
  uint32_t table = FixedOf<rtmsg>(h)->rtm_table;
  AttributesOf<rtmsg>(h).U32(RTA_TABLE, table);
  return table;
}

// The routes that go out through an interface and that the kernel does not make by itself
// from its addresses. Multipath routes are listed in skipped.
std::vector<TMessage> ReadRoutes(TNetlinkSocket& nl, int index, std::vector<std::string>* skipped) {
  std::vector<TMessage> result;
  for (const int family : {AF_INET, AF_INET6}) {
    TNetlinkMessage q(RTM_GETROUTE, 0);
    q.Fixed<rtmsg>().rtm_family = static_cast<unsigned char>(family);
    nl.Dump(q, [&](const nlmsghdr* h) {
      const auto* rt = FixedOf<rtmsg>(h);
      if (h->nlmsg_type != RTM_NEWROUTE || !rt || (rt->rtm_flags & RTM_F_CLONED)) return;
      if (rt->rtm_protocol == RTPROT_KERNEL || TableOf(h) == RT_TABLE_LOCAL) return;
      const TAttrReader attrs = AttributesOf<rtmsg>(h);
      uint32_t oif = 0;
      if (!attrs.U32(RTA_OIF, oif)) {
        if (skipped && attrs.Find(RTA_MULTIPATH)) {
          const void* dst = attrs.Find(RTA_DST, family == AF_INET ? 4 : 16);
          skipped->push_back("multipath route " + (dst ? AddressText(family, dst) : std::string("default")) +
                             "/" + std::to_string(rt->rtm_dst_len));
        }
        return;
      }
      if (static_cast<int>(oif) != index) return;
      const auto* p = reinterpret_cast<const uint8_t*>(h);
      result.emplace_back(p, p + h->nlmsg_len);
    });
  }
  // Routes without a gateway first: a gateway must be reachable when its route is added.
  std::stable_partition(result.begin(), result.end(),
                        [](const TMessage& m) { return !AttributesOf<rtmsg>(Header(m)).Find(RTA_GATEWAY); });
  return result;
}

// The message again, as a request of the given type for another interface.
template <class T>
TNetlinkMessage Rewrite(const TMessage& m, uint16_t type, uint16_t flags, int newIndex) {
  constexpr bool isAddress = std::is_same_v<T, ifaddrmsg>;
  const nlmsghdr* h = Header(m);
  const TAttrReader attrs = AttributesOf<T>(h);
  T fixed = *FixedOf<T>(h);
  uint32_t addrFlags = 0;
  if constexpr (isAddress) {
    fixed.ifa_index = static_cast<uint32_t>(newIndex);
    addrFlags = fixed.ifa_flags;
    if (uint32_t more = 0; attrs.U32(IFA_FLAGS, more)) addrFlags |= more;
    // The address was in use on this link already; a moved one needs no new detection.
    if (fixed.ifa_family == AF_INET6) addrFlags |= IFA_F_NODAD;
    addrFlags &= ~static_cast<uint32_t>(IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_OPTIMISTIC);
    fixed.ifa_flags = static_cast<uint8_t>(addrFlags);
  }
  TNetlinkMessage out(type, flags);
  out.Fixed<T>() = fixed;
  attrs.ForEach([&](const rtattr* a) {
    const uint16_t t = a->rta_type & NLA_TYPE_MASK;
    if (isAddress && (t == IFA_LABEL || t == IFA_FLAGS)) return;  // a label begins with its interface's name
    if (!isAddress && t == RTA_OIF) return;
    out.Append(a, a->rta_len);
  });
  if constexpr (isAddress)
    out.AttrU32(IFA_FLAGS, addrFlags);
  else
    out.AttrU32(RTA_OIF, static_cast<uint32_t>(newIndex));
  return out;
}

std::string Describe(const TMessage& m) {
  const nlmsghdr* h = Header(m);
  if (h->nlmsg_type == RTM_NEWADDR) {
    const auto* ifa = FixedOf<ifaddrmsg>(h);
    const TAttrReader attrs = AttributesOf<ifaddrmsg>(h);
    const int family = ifa->ifa_family;
    const void* a = attrs.Find(IFA_LOCAL, family == AF_INET ? 4 : 16);
    if (!a) a = attrs.Find(IFA_ADDRESS, family == AF_INET ? 4 : 16);
    return "address " + (a ? AddressText(family, a) : std::string("?")) + "/" + std::to_string(ifa->ifa_prefixlen);
  }
  const auto* rt = FixedOf<rtmsg>(h);
  const void* dst = AttributesOf<rtmsg>(h).Find(RTA_DST, rt->rtm_family == AF_INET ? 4 : 16);
  return "route " + (dst ? AddressText(rt->rtm_family, dst) : std::string("default")) + "/" +
         std::to_string(rt->rtm_dst_len);
}

struct TSnapshot {
  std::vector<TMessage> Addresses, Routes;
};

TSnapshot ReadConfig(TNetlinkSocket& nl, int index, std::vector<std::string>& failures) {
  return {ReadAddresses(nl, index), ReadRoutes(nl, index, &failures)};
}

// Moves addresses, then routes, from one interface to another; failures are listed.
void Move(TNetlinkSocket& nl, const TSnapshot& config, int from, int to, const std::string& toName,
          std::vector<std::string>& failures) {
  auto note = [&](const TMessage& m, int err) {
    failures.push_back(Describe(m) + " not moved to " + toName + ": " + std::strerror(-err));
  };
  for (const TMessage& a : config.Addresses) {
    TNetlinkMessage add = Rewrite<ifaddrmsg>(a, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, to);
    if (const int err = nl.Request(add); err != 0 && err != -EEXIST) note(a, err);
  }
  for (const TMessage& a : config.Addresses) {
    TNetlinkMessage del = Rewrite<ifaddrmsg>(a, RTM_DELADDR, 0, from);
    nl.Request(del);  // gone already is fine
  }
  for (const TMessage& r : config.Routes) {
    TNetlinkMessage del = Rewrite<rtmsg>(r, RTM_DELROUTE, 0, from);
    nl.Request(del);  // removed with its address already is fine
    TNetlinkMessage add = Rewrite<rtmsg>(r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, to);
    if (const int err = nl.Request(add); err != 0 && err != -EEXIST) note(r, err);
  }
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

bool ReadSetting(const std::string& path, std::string& value) {
  std::ifstream in(path);
  return static_cast<bool>(std::getline(in, value));
}

bool WriteSetting(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value << '\n';
  out.close();
  return !out.fail();
}

}  // namespace

TIPConfigMove::~TIPConfigMove() {
  try {
    Release();
  } catch (...) {
  }
}

void TIPConfigMove::Isolate() {
  if (!ValidName(FInterface.Name)) throw ELinuxError("Invalid interface name \"" + FInterface.Name + "\"");
  FHadNoArp = (FInterface.Flags & IFF_NOARP) != 0;
  SetLinkFlags(FInterface.Index, IFF_NOARP, IFF_NOARP);
  // IPv4 has no switch of its own: with every route on the TAP device, a strict reverse-path
  // check drops what arrives on the interface. IPv6 is switched off on it.
  const std::pair<const char*, const char*> settings[] = {
      {"/proc/sys/net/ipv4/conf/%s/rp_filter", "1"},
      {"/proc/sys/net/ipv6/conf/%s/disable_ipv6", "1"},
  };
  for (const auto& [pattern, value] : settings) {
    std::string path(pattern);
    path.replace(path.find("%s"), 2, FInterface.Name);
    std::string old;
    if (!ReadSetting(path, old)) continue;  // no IPv6 in this kernel
    if (!WriteSetting(path, value)) RaiseLinuxError("Cannot write " + path, errno);
    FSaved.push_back({path, old});
  }
}

void TIPConfigMove::Unisolate() {
  for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it)
    if (!WriteSetting(it->Path, it->Value)) FFailures.push_back("cannot restore " + it->Path);
  FSaved.clear();
  if (FInterface.Index && QueryLink(FInterface.Index)) SetLinkFlags(FInterface.Index, FHadNoArp ? IFF_NOARP : 0, IFF_NOARP);
}

void TIPConfigMove::Take(const TLinkInfo& interface, const TLinkInfo& tap) {
  Release();
  FFailures.clear();
  TNetlinkSocket nl;
  // Read before IPv6 goes off on the interface, which drops its IPv6 addresses and routes.
  const TSnapshot config = ReadConfig(nl, interface.Index, FFailures);
  FInterface = interface;
  FTap = tap;
  try {
    Isolate();
  } catch (...) {
    Unisolate();
    FInterface = {};
    throw;
  }
  Move(nl, config, interface.Index, tap.Index, tap.Name, FFailures);
}

void TIPConfigMove::Release() {
  if (!Taken()) return;
  if (!QueryLink(FInterface.Index)) FSaved.clear();  // gone, and its settings with it
  Unisolate();
  const TLinkInfo interface = FInterface, tap = FTap;
  FInterface = {};
  FTap = {};
  if (!QueryLink(interface.Index) || !QueryLink(tap.Index)) return;
  TNetlinkSocket nl;
  const TSnapshot config = ReadConfig(nl, tap.Index, FFailures);
  Move(nl, config, tap.Index, interface.Index, interface.Name, FFailures);
}
