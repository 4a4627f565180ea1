// Records that cross between the packet filter driver and its callers: the packet record, the
// multi-packet request, the adapter mode record and bits, the adapter list and the static
// filter rule with its table. Packed; address and handle fields follow the pointer width, so
// a 64-bit build has the driver's layout and a 32-bit build the layout of a 32-bit caller.
#pragma once

#include <cstddef>
#include <cstdint>

// Names one attached adapter; valid while the adapter stays attached.
using ADAPTER_HANDLE = uintptr_t;

#pragma pack(push, 1)

struct LIST_LINK {
  uintptr_t Flink;
  uintptr_t Blink;
};

// Direction of a packet record.
constexpr uint32_t PACKET_FLAG_ON_SEND = 1;     // sent by the host's protocols
constexpr uint32_t PACKET_FLAG_ON_RECEIVE = 2;  // received from the network

// Verdicts that send a frame to user mode.
constexpr uint32_t VERDICT_REDIRECT = 3;
constexpr uint32_t VERDICT_COPY = 4;
constexpr uint32_t VERDICT_REDIRECT_OTHER_HOST = 5;

constexpr uint32_t MAX_ETHER_FRAME = 1514;
constexpr uint32_t FILTER_INDEX_NONE = 0xFFFFFFFF;

struct INTERMEDIATE_BUFFER {
  LIST_LINK Link;  // the adapter handle of the frame in cross-adapter reads and sends
  uint32_t Direction;
  uint32_t Length;  // valid bytes in Frame, at most MAX_ETHER_FRAME
  uint32_t Flags;
  uint32_t Ieee8021QInfo;
  uint32_t FilterIndex;
  uint32_t Verdict;
  uint32_t FromReserve;
  uint8_t Reserved[8];
  uint8_t Frame[MAX_ETHER_FRAME];
};

struct PacketBatchRequest {
  ADAPTER_HANDLE AdapterHandle;
  uint32_t Requested;  // number of buffer addresses that follow
  uint32_t Done;       // set by the driver on reads
  uintptr_t Buffers[1];  // Requested addresses of INTERMEDIATE_BUFFER records
};

// Bytes of a PacketBatchRequest that carries n buffer addresses.
constexpr size_t PacketBatchRequestSize(size_t n) {
  return offsetof(PacketBatchRequest, Buffers) + n * sizeof(uintptr_t);
}

struct AdapterModeRecord {
  ADAPTER_HANDLE AdapterHandle;
  uint32_t Mode;
};

// Adapter mode bits; 0 = the driver only passes frames.
constexpr uint32_t MODE_SEND_REDIRECT = 0x01;
constexpr uint32_t MODE_RECV_REDIRECT = 0x02;
constexpr uint32_t MODE_SEND_COPY = 0x04;
constexpr uint32_t MODE_RECV_COPY = 0x08;
constexpr uint32_t MODE_RECV_OTHER_HOSTS = 0x10;
constexpr uint32_t MODE_LOOPBACK = 0x20;
constexpr uint32_t MODE_DROP_UNICAST_LOOPBACK = 0x40;

constexpr uint32_t ADAPTER_LIST_SIZE = 32;
constexpr uint32_t ADAPTER_NAME_SIZE = 256;

// Adapters, the most recently attached first; entries past Count are zero.
struct AdapterListRecord {
  uint32_t Count;
  char InternalNames[ADAPTER_LIST_SIZE][ADAPTER_NAME_SIZE];
  ADAPTER_HANDLE Handles[ADAPTER_LIST_SIZE];
  uint32_t Medium[ADAPTER_LIST_SIZE];
  uint8_t CurrentAddress[ADAPTER_LIST_SIZE][6];
  uint16_t MTU[ADAPTER_LIST_SIZE];
};

