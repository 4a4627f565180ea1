// DNS messages written byte by byte, for the tests of the DNS reader and of the name cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"

// A dotted name as DNS writes it: each label after its length, then a zero.
inline std::vector<uint8_t> DnsWireName(const std::string& dotted) {
  std::vector<uint8_t> n;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    n.push_back(static_cast<uint8_t>(dot - start));
    n.insert(n.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start), dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  n.push_back(0);
  return n;
}

// A DNS message written byte by byte.
struct TMsg {
  std::vector<uint8_t> b;

  // A reply (response, opcode 0, no error) with these counts; flags gives bytes 2 and 3.
  TMsg(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x8180) {
    b = {0x12, 0x34, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    for (uint16_t c : {qd, an, ns, ar}) U16(c);
  }
  TMsg& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  TMsg& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  TMsg& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  // Labels of a dotted name, then the final zero unless a pointer follows.
  TMsg& Name(const std::string& dotted, int pointerTo = -1) {
    const std::vector<uint8_t> n = DnsWireName(dotted);
    b.insert(b.end(), n.begin(), n.end() - 1);
    return pointerTo >= 0 ? U16(static_cast<uint16_t>(0xC000 | pointerTo)) : U8(0);
  }
  TMsg& Question(const std::string& name) { return Name(name).U16(1).U16(1); }
  // Fixed part of a record whose owner has just been written.
  TMsg& Fixed(uint16_t type, uint32_t ttl, uint16_t dataLength) { return U16(type).U16(1).U32(ttl).U16(dataLength); }
  TMsg& A(const std::string& owner, uint32_t ttl, std::vector<uint8_t> addr) {
    Name(owner).Fixed(DNS_TYPE_A, ttl, static_cast<uint16_t>(addr.size()));
    b.insert(b.end(), addr.begin(), addr.end());
    return *this;
  }
  TMsg& AAAA(const std::string& owner, uint32_t ttl, const uint8_t (&addr)[16]) {
    Name(owner).Fixed(DNS_TYPE_AAAA, ttl, 16);
    b.insert(b.end(), addr, addr + 16);
    return *this;
  }
  // A CNAME (or DNAME) record with its target written out.
  TMsg& Alias(const std::string& owner, uint32_t ttl, const std::string& target, uint16_t type = DNS_TYPE_CNAME) {
    const std::vector<uint8_t> t = DnsWireName(target);
    Name(owner).Fixed(type, ttl, static_cast<uint16_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  bool Read(std::vector<TDnsRecord>& r) const { return DnsExtractRecordsFromMessage(b.data(), b.size(), r); }
};
