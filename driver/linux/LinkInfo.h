// Facts about one network interface, as the adapter requests need them: name, MTU, MAC
// address, flags, carrier; the adapter's stable internal name; and the NDIS packet-filter
// view of its receive flags.
#pragma once

#include <linux/if_link.h>
#include <linux/netlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TLinkInfo {
  int Index = 0;
  std::string Name;
  uint32_t MTU = 0;
  uint32_t Flags = 0;  // IFF_* as the kernel reports them (IFF_LOWER_UP included)
  uint16_t Type = 0;   // ARPHRD_*
  uint8_t Address[6] = {};
  uint8_t AddressLength = 0;
  uint8_t PermanentAddress[6] = {};  // zero when the device has none (virtual devices)
  bool Carrier = false;
  uint32_t Promiscuity = 0;  // holders of promiscuous mode (packet sockets among them)
  uint32_t AllMulticast = 0;  // holders of all-multicast mode, where the kernel reports it
  bool IsTap = false;  // a tun/tap device (ours among them)

  bool IsEthernet() const;
  bool operator==(const TLinkInfo&) const = default;
};

// Reads an RTM_NEWLINK or RTM_DELLINK message; false when it is malformed or of another type.
bool ParseLinkMessage(const nlmsghdr* h, TLinkInfo& info);

// The interface's facts in the calling thread's network namespace; nullopt when there is no
// such interface. Raises ELinuxError when the kernel cannot be asked.
std::optional<TLinkInfo> QueryLink(int index);
std::optional<TLinkInfo> QueryLink(const std::string& name);
std::vector<TLinkInfo> ListLinks();
// The interface's counters (frames, bytes, drops); nullopt when there is no such interface.
std::optional<rtnl_link_stats64> QueryLinkStats(int index);

// Changes of a link through netlink; each raises ELinuxError naming the interface.
void SetLinkAddress(int index, const uint8_t mac[6]);
void SetLinkMTU(int index, uint32_t mtu);
void SetLinkTxQueueLength(int index, uint32_t frames);
void SetLinkUp(int index, bool up);
// Sets or clears flag bits (IFF_NOARP, ...) given in mask.
void SetLinkFlags(int index, uint32_t flags, uint32_t mask);

// The adapter's internal name: "\DEVICE\{GUID}" with a name-based GUID (RFC 4122 version 5)
// of the interface name, so the same interface keeps its name, and so its adapter ID, across
// restarts; the friendly name is the interface name itself.
std::string InternalName(const std::string& interfaceName);
// The interface whose internal name this is, among the present ones; empty when none.
std::string InterfaceOfInternalName(const std::string& internalName);

// NDIS packet-filter bits of OID_GEN_CURRENT_PACKET_FILTER.
constexpr uint32_t NDIS_PACKET_TYPE_DIRECTED = 0x01;
constexpr uint32_t NDIS_PACKET_TYPE_MULTICAST = 0x02;
constexpr uint32_t NDIS_PACKET_TYPE_ALL_MULTICAST = 0x04;
constexpr uint32_t NDIS_PACKET_TYPE_BROADCAST = 0x08;
constexpr uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;

// The filter the interface applies now: directed, multicast and broadcast always, with
// all-multicast and promiscuous while anyone holds them.
uint32_t CurrentPacketFilter(const TLinkInfo& info);