// Static filter rule.
constexpr uint32_t FILTER_DIRECTION_OUT = 0x1;
constexpr uint32_t FILTER_DIRECTION_IN = 0x2;
constexpr uint32_t FILTER_ACTION_PASS = 1;
constexpr uint32_t FILTER_ACTION_DROP = 2;
constexpr uint32_t FILTER_LAYER_LINK = 0x1;
constexpr uint32_t FILTER_LAYER_NETWORK = 0x2;
constexpr uint32_t FILTER_LAYER_TRANSPORT = 0x4;
constexpr uint32_t FILTER_LINK_ETHERNET = 1;
constexpr uint32_t FILTER_LINK_SRC_MAC = 0x1;
constexpr uint32_t FILTER_LINK_DST_MAC = 0x2;
constexpr uint32_t FILTER_LINK_ETHER_TYPE = 0x4;
constexpr uint32_t FILTER_NETWORK_IPV4 = 1;
constexpr uint32_t FILTER_NETWORK_IPV6 = 2;
constexpr uint32_t FILTER_NETWORK_SRC_ADDR = 0x1;
constexpr uint32_t FILTER_NETWORK_DST_ADDR = 0x2;
constexpr uint32_t FILTER_NETWORK_PROTOCOL = 0x4;
constexpr uint32_t FILTER_ADDRESS_MASK = 1;
constexpr uint32_t FILTER_ADDRESS_RANGE = 2;
constexpr uint32_t FILTER_TRANSPORT_TCP_UDP = 1;
constexpr uint32_t FILTER_TRANSPORT_ICMP = 2;
constexpr uint32_t FILTER_TRANSPORT_SRC_PORT = 0x1;  // ICMP: type
constexpr uint32_t FILTER_TRANSPORT_DST_PORT = 0x2;  // ICMP: code
constexpr uint32_t FILTER_TRANSPORT_TCP_FLAGS = 0x4;

struct FilterIPv4Part {
  uint32_t SourceForm;
  uint8_t SourceAddress[4];
  uint8_t SourceMask[4];  // or the end of the range
  uint32_t DestinationForm;
  uint8_t DestinationAddress[4];
  uint8_t DestinationMask[4];
  uint8_t Protocol;
};

struct FilterIPv6Part {
  uint32_t SourceForm;
  uint8_t SourceAddress[16];
  uint8_t SourceMask[16];
  uint32_t DestinationForm;
  uint8_t DestinationAddress[16];
  uint8_t DestinationMask[16];
  uint8_t Protocol;
};

struct FilterRule {
  ADAPTER_HANDLE AdapterHandle;  // 0 = every adapter
  uint32_t DirectionFlags;
  uint32_t Action;
  uint32_t ValidLayers;
  uint32_t ResetTime;  // seconds since 1980-01-01 00:00 UTC
  uint64_t PacketsIn;
  uint64_t BytesIn;
  uint64_t PacketsOut;
  uint64_t BytesOut;
  uint32_t LinkType;
  uint32_t LinkValidFields;
  uint8_t SourceMac[6];
  uint8_t DestinationMac[6];
  uint16_t EtherType;  // host byte order
  uint8_t Reserved1[2];
  uint32_t NetworkType;
  uint32_t NetworkValidFields;
  union {
    FilterIPv4Part IPv4;
    FilterIPv6Part IPv6;
    uint8_t NetworkBytes[76];
  };
  uint32_t TransportType;
  uint32_t TransportValidFields;
  // ICMP reads these as the bytes type from, type to, code from, code to.
  uint16_t SourcePortFrom;
  uint16_t SourcePortTo;
  uint16_t DestinationPortFrom;
  uint16_t DestinationPortTo;
  uint8_t TcpFlags;
  uint8_t Reserved2[3];
};

struct FilterTable {
  uint32_t Count;
  uint32_t Reserved;
  FilterRule Rules[1];
};

// Bytes of a FilterTable that holds n rules.
constexpr size_t FilterTableSize(size_t n) { return offsetof(FilterTable, Rules) + n * sizeof(FilterRule); }

// Records of the control interface besides those shared with the service.

// One frame: the adapter and the caller's packet record.
struct PacketRequest {
  ADAPTER_HANDLE AdapterHandle;
  uint64_t Buffer;  // caller address of an INTERMEDIATE_BUFFER
};

// Frames of any adapters: an array of caller buffer addresses.
struct AnyAdapterBatchRequest {
  uint64_t Buffers;  // caller address of Count 8-byte buffer addresses
  uint32_t Count;    // in: entries of the array; out: frames read or accepted
};

struct AdapterEventRecord {
  ADAPTER_HANDLE AdapterHandle;
  uint64_t Event;  // event handle of the caller, 0 to clear
};

struct EventRecord {
  uint64_t Event;  // event handle of the caller, 0 to clear
};

// A request to the adapter; Data follows, Length bytes of it.
struct AdapterOidRequest {
  ADAPTER_HANDLE AdapterHandle;
  uint32_t Oid;
  uint32_t Length;
  uint8_t Data[1];
};
constexpr size_t ADAPTER_OID_HEADER_SIZE = 16;

