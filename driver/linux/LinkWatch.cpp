#include "LinkWatch.h"

#include <cerrno>
#include <set>
#include <vector>

#include "Netlink.h"

TLinkWatch::TLinkWatch() = default;
TLinkWatch::~TLinkWatch() = default;

void TLinkWatch::Open(const TLinkEventSink& sink) {
  Close();
  FSink = sink;
  // Subscribe first, then read the present state: a change in between is seen twice at
  // worst, and Apply reports only differences.
  FSocket = std::make_unique<TNetlinkSocket>(RTMGRP_LINK);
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
  it->second = link;
  if (carrierChanged) FSink({TLinkEventKind::CarrierChanged, link});
}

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
  const bool complete = FSocket->ReadPending([&](const nlmsghdr* h) {
    TLinkInfo link;
    if (ParseLinkMessage(h, link)) changes.emplace_back(link, h->nlmsg_type == RTM_NEWLINK);
  });
  for (const auto& [link, present] : changes) Apply(link, present);
  if (!complete) Resync();
}
