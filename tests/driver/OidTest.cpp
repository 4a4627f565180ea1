// Adapter requests through the filter and from user mode, status indications with WAN links
// and offload reports, and the events that tell user mode of changes.
#include "DriverHarness.h"

namespace {

// Spelled out low byte first, so U32(0x0B) is 0B 00 00 00, the order in which the tests read a
// uint32_t back through memcpy on a little-endian machine.
std::vector<uint8_t> U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Stands for a request from a protocol above the filter. The caller keeps the returned struct and
// the buffer alive until the request completes, since the tests compare completions by the
// struct's address.
NDIS_OID_REQUEST ProtocolRequest(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, uint32_t length) {
  NDIS_OID_REQUEST r{};
  r.RequestType = type;
  r.DATA.Oid = oid;
  r.DATA.InformationBuffer = buffer;
  r.DATA.InformationBufferLength = length;
  // A nonzero start value shows whether the driver writes the counters: left alone, the three
  // would add up to 231 where the refusal test expects 0.
  r.DATA.BytesWritten = r.DATA.BytesRead = r.DATA.BytesNeeded = 77;
  // The cancel test uses this same ID to find the request again.
  r.RequestId = reinterpret_cast<void*>(0x55);
  return r;
}

// Requests reach the driver from two sides here: ProtocolOid sends them down from above, and Oid
// sends a packed record from user mode. The helpers build and read that record by byte offset.
class OidTest : public DriverTest {
 protected:
  // An AdapterOidRequest with room for 'length' data bytes.
  std::vector<uint8_t> OidRecord(TFakeAdapter& a, NDIS_OID oid, std::vector<uint8_t> data) {
    // The handle sits at 0, the OID at 8, the data length at 12 and the data at 16. With four data
    // bytes the record is 20 bytes long.
    std::vector<uint8_t> r(ADAPTER_OID_HEADER_SIZE + data.size());
    uint64_t handle = HandleOf(a);
    uint32_t length = uint32_t(data.size());
    std::memcpy(r.data(), &handle, 8);
    std::memcpy(r.data() + 8, &oid, 4);
    std::memcpy(r.data() + 12, &length, 4);
    std::memcpy(r.data() + 16, data.data(), data.size());
    return r;
  }
  // Input and output sizes are both the record's size, because the reply comes back in the same
  // layout, with the answer in place of the data.
  TIoResult Oid(uint32_t code, const std::vector<uint8_t>& record) {
    return Ioctl(code, record.data(), uint32_t(record.size()), uint32_t(record.size()));
  }
  // Needs at least 16 bytes of output. A request that fails at once returns none, so check the
  // status or the size before calling this.
  static uint32_t LengthOf(const TIoResult& r) {
    uint32_t v;
    std::memcpy(&v, r.Output.data() + 12, 4);
    return v;
  }
  // Takes a fresh snapshot on each call, so a test sees changes only by calling it again. The
  // reply has to hold at least sizeof list bytes for the copy.
  AdapterListRecord List() {
    TIoResult r = Ioctl(IOCTL_PF_GET_ADAPTER_LIST, nullptr, 0, 8836);
    AdapterListRecord list;
    std::memcpy(&list, r.Output.data(), sizeof list);
    return list;
  }
};

TEST_F(OidTest, RefusedOffloadRequestsAndMethodsThatPass) {
  TFakeAdapter& a = Attach("A");
  // Counted after attach, so requests sent while attaching do not disturb the comparison below.
  size_t seen = a.OidsSeen.size();
  uint8_t buffer[64] = {};
  for (NDIS_REQUEST_TYPE type : {NdisRequestQueryInformation, NdisRequestSetInformation}) {
    for (NDIS_OID oid : {0x0101010Au, 0xFC01020Bu, OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, 0xFC030201u}) {
      NDIS_OID_REQUEST r = ProtocolRequest(type, oid, buffer, sizeof buffer);
      EXPECT_EQ(a.ProtocolOid(&r), NDIS_STATUS_NOT_SUPPORTED);
      // All three counters have to be cleared, even though the request never reached the adapter.
      EXPECT_EQ(r.DATA.BytesWritten + r.DATA.BytesRead + r.DATA.BytesNeeded, 0u);
    }
  }
  EXPECT_EQ(a.OidsSeen.size(), seen);
  // Same OID as one refused above, but sent as a method request: the refusal depends on the
  // request type as well as on the OID.
  NDIS_OID_REQUEST method = ProtocolRequest(NdisRequestMethod, OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, buffer, 8);
  // The caller is told the request is pending although the adapter answers at once. The result
  // arrives only through the completion, which has already run when the call returns.
  EXPECT_EQ(a.ProtocolOid(&method), NDIS_STATUS_PENDING);
  ASSERT_EQ(a.ProtocolOidsCompleted.size(), 1u);
  // The completion has to name the protocol's own request, since that is the pointer its sender
  // knows.
  EXPECT_EQ(a.ProtocolOidsCompleted[0].first, &method);
  EXPECT_EQ(a.ProtocolOidsCompleted[0].second, NDIS_STATUS_SUCCESS);
}

TEST_F(OidTest, FrameSizeAndAddressAnswersAreAdjustedOnTheWayUp) {
  Globals.MTUDecrement = 40;
  TFakeAdapter& a = Attach("A");
  a.OidValues[OID_GEN_MAXIMUM_FRAME_SIZE] = U32(9000);
  a.OidValues[OID_GEN_MAXIMUM_TOTAL_SIZE] = U32(9018);
  a.OidValues[OID_802_3_CURRENT_ADDRESS] = {0x0A, 1, 2, 3, 4, 5};
  uint32_t value = 0;
  NDIS_OID_REQUEST r = ProtocolRequest(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &value, 4);
  a.HoldOids = true;  // answered later, through the completion
  EXPECT_EQ(a.ProtocolOid(&r), NDIS_STATUS_PENDING);
  EXPECT_TRUE(a.ProtocolOidsCompleted.empty());
  a.CompleteHeldOids();
  a.HoldOids = false;
  // The adapter's 9000 is first capped at 1500 and then lowered by the decrement: 1500 - 40 =
  // 1460.
  EXPECT_EQ(value, 1460u);
  EXPECT_EQ(r.DATA.BytesWritten, 4u);
  // The adapter list shows the capped size without the decrement, so the two figures differ on
  // purpose.
  EXPECT_EQ(uint16_t(List().MTU[0]), 1500);

  r = ProtocolRequest(NdisRequestQueryInformation, OID_GEN_MAXIMUM_TOTAL_SIZE, &value, 4);
  a.ProtocolOid(&r);
  // The total size includes the 14-byte Ethernet header, so the cap is 1514 and the answer 1514 -
  // 40 = 1474.
  EXPECT_EQ(value, 1474u);
  uint8_t mac[6];
  r = ProtocolRequest(NdisRequestQueryInformation, OID_802_3_CURRENT_ADDRESS, mac, 6);
  a.ProtocolOid(&r);
  // The address was given to the adapter after attach, so the list cannot have it from then. It
  // has to show up once the query has been answered.
  AdapterListRecord list = List();
  EXPECT_EQ(0, std::memcmp(list.CurrentAddress[0], a.OidValues[OID_802_3_CURRENT_ADDRESS].data(), 6));
  // A decrement above the value gives 0, not a wrapped size.
  Globals.MTUDecrement = 5000;
  r = ProtocolRequest(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &value, 4);
  a.ProtocolOid(&r);
  // Unsigned 1500 - 5000 would otherwise wrap to 4294963796.
  EXPECT_EQ(value, 0u);
}

TEST_F(OidTest, PassThroughCancelFindsThePendingRequest) {
  TFakeAdapter& a = Attach("A");
  a.HoldOids = true;
  uint32_t value;
  NDIS_OID_REQUEST r = ProtocolRequest(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &value, 4);
  EXPECT_EQ(a.ProtocolOid(&r), NDIS_STATUS_PENDING);
  auto* context = static_cast<AdapterContext*>(a.Module()->Context);
  size_t cancels = a.Cancels.size();
  FilterCancelOidRequest(context, reinterpret_cast<void*>(0x99));  // another ID: nothing goes down
  EXPECT_EQ(a.Cancels.size(), cancels);
  // This is the ID ProtocolRequest gives its requests. No CompleteHeldOids follows, so the
  // completion checked next comes from the cancel itself.
  FilterCancelOidRequest(context, reinterpret_cast<void*>(0x55));
  ASSERT_EQ(a.ProtocolOidsCompleted.size(), 1u);
  EXPECT_EQ(a.ProtocolOidsCompleted[0].second, NDIS_STATUS_REQUEST_ABORTED);
  // Once completed, the request belongs to its sender again, so the context must not keep a
  // pointer that a later cancel could follow.
  EXPECT_EQ(context->PendingPassThrough, nullptr);
}

TEST_F(OidTest, UserModeRequestsAnsweredAtOnce) {
  TFakeAdapter& a = Attach("A");
  TTestEvent event;
  AdapterEventRecord ev{HandleOf(a), event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_HW_FILTER_EVENT, ev).Status, STATUS_SUCCESS);
  auto set = OidRecord(a, OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B));
  TIoResult r = Oid(IOCTL_PF_OID_SET, set);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(r.Output.size(), set.size());
  EXPECT_EQ(a.OidValues[OID_GEN_CURRENT_PACKET_FILTER], U32(0x0B));
  // Checking also uses up the signal. The later checks in this test depend on that to tell whether
  // their own request signalled.
  EXPECT_TRUE(event.Signalled());

  auto query = OidRecord(a, OID_GEN_CURRENT_PACKET_FILTER, U32(0));
  r = Oid(IOCTL_PF_OID_QUERY, query);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(r.Output.begin() + 16, r.Output.end()), U32(0x0B));
  EXPECT_EQ(LengthOf(r), 4u);  // left as sent
  EXPECT_FALSE(event.Signalled());  // a query does not signal

  // A failed set returns the adapter's status unchanged, with no output, and must not report a
  // filter change that did not happen.
  a.OidFailures[OID_GEN_CURRENT_PACKET_FILTER] = NDIS_STATUS_FAILURE;
  r = Oid(IOCTL_PF_OID_SET, set);
  EXPECT_EQ(r.Status, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(r.Output.empty());
  EXPECT_FALSE(event.Signalled());
  // An unknown adapter, or Length past the record.
  auto bad = OidRecord(a, OID_GEN_CURRENT_PACKET_FILTER, U32(0));
  // The record carries four data bytes, so 5 is the smallest length that runs past its end.
  uint32_t tooLong = 5;
  std::memcpy(bad.data() + 12, &tooLong, 4);
  EXPECT_EQ(Oid(IOCTL_PF_OID_QUERY, bad).Status, STATUS_INVALID_PARAMETER);
  // Adding the 16-byte header to this length in 32 bits gives 0, so a bounds check on the plain
  // sum would let it through.
  tooLong = 0xFFFFFFF0;
  std::memcpy(bad.data() + 12, &tooLong, 4);
  EXPECT_EQ(Oid(IOCTL_PF_OID_QUERY, bad).Status, STATUS_INVALID_PARAMETER);
  std::memset(bad.data(), 0, 8);
  EXPECT_EQ(Oid(IOCTL_PF_OID_QUERY, bad).Status, STATUS_INVALID_PARAMETER);
}

