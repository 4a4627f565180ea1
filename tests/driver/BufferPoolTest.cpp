// The packet-buffer pool, re-injection of frames in both directions, the batch and
// cross-adapter requests, reads of queued frames and the completion of the driver's lists.
#include <condition_variable>
#include <future>
#include <map>

#include "DriverHarness.h"

namespace {

// The counted share of the 2048 records ends at 1845, and AllocReserve alone reaches the 203
// beyond it (1845 + 203 = 2048). The test exhausts both shares in turn, then gives records back in
// a different order to show that each share is accounted for separately.
TEST_F(DriverTest, CountedShareKeepsATenthInReserve) {
  ASSERT_EQ(Globals.Pool.Count, 2048u);
  std::vector<INTERMEDIATE_BUFFER*> taken;
  for (int i = 0; i < 1845; ++i) {
    ASSERT_EQ(CountedRecordsFree(), uint32_t(1845 - i));
    INTERMEDIATE_BUFFER* b = AllocCounted();
    ASSERT_NE(b, nullptr) << i;
    EXPECT_EQ(b->FilterIndex, FILTER_INDEX_NONE);
    EXPECT_EQ(b->Length, 0u);
    taken.push_back(b);
  }
  EXPECT_EQ(AllocCounted(), nullptr);  // 203 records are still free
  EXPECT_EQ(CountedRecordsFree(), 0u);
  std::vector<INTERMEDIATE_BUFFER*> reserve;
  for (int i = 0; i < 203; ++i) {
    INTERMEDIATE_BUFFER* b = AllocReserve();
    ASSERT_NE(b, nullptr) << i;
    // The test marks the record itself, since it calls AllocReserve directly. The mark has to be
    // in place before ReleaseBuffer gets the record below.
    b->FromReserve = 1;
    reserve.push_back(b);
  }
  EXPECT_EQ(AllocReserve(), nullptr);
  ReleaseCounted(taken.back());  // one counted record back: one may be taken again
  taken.back() = AllocCounted();
  EXPECT_NE(taken.back(), nullptr);
  // The reserve records go back while all 1845 counted ones are still out, so 203 records lie free
  // and AllocCounted must still refuse.
  for (auto* b : reserve) ReleaseBuffer(b);
  EXPECT_EQ(AllocCounted(), nullptr);  // reserve records back do not widen the counted share
  for (auto* b : taken) ReleaseCounted(b);
  EXPECT_EQ(Globals.Pool.Taken, 0u);
}

// Two records are taken and returned, then the whole counted share is taken. A pool that handed
// out the latest return first would give one of them back at once; here 2046 others stand in front
// of them.
TEST_F(DriverTest, RecordsCirculateFirstInFirstOut) {
  INTERMEDIATE_BUFFER* first = AllocCounted();
  INTERMEDIATE_BUFFER* second = AllocCounted();
  ReleaseCounted(first);
  ReleaseCounted(second);
  // Both went to the tail: the next 2046 allocations come before them.
  std::vector<INTERMEDIATE_BUFFER*> all;
  // 1845 is the most that AllocCounted gives out, and it is less than the 2046 records queued
  // ahead, so the first record cannot turn up among these.
  for (int i = 0; i < 1845; ++i) all.push_back(AllocCounted());
  EXPECT_EQ(std::count(all.begin(), all.end(), first), 0);
  for (auto* b : all) ReleaseCounted(b);
}

// The same request sends each frame down to the wire and then up to the stack, so both sides must
// end up with the same three frames in the same order.
TEST_F(DriverTest, SingleFramesGoDownAndUpInOrder) {
  TFakeAdapter& a = Attach("A");
  std::vector<TFrame> frames = {EtherFrame(60, 1), EtherFrame(1514, 2), EtherFrame(100, 3)};
  for (const TFrame& f : frames) {
    // The record lives for one pass of the loop while the frames are compared after it, so the
    // comparison rests on copies made during the calls.
    auto r = Record(f);
    r->Ieee8021QInfo = 0x1234;
    PacketRequest down{HandleOf(a), Addr(r.get())};
    ASSERT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, down).Status, STATUS_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_PF_SEND_TO_PROTOCOLS, down).Status, STATUS_SUCCESS);
  }
  EXPECT_EQ(a.WireFrames(), frames);
  EXPECT_EQ(a.StackFrames(), frames);
  // Three requests give three separate indications of one frame each; single sends are not
  // gathered into a chain.
  ASSERT_EQ(a.Stack.size(), 3u);
  EXPECT_EQ(a.Stack[0].Count, 1u);
  EXPECT_EQ(a.Stack[0].Flags, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  EXPECT_EQ(a.Stack[0].Ieee8021Q[0], 0x1234u);
  EXPECT_EQ(a.Wire[0].Ieee8021Q[0], 0x1234u);
  EXPECT_EQ(NdisNblPoolOutstanding(Globals.NblPool), 0);  // completed and returned lists freed
  AdapterContext* ctx = static_cast<AdapterContext*>(a.Module()->Context);
  // With nothing held back by the fake adapter, both counters must have returned to 0.
  // SendAnyChainsPerAdapter shows the indication counter standing at 2 while frames are held.
  EXPECT_EQ(ctx->OutstandingSends.load(), 0);
  EXPECT_EQ(ctx->OutstandingIndications.load(), 0);
}

