// Deep packet inspection: the application protocol of a flow, found by the inspection
// library from the first packets of the flow, kept in an expiring flow table, and the test of
// a frame against inspection groups.
#pragma once

#include <chrono>
#include <cstdint>

#include "Common.DPI.h"
#include "Core.Frame.h"
#include "Core.Types.h"

struct ndpi_detection_module_struct;
struct ndpi_flow_struct;

// The inspection groups number protocols as the library's release series 3 did (IDs 0..247).
// The linked library numbers some of them otherwise and adds new ones: TranslateProtocolID
// gives the series-3 ID of a library ID, or NoSeries3Protocol (above 247, so in no group) for
// an ID that series 3 does not have under the same meaning.
constexpr uint16_t NoSeries3Protocol = 255;
constexpr uint16_t LastGroupProtocol = 247;
uint16_t TranslateProtocolID(uint16_t libraryID);

class TDPIEngine {
 public:
  // The library's state of one flow, freed with the connection.
  class TDPIConnection : public TCoreGenericCacheItem {
   public:
    TDPIConnection();
    ~TDPIConnection() override;
    TDPIConnection(const TDPIConnection&) = delete;
    TDPIConnection& operator=(const TDPIConnection&) = delete;

    uint32_t GetLifetime() const override { return 60; }

    ndpi_flow_struct* FFlow = nullptr;
    uint64_t FPacketCount = 0;  // frames inspected, also after the protocol is known
    uint8_t FProtocol = 0;      // series-3 ID (low 8 bits); 0 while none is known
    uint8_t FTransport = 0;     // IP protocol of the first frame: the library state is for it
  };
  using TDPIHashTable = TCoreGenericAssocCache<uint32_t, TDPIConnection>;

  // Flows tracked at a time (each holds the library's state, about a kilobyte); new flows
  // beyond it first free the expired ones, then the half idle longest, which start over.
  static constexpr int MaxFlows = 65536;

  // Library calls made so far (under the flow table's lock): what the benchmarks and tests
  // read to see how much inspection costs.
  struct TCallCounts {
    uint64_t Process = 0;
    uint64_t GiveUp = 0;
  };

  // Creates the library's detection module with every protocol enabled. Raises Exception
  // when the library cannot create it.
  TDPIEngine();
  ~TDPIEngine();
  TDPIEngine(const TDPIEngine&) = delete;
  TDPIEngine& operator=(const TDPIEngine&) = delete;

  // The application protocol of the frame's flow (series-3 ID, low 8 bits; 0 while unknown).
  // A frame is inspected only when it has ports, its payload offset lies below the IP
  // packet's length and its IP header's version and transport protocol are those of its
  // EtherType and of info; each inspected frame counts one packet of its flow. Packets 1 to 10 go
  // to the library until it names a protocol; the 11th of a flow still unknown ends the
  // detection without guessing. Flows that share a key share the result, but a frame of
  // another transport protocol than the connection's first never reaches the library (its
  // state for TCP and for UDP lies in one place). length is the number of valid bytes at frame.
  uint8_t Inspect(const TFrameInfo& info, const uint8_t* frame, uint32_t length);

  // Whether protocol lies in a group of mask; never for 0 or an ID above 247.
  static bool InGroups(uint8_t protocol, uint32_t mask);

  // Frees the connections idle for 60 ticks or more, with their library state.
  void PurgeFlows() { FFlows.Purge(); }

  TDPIHashTable& Flows() { return FFlows; }
  // Under the flow table's lock.
  TCallCounts CallCounts();

  // The IP packet of an Ethernet frame: after the 18 bytes of a frame with an 802.1Q tag,
  // else after 14. ipLength is 0 when the frame is shorter than its header.
  static const uint8_t* GetIPPacket(const uint8_t* frame, uint32_t length, uint32_t& ipLength);
  // Both directions of a flow give the same key: addresses and ports summed (wrapping).
  static uint32_t FlowKey(const TFrameInfo& info);

 private:
  uint64_t ElapsedMilliseconds() const;

  std::chrono::steady_clock::time_point FStopwatch;
  TDPIHashTable FFlows;
  ndpi_detection_module_struct* FModule = nullptr;
  TCallCounts FCalls;
};

// The process's engine, created at program start (it loads the library's tables) and freed
// at exit; null before.
extern TDPIEngine* DPIEngine;
