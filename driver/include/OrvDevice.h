// How the packet-filter API library reaches the driver's control device: a device in this
// process (a table of operations that the host registers), or the orvdrv process over a Unix
// stream socket. This header fixes the operations table and the socket's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Paths.h"

// A control device in this process. Control returns the request's status; on a status that
// is not an error, *returned bytes of the reply are in 'out'. Addresses in the records are
// the caller's own pointers and event handles its own eventfd descriptors.
struct TOrvDeviceOps {
  void* (*Open)(const char* name);  // an open handle, or nullptr
  void (*Close)(void* file);
  int32_t (*Control)(void* file, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* returned);
};

// The socket of a device name: $LM_ROOT/run/<name in lower case>.sock; empty for a name that
// is not 1 to 32 letters and digits, so no name can lead elsewhere.
inline std::string OrvSocketPath(const std::string& deviceName) {
  if (deviceName.empty() || deviceName.size() > 32) return "";
  std::string lower;
  for (char c : deviceName) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return "";
    lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return MachinePath("run/" + lower + ".sock");
}

// Messages on the socket, little-endian, packed. A request is an OrvRequestHeader, the input
// bytes, then SegmentCount segments (each an OrvSegment, followed by its bytes when it is to
// be read), then HandleCount 8-byte event handles, one per descriptor passed with the
// request (SCM_RIGHTS, in the same order). A reply is an OrvReplyHeader, OutputLength bytes,
// then SegmentCount written parts (an OrvSegment and its bytes).
#pragma pack(push, 1)
struct OrvRequestHeader {
  uint32_t Magic;
  uint32_t Code;
  uint64_t Id;
  uint32_t InputLength;
  uint32_t OutputLength;
  uint32_t SegmentCount;
  uint32_t HandleCount;
};

struct OrvSegment {
  uint64_t Address;  // caller address
  uint32_t Length;
  uint32_t Flags;  // ORV_SEGMENT_READ: the bytes follow; ORV_SEGMENT_WRITE: the driver may write it
};

struct OrvReplyHeader {
  uint32_t Magic;
  int32_t Status;
  uint64_t Id;
  uint32_t OutputLength;
  uint32_t SegmentCount;
};
#pragma pack(pop)

constexpr uint32_t ORV_REQUEST_MAGIC = 0x5152564F;  // "OVRQ"
constexpr uint32_t ORV_REPLY_MAGIC = 0x5052564F;    // "OVRP"
constexpr uint32_t ORV_SEGMENT_READ = 1;
constexpr uint32_t ORV_SEGMENT_WRITE = 2;

// Bounds that every request and reply keeps; a message outside them ends the connection.
constexpr uint32_t ORV_MAX_LENGTH = 16u << 20;    // input, output, one segment
constexpr uint32_t ORV_MAX_SEGMENTS = 65536;
constexpr uint64_t ORV_MAX_SEGMENT_BYTES = 64u << 20;  // all segments of one request
constexpr uint32_t ORV_MAX_HANDLES = 4;