TEST_F(OidTest, UserModeRequestsThatPend) {
  TFakeAdapter& a = Attach("A");
  TTestEvent event;
  AdapterEventRecord ev{HandleOf(a), event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_HW_FILTER_EVENT, ev).Status, STATUS_SUCCESS);
  a.HoldOids = true;
  auto set = OidRecord(a, OID_GEN_CURRENT_PACKET_FILTER, U32(0x0F));
  std::atomic<bool> finished{false};
  TIoResult result;
  // Submit returns while the request is still open. The callback writes to locals by reference, so
  // the request has to complete before the test ends.
  File->Submit(&Caller, IOCTL_PF_OID_SET, set.data(), uint32_t(set.size()), uint32_t(set.size()),
               [&](TIoResult&& r) {
                 result = std::move(r);
                 finished = true;
               });
  EXPECT_FALSE(finished);
  // Other requests on the same handle go on meanwhile.
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_VERSION, nullptr, 0, 4).Status, STATUS_SUCCESS);
  a.CompleteHeldOids();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(LengthOf(result), 4u);  // the bytes read
  EXPECT_TRUE(event.Signalled());

  // A pending query that fails with a warning comes back with the status in Length.
  a.OidValues[OID_GEN_MAXIMUM_TOTAL_SIZE] = std::vector<uint8_t>(16, 1);
  auto query = OidRecord(a, OID_GEN_MAXIMUM_TOTAL_SIZE, U32(0));
  finished = false;
  File->Submit(&Caller, IOCTL_PF_OID_QUERY, query.data(), uint32_t(query.size()), uint32_t(query.size()),
               [&](TIoResult&& r) {
                 result = std::move(r);
                 finished = true;
               });
  a.CompleteHeldOids();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result.Status, NDIS_STATUS_BUFFER_OVERFLOW);
  // Unlike a request that fails at once with an error, this one still returns its record, so there
  // is a length field to read.
  EXPECT_EQ(LengthOf(result), uint32_t(NDIS_STATUS_BUFFER_OVERFLOW));
}

