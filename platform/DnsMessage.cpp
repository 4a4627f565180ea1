#include "DnsMessage.h"

#include <algorithm>

namespace {

constexpr size_t MaxNameWireLength = 255;  // length bytes, labels and the final zero
// A name has at most 127 labels, so a sound message never needs more jumps than that; the
// bound stops pointer loops, including loops that add no label.
constexpr int MaxPointerJumps = 127;
constexpr size_t FixedRecordPart = 10;  // type, class, TTL, data length

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

class TReader {
 public:
  TReader(const uint8_t* message, size_t length) : FMsg(message), FLen(length) {}

  // Reads the name at offset into text (when given); next becomes the offset after the
  // name's bytes in place (after its first pointer, when it has one).
  bool ReadName(size_t offset, std::string* text, size_t& next) const {
    size_t pos = offset;
    size_t wire = 0;
    int jumps = 0;
    bool jumped = false;
    if (text) text->clear();
    for (;;) {
      if (pos >= FLen) return false;
      const uint8_t c = FMsg[pos];
      if (c == 0) {
        if (!jumped) next = pos + 1;
        return true;
      }
      if ((c & 0xC0) == 0xC0) {
        if (pos + 1 >= FLen || ++jumps > MaxPointerJumps) return false;
        if (!jumped) next = pos + 2;
        jumped = true;
        pos = static_cast<size_t>(c & 0x3F) << 8 | FMsg[pos + 1];
        continue;
      }
      if ((c & 0xC0) != 0) return false;  // 01 and 10: reserved label kinds
      if (c >= FLen - pos) return false;   // the label's bytes must follow within the message
      wire += 1u + c;
      if (wire + 1 > MaxNameWireLength) return false;
      if (text) {
        if (!text->empty()) text->push_back('.');
        text->append(reinterpret_cast<const char*>(FMsg + pos + 1), c);
      }
      pos += 1u + c;
    }
  }

  // Skips count questions from offset.
  bool SkipQuestions(size_t& offset, unsigned count) const {
    for (unsigned i = 0; i < count; ++i) {
      if (!ReadName(offset, nullptr, offset)) return false;
      if (FLen - offset < 4) return false;
      offset += 4;
    }
    return true;
  }

  bool ReadRecord(size_t& offset, TDnsSection section, TDnsRecord& r) const {
    if (!ReadName(offset, &r.Name, offset)) return false;
    if (FLen - offset < FixedRecordPart) return false;
    const uint8_t* p = FMsg + offset;
    r.Type = Get16(p);
    r.Class = Get16(p + 2);
    r.TTL = Get32(p + 4);
    r.Section = section;
    std::fill(std::begin(r.Address), std::end(r.Address), uint8_t{0});
    const uint16_t dataLength = Get16(p + 8);
    offset += FixedRecordPart;
    if (FLen - offset < dataLength) return false;
    const size_t dataEnd = offset + dataLength;
    switch (r.Type) {
      case DNS_TYPE_A:
        if (dataLength != 4) return false;
        std::copy_n(FMsg + offset, 4, r.Address);
        break;
      case DNS_TYPE_AAAA:
        if (dataLength != 16) return false;
        std::copy_n(FMsg + offset, 16, r.Address);
        break;
      case DNS_TYPE_CNAME:
      case DNS_TYPE_DNAME: {
        // The target is read within the message (its pointers may lead anywhere in it), but
        // its bytes in place must end within the record's data.
        size_t end = 0;
        if (!ReadName(offset, &r.Target, end) || end > dataEnd) return false;
        break;
      }
      default: break;
    }
    offset = dataEnd;
    return true;
  }

 private:
  const uint8_t* FMsg;
  size_t FLen;
};

}  // namespace

bool DnsExtractRecordsFromMessage(const uint8_t* message, size_t length, std::vector<TDnsRecord>& records) {
  // The records of an earlier call are overwritten in place, so a caller that keeps the vector
  // keeps the capacity of its names too.
  size_t count = 0;
  const auto done = [&](bool ok) {
    records.resize(ok ? count : 0);
    return ok;
  };
  if (message == nullptr || length < DNS_HEADER_SIZE) return done(false);
  const TReader reader(message, length);
  const unsigned counts[3] = {Get16(message + 6), Get16(message + 8), Get16(message + 10)};
  size_t offset = DNS_HEADER_SIZE;
  if (!reader.SkipQuestions(offset, Get16(message + 4))) return done(false);
  for (int s = 0; s < 3; ++s) {
    for (unsigned i = 0; i < counts[s]; ++i) {
      // A record takes at least 11 bytes, so the message bounds how many there can be.
      if (count == records.size()) records.emplace_back();
      TDnsRecord& r = records[count++];
      r.Target.clear();
      if (!reader.ReadRecord(offset, static_cast<TDnsSection>(s), r)) return done(false);
    }
  }
  return done(true);
}