// Covers both ends of the length range: 0 succeeds without producing traffic, and 1515, one more
// than the longest frame sent in these tests, is refused in both directions.
TEST_F(DriverTest, SingleFrameLengths) {
  TFakeAdapter& a = Attach("A");
  auto empty = Record({});
  PacketRequest r{HandleOf(a), Addr(empty.get())};
  EXPECT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, r).Status, STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_PF_SEND_TO_PROTOCOLS, r).Status, STATUS_SUCCESS);
  EXPECT_TRUE(a.Wire.empty());
  EXPECT_TRUE(a.Stack.empty());  // an empty frame is not indicated either
  auto tooLong = Record(EtherFrame(100));
  // Only the Length field changes; the frame behind it is still the 100 bytes put in above. The
  // refusal therefore depends on the field alone.
  tooLong->Length = 1515;
  r.Buffer = Addr(tooLong.get());
  EXPECT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, r).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(IOCTL_PF_SEND_TO_PROTOCOLS, r).Status, STATUS_INVALID_PARAMETER);
  // The largest 32-bit value catches a check that adds to the length before comparing: 0xFFFFFFFF
  // + 14 wraps round to 13 and would look short enough.
  tooLong->Length = 0xFFFFFFFF;
  EXPECT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, r).Status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(a.Wire.empty());
}

TEST_F(DriverTest, CallerAddressesOutsideTheUserRangeFault) {
  TFakeAdapter& a = Attach("A");
  // 0 and 8 lie at the very bottom of the address space and the third value in its upper half. The
  // last one starts inside the lower half but only 16 bytes below its end at 0x0000800000000000,
  // so a record there runs over the edge: checking the start address alone would let it through.
  for (uint64_t bad : {uint64_t(0), uint64_t(8), uint64_t(0xFFFF800000001000ull), uint64_t(0x00007FFFFFFFFFF0ull)}) {
    PacketRequest r{HandleOf(a), bad};
    EXPECT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, r).Status, STATUS_INVALID_PARAMETER);
  }
  auto good = Record(EtherFrame(60));
  std::vector<uint8_t> request(PacketBatchRequestSize(2));
  auto* batch = reinterpret_cast<PacketBatchRequest*>(request.data());
  batch->AdapterHandle = HandleOf(a);
  batch->Requested = 2;
  batch->Buffers[0] = Addr(good.get());
  // The bad address comes second, after a record that could be sent. An unreadable address fails
  // the batch as a whole, unlike a bad length, where the other frames still go out (see
  // BatchSendsOneChainAndReportsARefusedFrame).
  batch->Buffers[1] = 0xFFFF800000001000ull;
  EXPECT_EQ(Ioctl(IOCTL_PF_SEND_BATCH_TO_ADAPTER, request.data(), uint32_t(request.size()), 0).Status,
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(a.Wire.empty());  // nothing sent, nothing left outstanding
  EXPECT_EQ(NdisNblPoolOutstanding(Globals.NblPool), 0);
}

