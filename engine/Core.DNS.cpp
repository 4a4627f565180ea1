#include "Core.DNS.h"

namespace {

constexpr int32_t MinHelloPayload = 128;
constexpr int32_t MaxHelloPayload = 512;
constexpr uint8_t TLSHandshakeRecord = 22;
constexpr uint8_t TLSClientHello = 1;
constexpr int32_t SessionIDLengthOffset = 43;
constexpr uint16_t ServerNameExtension = 0;
constexpr uint8_t HostNameType = 0;

int32_t Get16(const uint8_t* p) { return p[0] << 8 | p[1]; }

}  // namespace

bool FindTLSServerName(const uint8_t* payload, int32_t length, std::string& name) {
  if (payload == nullptr || length < MinHelloPayload || length > MaxHelloPayload) return false;
  const uint8_t* p = payload;
  if (p[0] != TLSHandshakeRecord || p[1] < 3) return false;
  // Only the first record is read.
  const int32_t end = Get16(p + 3) + 5;
  if (end > length) return false;
  if (end <= 5 || p[5] != TLSClientHello) return false;
  // Handshake length, version and random (bytes 6 to 42) are not examined.
  int32_t pos = SessionIDLengthOffset;
  if (pos >= end) return false;
  pos += 1 + p[pos];
  if (pos + 2 > end) return false;
  pos += 2 + Get16(p + pos);  // cipher suites
  if (pos >= end) return false;
  pos += 1 + p[pos];  // compression methods
  if (pos + 2 > end) return false;  // no extensions
  const int32_t extensionsEnd = pos + 2 + Get16(p + pos);
  pos += 2;
  if (extensionsEnd > end) return false;

  bool found = false;
  while (pos + 4 <= extensionsEnd) {
    const int32_t type = Get16(p + pos);
    const int32_t extLength = Get16(p + pos + 2);
    const int32_t data = pos + 4;
    if (type == ServerNameExtension && extLength >= 5 && data + extLength <= extensionsEnd &&
        p[data + 2] == HostNameType) {
      const int32_t nameLength = Get16(p + data + 3);
      if (nameLength != 0 && nameLength <= extLength - 5) {
        name.assign(reinterpret_cast<const char*>(p + data + 5), static_cast<size_t>(nameLength));
        for (char& c : name)
          if (static_cast<unsigned char>(c) > 127) c = '?';
        found = true;
      }
    }
    pos = data + extLength;
  }
  return found;
}
