// The control device and the driver's life cycle: codes and their length checks, start
// with its registry values and failures, attach, pause, restart, detach, the adapter list
// and what closing the last handle resets.
#include <mutex>
#include <string>

#include "AdapterName.h"
#include "DriverHarness.h"

namespace {

// Input and Output are the least byte counts a request must bring. A 0 means that side has no
// minimum, and the test then skips the probe for it, since one byte less than 0 cannot be sent.
struct TCodeCase {
  uint32_t Code;
  uint32_t Input;
  uint32_t Output;
};

// The least input and output length of every code that has one.
const TCodeCase CODE_CASES[] = {
    {IOCTL_PF_GET_VERSION, 0, 4},
    {IOCTL_PF_GET_ADAPTER_LIST, 0, 8836},
    {IOCTL_PF_SEND_TO_ADAPTER, 16, 0},
    {IOCTL_PF_SEND_TO_PROTOCOLS, 16, 0},
    {IOCTL_PF_READ_PACKET, 16, 16},
    {IOCTL_PF_SET_ADAPTER_MODE, 12, 0},
    {IOCTL_PF_FLUSH_ADAPTER_QUEUE, 8, 0},
    {IOCTL_PF_SET_PACKET_EVENT, 16, 0},
    {IOCTL_PF_OID_SET, 17, 17},
    {IOCTL_PF_OID_QUERY, 17, 17},
    {IOCTL_PF_SET_WAN_EVENT, 8, 0},
    {IOCTL_PF_SET_ADAPTER_LIST_EVENT, 8, 0},
    {IOCTL_PF_GET_QUEUE_LENGTH, 8, 4},
    {IOCTL_PF_GET_ADAPTER_MODE, 12, 12},
    {IOCTL_PF_SET_FILTER_TABLE, 192, 0},
    {IOCTL_PF_GET_FILTER_COUNT, 0, 4},
    {IOCTL_PF_GET_WAN_LINKS, 8, 530436},
    {IOCTL_PF_SEND_BATCH_TO_ADAPTER, 24, 0},
    {IOCTL_PF_SEND_BATCH_TO_PROTOCOLS, 24, 0},
    {IOCTL_PF_READ_BATCH, 24, 24},
    {IOCTL_PF_SET_HW_FILTER_EVENT, 16, 0},
    {IOCTL_PF_INIT_SHARED_SECTION, 12, 0},
    {IOCTL_PF_READ_BATCH_ANY_ADAPTER, 12, 12},
    {IOCTL_PF_SEND_ANY_TO_ADAPTER, 12, 12},
    {IOCTL_PF_SEND_ANY_TO_PROTOCOLS, 12, 12},
    {IOCTL_PF_ADD_SHARED_SECTION, 12, 0},
    {IOCTL_PF_GET_POOL_SIZE, 0, 4},
    {IOCTL_PF_ADD_FILTER_FRONT, 184, 0},
    {IOCTL_PF_ADD_FILTER_BACK, 184, 0},
    {IOCTL_PF_DELETE_FILTER, 4, 0},
    {IOCTL_PF_INSERT_FILTER, 188, 0},
    {IOCTL_PF_SET_FLOW_CACHE, 4, 0},
    {IOCTL_PF_SET_FRAGMENT_TRACKING, 4, 0},
};

// Each code is called with one length a single byte under its minimum and the other length
// sufficient, so the refusal can be put down to that one length.
TEST_F(DriverTest, EveryCodeRefusesShortInputOrOutputWithoutReplyBytes) {
  TFakeAdapter& a = Attach("A");
  // The buffer is longer than the largest length in the table, 530436, so no probe reads past its
  // end.
  std::vector<uint8_t> buffer(600000, 0);
  uint64_t handle = HandleOf(a);
  // A real adapter handle stands in the first 8 bytes, so that a request with a handle there is
  // not refused merely for naming an unknown adapter.
  std::memcpy(buffer.data(), &handle, 8);
  for (const auto& c : CODE_CASES) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Code);
    if (c.Input > 0) {
      // The output length stays at or above its minimum while the input is one short:
      // IOCTL_PF_READ_PACKET gets 15 bytes in and max(16, 15) = 16 out, IOCTL_PF_SET_ADAPTER_MODE
      // 11 in and max(0, 11) = 11 out.
      TIoResult r = Ioctl(c.Code, buffer.data(), c.Input - 1, std::max(c.Output, c.Input - 1));
      EXPECT_EQ(r.Status, STATUS_INVALID_PARAMETER);
      EXPECT_TRUE(r.Output.empty());
    }
    if (c.Output > 0) {
      // Here the input is long enough and the output lacks one byte, so IOCTL_PF_OID_QUERY runs
      // with 17 in and 16 out, and IOCTL_PF_GET_VERSION with 0 in and 3 out.
      TIoResult r = Ioctl(c.Code, buffer.data(), c.Input, c.Output - 1);
      EXPECT_EQ(r.Status, STATUS_INVALID_PARAMETER);
      EXPECT_TRUE(r.Output.empty());
    }
  }
  EXPECT_EQ(a.OidsSeen.size(), 0u);  // nothing reached the adapter
}

