#include "LinkWatch.h"

#include <cerrno>
#include <set>
#include <vector>

#include "Netlink.h"

TLinkWatch::TLinkWatch() = default;
TLinkWatch::~TLinkWatch() = default;

void TLinkWatch::Open(const TLinkEventSink& sink, bool configuration) {
  Close();
  FSink = sink;
  FConfiguration = configuration;
  // Subscribe first, then read the present state: a change in between is seen twice at
  // worst, and Apply reports only differences.
  uint32_t groups = RTMGRP_LINK;
  if (configuration) groups |= RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  FSocket = std::make_unique<TNetlinkSocket>(groups);
  Resync();
}

void TLinkWatch::Close() {
  FSocket.reset();
  FLinks.clear();
}

int TLinkWatch::Handle() const { return FSocket ? FSocket->Handle() : -1; }

void TLinkWatch::Apply(const TLinkInfo& link, bool present) {
  auto it = FLinks.find(link.Index);
  if (!present) {
    if (it == FLinks.end()) return;
    const TLinkInfo old = it->second;
    FLinks.erase(it);
    FSink({TLinkEventKind::Removed, old});
    return;
  }
  if (it != FLinks.end() && it->second.Name != link.Name) {
    // A renamed interface is another adapter: its internal name follows its name.
    const TLinkInfo old = it->second;
    FLinks.erase(it);
    FSink({TLinkEventKind::Removed, old});
    it = FLinks.end();
  }
  if (it == FLinks.end()) {
    FLinks.emplace(link.Index, link);
    FSink({TLinkEventKind::Added, link});
    return;
  }
  const bool carrierChanged = it->second.Carrier != link.Carrier;
  const bool mtuChanged = it->second.MTU != link.MTU;
  it->second = link;
  if (carrierChanged) FSink({TLinkEventKind::CarrierChanged, link});
  if (mtuChanged) FSink({TLinkEventKind::MTUChanged, link});
}

namespace {

// The interface an address or route notification concerns; 0 for others (a multipath route
// names no single one).
int ConfigIndexOf(const nlmsghdr* h) {
  if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) {
    const auto* ifa = FixedOf<ifaddrmsg>(h);
    return ifa ? static_cast<int>(ifa->ifa_index) : 0;
  }
  if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
    uint32_t oif = 0;
    if (FixedOf<rtmsg>(h) && AttributesOf<rtmsg>(h).U32(RTA_OIF, oif)) return static_cast<int>(oif);
  }
  return 0;
}

}  // namespace

void TLinkWatch::Resync() {
  const std::vector<TLinkInfo> now = ListLinks();
  std::set<int> present;
  for (const TLinkInfo& l : now) present.insert(l.Index);
  std::vector<TLinkInfo> gone;
  for (const auto& [index, link] : FLinks)
    if (!present.count(index)) gone.push_back(link);
  for (const TLinkInfo& l : gone) Apply(l, false);
  for (const TLinkInfo& l : now) Apply(l, true);
}

void TLinkWatch::Read() {
  if (!FSocket) return;
  // Changes are gathered first: the sink may raise, and the socket's reading must not be
  // taken for a loss of notifications then.
  std::vector<std::pair<TLinkInfo, bool>> changes;
  std::map<int, std::vector<std::vector<uint8_t>>> configured;
  const bool complete = FSocket->ReadPending([&](const nlmsghdr* h) {
    TLinkInfo link;
    if (ParseLinkMessage(h, link)) {
      changes.emplace_back(link, h->nlmsg_type == RTM_NEWLINK);
    } else if (const int index = ConfigIndexOf(h); index > 0 && FConfiguration) {
      const auto* p = reinterpret_cast<const uint8_t*>(h);
      configured[index].emplace_back(p, p + h->nlmsg_len);
    }
  });
  for (const auto& [link, present] : changes) Apply(link, present);
  if (!complete) Resync();
  if (!FConfiguration) return;
  if (!complete)
    for (const auto& [index, link] : FLinks) configured[index];  // which ones changed is not known
  for (auto& [index, messages] : configured)
    if (const auto it = FLinks.find(index); it != FLinks.end())
      FSink({TLinkEventKind::ConfigChanged, it->second, std::move(messages)});
}
