// Arbitrary bytes as the payload of a UDP frame from port 53: read as a DNS message, then
// learnt by a name cache that lives across the runs, ages and is purged now and then.
#include <vector>

#include "Core.DNS.h"
#include "DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TCoreDNSCache cache;
  static uint32_t runs = 0;
  std::vector<TDnsRecord> records;
  // Every record read takes at least 11 bytes of the message.
  if (DnsExtractRecordsFromMessage(data, size, records) && records.size() > size / 11) __builtin_trap();
  cache.ProcessDNSReply(data, static_cast<int32_t>(size));
  TDomainName example;
  example.SetAsString("example.com");
  cache.MatchDomain(MakeIPv4Addr(0x0702000C), example, false);
  if (++runs % 1024 == 0) {
    SetCoreTimerTick(CoreTimerTick() + 977);
    cache.PurgeNames();
  }
  if (cache.Count() > TCoreDNSCache::MaxNames || cache.AliasCount() > TCoreDNSCache::MaxAliases) __builtin_trap();
  return 0;
}