TEST_F(DriverTest, UnassignedCodesAndVersion) {
  // The 64 bytes of output leave room for a reply, so an unexpected answer to one of these codes
  // would show up in Output.
  for (uint32_t code : {0x83002144u, 0x830020BCu, 0x83002154u, 0x12345678u, 0u}) {
    TIoResult r = Ioctl(code, nullptr, 0, 64);
    EXPECT_EQ(r.Status, STATUS_INVALID_PARAMETER) << std::hex << code;
    EXPECT_TRUE(r.Output.empty());
  }
  TIoResult v = Ioctl(IOCTL_PF_GET_VERSION, nullptr, 0, 4);
  ASSERT_EQ(v.Status, STATUS_SUCCESS);
  ASSERT_EQ(v.Output.size(), 4u);
  uint32_t version;
  std::memcpy(&version, v.Output.data(), 4);
  EXPECT_EQ(version, 0x06013000u);
}

TEST_F(DriverTest, AdapterListEmptyAndAtItsBoundary) {
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_ADAPTER_LIST, nullptr, 0, 8835).Status, STATUS_INVALID_PARAMETER);
  // With no adapter attached the reply still has its full fixed length, and the zeros checked
  // below include the count.
  TIoResult r = Ioctl(IOCTL_PF_GET_ADAPTER_LIST, nullptr, 0, 8836);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  ASSERT_EQ(r.Output.size(), 8836u);
  // ASSERT ends the test at the first wrong byte; EXPECT could report up to 8836 failures.
  for (uint8_t byte : r.Output) ASSERT_EQ(byte, 0);
}

// The record holds 32 adapters, so attaching 33 forces one out, and it must be the oldest.
TEST_F(DriverTest, AdapterListHoldsTheNewest32) {
  for (int i = 0; i < 33; ++i) Attach("adapter" + std::to_string(i));
  TIoResult r = Ioctl(IOCTL_PF_GET_ADAPTER_LIST, nullptr, 0, 8836);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  auto* list = reinterpret_cast<AdapterListRecord*>(r.Output.data());
  ASSERT_EQ(list->Count, 32u);
  for (int n = 0; n < 32; ++n) {
    // Attach appends to Adapters, so index 32 is the newest. Entry n = 0 must be Adapters[32] and
    // entry n = 31 must be Adapters[1], which leaves Adapters[0] out of the list.
    TFakeAdapter& a = *Adapters[32 - n];
    EXPECT_EQ(list->InternalNames[n], AdapterInternalName(a.Name));
    uint64_t handle = list->Handles[n];
    EXPECT_EQ(handle, HandleOf(a));
    EXPECT_EQ(uint32_t(list->Medium[n]), 0u);
    EXPECT_EQ(uint16_t(list->MTU[n]), 1500);
    // The harness gives each adapter a different last MAC byte, so an entry that mixed the fields
    // of two adapters would fail here.
    EXPECT_EQ(0, std::memcmp(list->CurrentAddress[n], a.Mac.data(), 6));
  }
}

TEST_F(DriverTest, RequestsForUnknownOrPausedAdaptersFail) {
  TFakeAdapter& a = Attach("A");
  // No attached adapter has this handle value, and the length is valid, so the lookup has to
  // refuse it.
  AdapterModeRecord bogus{0x1234, 3};
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_ADAPTER_MODE, bogus).Status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(SetMode(a, 3));
  // Pausing keeps the adapter's context but takes it out of reach of requests: the same handle is
  // refused until the restart and works again after it.
  a.Pause();
  EXPECT_FALSE(SetMode(a, 3));
  // The mode goes in as 0, so the 3 read back at the end must come from the driver and not from an
  // echo of the input. It also shows that the mode survives a pause and restart.
  AdapterModeRecord get{HandleOf(a), 0};
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_ADAPTER_MODE, get, 12).Status, STATUS_INVALID_PARAMETER);
  a.Restart();
  TIoResult r = Ioctl(IOCTL_PF_GET_ADAPTER_MODE, get, 12);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<AdapterModeRecord*>(r.Output.data())->Mode, 3u);
}

TEST_F(DriverTest, RestartReportsTheMtuLessTheDecrement) {
  Globals.MTUDecrement = 40;
  TFakeAdapter& a = Attach("A");
  a.Pause();
  // The size of 9000 is held to 1500 before the decrement is taken off: 1500 - 40 = 1460 is
  // reported upwards, while the adapter list keeps the undiminished 1500.
  a.Restart(9000);
  EXPECT_EQ(a.LastRestart.MtuSize, 1460u);
  EXPECT_EQ(a.LastRestart.LookaheadSize, 128u);
  TIoResult r = Ioctl(IOCTL_PF_GET_ADAPTER_LIST, nullptr, 0, 8836);
  EXPECT_EQ(reinterpret_cast<AdapterListRecord*>(r.Output.data())->MTU[0], 1500);
  // A decrement larger than the MTU reports 0, not a wrapped size.
  Globals.MTUDecrement = 2000;
  a.Pause();
  // 1400 - 2000 in unsigned 32-bit arithmetic would come out as 4294966696, hence the expected
  // floor of 0.
  a.Restart(1400);
  EXPECT_EQ(a.LastRestart.MtuSize, 0u);
}