// On an IP medium the 14-byte Ethernet header is removed before a frame goes down or up, and the
// type field in that header selects the IPv4 or IPv6 flag on the list.
TEST_F(DriverTest, RawIpAdaptersTakeTheHeaderOff) {
  TFakeAdapter& a = Attach("ip", NDIS_MEDIUM_IP);
  // 14 bytes are the Ethernet header and nothing else, so no packet remains once it is removed.
  // The request succeeds and the wire stays empty, as with a frame of length 0.
  auto shortRecord = Record(EtherFrame(14));
  PacketRequest r{HandleOf(a), Addr(shortRecord.get())};
  ASSERT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, r).Status, STATUS_SUCCESS);
  EXPECT_TRUE(a.Wire.empty());
  TFrame ipv4 = EtherFrame(60, 0, {0, 0, 0, 0, 0, 0}, 0x0800);
  auto rec = Record(ipv4);
  r.Buffer = Addr(rec.get());
  ASSERT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, r).Status, STATUS_SUCCESS);
  ASSERT_EQ(a.Wire.size(), 1u);
  EXPECT_EQ(a.Wire[0].Frames[0], TFrame(ipv4.begin() + 14, ipv4.end()));
  EXPECT_EQ(a.Wire[0].NblFlags[0], NDIS_NBL_FLAGS_IS_IPV4);
  EXPECT_EQ(a.Wire[0].FrameTypes[0], 0x0008);  // 0x0800 in network order
  TFrame ipv6 = EtherFrame(80, 0, {0, 0, 0, 0, 0, 0}, 0x86DD);
  auto rec6 = Record(ipv6);
  r.Buffer = Addr(rec6.get());
  ASSERT_EQ(Ioctl(IOCTL_PF_SEND_TO_PROTOCOLS, r).Status, STATUS_SUCCESS);
  ASSERT_EQ(a.Stack.size(), 1u);
  // The 80-byte frame loses its 14-byte header: 80 - 14 = 66.
  EXPECT_EQ(a.Stack[0].Frames[0].size(), 66u);
  EXPECT_EQ(a.Stack[0].NblFlags[0], NDIS_NBL_FLAGS_IS_IPV6);
}

// A PacketBatchRequest over records.
std::vector<uint8_t> Batch(uint64_t handle, const std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>>& records,
                           uint32_t requested) {
  // The request is sized by the records given, while Requested is set separately, so a test can
  // ask for more frames than there are addresses.
  std::vector<uint8_t> request(PacketBatchRequestSize(records.size()));
  auto* batch = reinterpret_cast<PacketBatchRequest*>(request.data());
  batch->AdapterHandle = handle;
  batch->Requested = requested;
  // Only the addresses go in, not the frames, so the records must stay alive until the request has
  // been handled.
  for (size_t i = 0; i < records.size(); ++i) batch->Buffers[i] = Addr(records[i].get());
  return request;
}

