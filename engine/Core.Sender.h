// The frame sender: per adapter, two threads that hand processed frames back to the driver,
// one up the host's protocol stack and one down to the adapter, in batches of up to 256. The
// packet path only copies a frame into the right queue and signals it, so a slow driver call
// never holds up classification. Also the two bridge operations of the frame road.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core.Types.h"
#include "DriverRecords.h"

class TCoreFrameSenderThread : public TWaitableThread {
 public:
  static constexpr uint32_t BatchSize = 256;
  // The most frames a queue holds, as many as the driver's packet pool: when the driver takes
  // frames more slowly than the packet path reads them, later frames are dropped here rather
  // than queued without end.
  static constexpr int MaxQueuedFrames = 2048;

  // Frames queued, with the 256 records a batch is sent from and the request over them.
  class TSenderQueue : public TLockableGenericQueue<INTERMEDIATE_BUFFER> {
   public:
    explicit TSenderQueue(uint64_t AdapterHandle);
    // Sends everything queued, in passes of up to 256 records until a pass finds none or the
    // owner has been told to stop. The queue's lock is held only while records are moved out,
    // never across the driver call. Counts on the owner the frames of the batches the driver
    // took and of those it refused, and lets it report its drops between passes; returns the
    // number of batches refused.
    uint32_t Flush(bool ToStack, TCoreFrameSenderThread* Owner = nullptr);

   private:
    std::vector<INTERMEDIATE_BUFFER> FBuffers;
    std::vector<uint8_t> FRequest;
  };

  // How often, at most, the frames dropped and refused are written to the log while they
  // grow; tests shorten it.
  static inline uint32_t DropReportIntervalMs = 60000;

  // Made with StartThread, so it runs once constructed. The adapter's name goes into the log.
  TCoreFrameSenderThread(uint64_t AdapterHandle, bool ToStack, std::string AdapterName = "");

  // Copies the record to the tail of the queue, then signals the thread; a full queue drops
  // the record and counts it.
  void Enqueue(const INTERMEDIATE_BUFFER& Buffer);

  uint64_t AdapterHandle() const { return FAdapterHandle; }
  bool ToStack() const { return FToStack; }
  // Frames in the batches the driver took, the batches it refused and their frames, since the
  // start.
  uint64_t SentFrames() const { return FSentFrames.load(std::memory_order_relaxed); }
  uint64_t FailedBatches() const { return FFailedBatches.load(std::memory_order_relaxed); }
  uint64_t RefusedFrames() const { return FRefusedFrames.load(std::memory_order_relaxed); }
  // Frames dropped because the queue was full.
  uint64_t DroppedFrames() const { return FDroppedFrames.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;

 private:
  using TClock = std::chrono::steady_clock;
  // Logs the frames dropped and refused so far when they have grown since the last report,
  // and a report is due (Final: the thread ends; it is due then). Sender thread only.
  void ReportDrops(bool Final);
  // How long the thread may wait before a report of grown counts is due; INFINITE when
  // nothing waits to be reported.
  uint32_t ReportWait() const;
  bool DropsGrown() const;

  uint64_t FAdapterHandle;
  bool FToStack;
  std::string FAdapterName;
  TEvent FDataEvent;
  TSenderQueue FQueue;
  std::atomic<uint64_t> FSentFrames{0};
  std::atomic<uint64_t> FFailedBatches{0};
  std::atomic<uint64_t> FRefusedFrames{0};
  std::atomic<uint64_t> FDroppedFrames{0};
  // What the last report said, and when the next may be written.
  uint64_t FReportedDropped = 0;
  uint64_t FReportedRefused = 0;
  TClock::time_point FNextReport = TClock::now();
};

// The two sender threads of one adapter, made in this order and freed in this order.
struct TCoreFrameSenderThreadPair {
  explicit TCoreFrameSenderThreadPair(uint64_t AdapterHandle, const std::string& AdapterName = "");
  ~TCoreFrameSenderThreadPair();
  TCoreFrameSenderThreadPair(const TCoreFrameSenderThreadPair&) = delete;
  TCoreFrameSenderThreadPair& operator=(const TCoreFrameSenderThreadPair&) = delete;

  TThreadPtr<TCoreFrameSenderThread> ToStack;
  TThreadPtr<TCoreFrameSenderThread> ToAdapter;
};

// Sender pairs by adapter handle; owns them. AddAdapter, RemoveAdapter and Send take the lock
// themselves; the first two are called without any lock of the lock order, since they start
// or join threads.
class TCoreFrameSender : public TLockableAssocObjectList<uint64_t, TCoreFrameSenderThreadPair> {
 public:
  // Its lock is held while a sender queue's is taken.
  TCoreFrameSender() { SetLockRank(lock_order::TListRank::lrFrameSender); }

  // Starts the adapter's pair. A handle already present raises the duplicate-key error, and
  // the new pair is stopped and freed again.
  void AddAdapter(uint64_t AdapterHandle, const std::string& AdapterName = "");
  // Stops and frees the handle's pair, dropping what its queues held; an absent handle is no
  // error. The caller holds no lock of the lock order: the pair's threads are joined.
  void RemoveAdapter(uint64_t AdapterHandle);
  // RemoveAdapter for every handle.
  void RemoveAll();
  // Queues a copy of the record on the handle's pair: Direction 2 (received) up the stack,
  // any other down to the adapter. A handle without a pair drops the frame.
  void Send(uint64_t AdapterHandle, const INTERMEDIATE_BUFFER& Buffer);

  // The partner of a bridged adapter: the first bridge, in list order, that names the adapter
  // on either side.
  static bool FindBridgedAdapter(uint32_t AdapterID, uint32_t& PartnerAdapterID);
  // Processes a frame that a bridge turned around as the partner adapter's, on the calling
  // thread, with the zero MAC address and the bridged flag; dropped when the partner has no
  // packet thread.
  static void ProcessBridgedFrame(uint32_t PartnerAdapterID, INTERMEDIATE_BUFFER& Buffer);
};

extern TCoreFrameSender CoreFrameSender;
