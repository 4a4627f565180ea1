// Names learnt from traffic: which name belongs to which address, taken from the answers of
// DNS servers and from the server name that a TLS client announces in its first handshake
// message, for rule and group conditions that name a domain.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Common.DNS.h"
#include "Core.Frame.h"
#include "Core.Types.h"
#include "DnsMessage.h"
#include "IPUtil.h"

// The server name of a TLS client hello at the start of a TCP payload of length bytes (a
// negative length counts as 0). Only a payload of at least 128 bytes is read, and only its
// first record (at most 16 KiB), as far as the payload holds it; the last qualifying
// server-name extension that lies whole in the payload gives the name, each byte above 127
// read as "?". False when the payload is no such hello or holds no host name.
bool FindTLSServerName(const uint8_t* payload, int32_t length, std::string& name);

// Twice a time to live in seconds, in ticks; at most the largest lifetime a tick count holds.
constexpr uint32_t TwiceTTL(uint32_t ttl) { return ttl > UINT32_MAX / 2 ? UINT32_MAX : ttl * 2; }

// The name last learnt for one address.
class TCoreDNSCacheItem : public TCoreGenericCacheItem {
 public:
  uint32_t GetLifetime() const override { return TwiceTTL(FTTL); }

  TDomainName FNames;
  uint32_t FTTL = 0;  // seconds, as the record or greeting gave it
};

// The name first asked for, kept for a canonical name or delegation target; it lives as long
// as a name learnt through it would.
class TCoreDNSAliasItem : public TCoreGenericCacheItem {
 public:
  uint32_t GetLifetime() const override { return TwiceTTL(FTTL); }

  std::string FName;
  uint32_t FTTL = 0;  // of the CNAME or DNAME record
};

class TCoreDNSCache : public TCoreGenericAssocCache<uint32_t, TCoreDNSCacheItem> {
 public:
  // Addresses and aliases remembered at a time; traffic that would pass them first frees what
  // expired, then the half idle longest.
  static constexpr int MaxNames = 65536;
  static constexpr int MaxAliases = 65536;
  static constexpr uint32_t TLSNameTTL = 3600;

  // The key of an address: an IPv4 address's 32-bit value as TIPAddr holds it, HashBuffer of
  // the 16 bytes of an IPv6 address.
  static uint32_t AddressKey(const TIPAddr& addr);

  // The payload of a UDP frame from or to port 53, length bytes (a negative length counts as
  // 0). A reply (response, opcode 0, no error) teaches the names of its A and AAAA records and
  // the aliases of its CNAME and DNAME records, in record order. The payload is only read.
  void ProcessDNSReply(const uint8_t* message, int32_t length);
  // The payload of a TCP frame to port 443: the server name of a client hello is learnt for
  // the frame's destination address, for an hour.
  void ProcessTLSHello(const TFrameInfo& info, const uint8_t* payload, int32_t length);

  // The domain condition of rule matching, under the cache's lock: whether the name learnt for
  // addr lies within domain, exclusive-or inverted; inverted when no name is known. A known
  // name is kept alive by the test.
  bool MatchDomain(const TIPAddr& addr, const TDomainName& domain, bool inverted);

  // The timer job: frees the names and aliases idle for twice their time to live.
  void PurgeNames();

  // The name a canonical name or delegation target stands for (the name the client asked
  // for), else the name itself. Under the cache's lock.
  std::string ResolveAlias(const std::string& name);
  int AliasCount() const { return static_cast<int>(FAliases.size()); }

 private:
  void ProcessRecord(const TDnsRecord& record);
  void StoreName(const std::string& name, uint32_t ttl, uint32_t key);
  void StoreAlias(const std::string& target, const std::string& name, uint32_t ttl);

  // Frees the expired aliases and, when that is not enough, the idlest half.
  void TrimAliases();

  // By the exact target text.
  std::unordered_map<std::string, TCoreDNSAliasItem> FAliases;
};

// The process's name cache.
extern TCoreDNSCache CoreDNSCache;