constexpr uint32_t WAN_LINK_PROTOCOL_BUFFER_SIZE = 2048;
constexpr uint32_t WAN_LINK_MAX = 256;

struct WanLinkRecord {
  uint32_t LinkSpeed;
  uint32_t MaximumTotalSize;
  uint8_t RemoteAddress[6];
  uint8_t LocalAddress[6];
  uint32_t ProtocolBufferLength;
  uint8_t ProtocolBuffer[WAN_LINK_PROTOCOL_BUFFER_SIZE];
};

struct WanLinkList {
  uint32_t Count;
  WanLinkRecord Links[WAN_LINK_MAX];
};

struct FilterInsertRecord {
  uint32_t Position;  // 0-based
  FilterRule Rule;
};

struct SharedSectionRecord {
  uint64_t Buffer;  // caller address
  uint32_t Length;
};

constexpr uint32_t VERDICT_PASS = 1;
constexpr uint32_t VERDICT_DROP = 2;

// I/O-control codes: device type 0x8300, buffered, any access.
constexpr uint32_t PfControlCode(uint32_t function) { return 0x83000000u + function * 4; }
constexpr uint32_t IOCTL_PF_GET_VERSION = PfControlCode(0x830);
constexpr uint32_t IOCTL_PF_GET_ADAPTER_LIST = PfControlCode(0x831);
constexpr uint32_t IOCTL_PF_SEND_TO_ADAPTER = PfControlCode(0x832);
constexpr uint32_t IOCTL_PF_SEND_TO_PROTOCOLS = PfControlCode(0x833);
constexpr uint32_t IOCTL_PF_READ_PACKET = PfControlCode(0x834);
constexpr uint32_t IOCTL_PF_SET_ADAPTER_MODE = PfControlCode(0x835);
constexpr uint32_t IOCTL_PF_FLUSH_ADAPTER_QUEUE = PfControlCode(0x836);
constexpr uint32_t IOCTL_PF_SET_PACKET_EVENT = PfControlCode(0x837);
constexpr uint32_t IOCTL_PF_OID_SET = PfControlCode(0x838);
constexpr uint32_t IOCTL_PF_OID_QUERY = PfControlCode(0x839);
constexpr uint32_t IOCTL_PF_SET_WAN_EVENT = PfControlCode(0x83A);
constexpr uint32_t IOCTL_PF_SET_ADAPTER_LIST_EVENT = PfControlCode(0x83B);
constexpr uint32_t IOCTL_PF_GET_QUEUE_LENGTH = PfControlCode(0x83C);
constexpr uint32_t IOCTL_PF_GET_ADAPTER_MODE = PfControlCode(0x83D);
constexpr uint32_t IOCTL_PF_SET_FILTER_TABLE = PfControlCode(0x83E);
constexpr uint32_t IOCTL_PF_RESET_FILTER_TABLE = PfControlCode(0x83F);
constexpr uint32_t IOCTL_PF_GET_FILTER_COUNT = PfControlCode(0x840);
constexpr uint32_t IOCTL_PF_GET_FILTER_TABLE = PfControlCode(0x841);
constexpr uint32_t IOCTL_PF_GET_FILTER_TABLE_RESET_STATS = PfControlCode(0x842);
constexpr uint32_t IOCTL_PF_GET_WAN_LINKS = PfControlCode(0x843);
constexpr uint32_t IOCTL_PF_SEND_BATCH_TO_ADAPTER = PfControlCode(0x844);
constexpr uint32_t IOCTL_PF_SEND_BATCH_TO_PROTOCOLS = PfControlCode(0x845);
constexpr uint32_t IOCTL_PF_READ_BATCH = PfControlCode(0x846);
constexpr uint32_t IOCTL_PF_SET_HW_FILTER_EVENT = PfControlCode(0x847);
constexpr uint32_t IOCTL_PF_INIT_SHARED_SECTION = PfControlCode(0x848);
constexpr uint32_t IOCTL_PF_READ_BATCH_ANY_ADAPTER = PfControlCode(0x849);
constexpr uint32_t IOCTL_PF_SEND_ANY_TO_ADAPTER = PfControlCode(0x84A);
constexpr uint32_t IOCTL_PF_SEND_ANY_TO_PROTOCOLS = PfControlCode(0x84B);
constexpr uint32_t IOCTL_PF_ADD_SHARED_SECTION = PfControlCode(0x84C);
constexpr uint32_t IOCTL_PF_GET_POOL_SIZE = PfControlCode(0x84D);
constexpr uint32_t IOCTL_PF_ADD_FILTER_FRONT = PfControlCode(0x84E);
constexpr uint32_t IOCTL_PF_ADD_FILTER_BACK = PfControlCode(0x84F);
constexpr uint32_t IOCTL_PF_DELETE_FILTER = PfControlCode(0x850);
constexpr uint32_t IOCTL_PF_INSERT_FILTER = PfControlCode(0x852);
constexpr uint32_t IOCTL_PF_SET_FLOW_CACHE = PfControlCode(0x853);
constexpr uint32_t IOCTL_PF_SET_FRAGMENT_TRACKING = PfControlCode(0x854);

