// The frame sender over the in-process driver: batches of up to 256 in queue order, routing by
// direction, the queue unlocked across driver calls, pairs freed with frames queued, and the
// two bridge operations.
#include "Core.Sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Core.ThreadInfo.h"
#include "EngineFixture.h"

namespace {

class Sender : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    A = AddAdapter("A", {2, 0, 0, 0, 0, 1});
    B = AddAdapter("B", {2, 0, 0, 0, 0, 2});
  }
  void TearDown() override {
    CoreFrameSender.RemoveAll();
    TCoreFrameSenderThread::DropReportIntervalMs = 60000;
    EngineTest::TearDown();
  }
  void AddPair(TFakeAdapter& a) { CoreFrameSender.AddAdapter(HandleOf(a), a.Name); }
  void Send(TFakeAdapter& a, const TFrame& frame, uint32_t direction) {
    CoreFrameSender.Send(HandleOf(a), Record(frame, direction));
  }
  // Starts A's pair and sends the frames up its stack: the first is still inside the driver
  // call (held) while the others are queued.
  void QueueBehindAHeldCall(const std::vector<TFrame>& frames) {
    AddPair(*A);
    Recorder().Hold(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS);
    Send(*A, frames[0], PACKET_FLAG_ON_RECEIVE);
    ASSERT_TRUE(Eventually([&] { return Recorder().Waiting() == 1; }));
    for (size_t i = 1; i < frames.size(); ++i) Send(*A, frames[i], PACKET_FLAG_ON_RECEIVE);
  }

  TFakeAdapter *A = nullptr, *B = nullptr;
};

TEST_F(Sender, AFlushSendsPassesOf256InQueueOrder) {
  TCoreFrameSenderThread::TSenderQueue queue(HandleOf(*A));
  const std::vector<TFrame> frames = Frames(600);
  for (const TFrame& f : frames) queue.Enqueue(Record(f, PACKET_FLAG_ON_RECEIVE));
  EXPECT_EQ(queue.Flush(true), 0u);
  EXPECT_EQ(Recorder().Counts(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS), (std::vector<uint32_t>{256, 256, 88}));
  EXPECT_EQ(A->StackFrames(), frames);
  EXPECT_EQ(queue.Count(), 0);
  // A refused batch is lost and counted; the next pass goes on.
  queue.Enqueue(Record(frames[0], PACKET_FLAG_ON_SEND));
  Recorder().Refuse(IOCTL_PF_SEND_BATCH_TO_ADAPTER);
  EXPECT_EQ(queue.Flush(false), 1u);
  EXPECT_TRUE(A->Wire.empty());
}

TEST_F(Sender, FramesGoUpOrDownByDirectionOnTheirAdaptersPair) {
  AddPair(*A);
  AddPair(*B);
  const std::vector<TFrame> f = Frames(6);
  Send(*A, f[0], PACKET_FLAG_ON_RECEIVE);
  Send(*A, f[1], PACKET_FLAG_ON_SEND);
  Send(*A, f[2], 0);  // anything but "received" goes to the adapter
  Send(*B, f[3], PACKET_FLAG_ON_RECEIVE);
  CoreFrameSender.Send(0x1234, Record(f[4], PACKET_FLAG_ON_RECEIVE));  // no pair: dropped
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() + A->WireFrames().size() + B->StackFrames().size() == 4; }));
  EXPECT_EQ(A->StackFrames(), std::vector<TFrame>{f[0]});
  EXPECT_EQ(A->WireFrames(), (std::vector<TFrame>{f[1], f[2]}));
  EXPECT_EQ(B->StackFrames(), std::vector<TFrame>{f[3]});
  EXPECT_TRUE(B->Wire.empty());

  // A second pair for the same handle is refused and freed; the first keeps working.
  EXPECT_THROW(CoreFrameSender.AddAdapter(HandleOf(*A)), EListError);
  {
    TLockGuard<TContainerLock> guard(CoreFrameSender);
    EXPECT_EQ(CoreFrameSender.Count(), 2);
  }
  Send(*A, f[5], PACKET_FLAG_ON_RECEIVE);
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 2; }));
  {
    CoreFrameSender.RemoveAdapter(HandleOf(*A));
    CoreFrameSender.RemoveAdapter(HandleOf(*A));  // absent: no error
  }
  Send(*A, f[0], PACKET_FLAG_ON_RECEIVE);
  EXPECT_EQ(A->StackFrames().size(), 2u);
}

TEST_F(Sender, FramesQueueWhileTheDriverCallRunsAndLeaveInOrder) {
  const std::vector<TFrame> frames = Frames(601);
  // The sender thread is inside the driver call: queueing did not wait for it.
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldCall(frames));
  Recorder().Release();
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == frames.size(); }));
  EXPECT_EQ(A->StackFrames(), frames);
  // The recorder notes a call once it has returned.
  ASSERT_TRUE(Eventually([&] { return Recorder().Counts(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS).size() == 4; }));
  EXPECT_EQ(Recorder().Counts(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS), (std::vector<uint32_t>{1, 256, 256, 88}));
}

TEST_F(Sender, AQueueHoldsAsManyFramesAsTheDriversPoolAndDropsTheRest) {
  const std::vector<TFrame> frames = Frames(3000);
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldCall(frames));
  Recorder().Release();
  const size_t kept = 1 + TCoreFrameSenderThread::MaxQueuedFrames;
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == kept; }));
  EXPECT_EQ(A->StackFrames(), std::vector<TFrame>(frames.begin(), frames.begin() + kept));
  TLockGuard<TContainerLock> guard(CoreFrameSender);
  const TCoreFrameSenderThread& toStack = *CoreFrameSender.GetItem(HandleOf(*A))->ToStack;
  EXPECT_EQ(toStack.DroppedFrames(), frames.size() - kept);
  EXPECT_EQ(toStack.SentFrames(), kept);
}

