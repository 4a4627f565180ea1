/*
 * Converts IPv4, IPv6 and hardware addresses between text, bytes and socket structures, compares
 * them, and asks the system for local addresses, host names and neighbours' hardware addresses. An
 * address keeps its bytes in network order from parsing to the socket call, and its Ver field
 * decides which part of it a function reads. IPv6 text passes through a splitter and a group
 * parser that fills the address from both ends around "::". The parsers that return bool clear
 * their output first and report bad text by false, while the FromStr forms drop that result. The
 * process-wide state is one cached answer on whether name lookup through getnameinfo works.
 */
#include "IPUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Network.h"
#include "StrConv.h"
#include "SysUtils.h"

const THWAddr ZeroHWAddr = {};

void ClearIPAddr(TIPAddr& addr) { std::memset(&addr, 0, sizeof addr); }

TIPAddr MakeIPv4Addr(uint32_t addr) {
  TIPAddr r;
  ClearIPAddr(r);
  r.Ver = TAddrType::atIPv4;
  r.V4Addr = addr;
  return r;
}

TIPAddr MakeIPv6Addr(const TIn6_addr& addr) { return MakeIPv6Addr(addr.s6_bytes); }

// Reads exactly 16 bytes from addr16, first group first, so the caller must supply that many.
TIPAddr MakeIPv6Addr(const uint8_t* addr16) {
  TIPAddr r;
  ClearIPAddr(r);
  r.Ver = TAddrType::atIPv6;
  std::memcpy(r.V6Addr.s6_bytes, addr16, 16);
  return r;
}

TIPAddr StrToIPAddr(const std::string& text) {
  TIPAddr r;
  ClearIPAddr(r);
  // The colon is looked for first because IPv6 text may also contain dots; text with both
  // characters goes to the IPv6 parser. The exception below is kept for text that has neither.
  if (text.find(':') != std::string::npos) {
    r.Ver = TAddrType::atIPv6;
    r.V6Addr = IPv6FromStr(text);
  } else if (text.find('.') != std::string::npos) {
    r.Ver = TAddrType::atIPv4;
    r.V4Addr = inet_addr(text.c_str());
  } else {
    throw EConvertError(Format("Unrecoginised IP address format (%s)", text));
  }
  return r;
}

std::string IPAddrToStr(const TIPAddr& addr) {
  switch (addr.Ver) {
    case TAddrType::atIPv4: {
      char buf[INET_ADDRSTRLEN];
      return inet_ntop(AF_INET, &addr.V4Addr, buf, sizeof buf) ? std::string(buf) : std::string();
    }
    case TAddrType::atIPv6:
      return IPv6ToStr(addr.V6Addr);
  }
  // Reached only when Ver is neither of the two versions; the text is empty then, as it is when
  // inet_ntop fails.
  return std::string();
}

