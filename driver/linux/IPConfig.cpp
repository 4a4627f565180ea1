#include "IPConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <set>
#include <type_traits>

#include "Netlink.h"
#include "Paths.h"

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

// Routes without a gateway first: a gateway must be reachable when its route is added.
void GatewaysLast(std::vector<TMessage>& routes) {
  std::stable_partition(routes.begin(), routes.end(),
                        [](const TMessage& m) { return !AttributesOf<rtmsg>(Header(m)).Find(RTA_GATEWAY); });
}

uint32_t TableOf(const nlmsghdr* h) {
  uint32_t table = FixedOf<rtmsg>(h)->rtm_table;
  AttributesOf<rtmsg>(h).U32(RTA_TABLE, table);
  return table;
}

// Whether a route (a dump's answer or a notification) goes out through the interface and is
// not one that the kernel makes by itself from its addresses. Multipath routes are listed in
// skipped.
bool Movable(const nlmsghdr* h, int index, std::vector<std::string>* skipped) {
  const auto* rt = FixedOf<rtmsg>(h);
  if (!rt || (rt->rtm_flags & RTM_F_CLONED)) return false;
  if (rt->rtm_protocol == RTPROT_KERNEL || TableOf(h) == RT_TABLE_LOCAL) return false;
  const TAttrReader attrs = AttributesOf<rtmsg>(h);
  uint32_t oif = 0;
  if (!attrs.U32(RTA_OIF, oif)) {
    if (skipped && attrs.Find(RTA_MULTIPATH)) {
      const int family = rt->rtm_family;
      const void* dst = attrs.Find(RTA_DST, family == AF_INET ? 4 : 16);
      skipped->push_back("multipath route " + (dst ? AddressText(family, dst) : std::string("default")) + "/" +
                         std::to_string(rt->rtm_dst_len));
    }
    return false;
  }
  return static_cast<int>(oif) == index;
}

