/*
 * Learns which name belongs to which address from DNS replies and TLS client hellos, and answers
 * domain conditions from what was learnt. Both sources are parsed before the cache's lock is taken
 * and end in StoreName, which files the name under the same address key that MatchDomain looks up.
 * Aliases are stored in record order, so that later address records of a reply get the name first
 * asked for. The alias map shares the cache's lock, which the private helpers expect to be held.
 */
#include "Core.DNS.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Common.Types.h"

TCoreDNSCache CoreDNSCache;

namespace {

constexpr int32_t MinHelloPayload = 128;
// The largest plaintext record, so the longest greeting one record carries.
constexpr int32_t MaxRecordLength = 16384;
constexpr uint8_t TLSHandshakeRecord = 22;
constexpr uint8_t TLSClientHello = 1;
// Record header 5, handshake header 4, version 2 and random 32 bytes put the session ID's length
// byte at offset 43.
constexpr int32_t SessionIDLengthOffset = 43;
constexpr uint16_t ServerNameExtension = 0;
constexpr uint8_t HostNameType = 0;

int32_t Get16(const uint8_t* p) { return p[0] << 8 | p[1]; }

}  // namespace

bool FindTLSServerName(const uint8_t* payload, int32_t length, std::string& name) {
  if (payload == nullptr || length < MinHelloPayload) return false;
  const uint8_t* p = payload;
  if (p[0] != TLSHandshakeRecord || p[1] < 3) return false;
  // Only the first record is read, as far as the frame holds it: a greeting longer than one
  // segment continues in the next.
  const int32_t recordEnd = Get16(p + 3) + 5;
  if (recordEnd - 5 > MaxRecordLength) return false;
  const int32_t end = std::min(recordEnd, length);
  if (end <= 5 || p[5] != TLSClientHello) return false;
  // Handshake length, version and random (bytes 6 to 42) are not examined.
  int32_t pos = SessionIDLengthOffset;
  if (pos >= end) return false;
  // Each variable field is skipped by its own length, and the new position is checked before the
  // next read: a 32-byte session ID moves 43 to 76.
  pos += 1 + p[pos];
  if (pos + 2 > end) return false;
  pos += 2 + Get16(p + pos);  // cipher suites
  if (pos >= end) return false;
  pos += 1 + p[pos];  // compression methods
  if (pos + 2 > end) return false;  // no extensions
  const int32_t extensionsEnd = pos + 2 + Get16(p + pos);
  pos += 2;
  // A block that claims to outrun its record is malformed, whereas one that only outruns the
  // payload is read as far as it is held.
  if (extensionsEnd > recordEnd) return false;
  // Extensions beyond the frame's end are not seen; a name cut by it is not taken.
  const int32_t held = std::min(extensionsEnd, end);

  bool found = false;
  while (pos + 4 <= held) {
    const int32_t type = Get16(p + pos);
    const int32_t extLength = Get16(p + pos + 2);
    const int32_t data = pos + 4;
    // Five bytes precede the name: list length 2, type 1, name length 2. For an 11-byte name the
    // extension is 16 long, and 11 <= 16 - 5 keeps the copy inside it.
    if (type == ServerNameExtension && extLength >= 5 && data + extLength <= held && p[data + 2] == HostNameType) {
      const int32_t nameLength = Get16(p + data + 3);
      if (nameLength != 0 && nameLength <= extLength - 5) {
        name.assign(reinterpret_cast<const char*>(p + data + 5), static_cast<size_t>(nameLength));
        for (char& c : name)
          if (static_cast<unsigned char>(c) > 127) c = '?';
        found = true;
      }
    }
    // Advances by at least 4 even for an empty extension, so the loop ends; it goes on after a
    // match, so a later name replaces an earlier one.
    pos = data + extLength;
  }
  return found;
}

uint32_t TCoreDNSCache::AddressKey(const TIPAddr& addr) {
  if (addr.Ver == TAddrType::atIPv4) return addr.V4Addr;
  return HashBuffer(addr.V6Addr.s6_bytes, sizeof addr.V6Addr.s6_bytes);
}