// The frames lost in a sender, with its queue full or in batches the driver did not take, go to
// the log as their counts grow: at once the first time, then at most once per interval, by
// the thread itself when nothing else wakes it, and what grew since the last line when the
// pair is freed.
TEST_F(Sender, LostFramesAreLoggedAsTheyGrowAtMostOncePerInterval) {
  TCoreFrameSenderThread::DropReportIntervalMs = 300;
  const auto report = [](int full, int refused) {
    return "1|Frames dropped on the way to the protocols of A: " + std::to_string(full) + " with the send queue full, " +
           std::to_string(refused) + " not taken by the driver";
  };
  std::vector<std::string> lines;
  const auto waitForLines = [&](size_t n) {
    return Eventually([&] {
      for (auto& l : LogLines()) lines.push_back(l);
      return lines.size() >= n;
    });
  };
  // One frame inside the held call, 2048 queued behind it, 100 dropped; nine batches refused.
  const size_t queued = TCoreFrameSenderThread::MaxQueuedFrames;
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldCall(Frames(1 + queued + 100)));
  Recorder().Refuse(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS);
  const auto released = std::chrono::steady_clock::now();
  Recorder().Release();
  ASSERT_TRUE(waitForLines(3));
  EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(300));
  EXPECT_EQ(lines, (std::vector<std::string>{report(100, 1), "1|Error sending packets to protocols",
                                             report(100, 1 + int(queued))}));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(LogLines().empty());  // nothing grew

  // Growth within the interval waits for its end, with no traffic to wake the thread.
  Send(*A, Frame(60, 1), PACKET_FLAG_ON_RECEIVE);
  ASSERT_TRUE(waitForLines(4));
  EXPECT_EQ(lines.back(), report(100, 2 + int(queued)));
  // The last growth is logged as the pair goes.
  Send(*A, Frame(60, 2), PACKET_FLAG_ON_RECEIVE);
  ASSERT_TRUE(Eventually([&] { return Recorder().Calls(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS).size() == 11; }));
  CoreFrameSender.RemoveAdapter(HandleOf(*A));
  EXPECT_EQ(LogLines(), std::vector<std::string>{report(100, 3 + int(queued))});
}

// A driver that has gone takes no frame, but refuses nothing either: the engine reports its
// loss, the sender only counts what it lost.
TEST_F(Sender, ADriverThatHasGoneIsNotLoggedAsRefusing) {
  Recorder().Refuse(IOCTL_PF_SEND_BATCH_TO_PROTOCOLS);
  Recorder().Refuse(IOCTL_PF_GET_VERSION);
  AddPair(*A);
  Send(*A, Frame(60, 1), PACKET_FLAG_ON_RECEIVE);
  ASSERT_TRUE(Eventually([&] { return Recorder().Calls(IOCTL_PF_GET_VERSION).size() == 1; }));
  CoreFrameSender.RemoveAdapter(HandleOf(*A));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"1|Frames dropped on the way to the protocols of A: 0 with the send "
                                                 "queue full, 1 not taken by the driver"});
}

TEST_F(Sender, FreeingAPairDropsWhatItsQueuesHold) {
  const std::vector<TFrame> frames = Frames(101);
  ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldCall(frames));
  std::thread remover([&] { CoreFrameSender.RemoveAdapter(HandleOf(*A)); });
  // The remover waits for the call in progress, and no longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Recorder().Release();
  remover.join();
  EXPECT_EQ(A->StackFrames(), std::vector<TFrame>{frames[0]});
}

TEST_F(Sender, TheFirstBridgeThatNamesTheAdapterGivesItsPartner) {
  AddBridge(2, 1, "B-A");
  AddBridge(1, 3, "A-C");
  AddBridge(4, 4, "D-D");
  struct {
    uint32_t id;
    bool found;
    uint32_t partner;
  } cases[] = {{1, true, 2}, {2, true, 1}, {3, true, 1}, {4, true, 4}, {5, false, 77}};
  for (const auto& c : cases) {
    uint32_t partner = 77;
    EXPECT_EQ(TCoreFrameSender::FindBridgedAdapter(c.id, partner), c.found) << c.id;
    EXPECT_EQ(partner, c.partner) << c.id;
  }
}

TEST_F(Sender, ABridgedFrameLeavesOnThePartnerOnlyWhileItHasAPacketThread) {
  TCoreThread* threadB = StartThreadFor(*B);
  ASSERT_NE(threadB, nullptr);
  const TFrame frame = Frame(98, 7);
  INTERMEDIATE_BUFFER turned = Record(frame, PACKET_FLAG_ON_SEND);
  turned.Flags |= 0x80;
  TCoreFrameSender::ProcessBridgedFrame(IDOf(*B), turned);
  ASSERT_TRUE(Eventually([&] { return B->WireFrames().size() == 1; }));
  EXPECT_EQ(B->WireFrames(), std::vector<TFrame>{frame});

  StopThread(threadB);
  TCoreFrameSender::ProcessBridgedFrame(IDOf(*B), turned);
  TCoreFrameSender::ProcessBridgedFrame(IDOf(*A), turned);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(B->WireFrames().size(), 1u);
  EXPECT_TRUE(A->Wire.empty() && A->Stack.empty() && B->Stack.empty());
}

}  // namespace
