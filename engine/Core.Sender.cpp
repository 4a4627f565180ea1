#include "Core.Sender.h"

#include <cstring>

#include "Core.Bridges.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Thread.h"
#include "Core.ThreadInfo.h"
#include "orvapi.h"

TCoreFrameSender CoreFrameSender;

// ---- TCoreFrameSenderThread ----------------------------------------------------------

TCoreFrameSenderThread::TSenderQueue::TSenderQueue(uint64_t AdapterHandle)
    : FBuffers(BatchSize), FRequest(PacketBatchRequestSize(BatchSize), 0) {
  auto* request = reinterpret_cast<PacketBatchRequest*>(FRequest.data());
  request->AdapterHandle = static_cast<ADAPTER_HANDLE>(AdapterHandle);
  for (uint32_t i = 0; i < BatchSize; ++i) request->Buffers[i] = reinterpret_cast<uintptr_t>(&FBuffers[i]);
}

uint32_t TCoreFrameSenderThread::TSenderQueue::Flush(bool ToStack, TCoreFrameSenderThread* Owner) {
  auto* request = reinterpret_cast<PacketBatchRequest*>(FRequest.data());
  uint32_t failed = 0;
  for (;;) {
    uint32_t count;
    {
      TLockGuard<TContainerLock> guard(*this);
      count = std::min<uint32_t>(static_cast<uint32_t>(Count()), BatchSize);
      for (uint32_t i = 0; i < count; ++i) FBuffers[i] = Dequeue();
    }
    if (count == 0) return failed;
    request->Requested = count;
    const HANDLE driver = Core::Main::DriverHandle.load();
    const BOOL sent = ToStack ? SendPacketsToMstcp(driver, request) : SendPacketsToAdapter(driver, request);
    if (!sent) ++failed;
    if (Owner == nullptr) continue;
    (sent ? Owner->FSentFrames : Owner->FRefusedFrames).fetch_add(count, std::memory_order_relaxed);
    // A pair being freed drops what is still queued.
    if (Owner->Terminated()) return failed;
    // Under a load that never lets the queue run empty the flush does not end: the drops are
    // reported between its passes.
    Owner->ReportDrops(false);
  }
}

TCoreFrameSenderThread::TCoreFrameSenderThread(uint64_t AdapterHandle, bool ToStack, std::string AdapterName)
    : FAdapterHandle(AdapterHandle), FToStack(ToStack), FAdapterName(std::move(AdapterName)), FQueue(AdapterHandle) {}

