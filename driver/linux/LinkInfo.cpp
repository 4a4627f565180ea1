/*
 * Reads and changes network interfaces over rtnetlink. The queries send RTM_GETLINK and turn the
 * answers into TLinkInfo through ParseLinkMessage, except the counters, which are copied straight
 * from their attribute. The setters go through SetLink, which builds one RTM_NEWLINK request and
 * lets a callback add the attribute or flags to change. Each call opens its own netlink socket, so
 * no state is shared between calls. The internal name is computed one way from the interface name,
 * so finding an interface by it means listing the present links.
 */
#include "LinkInfo.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AdapterName.h"
#include "Netlink.h"

// The type must be checked too: ParseLinkMessage caps AddressLength at 6, so a 20-byte hardware
// address also ends up with length 6.
bool TLinkInfo::IsEthernet() const { return Type == ARPHRD_ETHER && AddressLength == 6; }

bool ParseLinkMessage(const nlmsghdr* h, TLinkInfo& info) {
  if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) return false;
  const auto* ifi = FixedOf<ifinfomsg>(h);
  if (!ifi) return false;
  // Clears what an earlier message left in info, so an absent optional attribute reads as its
  // default. The name is the one attribute that must be present; without it info is left half
  // filled and the result is false.
  info = TLinkInfo{};
  info.Index = ifi->ifi_index;
  info.Flags = ifi->ifi_flags;
  info.Type = ifi->ifi_type;
  const TAttrReader attrs = AttributesOf<ifinfomsg>(h);
  if (!attrs.String(IFLA_IFNAME, info.Name)) return false;
  attrs.U32(IFLA_MTU, info.MTU);
  attrs.U32(IFLA_PROMISCUITY, info.Promiscuity);
  attrs.U32(IFLA_ALLMULTI, info.AllMulticast);
  size_t n = 0;
  if (const void* a = attrs.Find(IFLA_ADDRESS, 0, &n)) {
    info.AddressLength = static_cast<uint8_t>(n < 6 ? n : 6);
    std::memcpy(info.Address, a, info.AddressLength);
  }
  if (const void* p = attrs.Find(IFLA_PERM_ADDRESS, 6)) std::memcpy(info.PermanentAddress, p, 6);
  // The carrier attribute decides when present; otherwise the lower-layer flag from the fixed
  // header stands in for it.
  if (const auto* c = static_cast<const uint8_t*>(attrs.Find(IFLA_CARRIER, 1)))
    info.Carrier = *c != 0;
  else
    info.Carrier = (info.Flags & IFF_LOWER_UP) != 0;
  if (size_t len = 0; const void* linkInfo = attrs.Find(IFLA_LINKINFO, 0, &len)) {
    std::string kind;
    if (TAttrReader(linkInfo, len).String(IFLA_INFO_KIND, kind)) info.IsTap = kind == "tun";
  }
  return true;
}

namespace {

// Looks a link up by index, or by name with index 0. The result stays empty unless an answer
// parses as a link message.
std::optional<TLinkInfo> QueryLinkBy(int index, const std::string* name) {
  TNetlinkSocket nl;
  TNetlinkMessage m(RTM_GETLINK, 0);
  auto& ifi = m.Fixed<ifinfomsg>();
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  if (name) {
    // IFNAMSIZ counts the terminating zero, so 15 characters pass and 16 are turned away without
    // asking the kernel.
    if (name->empty() || name->size() >= IFNAMSIZ) return std::nullopt;
    m.AttrString(IFLA_IFNAME, *name);
  }
  m.AttrU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  std::optional<TLinkInfo> result;
  // An unknown interface answers ENODEV: no such link.
  const int err = nl.Request(m, [&](const nlmsghdr* h) {
    TLinkInfo info;
    if (ParseLinkMessage(h, info)) result = info;
  });
  // EINVAL is also taken as "no such link"; other errors raise. Request gives negative errno
  // values, hence the sign change.
  if (err != 0 && err != -ENODEV && err != -EINVAL)
    RaiseLinuxError("Cannot read the interface " + (name ? *name : std::to_string(index)), -err);
  return result;
}

void SetLink(int index, const char* what, const std::function<void(TNetlinkMessage&, ifinfomsg&)>& fill) {
  TNetlinkSocket nl;
  TNetlinkMessage m(RTM_NEWLINK, 0);
  auto& ifi = m.Fixed<ifinfomsg>();
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  fill(m, ifi);
  if (const int err = nl.Request(m); err != 0) {
    // The link is looked up only to name it in the error; if it is gone, its index is shown
    // instead.
    const auto info = QueryLink(index);
    RaiseLinuxError(std::string("Cannot set the ") + what + " of " + (info ? info->Name : std::to_string(index)),
                    -err);
  }
}

}  // namespace

