// A fake adapter with its protocol stack, for tests: it attaches the registered filter,
// injects frames from the protocols (sends) and from the network (receives), answers
// adapter requests, indicates status, and captures what the filter passes on each way.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "Ndis.h"

using TFrame = std::vector<uint8_t>;

// One call that handed frame lists on (down to the network or up to the protocols).
struct TFakeDelivery {
  std::vector<TFrame> Frames;
  uint32_t Count = 0;  // the count the call gave (indications)
  uint32_t Flags = 0;
  std::vector<uint32_t> NblFlags;
  std::vector<uint16_t> FrameTypes;
  std::vector<uint64_t> Ieee8021Q;
  std::vector<bool> FromFake;  // the list is one the fake itself built
};

struct TFakeOid {
  NDIS_REQUEST_TYPE Type;
  NDIS_OID Oid;
  std::vector<uint8_t> Data;
};

class TFakeAdapter : public NDIS_FILTER_EDGE {
 public:
  TFakeAdapter(std::string name, uint32_t medium = NDIS_MEDIUM_802_3, std::vector<uint8_t> mac = {2, 0, 0, 0, 0, 1});
  ~TFakeAdapter() override;

  // Attach and restart; false when the filter refused. restartMtu 0: no restart attributes.
  bool Attach(uint32_t restartMtu = 0, NDIS_OFFLOAD* offload = nullptr);
  void Pause();
  void Restart(uint32_t restartMtu = 0);
  void Detach();
  bool Attached() const { return FModule != nullptr; }
  NDIS_FILTER_MODULE* Module() const { return FModule; }
  // The MTU reported upwards by the last restart with attributes, and its lookahead.
  NDIS_RESTART_GENERAL_ATTRIBUTES LastRestart{};

  // Frames from the protocols: one list per frame, or one list with every frame.
  void SendFromProtocols(const std::vector<TFrame>& frames, bool oneList = false, uint32_t flags = 0);
  // Frames from the network.
  void ReceiveFromNetwork(const std::vector<TFrame>& frames, bool oneList = false, uint32_t flags = 0,
                          uint32_t nblFlags = 0);

  // Applied to each list the fake builds before the filter sees it: tests reshape its net
  // buffers (descriptors, offsets) or set its frame type. Descriptors and data that a test
  // adds must come from new and new[], as the fake's own do.
  std::function<void(NET_BUFFER_LIST*)> Shape;

  // What reached the network and the protocols.
  std::vector<TFakeDelivery> Wire, Stack;
  std::vector<TFrame> WireFrames() const;
  std::vector<TFrame> StackFrames() const;
  // The fake's own lists that came back: completed sends (with their status) and returns.
  std::vector<NDIS_STATUS> SendsCompleted;
  uint32_t ReceivesReturned = 0;

  // Hold the filter's lists instead of completing or returning them at once.
  bool HoldSends = false, HoldIndications = false;
  void CompleteHeldSends();
  void ReturnHeldIndications();

  // Adapter requests: answers by OID; the requests seen; held requests.
  std::map<NDIS_OID, std::vector<uint8_t>> OidValues;
  std::map<NDIS_OID, NDIS_STATUS> OidFailures;
  std::vector<TFakeOid> OidsSeen;
  bool HoldOids = false;
  void CompleteHeldOids(NDIS_STATUS status = NDIS_STATUS_SUCCESS);
  size_t HeldOids() const;
  std::vector<void*> Cancels;
  // A protocol's request sent through the filter, and how it ended.
  NDIS_STATUS ProtocolOid(NDIS_OID_REQUEST* request);
  std::vector<std::pair<NDIS_OID_REQUEST*, NDIS_STATUS>> ProtocolOidsCompleted;

  // Status indications from the adapter, and what reached the protocols.
  void IndicateStatus(NDIS_STATUS code, void* buffer, uint32_t size);
  struct TStatusSeen {
    NDIS_STATUS Code;
    std::vector<uint8_t> Buffer;
  };
  std::vector<TStatusSeen> StatusesUp;

  // NDIS_FILTER_EDGE
  void SendDown(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t flags) override;
  void SendCompleteUp(NET_BUFFER_LIST* chain, uint32_t flags) override;
  void IndicateUp(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t count, uint32_t flags) override;
  void ReturnDown(NET_BUFFER_LIST* chain, uint32_t flags) override;
  NDIS_STATUS OidDown(NDIS_OID_REQUEST* request) override;
  void OidCompleteUp(NDIS_OID_REQUEST* request, NDIS_STATUS status) override;
  void CancelOidDown(void* requestId) override;
  void StatusUp(NDIS_STATUS_INDICATION* indication) override;

  std::string Name;
  uint32_t Medium;
  std::vector<uint8_t> Mac;

 private:
  NET_BUFFER_LIST* BuildList(const std::vector<TFrame>& frames, size_t first, size_t count);
  TFakeDelivery Capture(NET_BUFFER_LIST* chain, uint32_t flags);
  NDIS_STATUS Answer(NDIS_OID_REQUEST* request);
  void FreeOwn(NET_BUFFER_LIST* nbl);
  std::vector<NET_BUFFER_LIST*> TakeHeld(std::vector<NET_BUFFER_LIST*>& held);

  NDIS_FILTER_MODULE* FModule = nullptr;
  NDIS_NBL_POOL* FPool = nullptr;
  mutable std::recursive_mutex FLock;
  std::vector<NET_BUFFER_LIST*> FHeldSends, FHeldIndications;
  std::vector<NDIS_OID_REQUEST*> FHeldOids;
};

// The frame a net buffer carries.
TFrame FrameOf(NET_BUFFER* nb);
