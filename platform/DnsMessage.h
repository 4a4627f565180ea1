// The resource records of a DNS message as it travels on the wire: every record of the
// answer, authority and additional sections with its owner name, type, time to live and, for
// the types the engine learns names from, its data. The questions are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_TYPE_DNAME = 39;

constexpr size_t DNS_HEADER_SIZE = 12;

enum class TDnsSection : uint8_t { dsAnswer = 0, dsAuthority = 1, dsAdditional = 2 };

struct TDnsRecord {
  std::string Name;  // owner name: the labels joined by ".", no final dot; the root is ""
  uint16_t Type = 0;
  uint16_t Class = 0;
  uint32_t TTL = 0;
  TDnsSection Section = TDnsSection::dsAnswer;
  uint8_t Address[16] = {};  // A: the first 4 bytes, AAAA: all 16, in network order
  std::string Target;        // CNAME and DNAME: the name the record points to
};

// Reads the records of the message (header in network byte order, as received). Names may
// use compression pointers anywhere in the message. Nothing is read outside the message: a
// name that runs past it, a pointer loop, a name longer than 255 bytes, a label of a reserved
// kind, a record whose data runs past the message, an A record without 4 bytes of data, an
// AAAA record without 16, or a CNAME or DNAME whose target does not fit its data makes the
// message malformed: the result is false and records is empty. Bytes after the last record
// are ignored. The records already in the vector are reused, names and all, so a caller that
// keeps one vector reads replies without allocating once it has grown.
bool DnsExtractRecordsFromMessage(const uint8_t* message, size_t length, std::vector<TDnsRecord>& records);
