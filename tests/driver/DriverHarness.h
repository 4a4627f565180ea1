// A loaded driver with fake adapters and an open control handle, for the driver's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Driver.h"
#include "NdisFake.h"
#include "NdisIo.h"

// Stands in for the driver's delay and ignores the requested time, so waiting loops give way to
// other threads but cost the tests no real time.
inline void FastDelay(uint32_t) { std::this_thread::yield(); }

// An Ethernet frame of the given length: destination, source, EtherType, then a pattern.
inline TFrame EtherFrame(size_t length, uint8_t tag = 0, std::vector<uint8_t> dst = {2, 0, 0, 0, 0, 1},
                         uint16_t etherType = 0x0800) {
  TFrame f(length, 0);
  // Byte i is tag + i modulo 256, so frames of equal length but different tags compare unequal.
  for (size_t i = 0; i < length; ++i) f[i] = uint8_t(tag + i);
  // A frame under 14 bytes has no room for a header and keeps the bare pattern. The destination
  // must have at least 6 bytes.
  if (length >= 14) {
    std::memcpy(f.data(), dst.data(), 6);
    f[6] = 2, f[7] = 0, f[8] = 0, f[9] = 0, f[10] = 0, f[11] = 9;
    f[12] = uint8_t(etherType >> 8), f[13] = uint8_t(etherType);
  }
  return f;
}

// A packet record holding a frame.
inline std::unique_ptr<INTERMEDIATE_BUFFER> Record(const TFrame& frame, uint64_t handle = 0) {
  auto b = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memset(b.get(), 0, sizeof *b);
  // Length keeps the frame's full size even where the copy below stops at MAX_ETHER_FRAME.
  b->Length = uint32_t(frame.size());
  if (!frame.empty()) std::memcpy(b->Frame, frame.data(), std::min<size_t>(frame.size(), MAX_ETHER_FRAME));
  b->Link.Flink = handle;
  return b;
}

// Length is taken as it stands, so it must not exceed the size of Frame.
inline TFrame FrameOfRecord(const INTERMEDIATE_BUFFER& b) { return TFrame(b.Frame, b.Frame + b.Length); }

inline uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// An eventfd the tests wait on; Signalled() reads and clears its count.
class TTestEvent {
 public:
  // Non-blocking mode lets Signalled() return false at once when nothing was signalled, where a
  // plain read would hang.
  TTestEvent() : FFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TTestEvent() { close(FFd); }
  uint64_t Handle() const { return uint64_t(FFd); }
  bool Signalled() {
    uint64_t v = 0;
    return read(FFd, &v, sizeof v) == sizeof v && v > 0;
  }

 private:
  int FFd;
};

// Every test gets a freshly loaded driver and one open handle, and ends with a check that the
// unload returned all pool memory under three tags.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NdisClearFaults();
    NdisSetTestDelay(FastDelay);
    // A failed ASSERT here skips the test body, which could not work without a driver.
    ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
    File = TDeviceFile::Open("ORVDRV");
    ASSERT_TRUE(File);
  }

  void TearDown() override {
    // The handle closes first, then the adapters go, and the driver is unloaded last; the leak
    // checks mean something after that.
    File.reset();
    Adapters.clear();
    DriverUnload(&FDriverObject);
    NdisSetTestDelay(nullptr);
    NdisClearRegistry();
    EXPECT_EQ(NdisPoolOutstanding(TAG_OVRD), 0);
    EXPECT_EQ(NdisPoolOutstanding(TAG_FILT), 0);
    EXPECT_EQ(NdisPoolOutstanding(TAG_FTND), 0);
  }

  TFakeAdapter& Attach(const std::string& name, uint32_t medium = NDIS_MEDIUM_802_3) {
    std::vector<uint8_t> mac = {2, 0, 0, 0, 0, uint8_t(Adapters.size() + 1)};
    // Adapters are held by pointer, so references returned earlier stay valid when the vector
    // grows.
    Adapters.push_back(std::make_unique<TFakeAdapter>(name, medium, mac));
    EXPECT_TRUE(Adapters.back()->Attach());
    return *Adapters.back();
  }

  // An adapter's handle is the address of the driver's context for it, so the adapter must be
  // attached.
  static uint64_t HandleOf(TFakeAdapter& a) { return reinterpret_cast<uintptr_t>(a.Module()->Context); }

  TIoResult Ioctl(uint32_t code, const void* in, uint32_t inLength, uint32_t outLength) {
    return File->Control(&Caller, code, in, inLength, outLength);
  }
  // Sends the bytes of the object itself, so it suits plain records; a vector's contents need the
  // overload above.
  template <class T>
  TIoResult Ioctl(uint32_t code, const T& in, uint32_t outLength = 0) {
    return Ioctl(code, &in, sizeof in, outLength);
  }

  bool SetMode(TFakeAdapter& a, uint32_t mode) {
    AdapterModeRecord r{HandleOf(a), mode};
    return Ioctl(IOCTL_PF_SET_ADAPTER_MODE, r).Status == STATUS_SUCCESS;
  }

  // Reads up to n queued frames of the adapter.
  std::vector<TFrame> ReadBatch(TFakeAdapter& a, uint32_t n, std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>>* out = nullptr) {
    std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> buffers;
    std::vector<uint8_t> request(PacketBatchRequestSize(n));
    auto* r = reinterpret_cast<PacketBatchRequest*>(request.data());
    r->AdapterHandle = HandleOf(a);
    r->Requested = n;
    for (uint32_t i = 0; i < n; ++i) {
      buffers.push_back(std::make_unique<INTERMEDIATE_BUFFER>());
      r->Buffers[i] = Addr(buffers.back().get());
    }
    TIoResult result = Ioctl(IOCTL_PF_READ_BATCH, request.data(), uint32_t(request.size()), uint32_t(request.size()));
    std::vector<TFrame> frames;
    // A refused read looks the same as an empty one, and out is left untouched.
    if (result.Status != STATUS_SUCCESS) return frames;
    // Done may be less than n; the buffers beyond it hold no frame.
    uint32_t done = reinterpret_cast<PacketBatchRequest*>(result.Output.data())->Done;
    for (uint32_t i = 0; i < done; ++i) frames.push_back(FrameOfRecord(*buffers[i]));
    if (out) *out = std::move(buffers);
    return frames;
  }

  int FDriverObject = 0;
  TLocalCaller Caller;
  std::unique_ptr<TDeviceFile> File;
  std::vector<std::unique_ptr<TFakeAdapter>> Adapters;
};