TEST_F(OidTest, PauseCancelsTheDriversOwnRequests) {
  TFakeAdapter& a = Attach("A");
  a.HoldOids = true;
  auto query = OidRecord(a, OID_GEN_MAXIMUM_FRAME_SIZE, U32(0));
  std::atomic<bool> finished{false};
  NTSTATUS status = STATUS_SUCCESS;
  File->Submit(&Caller, IOCTL_PF_OID_QUERY, query.data(), uint32_t(query.size()), uint32_t(query.size()),
               [&](TIoResult&& r) {
                 status = r.Status;
                 finished = true;
               });
  // The adapter still holds the query and nothing calls CompleteHeldOids, so only the cancel
  // during the pause can finish it. Otherwise the user mode caller would be left waiting.
  a.Pause();
  EXPECT_TRUE(finished);
  EXPECT_EQ(status, NDIS_STATUS_REQUEST_ABORTED);
  // The driver's own requests go down under this fixed ID, distinct from the 0x55 of the protocol
  // requests, so cancelling them leaves a protocol's request alone.
  EXPECT_EQ(a.Cancels.back(), reinterpret_cast<void*>(0x52544C46));
  a.Restart();
}

TEST_F(OidTest, WanLinksFollowLineUpAndDown) {
  Globals.MTUDecrement = 40;
  TFakeAdapter& eth = Attach("eth");
  TFakeAdapter& wan = Attach("wan", NDIS_MEDIUM_WAN);
  TTestEvent event;
  EventRecord r{event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_WAN_EVENT, r).Status, STATUS_SUCCESS);
  uint8_t protocol[3000];
  std::memset(protocol, 0xAB, sizeof protocol);
  NDIS_WAN_LINE_UP up{};
  up.LinkSpeed = 1000;
  up.MaximumTotalSize = 1500;
  std::memcpy(up.RemoteAddress, "\x10\x11\x12\x13\x14\x15", 6);
  std::memcpy(up.LocalAddress, "\x20\x21\x22\x23\x24\x25", 6);
  up.ProtocolBufferLength = sizeof protocol;
  up.ProtocolBuffer = protocol;
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
  EXPECT_TRUE(event.Signalled());
  NDIS_WAN_LINE_UP again = up;
  again.MaximumTotalSize = 1500;
  again.LocalAddress[0] = 0x99;  // differs only in the first two bytes: the same link
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_UP, &again, sizeof again);
  // Both indications go on to the protocols. Recognising a known link affects the driver's own
  // list, not what is passed up.
  ASSERT_EQ(wan.StatusesUp.size(), 2u);

  uint64_t handle = HandleOf(wan);
  TIoResult links = Ioctl(IOCTL_PF_GET_WAN_LINKS, handle, 530436);
  ASSERT_EQ(links.Output.size(), 530436u);
  auto* list = reinterpret_cast<WanLinkList*>(links.Output.data());
  ASSERT_EQ(list->Count, 1u);
  // The link's size is lowered by the decrement too: 1500 - 40 = 1460.
  EXPECT_EQ(list->Links[0].MaximumTotalSize, 1460u);
  // The length stays as reported, and the next check shows that the stored bytes reach at least
  // index 2047.
  EXPECT_EQ(list->Links[0].ProtocolBufferLength, 3000u);
  EXPECT_EQ(list->Links[0].ProtocolBuffer[2047], 0xAB);
  // The repeated line-up replaced the address, including its changed first byte. Entry 0 is the
  // WAN adapter although it was attached second.
  EXPECT_EQ(0, std::memcmp(List().CurrentAddress[0], again.LocalAddress, 6));

  NDIS_WAN_LINE_DOWN down{};
  std::memcpy(down.RemoteAddress, up.RemoteAddress, 6);
  // Starts with 0x20 where the latest line-up had 0x99. The link is still found, because the first
  // two bytes take no part in the match.
  std::memcpy(down.LocalAddress, up.LocalAddress, 6);
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_DOWN, &down, sizeof down);
  EXPECT_TRUE(event.Signalled());
  links = Ioctl(IOCTL_PF_GET_WAN_LINKS, handle, 530436);
  list = reinterpret_cast<WanLinkList*>(links.Output.data());
  EXPECT_EQ(list->Count, 0u);
  // A short line-up passes up untouched and records nothing.
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_UP, &up, 8);
  EXPECT_FALSE(event.Signalled());

  uint64_t ethHandle = HandleOf(eth);
  // An adapter without links is not an error: the reply has its full size and a count of 0.
  TIoResult none = Ioctl(IOCTL_PF_GET_WAN_LINKS, ethHandle, 530436);
  ASSERT_EQ(none.Output.size(), 530436u);
  EXPECT_EQ(reinterpret_cast<WanLinkList*>(none.Output.data())->Count, 0u);
  wan.IndicateStatus(NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);  // freed at detach
}