constexpr uint32_t PF_DRIVER_VERSION = 0x06013000;

#pragma pack(pop)

// ICMP view of a rule's port fields.
inline uint8_t IcmpTypeFrom(const FilterRule& r) { return reinterpret_cast<const uint8_t*>(&r.SourcePortFrom)[0]; }
inline uint8_t IcmpTypeTo(const FilterRule& r) { return reinterpret_cast<const uint8_t*>(&r.SourcePortFrom)[1]; }
inline uint8_t IcmpCodeFrom(const FilterRule& r) { return reinterpret_cast<const uint8_t*>(&r.SourcePortTo)[0]; }
inline uint8_t IcmpCodeTo(const FilterRule& r) { return reinterpret_cast<const uint8_t*>(&r.SourcePortTo)[1]; }

// Layout checks: the 64-bit form is the driver's; the 32-bit form is a 32-bit caller's.
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(INTERMEDIATE_BUFFER) == 1566);
static_assert(offsetof(INTERMEDIATE_BUFFER, Direction) == 16);
static_assert(offsetof(INTERMEDIATE_BUFFER, Frame) == 52);
static_assert(PacketBatchRequestSize(0) == 16 && PacketBatchRequestSize(256) == 2064);
static_assert(sizeof(AdapterModeRecord) == 12);
static_assert(sizeof(AdapterListRecord) == 8836);
static_assert(offsetof(AdapterListRecord, Handles) == 8196);
static_assert(offsetof(AdapterListRecord, Medium) == 8452);
static_assert(offsetof(AdapterListRecord, CurrentAddress) == 8580);
static_assert(offsetof(AdapterListRecord, MTU) == 8772);
static_assert(sizeof(FilterRule) == 184);
static_assert(offsetof(FilterRule, LinkType) == 56);
static_assert(offsetof(FilterRule, NetworkType) == 80);
static_assert(offsetof(FilterRule, IPv4) + offsetof(FilterIPv4Part, SourceAddress) == 92);
static_assert(offsetof(FilterRule, IPv4) + offsetof(FilterIPv4Part, Protocol) == 112);
static_assert(offsetof(FilterRule, IPv6) + offsetof(FilterIPv6Part, DestinationMask) == 144);
static_assert(offsetof(FilterRule, IPv6) + offsetof(FilterIPv6Part, Protocol) == 160);
static_assert(offsetof(FilterRule, TransportType) == 164);
static_assert(offsetof(FilterRule, SourcePortFrom) == 172);
static_assert(offsetof(FilterRule, TcpFlags) == 180);
static_assert(FilterTableSize(1) == 192);
static_assert(sizeof(PacketRequest) == 16 && sizeof(AnyAdapterBatchRequest) == 12);
static_assert(sizeof(AdapterEventRecord) == 16 && sizeof(EventRecord) == 8);
static_assert(offsetof(AdapterOidRequest, Data) == ADAPTER_OID_HEADER_SIZE);
static_assert(sizeof(WanLinkRecord) == 2072 && sizeof(WanLinkList) == 530436);
static_assert(sizeof(FilterInsertRecord) == 188 && sizeof(SharedSectionRecord) == 12);
#elif UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(INTERMEDIATE_BUFFER) == 1558);
static_assert(offsetof(INTERMEDIATE_BUFFER, Direction) == 8);
static_assert(offsetof(INTERMEDIATE_BUFFER, Frame) == 44);
static_assert(PacketBatchRequestSize(0) == 12 && PacketBatchRequestSize(256) == 1036);
static_assert(sizeof(AdapterModeRecord) == 8);
static_assert(sizeof(AdapterListRecord) == 8708);
static_assert(sizeof(FilterRule) == 180);
static_assert(FilterTableSize(1) == 188);
#endif