void TCoreFrameSenderThread::Enqueue(const INTERMEDIATE_BUFFER& Buffer) {
  {
    TLockGuard<TContainerLock> guard(FQueue);
    if (FQueue.Count() >= MaxQueuedFrames) {
      FDroppedFrames.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    FQueue.Enqueue(Buffer);
    // Flush empties the queue before the thread waits again: only the first frame after it
    // has taken everything needs to wake it, not one system call per frame.
    if (FQueue.Count() != 1) return;
  }
  FDataEvent.SetEvent();
}

bool TCoreFrameSenderThread::DropsGrown() const {
  return DroppedFrames() != FReportedDropped || RefusedFrames() != FReportedRefused;
}

uint32_t TCoreFrameSenderThread::ReportWait() const {
  if (!DropsGrown()) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(FNextReport - TClock::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

void TCoreFrameSenderThread::ReportDrops(bool Final) {
  if (!DropsGrown() || (!Final && TClock::now() < FNextReport)) return;
  FReportedDropped = DroppedFrames();
  FReportedRefused = RefusedFrames();
  FNextReport = TClock::now() + std::chrono::milliseconds(DropReportIntervalMs);
  if (CoreLogger == nullptr) return;
  CoreLogger->LogWarningFmt(FToStack ? "Frames dropped on the way to the protocols of %s: %u with the send queue full, "
                                       "%u not taken by the driver"
                                     : "Frames dropped on the way to the adapter %s: %u with the send queue full, "
                                       "%u not taken by the driver",
                            FAdapterName, FReportedDropped, FReportedRefused);
}

void TCoreFrameSenderThread::Execute() {
  try {
    bool warned = false;
    while (!Terminated()) {
      const uint32_t result = WaitAny({&FDataEvent, &FTerminateEvent}, ReportWait());
      if (result == WAIT_OBJECT_0 + 1) break;
      if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) RaiseHardError(WaitErrorMessage(result));
      const uint32_t failed = result == WAIT_OBJECT_0 ? FQueue.Flush(FToStack, this) : 0;
      if (failed != 0) {
        FFailedBatches.fetch_add(failed, std::memory_order_relaxed);
        // The batch is lost. One warning per thread tells that the driver refuses; a warning
        // per batch would flood the log at the packet rate. A driver that has gone refuses
        // nothing: the engine reports its loss.
        if (!warned && !Core::Main::AdapterListChanging.load() && IsDriverLoaded(Core::Main::DriverHandle.load())) {
          warned = true;
          LogDriverWarning(FToStack ? "Error sending packets to protocols" : "Error sending packets to adapter");
        }
      }
      ReportDrops(false);
    }
    // What was dropped since the last report is not lost with the thread.
    ReportDrops(true);
  } catch (const std::exception& e) {
    LogThreadFailure(e);
  }
}

// ---- TCoreFrameSenderThreadPair --------------------------------------------------------

TCoreFrameSenderThreadPair::TCoreFrameSenderThreadPair(uint64_t AdapterHandle, const std::string& AdapterName)
    : ToStack(StartThread<TCoreFrameSenderThread>(AdapterHandle, true, AdapterName)),
      ToAdapter(StartThread<TCoreFrameSenderThread>(AdapterHandle, false, AdapterName)) {}

TCoreFrameSenderThreadPair::~TCoreFrameSenderThreadPair() {
  ToStack.reset();
  ToAdapter.reset();
}

// ---- TCoreFrameSender ----------------------------------------------------------------

void TCoreFrameSender::AddAdapter(uint64_t AdapterHandle, const std::string& AdapterName) {
  auto pair = std::make_unique<TCoreFrameSenderThreadPair>(AdapterHandle, AdapterName);
  // On a present handle Add raises and leaves the pair here, which frees it once the lock is
  // released: freeing it joins its threads.
  TLockGuard<TContainerLock> guard(*this);
  Add(AdapterHandle, std::move(pair));
}

void TCoreFrameSender::RemoveAdapter(uint64_t AdapterHandle) {
  // Taken out under the lock, stopped without it: the stop waits for the threads.
  TThreadPtr<TCoreFrameSenderThread> toStack, toAdapter;
  {
    TLockGuard<TContainerLock> guard(*this);
    TCoreFrameSenderThreadPair* pair = GetItem(AdapterHandle);
    if (pair == nullptr) return;
    toStack = std::move(pair->ToStack);
    toAdapter = std::move(pair->ToAdapter);
    Remove(AdapterHandle);
  }
}

void TCoreFrameSender::RemoveAll() {
  std::vector<uint64_t> handles;
  {
    TLockGuard<TContainerLock> guard(*this);
    for (int i = 0; i < Count(); ++i) handles.push_back(Keys(i));
  }
  for (const uint64_t handle : handles) RemoveAdapter(handle);
}

void TCoreFrameSender::Send(uint64_t AdapterHandle, const INTERMEDIATE_BUFFER& Buffer) {
  TLockGuard<TContainerLock> guard(*this);
  TCoreFrameSenderThreadPair* pair = GetItem(AdapterHandle);
  if (pair == nullptr) return;
  (Buffer.Direction == PACKET_FLAG_ON_RECEIVE ? pair->ToStack : pair->ToAdapter)->Enqueue(Buffer);
}

bool TCoreFrameSender::FindBridgedAdapter(uint32_t AdapterID, uint32_t& PartnerAdapterID) {
  TLockGuard<TContainerLock> guard(CoreBridgeList);
  for (const TCoreBridgeItem* bridge : CoreBridgeList) {
    if (bridge->SrcAdapterID == AdapterID) {
      PartnerAdapterID = bridge->DstAdapterID;
      return true;
    }
    if (bridge->DstAdapterID == AdapterID) {
      PartnerAdapterID = bridge->SrcAdapterID;
      return true;
    }
  }
  return false;
}

void TCoreFrameSender::ProcessBridgedFrame(uint32_t PartnerAdapterID, INTERMEDIATE_BUFFER& Buffer) {
  uint64_t handle;
  {
    TLockGuard<TContainerLock> guard(CoreThreadInfoList);
    const TCoreThreadInfoItem* partner = CoreThreadInfoList.GetItem(PartnerAdapterID);
    if (partner == nullptr) return;
    handle = partner->Handle;
  }
  ProcessFrame(handle, PartnerAdapterID, ZeroHWAddr, Buffer, true);
}