namespace {

// NUL is deliberately not a blank, so the loops that skip blanks stop at the end of the text.
// Bytes above 127 are not blanks either, whether char is signed or not.
bool IsBlank(char c) { return c >= 1 && c <= ' '; }

// Splits at ':' the way the address text has always been split: blanks and control characters
// around the text and around each ':' are skipped, a blank inside a group ends it, "::", a
// leading and a trailing ':' give empty tokens.
std::vector<std::string> SplitGroups(const std::string& text) {
  std::vector<std::string> tokens;
  const char* p = text.c_str();  // text ends at its first NUL, as it always has
  while (IsBlank(*p)) ++p;
  while (*p != '\0') {
    const char* start = p;
    while (static_cast<unsigned char>(*p) > ' ' && *p != ':') ++p;
    // The token is empty when the scan starts on a ':'. So "fe80::1" gives "fe80", "", "1", and
    // "::1" gives "", "", "1".
    tokens.emplace_back(start, p);
    while (IsBlank(*p)) ++p;
    if (*p == ':') {
      // A ':' that ends the text has no further pass of the loop to add its empty token, so it is
      // added here: "fe80::" gives "fe80", "", "".
      if (p[1] == '\0') tokens.emplace_back();
      do {
        ++p;
      } while (IsBlank(*p));
    }
  }
  return tokens;
}

// A group or byte is read as the text with "$" in front: a hexadecimal number of 32 bits.
bool ParseHex32(const std::string& s, uint32_t& value) {
  int32_t v;
  if (!TryStrToInt("$" + s, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Writes the group high byte first: "fe80" for group 0 puts fe in byte 0 and 80 in byte 1. The
// group must lie in 0 to 7, which StrToIPv6 ensures by its limit on the tokens.
bool StoreGroup(TIn6_addr& addr, int group, const std::string& token) {
  uint32_t v;
  if (!ParseHex32(token, v)) return false;
  addr.s6_bytes[group * 2] = static_cast<uint8_t>(v >> 8);
  addr.s6_bytes[group * 2 + 1] = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

// On false the address may already hold the groups stored before the bad one; for empty text it is
// all zero.
bool StrToIPv6(const std::string& text, TIn6_addr& addr) {
  std::memset(&addr, 0, sizeof addr);
  std::vector<std::string> tokens = SplitGroups(text);
  if (tokens.empty()) return false;
  size_t nonEmpty = 0;
  for (const auto& t : tokens) nonEmpty += !t.empty();
  // This limit also keeps both loops below inside the 16 bytes: neither can store more than eight
  // groups, so the index stays within 0 to 7.
  if (nonEmpty > 8) return false;

  // Groups before the first empty token fill the address from the left, those after the last empty
  // token from the right, and the gap keeps its zeros. For "fe80::1" the first loop stores fe80 in
  // group 0 and stops at the empty token, then the second stores 1 in group 7 and stops at the
  // same token.
  size_t i = 0;
  for (; i < tokens.size() && !tokens[i].empty(); ++i)
    if (!StoreGroup(addr, static_cast<int>(i), tokens[i])) return false;
  if (i < tokens.size()) {
    int group = 7;
    for (size_t j = tokens.size(); j-- > 0 && !tokens[j].empty(); --group)
      if (!StoreGroup(addr, group, tokens[j])) return false;
  }
  return true;
}

// Gives no sign of failure: text that fails part-way yields the groups stored up to there.
TIn6_addr IPv6FromStr(const std::string& text) {
  TIn6_addr a;
  StrToIPv6(text, a);
  return a;
}

std::string IPv6ToStr(const TIn6_addr& addr) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((addr.s6_bytes[2 * i] << 8) | addr.s6_bytes[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the leftmost of equally long runs of zero groups. A single zero
    // group counts as a run too, so 1:0:2:3:4:5:6:7 is written as "1::2:3:4:5:6:7".
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static const char* digits = "0123456789abcdef";
  auto hex = [&](std::string& out, uint16_t v) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written in any case, so a zero group
      // outside the shortened run still appears as "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(digits[d]);
        started = true;
      }
    }
  };
  std::string out;
  out.reserve(40);
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      // The group before the run has already written its ':', so one more completes the "::"; only
      // a run at the very start writes both. For fe80::1 the run starts at 1 with length 6, so i
      // moves to 6 and the loop goes on with group 7.
      out += i == 0 ? "::" : ":";
      i += bestLen - 1;
      continue;
    }
    hex(out, g[i]);
    if (i < 7) out.push_back(':');
  }
  return out;
}

// Separators are removed wherever they stand, so "00-1A-2B-3C-4D-5E", "00:1A:2B:3C:4D:5E" and
// "001A2B3C4D5E" read alike; exactly 12 characters must remain. A wrong length leaves the address
// zero, a bad digit leaves the bytes read before it.
bool StrToHWAddr(const std::string& text, THWAddr& addr) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '-' && c != ':') s.push_back(c);
  addr.FValue.fill(0);
  if (s.size() != 12) return false;
  for (int i = 0; i < 6; ++i) {
    uint32_t b;
    if (!ParseHex32(s.substr(2 * i, 2), b)) return false;
    addr.FValue[i] = static_cast<uint8_t>(b);
  }
  return true;
}

THWAddr HWAddrFromStr(const std::string& text) {
  THWAddr a;
  StrToHWAddr(text, a);
  return a;
}

std::string HWAddrToStr(const THWAddr& addr, char separator) {
  // Any other character means no separator at all: the result is then 12 digits in a row instead
  // of 17 characters.
  const bool separated = separator == '-' || separator == ':';
  std::string out;
  out.reserve(17);
  for (int i = 0; i < 6; ++i) {
    out.push_back("0123456789ABCDEF"[addr.FValue[i] >> 4]);
    out.push_back("0123456789ABCDEF"[addr.FValue[i] & 0xF]);
    if (separated && i < 5) out.push_back(separator);
  }
  return out;
}

std::string HWAddrToHex(const THWAddr& addr) { return HWAddrToStr(addr); }