// One frame is held on the way to the wire and one on the way to the protocols. Pause may return
// after both are back, so the test gives them back one at a time and looks in between.
TEST_F(DriverTest, PauseWaitsUntilTheDriversListsComeBack) {
  TFakeAdapter& a = Attach("A");
  a.HoldSends = true;
  a.HoldIndications = true;
  auto record = Record(EtherFrame(60));
  PacketRequest send{HandleOf(a), Addr(record.get())};
  ASSERT_EQ(Ioctl(IOCTL_PF_SEND_TO_ADAPTER, send).Status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_PF_SEND_TO_PROTOCOLS, send).Status, STATUS_SUCCESS);
  // The flag is written by the pausing thread and read by the test thread, so it has to be atomic.
  std::atomic<bool> paused{false};
  // Pause blocks while frames are out, so it needs its own thread; the test thread must stay free
  // to give the frames back.
  std::thread pauser([&] {
    a.Pause();
    paused = true;
  });
  // The wait gives a wrong early return time to show. A slow machine cannot make the check fail
  // falsely, because a Pause that blocks correctly leaves the flag false however long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(paused);
  a.CompleteHeldSends();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(paused);  // the indication is still out
  a.ReturnHeldIndications();
  // Joining waits for Pause to finish, so the checks that follow see its final state without
  // another sleep.
  pauser.join();
  EXPECT_TRUE(paused);
  EXPECT_EQ(NdisNblPoolOutstanding(Globals.NblPool), 0);
  EXPECT_FALSE(SetMode(a, 3));  // not found until restarted
  a.Restart();
}

// Two adapters get different modes, and one of them also an event and queued frames, so that the
// reset is checked on more than one adapter and for each kind of state.
TEST_F(DriverTest, LastCloseResetsEveryAdapter) {
  Globals.StartupMode = 0;
  TFakeAdapter& a = Attach("A");
  TFakeAdapter& b = Attach("B");
  TTestEvent event;
  // This second handle shows that closing a handle is not enough for a reset: it closes first and
  // the state must stay.
  auto second = TDeviceFile::Open("ORVDRV");
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  ASSERT_TRUE(SetMode(b, MODE_SEND_REDIRECT));
  AdapterEventRecord ev{HandleOf(a), event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, ev).Status, STATUS_SUCCESS);
  a.ReceiveFromNetwork({EtherFrame(60), EtherFrame(70)});
  std::vector<uint8_t> table(FilterTableSize(1), 0);
  // The table starts with its 32-bit rule count, low byte first, so a 1 in the first byte
  // announces the single zeroed rule after it.
  table[0] = 1;
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, table.data(), uint32_t(table.size()), 0).Status, STATUS_SUCCESS);

  second.reset();  // one handle left: nothing changes
  AdapterModeRecord get{HandleOf(a), 0};
  EXPECT_EQ(reinterpret_cast<AdapterModeRecord*>(Ioctl(IOCTL_PF_GET_ADAPTER_MODE, get, 12).Output.data())->Mode,
            uint32_t(MODE_RECV_REDIRECT));

  // Now the last handle closes and the reset runs. A new handle is needed straight away because
  // the state can be queried through a control request.
  File.reset();
  File = TDeviceFile::Open("ORVDRV");
  for (TFakeAdapter* x : {&a, &b}) {
    AdapterModeRecord m{HandleOf(*x), 0};
    EXPECT_EQ(reinterpret_cast<AdapterModeRecord*>(Ioctl(IOCTL_PF_GET_ADAPTER_MODE, m, 12).Output.data())->Mode, 0u);
  }
  uint64_t handle = HandleOf(a);
  TIoResult length = Ioctl(IOCTL_PF_GET_QUEUE_LENGTH, handle, 4);
  EXPECT_EQ(length.Output, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_FILTER_COUNT, nullptr, 0, 4).Output, std::vector<uint8_t>(4, 0));
  // The two frames queued on the first adapter must have given their buffers back to the pool; a
  // queue length of 0 alone would not show that.
  EXPECT_EQ(Globals.Pool.Taken, 0u);
  // The packet event was released: frames queued now signal nothing.
  event.Signalled();
  // The mode is set again so that the next frame is queued, which would signal the event if its
  // registration had outlived the close.
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  a.ReceiveFromNetwork({EtherFrame(60)});
  EXPECT_FALSE(event.Signalled());
}

