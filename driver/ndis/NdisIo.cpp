/*
 * Carries control requests from a caller to a driver's dispatch routines and brings the replies
 * back. A request gets a zero-padded system buffer, its IRP is filled in and dispatched under the
 * device's gate, and the completion routine works out the status and reply length before it calls
 * the sender. One-time requests own a heap block that frees itself on completion, while reusable
 * ones stay with their sender. Synchronous calls are the asynchronous path plus a wait. A handle
 * sends create first, then cleanup and close when it is destroyed.
 */
#include "NdisIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "OrvDevice.h"

namespace {
// Lowest and highest user addresses that a request may name.
constexpr uint64_t USER_LOWEST = 0x10000;
// Exclusive: an address must lie below this value, though a range may end exactly at it.
constexpr uint64_t USER_LIMIT = 0x0000800000000000ull;

std::atomic<uint64_t> gNextFileId{1};
}  // namespace

// Checks the range only; whether the pages can be accessed shows in the copy itself. Comparing
// length with the room left avoids an overflowing sum: 32 bytes starting 16 below the limit are
// refused because 32 > 16. A zero length passes with any address.
bool TLocalCaller::Probe(uint64_t address, size_t length, bool) {
  if (length == 0) return true;
  return address >= USER_LOWEST && address < USER_LIMIT && length <= USER_LIMIT - address;
}

bool TLocalCaller::Read(uint64_t address, void* to, size_t length) {
  if (length == 0) return true;
  return Probe(address, length, false) && OrvSelfCopy(address, to, length, false);
}

bool TLocalCaller::Write(uint64_t address, const void* from, size_t length) {
  if (length == 0) return true;
  return Probe(address, length, true) && OrvSelfCopy(address, const_cast<void*>(from), length, true);
}

NTSTATUS TLocalCaller::ReferenceEvent(uint64_t handle, KEVENT** event) {
  // Checked before the cast, so that 0x100000003 is refused instead of being cut down to
  // descriptor 3.
  if (handle > INT32_MAX) return STATUS_INVALID_HANDLE;
  return ReferenceEventFd(static_cast<int>(handle), event);
}

NTSTATUS TLocalCaller::ReferenceSection(uint64_t handle, int* fd) {
  if (handle > INT32_MAX) return STATUS_INVALID_HANDLE;
  return ReferenceSectionFd(static_cast<int>(handle), fd);
}

NTSTATUS ReferenceSectionFd(int fd, int* copy) {
  // The duplicate is numbered 3 or higher, clear of the standard streams, and closes on exec. It
  // stays open when the caller closes its own descriptor.
  int c = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (c < 0) return errno == EBADF ? STATUS_INVALID_HANDLE : STATUS_INSUFFICIENT_RESOURCES;
  *copy = c;
  return STATUS_SUCCESS;
}

NTSTATUS ReferenceEventFd(int fd, KEVENT** event) {
  char link[64];
  char target[64] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator; the zeroed array and the byte kept back supply it for the
  // comparison below.
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return STATUS_INVALID_HANDLE;
  if (std::strcmp(target, "anon_inode:[eventfd]") != 0) return STATUS_OBJECT_TYPE_MISMATCH;
  // The driver signals from its packet path, which must never block: a blocking eventfd
  // whose count its owner has filled would stop it.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_NONBLOCK)) return STATUS_INVALID_PARAMETER;
  // A duplicate shares the file status flags, so it is non-blocking like the descriptor just
  // checked.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return STATUS_INSUFFICIENT_RESOURCES;
  *event = new KEVENT{{1}, copy};
  return STATUS_SUCCESS;
}

// One buffer serves both directions, so it takes the larger length, and at least one byte. Input 8
// and output 32 give 32 bytes with the last 24 zeroed. The first inputLength bytes may still hold
// an earlier request's data until the caller overwrites them.
uint8_t* TIoRequest::Prepare(uint32_t inputLength, uint32_t outputLength) {
  const size_t size = std::max<size_t>({inputLength, outputLength, 1});
  SystemBuffer.resize(size);
  std::memset(SystemBuffer.data() + inputLength, 0, size - inputLength);
  return SystemBuffer.data();
}

namespace {
// Hands the reply back the way the I/O manager does: the reply bytes unless the status is
// an error.
void CompleteRequest(IRP* irp, void* context) {
  auto* r = static_cast<TIoRequest*>(context);
  r->Status = irp->IoStatus.Status;
  // The top two bits of a status are its severity: 0xC0000005 gives 3, an error without a reply,
  // while 0x80000005 gives 2, a warning that keeps its reply bytes.
  const bool error = (static_cast<uint32_t>(r->Status) >> 30) == 3;
  r->Returned = error ? 0 : uint32_t(std::min<uint64_t>(irp->IoStatus.Information, irp->OutputBufferLength));
  // Comes last because Done may free the request, as TIrpBlock does.
  r->Done(r);
}

// A one-time request with its completion.
struct TIrpBlock : TIoRequest {
  std::function<void(TIoResult&&)> Finished;