// Addresses of different versions are never equal, and one whose Ver is neither version equals
// nothing, not even itself.
bool IPAddrEquals(const TIPAddr& a, const TIPAddr& b) {
  if (a.Ver != b.Ver) return false;
  switch (a.Ver) {
    case TAddrType::atIPv4: return a.V4Addr == b.V4Addr;
    case TAddrType::atIPv6: return std::memcmp(a.V6Addr.s6_bytes, b.V6Addr.s6_bytes, 16) == 0;
  }
  return false;
}

bool IsZeroIPAddr(const TIPAddr& addr) {
  static const uint8_t zero[16] = {};
  switch (addr.Ver) {
    case TAddrType::atIPv4: return addr.V4Addr == 0;
    case TAddrType::atIPv6: return std::memcmp(addr.V6Addr.s6_bytes, zero, 16) == 0;
  }
  return false;
}

// Both bounds belong to the range. Mixed versions give false, and so does a low bound above the
// high one.
bool IPAddrInRange(const TIPAddr& addr, const TIPAddr& low, const TIPAddr& high) {
  if (addr.Ver != low.Ver || addr.Ver != high.Ver) return false;
  switch (addr.Ver) {
    case TAddrType::atIPv4: {
      uint32_t a = ntohl(addr.V4Addr), l = ntohl(low.V4Addr), h = ntohl(high.V4Addr);
      return l <= a && a <= h;
    }
    case TAddrType::atIPv6:
      // Big-endian byte order makes a byte-wise comparison a 128-bit unsigned comparison.
      return std::memcmp(low.V6Addr.s6_bytes, addr.V6Addr.s6_bytes, 16) <= 0 &&
             std::memcmp(addr.V6Addr.s6_bytes, high.V6Addr.s6_bytes, 16) <= 0;
  }
  return false;
}

// The first byte becomes the most significant of the 48 bits used, so different addresses have
// different keys, which HWAddrEquals relies on, and keys sort as the bytes do. 00:00:00:00:01:02
// gives 258.
uint64_t HWAddrToKey(const THWAddr& addr) {
  uint64_t k = 0;
  for (uint8_t b : addr.FValue) k = (k << 8) | b;
  return k;
}

bool HWAddrEquals(const THWAddr& a, const THWAddr& b) { return HWAddrToKey(a) == HWAddrToKey(b); }

// An index outside the address raises std::out_of_range; a negative one becomes a huge size_t and
// is caught the same way.
uint8_t GetHWAddrByte(const THWAddr& addr, int index) { return addr.FValue.at(static_cast<size_t>(index)); }

// The port comes in host order and is converted here; the address is already in network order and
// is copied as it is.
TSockInfo::TSockInfo(const TIPAddr& addr, uint16_t port) {
  switch (addr.Ver) {
    case TAddrType::atIPv4: {
      auto* s = reinterpret_cast<sockaddr_in*>(&FSockAddr);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      s->sin_addr.s_addr = addr.V4Addr;
      FSockSize = sizeof(sockaddr_in);
      break;
    }
    case TAddrType::atIPv6: {
      auto* s = reinterpret_cast<sockaddr_in6*>(&FSockAddr);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      std::memcpy(&s->sin6_addr, addr.V6Addr.s6_bytes, 16);
      FSockSize = sizeof(sockaddr_in6);
      break;
    }
  }
}

// Replaces the former content of the list. IPv4 is asked for before IPv6, and with both flags
// false the list ends up empty.
void TIPAddrList::GetLocal(bool ipv4, bool ipv6) {
  clear();
  for (int family : {AF_INET, AF_INET6}) {
    if ((family == AF_INET && !ipv4) || (family == AF_INET6 && !ipv6)) continue;
    for (const sockaddr_storage& s : LocalAddressList(family)) {
      if (s.ss_family == AF_INET)
        push_back(MakeIPv4Addr(reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr));
      else if (s.ss_family == AF_INET6)
        push_back(MakeIPv6Addr(reinterpret_cast<const sockaddr_in6&>(s).sin6_addr.s6_addr));
    }
  }
}