// An adapter's channel is the handle's that set it up: another handle may look but not change
// it or take its frames, until the holder closes, which gives the adapter back at once while
// other handles stay open. A refusal fails as every request does; the event log names the
// adapter and both processes, once for each refused handle.
TEST_F(DriverTest, AnAdaptersChannelBelongsToTheHandleThatSetItUpUntilItCloses) {
  // The sink below captures this list and its lock by reference, so both must outlive the time it
  // is installed.
  std::vector<std::string> logged;
  std::mutex loggedLock;
  NdisSetEventLogSink([&](const std::string& text) {
    std::lock_guard<std::mutex> g(loggedLock);
    logged.push_back(text);
  });
  // The destructor removes the sink on every way out, including an ASSERT that returns early. It
  // is declared after the list and the lock, so it runs before they are destroyed.
  struct TSinkReset {
    ~TSinkReset() { NdisSetEventLogSink(nullptr); }
  } sinkReset;
  Globals.StartupMode = 0;
  TFakeAdapter& a = Attach("A");
  TFakeAdapter& b = Attach("B");
  TTestEvent event, other;
  ASSERT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
  AdapterEventRecord ev{HandleOf(a), event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, ev).Status, STATUS_SUCCESS);
  a.ReceiveFromNetwork({EtherFrame(60), EtherFrame(70)});

  // The second handle is opened under process number 4242, which the log text further down must
  // name as the refused process.
  auto second = TDeviceFile::Open("ORVDRV", 4242);
  auto viaSecond = [&](uint32_t code, const void* in, uint32_t length, uint32_t out = 0) {
    return second->Control(&Caller, code, in, length, out).Status;
  };
  const uint64_t handle = HandleOf(a);
  AdapterModeRecord mode{handle, 0};
  AdapterEventRecord otherEvent{handle, other.Handle()};
  INTERMEDIATE_BUFFER buffer{};
  // The batch request has a variable length, so it is built in a byte vector sized for one buffer
  // address and filled through casts.
  std::vector<uint8_t> batch(PacketBatchRequestSize(1));
  reinterpret_cast<PacketBatchRequest*>(batch.data())->AdapterHandle = handle;
  reinterpret_cast<PacketBatchRequest*>(batch.data())->Requested = 1;
  reinterpret_cast<PacketBatchRequest*>(batch.data())->Buffers[0] = Addr(&buffer);
  PacketRequest one{handle, Addr(&buffer)};
  // These requests are well formed and carry the handle of a running adapter, so what remains to
  // refuse them for is that another handle holds the adapter.
  const struct {
    const char* name;
    uint32_t code;
    const void* in;
    uint32_t length, out;
  } refused[] = {
      {"set mode", IOCTL_PF_SET_ADAPTER_MODE, &mode, sizeof mode, 0},
      {"packet event", IOCTL_PF_SET_PACKET_EVENT, &otherEvent, sizeof otherEvent, 0},
      {"hardware-filter event", IOCTL_PF_SET_HW_FILTER_EVENT, &otherEvent, sizeof otherEvent, 0},
      {"read one", IOCTL_PF_READ_PACKET, &one, sizeof one, sizeof one},
      {"read batch", IOCTL_PF_READ_BATCH, batch.data(), uint32_t(batch.size()), uint32_t(batch.size())},
      {"flush", IOCTL_PF_FLUSH_ADAPTER_QUEUE, &handle, sizeof handle, 0},
  };
  for (const auto& r : refused) {
    const TIoResult result = second->Control(&Caller, r.code, r.in, r.length, r.out);
    EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER) << r.name;
    EXPECT_TRUE(result.Output.empty()) << r.name;
  }
  // Six refusals through the same handle must leave exactly one log entry. The holder's number is
  // this process, since the fixture opened its handle without naming another.
  EXPECT_EQ(logged, std::vector<std::string>{"Adapter A refused to process 4242: process " + std::to_string(getpid()) +
                                             " filters it (its mode, events and frames belong to the handle that set "
                                             "them up first, until that handle closes)"});
  // The reader of any adapter passes over it.
  uint64_t addresses[1] = {Addr(&buffer)};
  // Two frames are waiting on the held adapter and none on the other, so passing over the held one
  // leaves nothing to read and the call must not succeed.
  AnyAdapterBatchRequest any{Addr(addresses), 1};
  EXPECT_NE(viaSecond(IOCTL_PF_READ_BATCH_ANY_ADAPTER, &any, sizeof any, sizeof any), STATUS_SUCCESS);
  // Looking is allowed, and nothing changed.
  EXPECT_EQ(viaSecond(IOCTL_PF_GET_ADAPTER_MODE, &mode, sizeof mode, sizeof mode), STATUS_SUCCESS);
  // The count is little-endian, so these bytes mean 2: the refused reads and the refused flush
  // took no frame from the queue.
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_QUEUE_LENGTH, handle, 4).Output, (std::vector<uint8_t>{2, 0, 0, 0}));
  // This also clears the event's count, so the check after the holder has closed starts from zero.
  EXPECT_TRUE(event.Signalled());
  // A free adapter is the second handle's to take.
  AdapterModeRecord modeB{HandleOf(b), MODE_SEND_REDIRECT};
  EXPECT_EQ(viaSecond(IOCTL_PF_SET_ADAPTER_MODE, &modeB, sizeof modeB), STATUS_SUCCESS);
  // The roles are now reversed: the second handle holds this adapter, and the first is the one
  // refused.
  EXPECT_FALSE(SetMode(b, 0));

  // The holder closes: its adapter passes again although a handle stays open, and is free.
  File.reset();
  // The mode is asked for through the second handle, because the fixture's own handle is closed at
  // this point.
  auto modeOf = [&](TFakeAdapter& x) {
    AdapterModeRecord m{HandleOf(x), 0};
    return reinterpret_cast<AdapterModeRecord*>(second->Control(&Caller, IOCTL_PF_GET_ADAPTER_MODE, &m, sizeof m,
                                                                sizeof m).Output.data())->Mode;
  };
  EXPECT_EQ(modeOf(a), 0u);
  // The adapter that the second handle took keeps its mode, so closing a handle resets what that
  // handle held and not every adapter.
  EXPECT_EQ(modeOf(b), uint32_t(MODE_SEND_REDIRECT));
  EXPECT_EQ(Globals.Pool.Taken, 0u);
  a.ReceiveFromNetwork({EtherFrame(60)});
  EXPECT_FALSE(event.Signalled());
  // The record was sent with mode 0 before and refused; with the holder gone the same handle can
  // take the adapter.
  mode.Mode = MODE_RECV_REDIRECT;
  EXPECT_EQ(viaSecond(IOCTL_PF_SET_ADAPTER_MODE, &mode, sizeof mode), STATUS_SUCCESS);
  // The fixture takes over the remaining handle and closes it in TearDown, before the driver is
  // unloaded.
  File = std::move(second);
}