TEST_F(OidTest, MobileBroadbandContextSetsTheLocalAddress) {
  TFakeAdapter& a = Attach("mbb", NDIS_MEDIUM_WIRELESS_WAN);
  TTestEvent event;
  EventRecord r{event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_WAN_EVENT, r).Status, STATUS_SUCCESS);
  NDIS_WWAN_CONTEXT_STATE state{0, 0xA1B2C3D4, 1};
  a.IndicateStatus(NDIS_STATUS_WWAN_CONTEXT_STATE, &state, sizeof state);
  EXPECT_TRUE(event.Signalled());
  uint32_t id;
  // The context's ID is stored in the last four of the six address bytes, hence the offset of 2.
  std::memcpy(&id, List().CurrentAddress[0] + 2, 4);
  EXPECT_EQ(id, 0xA1B2C3D4u);
  // State 1 filled in the address and state 3 clears all six bytes. Both changes signal the WAN
  // event.
  state.ActivationState = 3;
  a.IndicateStatus(NDIS_STATUS_WWAN_CONTEXT_STATE, &state, sizeof state);
  EXPECT_TRUE(event.Signalled());
  EXPECT_EQ(0, std::memcmp(List().CurrentAddress[0], "\0\0\0\0\0\0", 6));
}

TEST_F(OidTest, OffloadsAreSwitchedOffAndReportsRewritten) {
  NDIS_OFFLOAD config{};
  config.Header = {NDIS_OBJECT_TYPE_DEFAULT, 3, NDIS_SIZEOF_OFFLOAD_REVISION_3};
  config.IPv4Transmit = {1, 0xFF};
  config.LsoV2IPv6.Encapsulation = 1;
  config.Rsc.IPv4Enabled = 1;
  TFakeAdapter a("A");
  // Attached directly rather than through the fixture's helper, so that the test can pass in an
  // offload configuration. The driver clears that struct in place, as the next two checks show.
  ASSERT_TRUE(a.Attach(0, &config));
  EXPECT_EQ(config.IPv4Transmit.Encapsulation, 0u);
  EXPECT_EQ(config.Rsc.IPv4Enabled, 0);
  // Sent at attach and again at restart.
  auto sets = [&] {
    std::vector<NDIS_OFFLOAD_PARAMETERS> out;
    for (auto& o : a.OidsSeen)
      if (o.Oid == OID_TCP_OFFLOAD_PARAMETERS) {
        NDIS_OFFLOAD_PARAMETERS p;
        std::memcpy(&p, o.Data.data(), sizeof p);
        out.push_back(p);
      }
    return out;
  };
  ASSERT_EQ(sets().size(), 2u);
  NDIS_OFFLOAD_PARAMETERS p = sets()[0];
  EXPECT_EQ(p.Header.Revision, 3);
  EXPECT_EQ(p.Flags, 1u);
  // In these parameters 1 switches an offload off and 0 leaves it unchanged. IPv4 checksums, IPv6
  // LSO and IPv4 RSC were offered and get 1; IPv6 checksums were not offered and stay 0.
  EXPECT_EQ(p.IPv4Checksum + p.TCPIPv4Checksum + p.UDPIPv4Checksum, 3);
  EXPECT_EQ(p.TCPIPv6Checksum, 0);
  EXPECT_EQ(p.LsoV2IPv6, 1);
  EXPECT_EQ(p.RscIPv4, 1);

  // Attach has already cleared the offloads in config, so the two fields set next give the
  // rewriting something to remove.
  NDIS_OFFLOAD report = config;
  report.IPv6Receive = {1, 3};
  report.Flags = 7;
  a.IndicateStatus(NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, &report, sizeof report);
  ASSERT_EQ(a.StatusesUp.size(), 1u);
  NDIS_OFFLOAD seen{};
  std::memcpy(&seen, a.StatusesUp[0].Buffer.data(), a.StatusesUp[0].Buffer.size());
  EXPECT_EQ(a.StatusesUp[0].Buffer.size(), size_t(NDIS_SIZEOF_OFFLOAD_REVISION_3));
  EXPECT_EQ(seen.IPv6Receive.Encapsulation, 0u);
  EXPECT_EQ(seen.Flags, 0u);
  // A header that claims more than the buffer holds copies only the buffer.
  report.Header.Size = 180;
  a.IndicateStatus(NDIS_STATUS_TASK_OFFLOAD_HARDWARE_CAPABILITIES, &report, 120);
  EXPECT_EQ(a.StatusesUp.back().Buffer.size(), 120u);
  // Two rounds show the difference: the offload parameters go down at each restart, taking the
  // total from 2 to 4, while the current configuration is indicated again only once.
  a.Pause();
  a.Restart();
  a.Pause();
  a.Restart();
  size_t reindicated = 0;
  for (auto& s : a.StatusesUp) reindicated += s.Code == NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG;
  EXPECT_EQ(reindicated, 2u);  // the report itself and one re-indication
  EXPECT_EQ(sets().size(), 4u);
}