namespace {

// Whether the protocol-independent name functions work here; decided once per process.
bool NameInfoUsable() {
  // Threads that arrive before the first answer may each run the test, which does no harm beyond
  // the repeated work. Relaxed order is enough because no other data is published with the number.
  static std::atomic<int> usable{0};  // 0 not known yet, 1 usable, 2 not
  int known = usable.load(std::memory_order_relaxed);
  if (known != 0) return known == 1;
  bool ok = false;
  addrinfo* info = nullptr;
  if (getaddrinfo("localhost", nullptr, nullptr, &info) == 0 && info != nullptr) {
    ok = getnameinfo(info->ai_addr, info->ai_addrlen, nullptr, 0, nullptr, 0, 0) == 0;
  }
  if (info != nullptr) freeaddrinfo(info);
  usable.store(ok ? 1 : 2, std::memory_order_relaxed);
  return ok;
}

}  // namespace

bool IPAddrToHostName(const TIPAddr& addr, std::string& name) {
  name.clear();
  if (NameInfoUsable()) {
    TSockInfo info(addr, 0);
    if (info.SockSize() == 0) return false;
    char host[1025];
    // Without the flag that demands a name, getnameinfo succeeds for an address that has none and
    // returns its numeric text, so true does not prove that a name was found.
    if (getnameinfo(info.SockAddr(), info.SockSize(), host, sizeof host, nullptr, 0, 0) != 0) return false;
    name = host;
    return true;
  }
  int family;
  const void* bytes;
  socklen_t len;
  switch (addr.Ver) {
    case TAddrType::atIPv4: family = AF_INET, bytes = &addr.V4Addr, len = 4; break;
    case TAddrType::atIPv6: family = AF_INET6, bytes = addr.V6Addr.s6_bytes, len = 16; break;
    default: return false;
  }
  // The strings of the entry lie inside buffer, so the name must be copied out before the function
  // returns. A zero return with a null result means that no host was found, hence the test of
  // both.
  hostent entry{}, *result = nullptr;
  std::vector<char> buffer(8192);
  int error = 0;
  if (gethostbyaddr_r(bytes, len, family, &entry, buffer.data(), buffer.size(), &result, &error) != 0 ||
      result == nullptr || result->h_name == nullptr)
    return false;
  name = result->h_name;
  return true;
}

namespace {

// An entry that carries a link-layer address: reachable and permanent entries, and the stale,
// delay and probe entries in which idle hosts sit with their address still known.
bool Usable(const TNeighbourEntry& entry) {
  return entry.HWAddrLength == sizeof entry.HWAddr && entry.State != TNeighbourState::Unreachable &&
         entry.State != TNeighbourState::Incomplete;
}

}  // namespace

bool ResolveHWAddr(const TIPAddr& addr, THWAddr& hwAddr, uint32_t waitMs) {
  hwAddr.FValue.fill(0);
  int family;
  const void* bytes;
  switch (addr.Ver) {
    case TAddrType::atIPv4: family = AF_INET, bytes = &addr.V4Addr; break;
    case TAddrType::atIPv6: family = AF_INET6, bytes = addr.V6Addr.s6_bytes; break;
    default: return false;
  }
  TNeighbourEntry entry;
  bool found = LookupNeighbour(family, bytes, entry);
  // The network is probed only when the cache has no usable entry and the caller allows a wait;
  // with waitMs 0 the function just reads the cache.
  if (!(found && Usable(entry)) && waitMs > 0 && ProbeNeighbour(family, bytes)) {
    // The answer lands in the cache, which is read again until it is there or the time is up.
    using TClock = std::chrono::steady_clock;
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(waitMs);
    while (!(found && Usable(entry))) {
      const TClock::duration left = deadline - TClock::now();
      if (left <= TClock::duration::zero()) break;
      // Sleeps 10 ms or what is left of the time, whichever is shorter, and looks again after each
      // sleep, so an answer that arrives during the last one still counts.
      std::this_thread::sleep_for(std::min<TClock::duration>(std::chrono::milliseconds(10), left));
      found = LookupNeighbour(family, bytes, entry);
    }
  }
  // An entry that was found but is not usable still hands over its address bytes together with
  // false; hwAddr stays zero only when there is no entry.
  if (!found) return false;
  std::memcpy(hwAddr.FValue.data(), entry.HWAddr, entry.HWAddrLength);
  return Usable(entry);
}

std::string GetLocalComputerName() {
  // The computer name holds at most 15 characters.
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return std::string();
  // gethostname need not terminate a name that it had to cut, so the end is set here before the
  // buffer is read as a string.
  buf[sizeof buf - 1] = '\0';
  std::string name(buf);
  if (name.size() > 15) name.resize(15);
  return name;
}