// A handle opened while the last one closes: what it sets once its open returned stays, the
// close's reset comes before the open or not at all.
TEST_F(DriverTest, AHandleOpenedDuringTheLastCloseKeepsWhatItSets) {
  std::vector<TFakeAdapter*> adapters;
  for (int i = 0; i < 8; ++i) adapters.push_back(&Attach("A" + std::to_string(i)));
  std::vector<uint8_t> table(FilterTableSize(1), 0);
  table[0] = 1;
  // Rounds in which an accepted filter table was gone after the close are counted and judged once
  // at the end, so a failure tells how often the race was lost.
  int wiped = 0;
  // Whether the open meets the reset is a matter of timing, so a single round proves little and
  // the race is run 50 times.
  for (int round = 0; round < 50; ++round) {
    // Queued frames keep the reset of the adapters busy for a while.
    for (TFakeAdapter* a : adapters) {
      ASSERT_TRUE(SetMode(*a, MODE_RECV_REDIRECT));
      // 220 frames on each of 8 adapters make 1760 queued frames for the reset to free in every
      // round.
      a->ReceiveFromNetwork(std::vector<TFrame>(220, EtherFrame(60)), true);
    }
    // The close runs on its own thread so that the open below can overlap with it.
    std::thread closer([&] { File.reset(); });
    // Spinning on the handle count starts the open as soon as the last handle is counted out, when
    // the reset may still be running. A sleep here could miss that short window.
    while (Globals.OpenHandles.load() != 0) {
    }
    auto next = TDeviceFile::Open("ORVDRV");
    ASSERT_TRUE(next);
    // The table is set before the join, while the close may still be at work; this is what a late
    // reset would wipe.
    const bool accepted =
        next->Control(&Caller, IOCTL_PF_SET_FILTER_TABLE, table.data(), uint32_t(table.size()), 0).Status == 0;
    // The join has to precede both lines after it: the closing thread works on File, and the count
    // proves something once the close can no longer change it.
    closer.join();
    File = std::move(next);
    TIoResult count = Ioctl(IOCTL_PF_GET_FILTER_COUNT, nullptr, 0, 4);
    // A round whose table was refused has nothing to lose and is not counted. Otherwise the count
    // must read 1, in little-endian bytes.
    if (accepted && count.Output != std::vector<uint8_t>{1, 0, 0, 0}) ++wiped;
  }
  EXPECT_EQ(wiped, 0);
}