TEST_F(OidTest, PacketEventsAreRegisteredPerAdapter) {
  TFakeAdapter& a = Attach("A");
  TFakeAdapter& b = Attach("B");
  TTestEvent ea, eb;
  AdapterEventRecord ra{HandleOf(a), ea.Handle()}, rb{HandleOf(b), eb.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, ra).Status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, rb).Status, STATUS_SUCCESS);
  // Only A is put in redirect mode and only A receives a frame. B has its own event registered,
  // which shows that a packet does not signal another adapter's event.
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  a.ReceiveFromNetwork({EtherFrame(60)});
  EXPECT_TRUE(ea.Signalled());
  EXPECT_FALSE(eb.Signalled());
  // An event of 0 removes the registration. The mode stays as it was, so the next frame differs
  // only in having no event to signal.
  ra.Event = 0;
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, ra).Status, STATUS_SUCCESS);
  a.ReceiveFromNetwork({EtherFrame(60)});
  EXPECT_FALSE(ea.Signalled());
  // 0x77 matches no attached adapter, so even a valid event is refused.
  AdapterEventRecord unknown{0x77, ea.Handle()};
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, unknown).Status, STATUS_INVALID_PARAMETER);
}

TEST_F(OidTest, ClockCountsSecondsSince1980) {
  // The clock counts 100 ns units from 1601. The large constant is the 138426 days up to 1 January
  // 1980, and the second term adds one day, giving 86400 seconds.
  NdisSetTestClock([] { return int64_t(119600064000000000LL + 10000000LL * 86400); });
  EXPECT_EQ(SecondsSince1980(), 86400u);
  // Passing null brings back the real clock. The bound after it is about 44.4 years past 1980, so
  // the machine's date must be later than spring 2024.
  NdisSetTestClock(nullptr);
  EXPECT_GT(SecondsSince1980(), 1400000000u);
}

}  // namespace