std::vector<TMessage> ReadRoutes(TNetlinkSocket& nl, int index, std::vector<std::string>* skipped) {
  std::vector<TMessage> result;
  for (const int family : {AF_INET, AF_INET6}) {
    TNetlinkMessage q(RTM_GETROUTE, 0);
    q.Fixed<rtmsg>().rtm_family = static_cast<unsigned char>(family);
    nl.Dump(q, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE || !Movable(h, index, skipped)) return;
      const auto* p = reinterpret_cast<const uint8_t*>(h);
      result.emplace_back(p, p + h->nlmsg_len);
    });
  }
  GatewaysLast(result);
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
  } else {
    // The kernel's own marks of the next hop (dead, link down, offloaded) are refused in a
    // request: a route read while the carrier was down keeps only what was asked for.
    fixed.rtm_flags &= RTNH_F_ONLINK;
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

using TSnapshot = TIPConfigMove::TConfig;

TSnapshot ReadConfig(TNetlinkSocket& nl, int index, std::vector<std::string>& failures) {
  return {ReadAddresses(nl, index), ReadRoutes(nl, index, &failures)};
}

// What tells an address or a route apart from the others of its kind.
std::string Key(const TMessage& m) {
  const nlmsghdr* h = Header(m);
  std::string key;
  auto add = [&](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
  auto attr = [&](const TAttrReader& attrs, uint16_t type) {
    size_t n = 0;
    const void* p = attrs.Find(type, 0, &n);
    key += char(n);
    if (p) add(p, n);
  };
  if (h->nlmsg_type == RTM_NEWADDR) {
    const auto* ifa = FixedOf<ifaddrmsg>(h);
    const TAttrReader attrs = AttributesOf<ifaddrmsg>(h);
    key = {'a', char(ifa->ifa_family), char(ifa->ifa_prefixlen)};
    attr(attrs, IFA_LOCAL);
    attr(attrs, IFA_ADDRESS);
  } else {
    const auto* rt = FixedOf<rtmsg>(h);
    const TAttrReader attrs = AttributesOf<rtmsg>(h);
    key = {'r', char(rt->rtm_family), char(rt->rtm_dst_len), char(rt->rtm_tos), char(rt->rtm_type)};
    const uint32_t table = TableOf(h);
    uint32_t priority = 0;
    attrs.U32(RTA_PRIORITY, priority);
    add(&table, sizeof table);
    add(&priority, sizeof priority);
    attr(attrs, RTA_DST);
  }
  return key;
}

bool Holds(const std::vector<TMessage>& list, const TMessage& m) {
  const std::string key = Key(m);
  return std::any_of(list.begin(), list.end(), [&](const TMessage& x) { return Key(x) == key; });
}

// Appends what 'more' holds that 'to' lacks; returns what was appended.
TSnapshot Merge(TSnapshot& to, const TSnapshot& more) {
  TSnapshot added;
  auto merge = [](std::vector<TMessage>& into, const std::vector<TMessage>& from, std::vector<TMessage>& appended) {
    std::set<std::string> keys;
    for (const TMessage& m : into) keys.insert(Key(m));
    for (const TMessage& m : from)
      if (keys.insert(Key(m)).second) into.push_back(m), appended.push_back(m);
  };
  merge(to.Addresses, more.Addresses, added.Addresses);
  merge(to.Routes, more.Routes, added.Routes);
  GatewaysLast(to.Routes);
  return added;
}

// Adds an address or a route (after its message's type) to an interface: 0, or the negative
// error number; one there already counts as added.
int Add(TNetlinkSocket& nl, const TMessage& m, int index) {
  TNetlinkMessage add = Header(m)->nlmsg_type == RTM_NEWADDR
                            ? Rewrite<ifaddrmsg>(m, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index)
                            : Rewrite<rtmsg>(m, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, index);
  const int err = nl.Request(add);
  return err == -EEXIST ? 0 : err;
}

// Removes an address or a route from an interface: 0, or the negative error number.
int Remove(TNetlinkSocket& nl, const TMessage& m, int index) {
  TNetlinkMessage del = Header(m)->nlmsg_type == RTM_NEWADDR ? Rewrite<ifaddrmsg>(m, RTM_DELADDR, 0, index)
                                                             : Rewrite<rtmsg>(m, RTM_DELROUTE, 0, index);
  return nl.Request(del);
}

std::string Failure(const TMessage& m, const char* what, const std::string& name, int err) {
  return Describe(m) + " not " + what + " " + name + ": " + std::strerror(-err);
}

// Moves addresses, then routes, from one interface to another; returns what could not be
// moved, with the reasons listed in failures.
TSnapshot Move(TNetlinkSocket& nl, const TSnapshot& config, int from, int to, const std::string& toName,
               std::vector<std::string>& failures) {
  TSnapshot failed;
  auto add = [&](const TMessage& m, std::vector<TMessage>& failedList) {
    if (const int err = Add(nl, m, to); err != 0) {
      failures.push_back(Failure(m, "moved to", toName, err));
      failedList.push_back(m);
    }
  };
  for (const TMessage& a : config.Addresses) add(a, failed.Addresses);
  for (const TMessage& a : config.Addresses)
    if (!Holds(failed.Addresses, a)) Remove(nl, a, from);  // gone already is fine; a failed one stays
  for (const TMessage& r : config.Routes) {
    Remove(nl, r, from);  // removed with its address already is fine
    add(r, failed.Routes);
  }
  return failed;
}

// Moves what is taken off one interface to another: routes and addresses that another party
// removed meanwhile stay removed. The routes in 'flushed' went already, without a
// notification. What could not go to the other interface goes back; the reasons are listed
// in failures.
struct TTakeOver {
  TSnapshot Moved, Failed;
  bool DeletedIPv4 = false;  // an IPv4 address was taken off
};
TTakeOver TakeOver(TNetlinkSocket& nl, const TSnapshot& config, const std::vector<TMessage>& flushed, int from,
                   int to, const std::string& toName, std::vector<std::string>& failures) {
  TTakeOver result;
  auto place = [&](const TMessage& m, std::vector<TMessage>& moved, std::vector<TMessage>& failed) {
    if (const int err = Add(nl, m, to); err != 0) {
      failures.push_back(Failure(m, "moved to", toName, err));
      failed.push_back(m);
      Add(nl, m, from);
    } else {
      moved.push_back(m);
    }
  };
  // Routes first: the last IPv4 address going would flush them.
  std::vector<TMessage> routes = flushed;
  for (const TMessage& r : config.Routes)
    if (Remove(nl, r, from) == 0) routes.push_back(r);
  for (const TMessage& a : config.Addresses) {
    if (Remove(nl, a, from) != 0) continue;
    if (FixedOf<ifaddrmsg>(Header(a))->ifa_family == AF_INET) result.DeletedIPv4 = true;
    place(a, result.Moved.Addresses, result.Failed.Addresses);
  }
  GatewaysLast(routes);
  for (const TMessage& r : routes) place(r, result.Moved.Routes, result.Failed.Routes);
  return result;
}

// Gives an interface addresses, then routes; failures are listed.
void GiveBack(TNetlinkSocket& nl, const TSnapshot& config, int index, const std::string& name,
              std::vector<std::string>& failures) {
  for (const auto* list : {&config.Addresses, &config.Routes})
    for (const TMessage& m : *list)
      if (const int err = Add(nl, m, index); err != 0) failures.push_back(Failure(m, "given back to", name, err));
}

// The interface's own receive path delivers nothing while it is bound: a classifier on its
// ingress drops every frame. The packet socket still sees each one first (the kernel hands
// frames to packet sockets before ingress), and frames sent out of the interface pass.
// Without it UDP early demultiplexing would deliver to connected sockets past the
// reverse-path check, and the stack would take those frames twice.
constexpr uint32_t kIngressPriority = 1;     // before any filter of the administrator's
constexpr uint32_t kIngressHandle = 0x4C4D;  // ours among the interface's filters
constexpr uint32_t kIngressParent = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS);

TNetlinkMessage TrafficControl(uint16_t type, uint16_t flags, int index, uint32_t handle, uint32_t parent,
                               uint32_t info, const char* kind) {
  TNetlinkMessage m(type, flags);
  tcmsg& t = m.Fixed<tcmsg>();
  t.tcm_family = AF_UNSPEC;
  t.tcm_ifindex = index;
  t.tcm_handle = handle;
  t.tcm_parent = parent;
  t.tcm_info = info;
  m.AttrString(TCA_KIND, kind);
  return m;
}

TNetlinkMessage IngressQueue(uint16_t type, uint16_t flags, int index) {
  return TrafficControl(type, flags, index, TC_H_MAKE(TC_H_CLSACT, 0), TC_H_CLSACT, 0, "clsact");
}

TNetlinkMessage IngressDrop(uint16_t type, uint16_t flags, int index) {
  return TrafficControl(type, flags, index, kIngressHandle, kIngressParent,
                        TC_H_MAKE(kIngressPriority << 16, htons(ETH_P_ALL)), "bpf");
}

// Whether the interface has an ingress queue (clsact or ingress) of its own already.
bool HasIngressQueue(TNetlinkSocket& nl, int index) {
  TNetlinkMessage q(RTM_GETQDISC, 0);
  q.Fixed<tcmsg>().tcm_family = AF_UNSPEC;
  bool found = false;
  nl.Dump(q, [&](const nlmsghdr* h) {
    const auto* t = FixedOf<tcmsg>(h);
    if (h->nlmsg_type == RTM_NEWQDISC && t && t->tcm_ifindex == index && t->tcm_parent == TC_H_INGRESS) found = true;
  });
  return found;
}

void AddIngressDrop(TNetlinkSocket& nl, const TLinkInfo& interface) {
  TNetlinkMessage queue = IngressQueue(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, interface.Index);
  const int queued = nl.Request(queue);
  if (queued != 0 && queued != -EEXIST) RaiseLinuxError("Cannot add an ingress queue to " + interface.Name, -queued);
  TNetlinkMessage drop = IngressDrop(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, interface.Index);
  // A classic filter program of one instruction, run as the action itself: drop.
  const sock_filter program[] = {{BPF_RET | BPF_K, 0, 0, TC_ACT_SHOT}};
  const uint16_t length = 1;
  const size_t options = drop.BeginNest(TCA_OPTIONS);
  drop.Attr(TCA_BPF_OPS_LEN, &length, sizeof length);
  drop.Attr(TCA_BPF_OPS, program, sizeof program);
  drop.AttrU32(TCA_BPF_FLAGS, TCA_BPF_FLAG_ACT_DIRECT);
  drop.EndNest(options);
  if (const int err = nl.Request(drop); err != 0) {
    if (queued == 0) {
      TNetlinkMessage remove = IngressQueue(RTM_DELQDISC, 0, interface.Index);
      nl.Request(remove);
    }
    RaiseLinuxError("Cannot keep the own receive path of " + interface.Name + " from delivering", -err);
  }
}

// Removes the drop, and the ingress queue when the interface had none before; the
// failures are listed.
void RemoveIngressDrop(TNetlinkSocket& nl, int index, const std::string& name, bool hadQueue,
                       std::vector<std::string>& failures) {
  TNetlinkMessage drop = IngressDrop(RTM_DELTFILTER, 0, index);
  int err = nl.Request(drop);
  if (err == 0 && !hadQueue) {
    TNetlinkMessage queue = IngressQueue(RTM_DELQDISC, 0, index);
    err = nl.Request(queue);
  }
  if (err != 0 && err != -ENOENT && err != -EINVAL)
    failures.push_back("cannot remove the ingress drop of " + name + ": " + std::strerror(-err));
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

// The interface settings that keep its stack out, with the value each takes while bound.
struct TSettingDef {
  const char* Key;
  const char* Pattern;
  const char* Isolated;
};
// Besides the ingress drop: a strict reverse-path check for IPv4 (every route is on the TAP
// device), and IPv6 switched off on the interface.
constexpr TSettingDef kSettings[] = {
    {"rp_filter", "/proc/sys/net/ipv4/conf/%s/rp_filter", "1"},
    {"disable_ipv6", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", "1"},
};

std::string SettingPath(const TSettingDef& def, const std::string& interface) {
  std::string path(def.Pattern);
  path.replace(path.find("%s"), 2, interface);
  return path;
}

const TSettingDef* FindSetting(const std::string& key) {
  for (const auto& def : kSettings)
    if (key == def.Key) return &def;
  return nullptr;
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

bool SmallNumber(const std::string& v) {
  return !v.empty() && v.size() <= 3 && v.find_first_not_of("0123456789") == std::string::npos;
}

// The record of a bound interface, kept while it is bound, so that the interface gets its
// configuration back after the host died without releasing it (its TAP device, and the
// addresses on it, went away with the process).
std::string StatePath(const std::string& interface) { return MachinePath("run/orvanta/ipconfig-" + interface); }

std::string Hex(const TMessage& m) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : m) s += digits[b >> 4], s += digits[b & 15];
  return s;
}

bool Unhex(const std::string& s, TMessage& m) {
  if (s.size() % 2) return false;
  m.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = std::isxdigit(uint8_t(s[i])) ? std::stoi(s.substr(i, 1), nullptr, 16) : -1;
    const int lo = std::isxdigit(uint8_t(s[i + 1])) ? std::stoi(s.substr(i + 1, 1), nullptr, 16) : -1;
    if (hi < 0 || lo < 0) return false;
    m.push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

// A message read back from the record: whole, of the expected type, with its fixed part.
bool ValidMessage(const TMessage& m, uint16_t type) {
  if (m.size() < NLMSG_HDRLEN || Header(m)->nlmsg_len != m.size() || Header(m)->nlmsg_type != type) return false;
  return type == RTM_NEWADDR ? FixedOf<ifaddrmsg>(Header(m)) != nullptr : FixedOf<rtmsg>(Header(m)) != nullptr;
}

// What a record holds. The interface's settings are absent (-1, none) in the record of an
// interface that went away while bound: they went with it.
struct TState {
  int NoArp = -1;
  int HadIngressQueue = -1;  // -1: the record names no ingress drop
  std::vector<std::pair<std::string, std::string>> Saved;
  TSnapshot Config;
};

std::string StateText(const TState& state) {
  std::string text;
  if (state.NoArp >= 0) text += "noarp " + std::to_string(state.NoArp) + "\n";
  if (state.HadIngressQueue >= 0) text += "ingress " + std::to_string(state.HadIngressQueue) + "\n";
  for (const auto& [key, value] : state.Saved) text += "setting " + key + " " + value + "\n";
  for (const auto& a : state.Config.Addresses) text += "address " + Hex(a) + "\n";
  for (const auto& r : state.Config.Routes) text += "route " + Hex(r) + "\n";
  return text;
}

void WriteState(const std::string& interface, const std::string& text) {
  const std::string path = StatePath(interface), temp = path + ".new";
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!ForceDirectories(folder)) RaiseLinuxError("Cannot create " + folder, errno);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) RaiseLinuxError("Cannot write " + temp, errno);
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  const int err = errno;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    RaiseLinuxError("Cannot write " + path, ok ? errno : err);
  }
}