void TCoreDNSCache::ProcessDNSReply(const uint8_t* message, int32_t length) {
  if (message == nullptr || length <= static_cast<int32_t>(DNS_HEADER_SIZE)) return;
  // A response (QR), a standard query (opcode 0), no error (RCODE 0).
  if ((message[2] & 0x80) == 0 || (message[2] & 0x78) != 0 || (message[3] & 0x0F) != 0) return;
  // Each packet thread keeps its records, so reading a reply allocates nothing once they grew.
  thread_local std::vector<TDnsRecord> records;
  if (!DnsExtractRecordsFromMessage(message, static_cast<size_t>(length), records)) return;
  TLockGuard<TCoreDNSCache> guard(*this);
  for (const TDnsRecord& record : records) ProcessRecord(record);
}

void TCoreDNSCache::ProcessRecord(const TDnsRecord& record) {
  switch (record.Type) {
    case DNS_TYPE_A: {
      uint32_t key;
      // Copied without a byte swap, because the key must equal AddressKey of the same address in a
      // frame.
      std::memcpy(&key, record.Address, sizeof key);
      StoreName(record.Name, record.TTL, key);
      break;
    }
    case DNS_TYPE_AAAA:
      StoreName(record.Name, record.TTL, HashBuffer(record.Address, 16));
      break;
    case DNS_TYPE_CNAME:
    case DNS_TYPE_DNAME:
      // Resolving the owner first flattens chains: with a to b and then b to c, c is stored for a,
      // so a lookup takes one step.
      StoreAlias(record.Target, ResolveAlias(record.Name), record.TTL);
      break;
    default: break;
  }
}

void TCoreDNSCache::ProcessTLSHello(const TFrameInfo& info, const uint8_t* payload, int32_t length) {
  std::string name;
  if (!FindTLSServerName(payload, length, name)) return;
  if (info.DstAddr.Ver != TAddrType::atIPv4 && info.DstAddr.Ver != TAddrType::atIPv6) return;
  TLockGuard<TCoreDNSCache> guard(*this);
  StoreName(name, TLSNameTTL, AddressKey(info.DstAddr));
}

void TCoreDNSCache::StoreName(const std::string& name, uint32_t ttl, uint32_t key) {
  TCoreDNSCacheItem* item = GetOrCreateBounded(key, MaxNames);
  item->FNames.SetAsString(ResolveAlias(name));
  item->FTTL = ttl;
  item->Touch();
}

std::string TCoreDNSCache::ResolveAlias(const std::string& name) {
  const auto it = FAliases.find(name);
  if (it == FAliases.end()) return name;
  it->second.Touch();
  return it->second.FName;
}

void TCoreDNSCache::StoreAlias(const std::string& target, const std::string& name, uint32_t ttl) {
  if (static_cast<int>(FAliases.size()) >= MaxAliases && FAliases.find(target) == FAliases.end()) TrimAliases();
  TCoreDNSAliasItem& alias = FAliases[target];
  alias.FName = name;
  alias.FTTL = ttl;
  alias.Touch();
}

void TCoreDNSCache::TrimAliases() {
  std::erase_if(FAliases, [](const auto& entry) { return entry.second.IsExpired(); });
  if (static_cast<int>(FAliases.size()) < MaxAliases) return;
  std::vector<uint32_t> idle;
  idle.reserve(FAliases.size());
  for (const auto& [target, alias] : FAliases) idle.push_back(alias.GetIdleTime());
  // Cuts to half the limit, not just below it, so that trims stay rare: 65536 unexpired aliases
  // ask for 32768 to go.
  TIdleCut cut(std::move(idle), FAliases.size() - MaxAliases / 2);
  std::erase_if(FAliases, [&](const auto& entry) { return cut.Goes(entry.second.GetIdleTime()); });
}

bool TCoreDNSCache::MatchDomain(const TIPAddr& addr, const TDomainName& domain, bool inverted) {
  TLockGuard<TCoreDNSCache> guard(*this);
  TCoreDNSCacheItem* item = GetItem(AddressKey(addr));
  if (item == nullptr) return inverted;
  item->Touch();
  return item->FNames.Matches(domain) != inverted;
}

void TCoreDNSCache::PurgeNames() {
  TLockGuard<TCoreDNSCache> guard(*this);
  Purge();
  // Purge covers the address table only; the aliases need their own sweep under the same lock.
  std::erase_if(FAliases, [](const auto& entry) { return entry.second.IsExpired(); });
}