std::optional<TLinkInfo> QueryLink(int index) {
  if (index <= 0) return std::nullopt;
  return QueryLinkBy(index, nullptr);
}

std::optional<TLinkInfo> QueryLink(const std::string& name) { return QueryLinkBy(0, &name); }

std::optional<rtnl_link_stats64> QueryLinkStats(int index) {
  if (index <= 0) return std::nullopt;
  TNetlinkSocket nl;
  // No IFLA_EXT_MASK here, unlike the other queries: skipping statistics would leave out the
  // attribute this one needs.
  TNetlinkMessage m(RTM_GETLINK, 0);
  auto& ifi = m.Fixed<ifinfomsg>();
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  std::optional<rtnl_link_stats64> result;
  const int err = nl.Request(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    if (const void* stats = AttributesOf<ifinfomsg>(h).Find(IFLA_STATS64, sizeof(rtnl_link_stats64))) {
      rtnl_link_stats64 s;
      // Copied, not cast, because netlink aligns attributes to 4 bytes while the counters are
      // 64-bit.
      std::memcpy(&s, stats, sizeof s);
      result = s;
    }
  });
  if (err != 0 && err != -ENODEV && err != -EINVAL) RaiseLinuxError("Cannot read the interface " + std::to_string(index), -err);
  return result;
}

std::vector<TLinkInfo> ListLinks() {
  TNetlinkSocket nl;
  TNetlinkMessage m(RTM_GETLINK, 0);
  m.Fixed<ifinfomsg>().ifi_family = AF_UNSPEC;
  m.AttrU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  std::vector<TLinkInfo> links;
  nl.Dump(m, [&](const nlmsghdr* h) {
    TLinkInfo info;
    if (ParseLinkMessage(h, info)) links.push_back(info);
  });
  return links;
}

void SetLinkAddress(int index, const uint8_t mac[6]) {
  SetLink(index, "MAC address", [&](TNetlinkMessage& m, ifinfomsg&) { m.Attr(IFLA_ADDRESS, mac, 6); });
}

void SetLinkTxQueueLength(int index, uint32_t frames) {
  SetLink(index, "transmit queue length", [&](TNetlinkMessage& m, ifinfomsg&) { m.AttrU32(IFLA_TXQLEN, frames); });
}

void SetLinkMTU(int index, uint32_t mtu) {
  SetLink(index, "MTU", [&](TNetlinkMessage& m, ifinfomsg&) { m.AttrU32(IFLA_MTU, mtu); });
}

// Bits outside mask keep their state, and a bit in mask but not in flags is cleared: flags 0 with
// mask IFF_UP takes the link down.
void SetLinkFlags(int index, uint32_t flags, uint32_t mask) {
  SetLink(index, "flags", [&](TNetlinkMessage&, ifinfomsg& ifi) {
    ifi.ifi_flags = flags & mask;
    ifi.ifi_change = mask;
  });
}

void SetLinkUp(int index, bool up) { SetLinkFlags(index, up ? IFF_UP : 0, IFF_UP); }

std::string InternalName(const std::string& interfaceName) {
  std::string name = AdapterInternalName(interfaceName);
  if (name.empty()) throw ELinuxError("Cannot compute the internal name of " + interfaceName);
  return name;
}

std::string InterfaceOfInternalName(const std::string& internalName) {
  for (const TLinkInfo& link : ListLinks())
    if (InternalName(link.Name) == internalName) return link.Name;
  return {};
}

// The counters matter beside the flags, because a packet socket's promiscuous membership raises
// Promiscuity without showing as IFF_PROMISC. The base value is 0x0B; one such holder makes it
// 0x2B.
uint32_t CurrentPacketFilter(const TLinkInfo& info) {
  uint32_t filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
  if ((info.Flags & IFF_ALLMULTI) || info.AllMulticast) filter |= NDIS_PACKET_TYPE_ALL_MULTICAST;
  if ((info.Flags & IFF_PROMISC) || info.Promiscuity) filter |= NDIS_PACKET_TYPE_PROMISCUOUS;
  return filter;
}