// False when there is no record; a malformed line ends the reading with what came before.
bool ReadState(const std::string& interface, TState& state) {
  std::ifstream in(StatePath(interface));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    const std::string kind = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    TMessage m;
    if (kind == "noarp" && (rest == "0" || rest == "1")) {
      state.NoArp = rest == "1";
    } else if (kind == "ingress" && (rest == "0" || rest == "1")) {
      state.HadIngressQueue = rest == "1";
    } else if (kind == "setting") {
      const size_t sp2 = rest.find(' ');
      const std::string key = rest.substr(0, sp2), value = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
      if (!FindSetting(key) || !SmallNumber(value)) break;
      state.Saved.emplace_back(key, value);
    } else if (kind == "address" && Unhex(rest, m) && ValidMessage(m, RTM_NEWADDR)) {
      state.Config.Addresses.push_back(m);
    } else if (kind == "route" && Unhex(rest, m) && ValidMessage(m, RTM_NEWROUTE)) {
      state.Config.Routes.push_back(m);
    } else {
      break;
    }
  }
  return true;
}

// Gives the interface the settings a record holds: its own before it was bound.
void RestoreSettings(TNetlinkSocket& nl, const TState& state, int index, const std::string& name,
                     std::vector<std::string>& failures) {
  for (auto it = state.Saved.rbegin(); it != state.Saved.rend(); ++it) {
    const std::string path = SettingPath(*FindSetting(it->first), name);
    if (!WriteSetting(path, it->second)) failures.push_back("cannot restore " + path);
  }
  if (state.NoArp >= 0) SetLinkFlags(index, state.NoArp ? IFF_NOARP : 0, IFF_NOARP);
  if (state.HadIngressQueue >= 0) RemoveIngressDrop(nl, index, name, state.HadIngressQueue == 1, failures);
}

}  // namespace