TEST_F(DriverTest, DetachSignalsTheAdapterListEventAndFreesTheContext) {
  TTestEvent event;
  EventRecord r{event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_ADAPTER_LIST_EVENT, r).Status, STATUS_SUCCESS);
  TFakeAdapter& a = Attach("A");
  // Reading the event clears it, so the signal expected after the detach must be a new one.
  EXPECT_TRUE(event.Signalled());  // running
  // The handle is fetched while the adapter is attached, because HandleOf goes through its module.
  // Afterwards the stale value must be refused like any unknown one.
  uint64_t handle = HandleOf(a);
  a.Detach();
  EXPECT_TRUE(event.Signalled());
  EXPECT_EQ(Ioctl(IOCTL_PF_FLUSH_ADAPTER_QUEUE, handle).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NdisPoolOutstanding(TAG_FILT), 0);
  // A handle that is not an event is refused and clears the registration.
  int fds[2];
  // A pipe end is an open descriptor of the wrong kind, which tests the check on the type and not
  // just on whether the number is valid.
  ASSERT_EQ(pipe(fds), 0);
  EventRecord notAnEvent{uint64_t(fds[0])};
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_ADAPTER_LIST_EVENT, notAnEvent).Status, STATUS_INVALID_PARAMETER);
  // The number is saved before the descriptor is closed, and nothing is opened before it is used,
  // so it still refers to no open file.
  EventRecord closed{uint64_t(fds[1])};
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_ADAPTER_LIST_EVENT, closed).Status, STATUS_INVALID_PARAMETER);
  // Without EFD_NONBLOCK a write that would overflow the eventfd counter waits for a reader;
  // TTestEvent sets that flag.
  int blocking = eventfd(0, EFD_CLOEXEC);  // signalling it could block the packet path
  EventRecord blockingEvent{uint64_t(blocking)};
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_ADAPTER_LIST_EVENT, blockingEvent).Status, STATUS_INVALID_PARAMETER);
  close(blocking);
  // Attaching an adapter signals a registered event, as seen at the top of the test, so silence
  // here proves that the registration is gone.
  Attach("B");
  EXPECT_FALSE(event.Signalled());  // the old event was released
}

// Start with registry values, and start failures; no fixture, since these load the driver
// themselves.
class DriverStartTest : public ::testing::Test {
 protected:
  // Faults and registry values live in the fake, outside the fixture, so they would carry over
  // into the next test, also after an ASSERT has cut this one short.
  void TearDown() override {
    NdisClearFaults();
    NdisClearRegistry();
  }
  // What the driver gets is the address of this field, as its driver object; the tests do not use
  // the value.
  int FDriverObject = 0;
};

TEST_F(DriverStartTest, PoolSizeFromTheRegistry) {
  // The value counts in steps of 2048 buffers from 1 to 10: 3 gives 6144 and 10 gives 20480, while
  // 12 and 25 are held to 20480. A 0, or a value that is not a REG_DWORD, gives 2048.
  struct {
    uint32_t Type;
    uint32_t Value;
    uint32_t Buffers;
  } cases[] = {{0, 0, 2048},  {REG_DWORD, 0, 2048},  {REG_DWORD, 3, 6144}, {REG_DWORD, 10, 20480},
               {REG_DWORD, 12, 20480}, {REG_DWORD, 25, 20480}, {REG_SZ, 3, 2048}};
  for (auto& c : cases) {
    NdisSetRegistryValue(DRIVER_PARAMETERS_KEY, "PoolSize", c.Type, c.Value, "3");
    ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
    {
      // The inner block closes the handle before the driver is unloaded.
      auto file = TDeviceFile::Open("ORVDRV");
      TLocalCaller caller;
      TIoResult r = file->Control(&caller, IOCTL_PF_GET_POOL_SIZE, nullptr, 0, 4);
      uint32_t n;
      std::memcpy(&n, r.Output.data(), 4);
      EXPECT_EQ(n, c.Buffers) << c.Type << " " << c.Value;
    }
    DriverUnload(&FDriverObject);
    EXPECT_EQ(NdisPoolOutstanding(TAG_OVRD), 0);
  }
}

TEST_F(DriverStartTest, OtherRegistryValuesAreTakenOnlyAsDwords) {
  NdisSetRegistryValue(DRIVER_PARAMETERS_KEY, "StartupMode", REG_DWORD, 3);
  // The text "40" would be a usable number, but its type is REG_SZ, so the decrement must stay 0
  // and not become 40.
  NdisSetRegistryValue(DRIVER_PARAMETERS_KEY, "MTUDecrement", REG_SZ, 0, "40");
  ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
  EXPECT_EQ(Globals.StartupMode, 3u);
  EXPECT_EQ(Globals.MTUDecrement, 0u);
  TFakeAdapter a("A");
  ASSERT_TRUE(a.Attach());
  // The mode is read straight from the context, which shows that an adapter starts in StartupMode
  // without any request having set it.
  EXPECT_EQ(static_cast<AdapterContext*>(a.Module()->Context)->Mode.load(), 3u);
  a.Detach();
  DriverUnload(&FDriverObject);
}

