// IP and MAC addresses: the address records, their text forms both ways, comparisons and
// ranges, byte-order swaps, the 802.1Q tests, socket addresses, the machine's own addresses,
// reverse lookup, the neighbour cache and the computer's name.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

enum class TAddrType : uint8_t { atIPv4 = 0, atIPv6 = 1 };

struct TIn6_addr {
  uint8_t s6_bytes[16];
};

// An IP address of either family. Always cleared whole, so equal addresses are byte-identical
// and hash alike.
struct TIPAddr {
  TAddrType Ver;
  uint8_t Spare[3];
  union {
    uint32_t V4Addr;  // network byte order, followed by 12 zero bytes
    TIn6_addr V6Addr;
  };
};
static_assert(sizeof(TIPAddr) == 20);

struct THWAddr {
  using THWBytes = std::array<uint8_t, 6>;
  THWBytes FValue;
};
static_assert(sizeof(THWAddr) == 6);

extern const THWAddr ZeroHWAddr;

void ClearIPAddr(TIPAddr& addr);
TIPAddr MakeIPv4Addr(uint32_t addr);  // addr in network byte order
TIPAddr MakeIPv6Addr(const TIn6_addr& addr);
TIPAddr MakeIPv6Addr(const uint8_t* addr16);

// Text forms. StrToIPAddr raises EConvertError for text that has neither ':' nor '.'.
TIPAddr StrToIPAddr(const std::string& text);
std::string IPAddrToStr(const TIPAddr& addr);
bool StrToIPv6(const std::string& text, TIn6_addr& addr);
TIn6_addr IPv6FromStr(const std::string& text);
std::string IPv6ToStr(const TIn6_addr& addr);
bool StrToHWAddr(const std::string& text, THWAddr& addr);
THWAddr HWAddrFromStr(const std::string& text);
std::string HWAddrToStr(const THWAddr& addr, char separator = '\0');
std::string HWAddrToHex(const THWAddr& addr);

// Tests and comparisons.
bool IPAddrEquals(const TIPAddr& a, const TIPAddr& b);
bool IsZeroIPAddr(const TIPAddr& addr);
bool IPAddrInRange(const TIPAddr& addr, const TIPAddr& low, const TIPAddr& high);
uint64_t HWAddrToKey(const THWAddr& addr);
bool HWAddrEquals(const THWAddr& a, const THWAddr& b);
uint8_t GetHWAddrByte(const THWAddr& addr, int index);

inline uint16_t ByteSwap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t ByteSwap32(uint32_t v) { return __builtin_bswap32(v); }

// 802.1Q: the Ethernet header carries a tag when bytes 12..13 are 81 00; the VLAN identifier
// is the low 12 bits of the tag control information at 14..15.
inline bool IsVLANTagged(const uint8_t* ethHeader) { return ethHeader[12] == 0x81 && ethHeader[13] == 0x00; }
inline uint16_t GetVLANID(const uint8_t* ethHeader) {
  return static_cast<uint16_t>(((ethHeader[14] << 8) | ethHeader[15]) & 0x0FFF);
}

// Look-ups; none raises.
bool IPAddrToHostName(const TIPAddr& addr, std::string& name);
// The MAC address of a neighbour from the kernel's cache. With a wait, an address on a link
// of this machine that the cache holds no usable entry for is resolved: a request goes out
// and the answer is waited for up to waitMs milliseconds on the calling thread. Callers that
// hold a lock the packet path takes must not wait.
bool ResolveHWAddr(const TIPAddr& addr, THWAddr& hwAddr, uint32_t waitMs = 0);
std::string GetLocalComputerName();

// A socket address made from an address and a port (16 bytes for IPv4, 28 for IPv6, none for
// any other Ver).
class TSockInfo {
 public:
  TSockInfo(const TIPAddr& addr, uint16_t port);
  TSockInfo(const TSockInfo&) = delete;
  TSockInfo& operator=(const TSockInfo&) = delete;

  const sockaddr* SockAddr() const {
    return FSockSize ? reinterpret_cast<const sockaddr*>(&FSockAddr) : nullptr;
  }
  socklen_t SockSize() const { return FSockSize; }

 private:
  sockaddr_storage FSockAddr{};
  socklen_t FSockSize = 0;
};

class TIPAddrList : public std::vector<TIPAddr> {
 public:
  // Replaces the list with the machine's own addresses: IPv4 first, then IPv6, as asked.
  void GetLocal(bool ipv4, bool ipv6);
};

class TIPAddrQueue : public std::deque<TIPAddr> {};