void TInterfaceClaim::Claim(const std::string& interfaceName) {
  Release();
  if (!ValidName(interfaceName)) throw ELinuxError("Invalid interface name \"" + interfaceName + "\"");
  const std::string path = MachinePath("run/orvanta/claim-" + interfaceName);
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!ForceDirectories(folder)) RaiseLinuxError("Cannot create " + folder, errno);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) RaiseLinuxError("Cannot open " + path, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) throw ELinuxError("The interface " + interfaceName + " is bound by another process");
    RaiseLinuxError("Cannot lock " + path, err);
  }
  FFd = fd;
}

void TInterfaceClaim::Release() {
  if (FFd >= 0) close(FFd);  // the file stays: removing it would race with the next claimer
  FFd = -1;
}

TIPConfigMove::~TIPConfigMove() {
  try {
    Release();
  } catch (...) {
  }
}

void TIPConfigMove::Isolate() {
  TNetlinkSocket nl;
  AddIngressDrop(nl, FInterface);
  FIngressDrop = true;
  SetLinkFlags(FInterface.Index, IFF_NOARP, IFF_NOARP);
  for (const auto& [key, old] : FSaved) {
    const TSettingDef& def = *FindSetting(key);
    const std::string path = SettingPath(def, FInterface.Name);
    if (!WriteSetting(path, def.Isolated)) RaiseLinuxError("Cannot write " + path, errno);
  }
}