// Each case makes a different step of DriverEntry fail and then checks that nothing of the earlier
// steps remains: no filter, no device and no memory.
TEST_F(DriverStartTest, FailuresUnwindWhatWasBuilt) {
  struct {
    // After sets how far the fault is put off. With 1000 many pool allocations succeed first, so
    // the unwinding has a partly built pool to free.
    TNdisFault Fault;
    long After;
    NTSTATUS Expected;
  } cases[] = {
      {TNdisFault::PoolAlloc, 1, STATUS_UNSUCCESSFUL},
      {TNdisFault::PoolAlloc, 1000, STATUS_UNSUCCESSFUL},
      {TNdisFault::RegisterFilter, 1, NDIS_STATUS_FAILURE},
      {TNdisFault::NblPool, 1, STATUS_UNSUCCESSFUL},
      {TNdisFault::RegisterDevice, 1, NDIS_STATUS_FAILURE},
  };
  for (auto& c : cases) {
    NdisInjectFault(c.Fault, c.After);
    EXPECT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), c.Expected);
    // The fault is cleared before the second start, which must succeed to show that the failed one
    // left nothing in its way.
    NdisClearFaults();
    EXPECT_FALSE(NdisFilterRegistered());
    EXPECT_EQ(IoFindDevice("ORVDRV"), nullptr);
    EXPECT_EQ(NdisPoolOutstanding(TAG_OVRD), 0);
    EXPECT_EQ(NdisPoolOutstanding(TAG_NTFT), 0);
    // The driver starts cleanly afterwards.
    ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
    DriverUnload(&FDriverObject);
  }
}

TEST_F(DriverStartTest, AttachFailureLeavesNoContext) {
  ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
  TFakeAdapter a("A");
  // Both attach attempts use the same adapter, so the second also shows that a failed attach can
  // be followed by another. The zero for TAG_FILT covers the two together.
  NdisInjectFault(TNdisFault::SetAttributes, 1);
  EXPECT_FALSE(a.Attach());
  NdisInjectFault(TNdisFault::PoolAlloc, 1);
  EXPECT_FALSE(a.Attach());
  EXPECT_EQ(NdisPoolOutstanding(TAG_FILT), 0);
  DriverUnload(&FDriverObject);
}

}  // namespace

namespace {

// Unloading with adapters still attached detaches them first: their contexts and queued
// frames are freed, and the adapters carry their frames on without the filter.
TEST_F(DriverStartTest, UnloadDetachesTheAdaptersStillAttached) {
  ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
  TFakeAdapter a("A"), b("B");
  ASSERT_TRUE(a.Attach());
  ASSERT_TRUE(b.Attach());
  auto file = TDeviceFile::Open("ORVDRV");
  TLocalCaller caller;
  TTestEvent changes;
  EventRecord listEvent{changes.Handle()};
  ASSERT_EQ(file->Control(&caller, IOCTL_PF_SET_ADAPTER_LIST_EVENT, &listEvent, sizeof listEvent, 0).Status, 0);
  // Both directions are redirected, so frames wait in the driver's queue when it is unloaded.
  AdapterModeRecord mode{reinterpret_cast<uintptr_t>(a.Module()->Context), MODE_RECV_REDIRECT | MODE_SEND_REDIRECT};
  ASSERT_EQ(file->Control(&caller, IOCTL_PF_SET_ADAPTER_MODE, &mode, sizeof mode, 0).Status, 0);
  a.ReceiveFromNetwork({EtherFrame(60, 1), EtherFrame(60, 2)});
  EXPECT_TRUE(a.Stack.empty());
  // Clearing the event here makes sure that the signal checked later comes from the unload.
  changes.Signalled();

  // The control handle is still open as well, so the unload has to cope with open handles and
  // attached adapters at once.
  DriverUnload(&FDriverObject);
  EXPECT_EQ(NdisPoolOutstanding(TAG_FILT), 0);
  EXPECT_EQ(NdisPoolOutstanding(TAG_OVRD), 0);
  EXPECT_TRUE(changes.Signalled());
  a.ReceiveFromNetwork({EtherFrame(60, 3)});
  a.SendFromProtocols({EtherFrame(60, 4)});
  // The list must hold frame 3 alone: frames 1 and 2 were queued at the unload and are freed, not
  // delivered late.
  EXPECT_EQ(a.StackFrames(), std::vector<TFrame>{EtherFrame(60, 3)});
  EXPECT_EQ(a.WireFrames(), std::vector<TFrame>{EtherFrame(60, 4)});
  // The handle closes after its driver has gone, which must do no harm to the next load.
  file.reset();
  a.Detach();
  // The driver loads again and attaches to the adapter anew.
  ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
  ASSERT_TRUE(a.Attach());
  a.Detach();
  DriverUnload(&FDriverObject);
}

TEST_F(DriverStartTest, AHandleOutlivingTheDriverGetsNoDevice) {
  ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
  auto file = TDeviceFile::Open("ORVDRV");
  ASSERT_TRUE(file);
  DriverUnload(&FDriverObject);
  TLocalCaller caller;
  EXPECT_EQ(file->Control(&caller, IOCTL_PF_GET_VERSION, nullptr, 0, 4).Status, STATUS_NO_SUCH_DEVICE);
  EXPECT_FALSE(TDeviceFile::Open("ORVDRV"));
  // Closing is the last thing such a handle can still do, and it must work without a driver behind
  // it.
  file.reset();
}

}  // namespace

