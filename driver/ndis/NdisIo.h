// Sending control requests to a registered device: one open handle (a file object) and
// requests on it, synchronous or completed through a callback. Both hosts of the control
// device use this; the in-process caller reaches the requestor's own memory safely.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Ndis.h"

// The calling process itself as the requestor: its addresses are probed against the user
// range and every access is made by the kernel on its behalf, so a bad address is a fault
// result, never a crash. Event handles are eventfd descriptors of this process.
class TLocalCaller : public IO_CALLER {
 public:
  bool Probe(uint64_t address, size_t length, bool forWrite) override;
  bool Read(uint64_t address, void* to, size_t length) override;
  bool Write(uint64_t address, const void* from, size_t length) override;
  NTSTATUS ReferenceEvent(uint64_t handle, KEVENT** event) override;
  // Section handles are memfd descriptors of this process.
  NTSTATUS ReferenceSection(uint64_t handle, int* fd) override;
};

// A new event object over a duplicate of an eventfd descriptor; refused when fd is not a
// non-blocking eventfd.
NTSTATUS ReferenceEventFd(int fd, KEVENT** event);
// A duplicate of a descriptor, for the driver's own reference to a section.
NTSTATUS ReferenceSectionFd(int fd, int* copy);

// The result of a finished request.
struct TIoResult {
  NTSTATUS Status = STATUS_SUCCESS;
  std::vector<uint8_t> Output;  // the reply bytes handed back to the requestor
};

// A request that its sender keeps and sends again and again: the IRP and the system buffer
// (whose capacity stays) live in it, so sending it allocates nothing.
struct TIoRequest {
  IRP Irp;
  std::vector<uint8_t> SystemBuffer;
  // Called once the request finished, maybe before Submit returns; Status and Returned (the
  // reply bytes at the start of SystemBuffer, 0 on an error status) are set.
  void (*Done)(TIoRequest* request) = nullptr;
  NTSTATUS Status = STATUS_SUCCESS;
  uint32_t Returned = 0;

  // Room for the input and the reply; the caller writes the input at its start, the rest is
  // zero, so nothing stale can reach a reply.
  uint8_t* Prepare(uint32_t inputLength, uint32_t outputLength);
};

// One open handle of a control device.
class TDeviceFile {
 public:
  // Opens the device (create) for the process processId (0: this process); nullptr when no
  // device has the link name.
  static std::unique_ptr<TDeviceFile> Open(const std::string& linkName, uint32_t processId = 0);
  // Cleanup and close; the last close lets the driver reset what the handles set up.
  ~TDeviceFile();
  TDeviceFile(const TDeviceFile&) = delete;
  TDeviceFile& operator=(const TDeviceFile&) = delete;

  // Sends a request and calls 'done' when it finishes, maybe before this returns.
  void Submit(IO_CALLER* caller, uint32_t code, const void* input, uint32_t inputLength, uint32_t outputLength,
              std::function<void(TIoResult&&)> done);
  // Sends a prepared request (its input in place); its Done is called when it finishes.
  void Submit(TIoRequest* request, IO_CALLER* caller, uint32_t code, uint32_t inputLength, uint32_t outputLength);
  // Sends a request and waits for it.
  TIoResult Control(IO_CALLER* caller, uint32_t code, const void* input, uint32_t inputLength,
                    uint32_t outputLength);

 private:
  TDeviceFile(DEVICE_OBJECT* device, uint32_t processId);
  NTSTATUS Simple(uint8_t major);
  void Start(uint8_t major, IO_CALLER* caller, uint32_t code, const void* input, uint32_t inputLength,
             uint32_t outputLength, std::function<void(TIoResult&&)> done);
  void Start(uint8_t major, TIoRequest* request, IO_CALLER* caller, uint32_t code, uint32_t inputLength,
             uint32_t outputLength);
  static TIoResult Wait(const std::function<void(std::function<void(TIoResult&&)>)>& start);
  DEVICE_OBJECT* FDevice;
  FILE_OBJECT FFile;
};