void TIPConfigMove::Unisolate() {
  for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
    const std::string path = SettingPath(*FindSetting(it->first), FInterface.Name);
    if (!WriteSetting(path, it->second)) FFailures.push_back("cannot restore " + path);
  }
  FSaved.clear();
  if (FInterface.Index && QueryLink(FInterface.Index)) {
    SetLinkFlags(FInterface.Index, FHadNoArp ? IFF_NOARP : 0, IFF_NOARP);
    if (FIngressDrop) {
      TNetlinkSocket nl;
      RemoveIngressDrop(nl, FInterface.Index, FInterface.Name, FHadIngressQueue, FFailures);
    }
  }
  FIngressDrop = false;
}

void TIPConfigMove::Record(const TSnapshot& config) {
  const std::string text = StateText({FHadNoArp, FHadIngressQueue, FSaved, config});
  if (text == FRecordText) return;
  WriteState(FInterface.Name, text);
  FRecordText = text;
}

void TIPConfigMove::Take(const TLinkInfo& interface, const TLinkInfo& tap) {
  Release();
  FFailures.clear();
  FFromRecord.clear();
  FStuck = {};
  FReported.clear();
  FRecordText.clear();
  FKept = false;
  if (!ValidName(interface.Name)) throw ELinuxError("Invalid interface name \"" + interface.Name + "\"");
  TNetlinkSocket nl;
  // A record of an earlier bind: the interface's own settings back first, so that they are
  // taken as its own; what the record holds goes to the TAP device with the rest.
  TState earlier;
  const bool hadRecord = ReadState(interface.Name, earlier);
  if (hadRecord) RestoreSettings(nl, earlier, interface.Index, interface.Name, FFailures);
  const auto now = QueryLink(interface.Index);
  if (!now) throw ELinuxError("The interface " + interface.Name + " vanished");
  // Read before IPv6 goes off on the interface, which drops its IPv6 addresses and routes.
  TSnapshot config = ReadConfig(nl, interface.Index, FFailures);
  const TSnapshot fromRecord = Merge(config, earlier.Config);
  for (const auto& a : fromRecord.Addresses) FFromRecord.push_back(Describe(a));
  for (const auto& r : fromRecord.Routes) FFromRecord.push_back(Describe(r));
  FHadNoArp = (now->Flags & IFF_NOARP) != 0;
  FHadIngressQueue = HasIngressQueue(nl, interface.Index);
  FSaved.clear();
  for (const auto& def : kSettings)
    if (std::string old; ReadSetting(SettingPath(def, interface.Name), old) && SmallNumber(old))
      FSaved.emplace_back(def.Key, old);  // no such setting: no IPv6 in this kernel
  FInterface = interface;
  FTap = tap;
  try {
    Record(config);
    Isolate();
  } catch (...) {
    Unisolate();
    // The interface has its settings; what an earlier record held waits for the next bind.
    if (hadRecord) {
      try {
        WriteState(interface.Name, StateText({-1, -1, {}, earlier.Config}));
      } catch (...) {
      }
    } else {
      unlink(StatePath(interface.Name).c_str());
    }
    FInterface = {};
    FTap = {};
    throw;
  }
  FStuck = Move(nl, config, interface.Index, tap.Index, tap.Name, FFailures);
  FDeletedIPv4 = true;  // routes added meanwhile may have been flushed
}