// A frame with a bad length is left out while its neighbours are still sent as one chain. The
// status then reports a failure although two of the three frames went out, so a caller cannot read
// it as "nothing was sent".
TEST_F(DriverTest, BatchSendsOneChainAndReportsARefusedFrame) {
  TFakeAdapter& a = Attach("A");
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> records;
  records.push_back(Record(EtherFrame(60, 1)));
  records.push_back(Record(EtherFrame(60, 2)));
  records.back()->Length = 1515;
  records.push_back(Record(EtherFrame(70, 3)));
  auto request = Batch(HandleOf(a), records, 3);
  for (uint32_t code : {IOCTL_PF_SEND_BATCH_TO_ADAPTER, IOCTL_PF_SEND_BATCH_TO_PROTOCOLS})
    EXPECT_EQ(Ioctl(code, request.data(), uint32_t(request.size()), 0).Status, STATUS_INVALID_PARAMETER);
  ASSERT_EQ(a.Wire.size(), 1u);
  EXPECT_EQ(a.Wire[0].Frames, (std::vector<TFrame>{EtherFrame(60, 1), EtherFrame(70, 3)}));
  ASSERT_EQ(a.Stack.size(), 1u);
  EXPECT_EQ(a.Stack[0].Count, 2u);
  // All good: success; Requested larger than the addresses present uses those present.
  records[1]->Length = 60;
  // The request claims 200 frames but has room for 3 addresses. The count is limited by the size
  // of the input, so all 3 go out and the call succeeds.
  request = Batch(HandleOf(a), records, 200);
  EXPECT_EQ(Ioctl(IOCTL_PF_SEND_BATCH_TO_ADAPTER, request.data(), uint32_t(request.size()), 0).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(a.Wire.back().Frames.size(), 3u);
}

// Each record carries the handle of its own adapter. Frames for the same adapter form one chain
// even when others lie between them: frames 1 and 4 reach A together although frame 2, for B,
// comes between them in the array.
TEST_F(DriverTest, SendAnyChainsPerAdapter) {
  TFakeAdapter& a = Attach("A");
  TFakeAdapter& b = Attach("B");
  // Holding the indications keeps them outstanding, so the counter can be read below before the
  // frames are returned.
  a.HoldIndications = true;
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> records;
  records.push_back(Record(EtherFrame(60, 1), HandleOf(a)));
  records.push_back(Record(EtherFrame(60, 2), HandleOf(b)));
  records.push_back(Record(EtherFrame(60, 3), 0xDEAD));  // no such adapter: skipped
  records.push_back(Record(EtherFrame(60, 4), HandleOf(a)));
  std::vector<uint64_t> array;
  for (auto& r : records) array.push_back(Addr(r.get()));
  AnyAdapterBatchRequest request{Addr(array.data()), uint32_t(array.size())};
  TIoResult result = Ioctl(IOCTL_PF_SEND_ANY_TO_PROTOCOLS, request, 12);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  // Count comes back as the number of frames passed on: 4 records less the one with the unknown
  // handle. An unknown handle does not turn the status into an error.
  EXPECT_EQ(reinterpret_cast<AnyAdapterBatchRequest*>(result.Output.data())->Count, 3u);
  ASSERT_EQ(a.Stack.size(), 1u);
  EXPECT_EQ(a.Stack[0].Count, 2u);
  EXPECT_EQ(a.Stack[0].Frames, (std::vector<TFrame>{EtherFrame(60, 1), EtherFrame(60, 4)}));
  // The counter goes by frames, not by indications: A got one indication with two frames and the
  // counter stands at 2.
  EXPECT_EQ(static_cast<AdapterContext*>(a.Module()->Context)->OutstandingIndications.load(), 2);
  ASSERT_EQ(b.Stack.size(), 1u);
  EXPECT_EQ(b.Stack[0].Count, 1u);
  a.ReturnHeldIndications();

  // 2000 is above the frame limit. Unlike the unknown handle, a bad length makes the status a
  // failure, yet frame 4 still reaches A and frame 2 still reaches B.
  records[0]->Length = 2000;
  result = Ioctl(IOCTL_PF_SEND_ANY_TO_ADAPTER, request, 12);
  EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(a.WireFrames(), std::vector<TFrame>{EtherFrame(60, 4)});
  EXPECT_EQ(b.WireFrames(), std::vector<TFrame>{EtherFrame(60, 2)});
}

// Lists that the driver did not create must go back to whoever did: the send completion travels up
// to the protocol and the received list returns to the network side. FromFake shows that the very
// list of the fake protocol reached the wire, not a copy.
TEST_F(DriverTest, CompletionPassesOtherListsOn) {
  TFakeAdapter& a = Attach("A");
  a.SendFromProtocols({EtherFrame(60)});  // mode 0: the protocol's own list goes down
  a.ReceiveFromNetwork({EtherFrame(60)});
  ASSERT_EQ(a.SendsCompleted.size(), 1u);
  EXPECT_EQ(a.SendsCompleted[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.ReceivesReturned, 1u);
  EXPECT_TRUE(a.Wire[0].FromFake[0]);
}

// Follows the queue of one adapter through batch reads, a single read, a failed read and a flush.
// After the batch read and after the flush the pool must have all its records back, so Taken is
// checked at both points.
TEST_F(DriverTest, ReadsTakeQueuedFramesInOrder) {
  TFakeAdapter& a = Attach("A");
  EXPECT_TRUE(ReadBatch(a, 256).empty());  // empty queue: the read fails
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  std::vector<TFrame> frames = {EtherFrame(60, 1), EtherFrame(61, 2), EtherFrame(62, 3)};
  a.ReceiveFromNetwork(frames);
  EXPECT_TRUE(a.Stack.empty());
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> buffers;
  EXPECT_EQ(ReadBatch(a, 256, &buffers), frames);
  EXPECT_EQ(buffers[0]->Direction, PACKET_FLAG_ON_RECEIVE);
  EXPECT_EQ(buffers[0]->Verdict, VERDICT_REDIRECT);
  EXPECT_EQ(buffers[0]->Link.Flink, 0u);  // the driver's own links are not handed out
  EXPECT_EQ(Globals.Pool.Taken, 0u);

  a.ReceiveFromNetwork(frames);
  auto one = std::make_unique<INTERMEDIATE_BUFFER>();
  PacketRequest r{HandleOf(a), Addr(one.get())};
  TIoResult result = Ioctl(IOCTL_PF_READ_PACKET, r, 16);
  ASSERT_EQ(result.Status, STATUS_SUCCESS);
  EXPECT_EQ(result.Output.size(), 16u);
  EXPECT_EQ(FrameOfRecord(*one), frames[0]);
  uint64_t handle = HandleOf(a);
  // Frame 0 has been read, so two of the three remain. The length comes back as a 32-bit number
  // with its lowest byte first.
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_QUEUE_LENGTH, handle, 4).Output, (std::vector<uint8_t>{2, 0, 0, 0}));
  // A read into a bad address loses the frame but fails cleanly.
  r.Buffer = 0xFFFF800000000000ull;
  EXPECT_EQ(Ioctl(IOCTL_PF_READ_PACKET, r, 16).Status, STATUS_INVALID_PARAMETER);
  // Only the third frame is left: the first went to the single read, and the second left the queue
  // with the read that failed.
  EXPECT_EQ(ReadBatch(a, 2), std::vector<TFrame>{frames[2]});
  a.ReceiveFromNetwork(frames);
  // Flushing must also return the records to the pool; the check of Taken at the end would show
  // any that were dropped from the queue without being released.
  EXPECT_EQ(Ioctl(IOCTL_PF_FLUSH_ADAPTER_QUEUE, handle).Status, STATUS_SUCCESS);
  EXPECT_TRUE(ReadBatch(a, 256).empty());
  EXPECT_EQ(Globals.Pool.Taken, 0u);
}

