// Arbitrary bytes as the payload of a UDP frame from port 53: read as a DNS message.
#include <vector>

#include "DnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<TDnsRecord> records;
  if (DnsExtractRecordsFromMessage(data, size, records)) {
    // Every record read lies within the message.
    if (records.size() > size / 11) __builtin_trap();
  }
  return 0;
}