TIPConfigMove::TFollowed TIPConfigMove::Follow(const std::vector<std::vector<uint8_t>>& notifications) {
  TFollowed result;
  // An interface or TAP device that went away is Release's to sort out.
  if (!Taken() || !QueryLink(FInterface.Index) || !QueryLink(FTap.Index)) return result;
  TNetlinkSocket nl;
  std::vector<std::string> notes, ignored;
  TSnapshot appeared = ReadConfig(nl, FInterface.Index, notes);
  const TSnapshot onTap = ReadConfig(nl, FTap.Index, ignored);
  // What could not be moved before stays where it is.
  std::erase_if(appeared.Addresses, [&](const TMessage& a) { return Holds(FStuck.Addresses, a); });
  std::erase_if(appeared.Routes, [&](const TMessage& r) { return Holds(FStuck.Routes, r); });
  // Deleting the last IPv4 address of an interface flushes its routes without a notification:
  // a route added just before a move took its address away is known by its notification
  // only. Without such a move, one that is gone was removed on purpose.
  std::vector<TMessage> flushed;
  if (FDeletedIPv4)
    for (const TMessage& m : notifications) {
      const nlmsghdr* h = Header(m);
      if (m.size() < NLMSG_HDRLEN || h->nlmsg_len != m.size()) continue;
      if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) continue;
      if (!Movable(h, FInterface.Index, nullptr)) continue;
      if (h->nlmsg_type == RTM_DELROUTE) {
        const std::string key = Key(m);
        std::erase_if(flushed, [&](const TMessage& x) { return Key(x) == key; });
      } else if (h->nlmsg_type == RTM_NEWROUTE && !Holds(flushed, m)) {
        flushed.push_back(m);
      }
    }
  std::erase_if(flushed, [&](const TMessage& r) {
    return Holds(onTap.Routes, r) || Holds(appeared.Routes, r) || Holds(FStuck.Routes, r);
  });
  FDeletedIPv4 = false;
  // The record holds what the TAP device holds, and what could not go there.
  TSnapshot recorded = onTap;
  if (!appeared.Empty() || !flushed.empty()) {
    // Recorded before they move: a host that dies meanwhile still gives them back.
    Merge(recorded, appeared);
    Merge(recorded, {{}, flushed});
    Merge(recorded, FStuck);
    Record(recorded);
    const TTakeOver moved = TakeOver(nl, appeared, flushed, FInterface.Index, FTap.Index, FTap.Name, notes);
    FDeletedIPv4 = moved.DeletedIPv4;
    Merge(FStuck, moved.Failed);
    for (const auto& a : moved.Moved.Addresses) result.Moved.push_back(Describe(a) + " moved to " + FTap.Name);
    for (const auto& r : moved.Moved.Routes) result.Moved.push_back(Describe(r) + " moved to " + FTap.Name);
    recorded = ReadConfig(nl, FTap.Index, ignored);
  }
  for (const std::string& n : notes)
    if (FReported.insert(n).second) result.Failed.push_back(n);
  Merge(recorded, FStuck);
  Record(recorded);
  return result;
}