// The request asks for 1000 frames but has room for one address. Only one of the three queued
// frames may be delivered, since there is no buffer for another, and Done tells the caller how
// many were filled.
TEST_F(DriverTest, ReadBatchUsesOnlyTheAddressesPresent) {
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  a.ReceiveFromNetwork({EtherFrame(60, 1), EtherFrame(60, 2), EtherFrame(60, 3)});
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> records;
  records.push_back(std::make_unique<INTERMEDIATE_BUFFER>());
  auto request = Batch(HandleOf(a), records, 1000);
  TIoResult r = Ioctl(IOCTL_PF_READ_BATCH, request.data(), uint32_t(request.size()), uint32_t(request.size()));
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(r.Output.size(), request.size());
  EXPECT_EQ(reinterpret_cast<PacketBatchRequest*>(r.Output.data())->Done, 1u);
}

// B is attached last, so its queue is read first. Four buffers take four of B's five frames; the
// second read finishes B and goes on to A, giving 1 + 2 = 3 frames.
TEST_F(DriverTest, ReadAnyAdapterStartsWithTheNewest) {
  TFakeAdapter& a = Attach("A");
  TFakeAdapter& b = Attach("B");
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  ASSERT_TRUE(SetMode(b, MODE_RECV_REDIRECT));
  a.ReceiveFromNetwork({EtherFrame(60, 10), EtherFrame(60, 11)});
  std::vector<TFrame> fromB;
  for (uint8_t i = 0; i < 5; ++i) fromB.push_back(EtherFrame(60, i));
  b.ReceiveFromNetwork(fromB);
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> buffers;
  std::vector<uint64_t> array;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<INTERMEDIATE_BUFFER>());
    array.push_back(Addr(buffers.back().get()));
  }
  AnyAdapterBatchRequest request{Addr(array.data()), 4};
  TIoResult r = Ioctl(IOCTL_PF_READ_BATCH_ANY_ADAPTER, request, 12);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<AnyAdapterBatchRequest*>(r.Output.data())->Count, 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(FrameOfRecord(*buffers[i]), fromB[i]);
    // In a cross-adapter read this field tells the caller which adapter the frame came from. A
    // read from a single adapter leaves it 0, as ReadsTakeQueuedFramesInOrder checks.
    EXPECT_EQ(buffers[i]->Link.Flink, HandleOf(b));
  }
  // Next: B's last frame, then A's two.
  request.Count = 4;
  r = Ioctl(IOCTL_PF_READ_BATCH_ANY_ADAPTER, request, 12);
  EXPECT_EQ(reinterpret_cast<AnyAdapterBatchRequest*>(r.Output.data())->Count, 3u);
  EXPECT_EQ(FrameOfRecord(*buffers[0]), fromB[4]);
  EXPECT_EQ(buffers[2]->Link.Flink, HandleOf(a));
  // Both queues are empty now, and a read that finds no frame at all fails instead of succeeding
  // with a count of 0.
  EXPECT_EQ(Ioctl(IOCTL_PF_READ_BATCH_ANY_ADAPTER, request, 12).Status, STATUS_INVALID_PARAMETER);
}

}  // namespace

