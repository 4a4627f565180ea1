#include "Core.DPI.h"

#include <ndpi_api.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "SysUtils.h"

TDPIEngine* DPIEngine = nullptr;

namespace {

// The library's numbering, against which the table below was written. Another release may
// renumber: the build stops here until the table has been checked against it.
static_assert(NDPI_LAST_IMPLEMENTED_PROTOCOL == 282, "protocol numbering differs from the one translated");

// Series 3 ended at ID 248 (which lies outside every group). From there on each ID names the
// same protocol in the library as in series 3, except the IDs below, which the library reuses
// for another protocol (or leaves free); 67, 125 and 219 were only renamed and keep their IDs.
// 153 named UPnP and now names WS-Discovery, a different protocol (UPnP discovery is SSDP, 12).
constexpr uint16_t LastSeries3ID = 248;
constexpr uint16_t ChangedMeaning[] = {30, 53, 58, 60, 63, 64, 68, 69, 71, 90, 110, 153, 183, 205};

constexpr std::array<uint8_t, LastSeries3ID + 1> MakeTable() {
  std::array<uint8_t, LastSeries3ID + 1> table{};
  for (uint16_t id = 0; id <= LastSeries3ID; ++id) table[id] = static_cast<uint8_t>(id);
  for (uint16_t id : ChangedMeaning) table[id] = NoSeries3Protocol;
  return table;
}
constexpr auto Series3Table = MakeTable();

constexpr uint32_t MaxLibraryPackets = 10;
constexpr uint32_t VLANHeader = 18;
constexpr uint32_t EthernetHeader = 14;
constexpr uint32_t IPv4Header = 20;
constexpr uint32_t IPv6Header = 40;

uint8_t StoredProtocol(const ndpi_protocol& result) {
  return static_cast<uint8_t>(TranslateProtocolID(result.app_protocol) & 0xFF);
}

}  // namespace

uint16_t TranslateProtocolID(uint16_t libraryID) {
  return libraryID < Series3Table.size() ? Series3Table[libraryID] : NoSeries3Protocol;
}

TDPIEngine::TDPIConnection::TDPIConnection() {
  FFlow = static_cast<ndpi_flow_struct*>(std::calloc(1, ndpi_detection_get_sizeof_ndpi_flow_struct()));
  if (FFlow == nullptr) throw std::bad_alloc();
}

TDPIEngine::TDPIConnection::~TDPIConnection() {
  // What the library allocated for the flow goes first, then the block itself. The library
  // frees the TCP reassembly buffer or the UDP one by the transport that the last packet it
  // read named; the state is the connection's transport's, the only one that reached it.
  if (FTransport == IPPROTO_TCP || FTransport == IPPROTO_UDP) FFlow->l4_proto = FTransport;
  ndpi_free_flow_data(FFlow);
  std::free(FFlow);
}

TDPIEngine::TDPIEngine() : FStopwatch(std::chrono::steady_clock::now()) {
  FModule = ndpi_init_detection_module(ndpi_no_prefs);
  if (FModule == nullptr) throw Exception("Deep packet inspection library could not be initialised");
  NDPI_PROTOCOL_BITMASK all;
  NDPI_BITMASK_SET_ALL(all);
  ndpi_set_protocol_detection_bitmask2(FModule, &all);
  // Without this step the library matches no host or server name.
  ndpi_finalize_initialization(FModule);
}

TDPIEngine::~TDPIEngine() {
  // The flows' library state goes before the module that made it.
  FFlows.Clear();
  ndpi_exit_detection_module(FModule);
}

uint64_t TDPIEngine::ElapsedMilliseconds() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStopwatch).count());
}

const uint8_t* TDPIEngine::GetIPPacket(const uint8_t* frame, uint32_t length, uint32_t& ipLength) {
  uint32_t header = EthernetHeader;
  if (length >= EthernetHeader && IsVLANTagged(frame)) header = VLANHeader;
  ipLength = length > header ? length - header : 0;
  return frame + header;
}

uint32_t TDPIEngine::FlowKey(const TFrameInfo& info) {
  uint32_t key = 0;
  const TIPAddr& s = info.SrcAddr;
  const TIPAddr& d = info.DstAddr;
  if (s.Ver == TAddrType::atIPv4 && d.Ver == TAddrType::atIPv4) {
    key = s.V4Addr + d.V4Addr;
  } else if (s.Ver == TAddrType::atIPv6 && d.Ver == TAddrType::atIPv6) {
    for (int i = 0; i < 4; ++i) {
      uint32_t a, b;
      std::memcpy(&a, s.V6Addr.s6_bytes + 4 * i, 4);
      std::memcpy(&b, d.V6Addr.s6_bytes + 4 * i, 4);
      key += a + b;
    }
  }
  return key + info.SrcPort + info.DstPort;
}

uint8_t TDPIEngine::Inspect(const TFrameInfo& info, const uint8_t* frame, uint32_t length) {
  uint32_t ipLength = 0;
  const uint8_t* ip = GetIPPacket(frame, length, ipLength);
  if (!info.Flags.Contains(TFrameFlag::ffPorts) || info.PayloadOffset >= ipLength) return 0;
  // The library takes the IP version and the transport from the header itself: a header that
  // says otherwise than the frame's description would be read as another packet than the one
  // described here.
  const bool ipv6 = info.EtherType == ETHERTYPE_IPV6_NET;
  if ((ip[0] >> 4) != (ipv6 ? 6 : 4) || ipLength < (ipv6 ? IPv6Header : IPv4Header) ||
      ip[ipv6 ? 6 : 9] != info.Protocol)
    return 0;
  TLockGuard<TDPIHashTable> guard(FFlows);
  TDPIConnection* c = FFlows.GetOrCreateBounded(FlowKey(info), MaxFlows);
  if (c->FPacketCount == 0) c->FTransport = info.Protocol;
  if (c->FProtocol == 0 && info.Protocol == c->FTransport) {
    if (c->FPacketCount < MaxLibraryPackets) {
      ++FCalls.Process;
      c->FProtocol = StoredProtocol(ndpi_detection_process_packet(
          FModule, c->FFlow, ip, static_cast<uint16_t>(std::min<uint32_t>(ipLength, 0xFFFF)), ElapsedMilliseconds()));
    } else if (c->FPacketCount == MaxLibraryPackets) {
      ++FCalls.GiveUp;
      uint8_t guessed = 0;
      c->FProtocol = StoredProtocol(ndpi_detection_giveup(FModule, c->FFlow, 0, &guessed));
    }
  }
  c->Touch();
  ++c->FPacketCount;
  return c->FProtocol;
}

TDPIEngine::TCallCounts TDPIEngine::CallCounts() {
  TLockGuard<TDPIHashTable> guard(FFlows);
  return FCalls;
}

bool TDPIEngine::InGroups(uint8_t protocol, uint32_t mask) {
  if (protocol == 0 || protocol > LastGroupProtocol) return false;
  for (const TDPIGroup& group : DPIGroups)
    if ((mask & group.Mask) != 0 && group.Protocols.Contains(protocol)) return true;
  return false;
}