void TIPConfigMove::Release() {
  if (!Taken()) return;
  FKept = false;
  const bool interfaceHere = QueryLink(FInterface.Index).has_value();
  const bool tapHere = QueryLink(FTap.Index).has_value();
  if (!interfaceHere) FSaved.clear();  // gone, and its settings with it
  Unisolate();
  const TLinkInfo interface = FInterface, tap = FTap;
  const TSnapshot stuck = FStuck;
  FInterface = {};
  FTap = {};
  FStuck = {};
  FRecordText.clear();
  TNetlinkSocket nl;
  std::vector<std::string> ignored;
  if (!interfaceHere) {
    // The record keeps what the TAP device holds for an interface of that name to come.
    TState state;
    if (!tapHere) ReadState(interface.Name, state);
    TSnapshot config = tapHere ? ReadConfig(nl, tap.Index, ignored) : state.Config;
    Merge(config, stuck);
    if (config.Empty()) {
      unlink(StatePath(interface.Name).c_str());
      return;
    }
    WriteState(interface.Name, StateText({-1, -1, {}, config}));
    FKept = true;
    return;
  }
  if (tapHere) {
    const TSnapshot config = ReadConfig(nl, tap.Index, FFailures);
    Move(nl, config, tap.Index, interface.Index, interface.Name, FFailures);
  } else {
    // The TAP device went away with what it held: the record has it.
    TState state;
    ReadState(interface.Name, state);
    GiveBack(nl, state.Config, interface.Index, interface.Name, FFailures);
  }
  GiveBack(nl, stuck, interface.Index, interface.Name, FFailures);
  unlink(StatePath(interface.Name).c_str());
}

bool TIPConfigMove::Recover(const std::string& interfaceName, std::vector<std::string>* failures) {
  if (!ValidName(interfaceName)) return false;
  TState state;
  if (!ReadState(interfaceName, state)) return false;
  const auto link = QueryLink(interfaceName);
  if (!link) return false;  // the record waits for the interface to come back
  std::vector<std::string> notes;
  TNetlinkSocket nl;
  RestoreSettings(nl, state, link->Index, interfaceName, notes);
  GiveBack(nl, state.Config, link->Index, interfaceName, notes);
  unlink(StatePath(interfaceName).c_str());
  if (failures) *failures = notes;
  return true;
}