namespace {

// A rule told apart by its action field.
FilterRule Rule(uint32_t tag) {
  FilterRule r;
  // Clearing the whole struct gives every byte a known value before it is sent to the driver, the
  // counters and any padding included.
  std::memset(&r, 0, sizeof r);
  r.Action = tag;
  return r;
}

TEST_F(DriverTest, FilterTableCodesKeepTheRulesInOrder) {
  // The count is asked for first because the table's output length depends on it. The result lists
  // the action fields in table order.
  auto actions = [&] {
    TIoResult count = Ioctl(IOCTL_PF_GET_FILTER_COUNT, nullptr, 0, 4);
    uint32_t n;
    std::memcpy(&n, count.Output.data(), 4);
    TIoResult r = Ioctl(IOCTL_PF_GET_FILTER_TABLE, nullptr, 0, uint32_t(FilterTableSize(n)));
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i) {
      FilterRule rule;
      // The size of a table with i rules is also the offset of rule i. With 192 bytes for one rule
      // and 376 for two, rule 0 starts at 8 and rule 1 at 192.
      std::memcpy(&rule, r.Output.data() + FilterTableSize(i), sizeof rule);
      out.push_back(rule.Action);
    }
    return out;
  };
  // The steps build 2, then 1 2, then 1 2 4 by inserting at the end, then 1 2 3 4 by inserting
  // before the 4.
  ASSERT_EQ(Ioctl(IOCTL_PF_ADD_FILTER_BACK, Rule(2)).Status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_PF_ADD_FILTER_FRONT, Rule(1)).Status, STATUS_SUCCESS);
  FilterInsertRecord insert{2, Rule(4)};
  ASSERT_EQ(Ioctl(IOCTL_PF_INSERT_FILTER, insert).Status, STATUS_SUCCESS);  // position = count appends
  insert = {2, Rule(3)};
  ASSERT_EQ(Ioctl(IOCTL_PF_INSERT_FILTER, insert).Status, STATUS_SUCCESS);
  // With four rules the last position an insert may name is 4, so 5 is refused and the table stays
  // as it was.
  insert = {5, Rule(9)};
  EXPECT_EQ(Ioctl(IOCTL_PF_INSERT_FILTER, insert).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(actions(), (std::vector<uint32_t>{1, 2, 3, 4}));
  uint32_t position = 0;
  ASSERT_EQ(Ioctl(IOCTL_PF_DELETE_FILTER, position).Status, STATUS_SUCCESS);
  // Three rules are left, at positions 0 to 2. Unlike an insert, a delete may not name the
  // position equal to the count, because no rule stands there.
  position = 3;
  EXPECT_EQ(Ioctl(IOCTL_PF_DELETE_FILTER, position).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(actions(), (std::vector<uint32_t>{2, 3, 4}));
  // Deleting the last of the three leaves rules 2 and 3, the two whose size the next checks rely
  // on.
  position = 2;
  ASSERT_EQ(Ioctl(IOCTL_PF_DELETE_FILTER, position).Status, STATUS_SUCCESS);
  // Two rules: 375 bytes of output are too few, 376 do.
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_FILTER_TABLE, nullptr, 0, 375).Status, STATUS_INVALID_PARAMETER);
  TIoResult r = Ioctl(IOCTL_PF_GET_FILTER_TABLE_RESET_STATS, nullptr, 0, 400);
  ASSERT_EQ(r.Status, STATUS_SUCCESS);
  // The reply has the full length offered, not just the 376 bytes of the table, and the 24 bytes
  // left over must be zero.
  EXPECT_EQ(r.Output.size(), 400u);
  EXPECT_EQ(std::vector<uint8_t>(r.Output.begin() + 376, r.Output.end()), std::vector<uint8_t>(24, 0));
  // A table of one rule needs 192 bytes.
  std::vector<uint8_t> table(FilterTableSize(1), 0);
  table[0] = 1;
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, table.data(), 191, 0).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, table.data(), 192, 0).Status, STATUS_SUCCESS);
  // A table cannot be emptied by setting a count of 0; that is refused even with a sufficient
  // length, and the reset code at the end does it.
  table[0] = 0;
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, table.data(), 192, 0).Status, STATUS_INVALID_PARAMETER);
  // This count of 4294967295 rules would need about 790 GB, so the length check must see that 192
  // bytes are too few and must not be misled by an overflowing product.
  table[0] = 0xFF, table[1] = 0xFF, table[2] = 0xFF, table[3] = 0xFF;
  EXPECT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, table.data(), 192, 0).Status, STATUS_INVALID_PARAMETER);
  // The one rule set with 192 bytes has action 0 and is still there, so neither refused table
  // replaced it.
  EXPECT_EQ(actions(), std::vector<uint32_t>{0});
  EXPECT_EQ(Ioctl(IOCTL_PF_RESET_FILTER_TABLE, nullptr, 0, 0).Status, STATUS_SUCCESS);
  EXPECT_TRUE(actions().empty());
}

}  // namespace