namespace {

// A caller that counts the reads of each of its addresses.
class TCountingCaller : public TLocalCaller {
 public:
  bool Read(uint64_t address, void* to, size_t length) override {
    // The count is kept by start address, so a second read of the same record shows up as a higher
    // number under that record's address.
    ++Reads[address];
    return TLocalCaller::Read(address, to, length);
  }
  std::map<uint64_t, int> Reads;
};

// Caller memory can change between two reads, so a length checked on the first could differ from
// the one used after the second. Each send path must work from a single copy; the test runs all
// three through a caller that counts.
TEST_F(DriverTest, EachCallerRecordIsReadOnce) {
  TFakeAdapter& a = Attach("A");
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> records;
  for (uint8_t i = 0; i < 3; ++i) records.push_back(Record(EtherFrame(60, i), HandleOf(a)));
  TCountingCaller caller;
  PacketRequest one{HandleOf(a), Addr(records[0].get())};
  ASSERT_EQ(File->Control(&caller, IOCTL_PF_SEND_TO_ADAPTER, &one, sizeof one, 0).Status, STATUS_SUCCESS);
  std::vector<uint8_t> batch(PacketBatchRequestSize(3));
  auto* b = reinterpret_cast<PacketBatchRequest*>(batch.data());
  b->AdapterHandle = HandleOf(a);
  b->Requested = 3;
  std::vector<uint64_t> array;
  for (int i = 0; i < 3; ++i) b->Buffers[i] = Addr(records[i].get()), array.push_back(b->Buffers[i]);
  ASSERT_EQ(File->Control(&caller, IOCTL_PF_SEND_BATCH_TO_PROTOCOLS, batch.data(), uint32_t(batch.size()), 0).Status,
            STATUS_SUCCESS);
  AnyAdapterBatchRequest any{Addr(array.data()), 3};
  ASSERT_EQ(File->Control(&caller, IOCTL_PF_SEND_ANY_TO_ADAPTER, &any, sizeof any, 12).Status, STATUS_SUCCESS);
  // Record 0 is part of all three requests and record 1 only of the two batches, hence 3 and 2.
  EXPECT_EQ(caller.Reads[Addr(records[0].get())], 3);  // once per request
  EXPECT_EQ(caller.Reads[Addr(records[1].get())], 2);
  // One frame from the single send and three from the last request; the batch in between went up
  // to the protocols and does not count here.
  EXPECT_EQ(a.WireFrames().size(), 4u);
}

// LookupAdapter takes a reference that ReleaseAdapter gives back. While it is held, a detach may
// start pausing but must not finish, since the holder still uses the context.
TEST_F(DriverTest, PauseAndDetachWaitForLookupsInProgress) {
  TFakeAdapter& a = Attach("A");
  AdapterContext* held = LookupAdapter(HandleOf(a));
  ASSERT_NE(held, nullptr);
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    a.Detach();
    detached = true;
  });
  // Wait until the detacher has started pausing; it must then stay there while we hold on.
  for (int i = 0; i < 500 && held->State.load() != ADAPTER_STATE_PAUSING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held->State.load(), uint32_t(ADAPTER_STATE_PAUSING));
  // Gives a detach that does not wait the time to run to its end, which the next check would
  // notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(detached);
  EXPECT_EQ(held->State.load(), uint32_t(ADAPTER_STATE_PAUSING));
  // The reference must go before the join: the detacher waits for it, so the other order would
  // block both threads for good. The context is not touched after this.
  ReleaseAdapter(held);
  detacher.join();
  EXPECT_TRUE(detached);
}