  // The reply and the callback are moved out before the block is deleted, so nothing of the
  // request is left when the callback runs.
  static void Complete(TIoRequest* request) {
    auto* block = static_cast<TIrpBlock*>(request);
    TIoResult result;
    result.Status = block->Status;
    result.Output.assign(block->SystemBuffer.begin(), block->SystemBuffer.begin() + block->Returned);
    auto finished = std::move(block->Finished);
    delete block;
    finished(std::move(result));
  }
};
}  // namespace

TDeviceFile::TDeviceFile(DEVICE_OBJECT* device, uint32_t processId)
    : FDevice(device), FFile{gNextFileId.fetch_add(1), processId} {}

std::unique_ptr<TDeviceFile> TDeviceFile::Open(const std::string& linkName, uint32_t processId) {
  DEVICE_OBJECT* device = IoOpenDevice(linkName);
  if (!device) return nullptr;
  std::unique_ptr<TDeviceFile> file(new TDeviceFile(device, processId ? processId : uint32_t(getpid())));
  // When the driver refuses the create, the device is closed here and FDevice cleared, so that the
  // destructor sends no cleanup or close for a handle that never opened.
  if (!NT_SUCCESS(file->Simple(IRP_MJ_CREATE))) {
    IoCloseDevice(device);
    file->FDevice = nullptr;
    return nullptr;
  }
  return file;
}

TDeviceFile::~TDeviceFile() {
  if (!FDevice) return;
  Simple(IRP_MJ_CLEANUP);
  Simple(IRP_MJ_CLOSE);
  IoCloseDevice(FDevice);
}

// A major function without a handler counts as success. The caller object can live on the stack
// because Wait returns only after the request has finished.
NTSTATUS TDeviceFile::Simple(uint8_t major) {
  if (!FDevice->MajorFunction[major]) return STATUS_SUCCESS;
  TLocalCaller caller;
  return Wait([&](auto done) { Start(major, &caller, 0, nullptr, 0, 0, std::move(done)); }).Status;
}

// The input is copied, so it may be released once this returns; the IRP keeps just a pointer to
// the caller object, which has to outlive the request.
void TDeviceFile::Start(uint8_t major, IO_CALLER* caller, uint32_t code, const void* input, uint32_t inputLength,
                        uint32_t outputLength, std::function<void(TIoResult&&)> done) {
  auto* block = new TIrpBlock;
  uint8_t* buffer = block->Prepare(inputLength, outputLength);
  if (inputLength) std::memcpy(buffer, input, inputLength);
  block->Finished = std::move(done);
  block->Done = TIrpBlock::Complete;
  Start(major, block, caller, code, inputLength, outputLength);
}

// Sets the request's IRP fields anew, since a reused one still carries its last result. Prepare
// must have run before, as the buffer address is taken here.
void TDeviceFile::Start(uint8_t major, TIoRequest* request, IO_CALLER* caller, uint32_t code, uint32_t inputLength,
                        uint32_t outputLength) {
  IRP& irp = request->Irp;
  irp.MajorFunction = major;
  irp.FileObject = &FFile;
  irp.IoControlCode = code;
  irp.SystemBuffer = request->SystemBuffer.data();
  irp.InputBufferLength = inputLength;
  irp.OutputBufferLength = outputLength;
  irp.IoStatus = {STATUS_SUCCESS, 0};
  irp.Caller = caller;
  irp.Pending.store(false);
  irp.Completion = CompleteRequest;
  irp.CompletionContext = request;
  // The gate is held shared from the Deleted check until the dispatch routine returns, so the flag
  // cannot change in between under an exclusive hold. Requests can still enter side by side.
  std::shared_lock<std::shared_mutex> gate(FDevice->Gate);
  if (FDevice->Deleted) {
    irp.IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    gate.unlock();
    IoCompleteRequest(&irp);
    return;
  }
  FDevice->MajorFunction[major](FDevice, &irp);
}

void TDeviceFile::Submit(IO_CALLER* caller, uint32_t code, const void* input, uint32_t inputLength,
                         uint32_t outputLength, std::function<void(TIoResult&&)> done) {
  Start(IRP_MJ_DEVICE_CONTROL, caller, code, input, inputLength, outputLength, std::move(done));
}

void TDeviceFile::Submit(TIoRequest* request, IO_CALLER* caller, uint32_t code, uint32_t inputLength,
                         uint32_t outputLength) {
  Start(IRP_MJ_DEVICE_CONTROL, request, caller, code, inputLength, outputLength);
}

// The callback may run inside start on this same thread, so m is not held there, and the finished
// flag keeps such an early result from being missed.
TIoResult TDeviceFile::Wait(const std::function<void(std::function<void(TIoResult&&)>)>& start) {
  TIoResult result;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  start([&](TIoResult&& r) {
    std::lock_guard<std::mutex> g(m);
    result = std::move(r);
    finished = true;
    // Notifying under the lock keeps the waiter from returning and destroying cv while it is still
    // in use.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> g(m);
  cv.wait(g, [&] { return finished; });
  return result;
}

TIoResult TDeviceFile::Control(IO_CALLER* caller, uint32_t code, const void* input, uint32_t inputLength,
                               uint32_t outputLength) {
  return Wait([&](auto done) { Submit(caller, code, input, inputLength, outputLength, std::move(done)); });
}