// A caller whose first write into its buffers waits until the test releases it.
class TBlockingCaller : public TLocalCaller {
 public:
  bool Write(uint64_t address, const void* from, size_t length) override {
    std::unique_lock<std::mutex> g(FLock);
    // The count is changed under the lock, so exactly one write takes the waiting branch. The wait
    // gives up the lock while it sleeps, which lets WaitBlocked and Release get in.
    if (FWrites++ == 0) {
      FBlocked = true;
      FChanged.notify_all();
      FChanged.wait(g, [&] { return FReleased; });
    }
    g.unlock();
    return TLocalCaller::Write(address, from, length);
  }
  void WaitBlocked() {
    std::unique_lock<std::mutex> g(FLock);
    // The flag is tested before sleeping, so it does not matter whether the write blocked before
    // or after this call.
    FChanged.wait(g, [&] { return FBlocked; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FWrites = 0;
  bool FBlocked = false, FReleased = false;
};

// A cross-adapter read holds its adapter while a detach unlinks it: the walk to the next
// adapter must not follow the links of an entry that is no longer in the list.
TEST_F(DriverTest, ACrossAdapterReadSurvivesTheDetachOfItsAdapter) {
  // B is attached first so that A, the newer one, is read first and B is the next adapter the walk
  // has to reach.
  TFakeAdapter& b = Attach("B");
  TFakeAdapter& a = Attach("A");
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  ASSERT_TRUE(SetMode(b, MODE_RECV_REDIRECT));
  a.ReceiveFromNetwork({EtherFrame(60, 1), EtherFrame(60, 2)});
  a.Pause();  // the read still finds its frames: an adapter's state plays no part there
  AdapterContext* context = static_cast<AdapterContext*>(a.Module()->Context);

  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> buffers;
  std::vector<uint64_t> array;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<INTERMEDIATE_BUFFER>());
    array.push_back(Addr(buffers.back().get()));
  }
  TBlockingCaller caller;
  AnyAdapterBatchRequest request{Addr(array.data()), 4};
  // The read needs a thread of its own because its first write blocks inside the caller until
  // Release.
  auto read = std::async(std::launch::async, [&] {
    return File->Control(&caller, IOCTL_PF_READ_BATCH_ANY_ADAPTER, &request, sizeof request, 12);
  });
  caller.WaitBlocked();
  auto detach = std::async(std::launch::async, [&] { a.Detach(); });
  // The detach unlinks the adapter, then waits for the reader's reference.
  for (int i = 0; i < 1000 && context->Link.Flink != &context->Link; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  caller.Release();
  // The waits have a limit because the future of std::async blocks in its destructor until its
  // thread ends. Leaving the test with an ordinary failure would hang there without a message.
  if (read.wait_for(std::chrono::seconds(1)) != std::future_status::ready ||
      detach.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    std::fprintf(stderr, "the read or the detach hangs\n");
    std::abort();  // the threads hold the driver's locks: nothing else could finish
  }
  TIoResult r = read.get();
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  // The read had room for four frames; two came from A before it was unlinked, and B's queue was
  // still empty.
  EXPECT_EQ(reinterpret_cast<AnyAdapterBatchRequest*>(r.Output.data())->Count, 2u);
  EXPECT_EQ(FrameOfRecord(*buffers[1]), EtherFrame(60, 2));
  // B is still served.
  b.ReceiveFromNetwork({EtherFrame(60, 3)});
  request.Count = 4;
  r = Ioctl(IOCTL_PF_READ_BATCH_ANY_ADAPTER, request, 12);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(FrameOfRecord(*buffers[0]), EtherFrame(60, 3));
}

}  // namespace
