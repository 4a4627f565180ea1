#include "orvapi.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "AdapterName.h"
#include "Events.h"

namespace {

constexpr uint32_t RECORD_BYTES = sizeof(INTERMEDIATE_BUFFER);
constexpr uint32_t HEADER_BYTES = offsetof(INTERMEDIATE_BUFFER, Frame);
constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_FAILED = static_cast<int32_t>(0xC0000001);
constexpr int32_t STATUS_BAD_PARAMETER = static_cast<int32_t>(0xC000000D);

class TDriverHandle {
 public:
  virtual ~TDriverHandle() = default;
  // The request's status; on success (and warnings) *returned bytes of the reply in 'out'.
  virtual int32_t Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                          uint32_t* returned) = 0;
  // Polls readable once the handle no longer reaches its driver; -1 when it cannot lose it.
  virtual int LostDescriptor() const { return -1; }
};

class TLocalHandle : public TDriverHandle {
 public:
  TLocalHandle(const TOrvDeviceOps* ops, void* file) : FOps(ops), FFile(file) {}
  ~TLocalHandle() override { FOps->Close(FFile); }
  int32_t Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                  uint32_t* returned) override {
    return FOps->Control(FFile, code, in, inLength, out, outLength, returned);
  }

 private:
  const TOrvDeviceOps* FOps;
  void* FFile;
};

template <class T>
T Field(const void* in, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(in) + offset, sizeof v);
  return v;
}

template <class T>
void SetField(void* out, size_t offset, T v) {
  std::memcpy(static_cast<uint8_t*>(out) + offset, &v, sizeof v);
}

// A caller address that may name a buffer of this process.
bool UserRange(uint64_t address, uint64_t length) {
  constexpr uint64_t USER_LOWEST = 0x10000, USER_LIMIT = 0x0000800000000000ull;
  return address >= USER_LOWEST && address < USER_LIMIT && length <= USER_LIMIT - address;
}

// One piece of a copy between a caller's buffer and the channel.
struct TPiece {
  uint64_t Address;  // in the caller's buffers
  uint8_t* Local;    // in the channel
  size_t Length;     // not 0
  uint32_t Slot;
};

// Copies the pieces in as few system calls as the kernel takes (a bad caller address is a
// failed piece, never a crash): into the caller's buffers or out of them. Calls failed(slot)
// for each piece that could not be copied and goes on with the next.
template <class Failed>
void CopyPieces(const TPiece* pieces, size_t n, bool toCaller, Failed failed) {
  constexpr size_t PER_CALL = 256;
  iovec local[PER_CALL], remote[PER_CALL];
  size_t at = 0;
  while (at < n) {
    const size_t count = std::min(n - at, PER_CALL);
    for (size_t i = 0; i < count; ++i) {
      local[i] = {pieces[at + i].Local, pieces[at + i].Length};
      remote[i] = {reinterpret_cast<void*>(pieces[at + i].Address), pieces[at + i].Length};
    }
    const pid_t pid = OrvSelf();
    ssize_t copied = toCaller ? process_vm_writev(pid, local, count, remote, count, 0)
                              : process_vm_readv(pid, local, count, remote, count, 0);
    if (copied < 0) copied = 0;
    // The kernel copies whole pieces only: the first piece not copied is the one that failed.
    size_t whole = 0;
    while (whole < count && size_t(copied) >= pieces[at + whole].Length) copied -= ssize_t(pieces[at + whole++].Length);
    at += whole;
    if (whole < count) failed(pieces[at++].Slot);
  }
}

// The orvdrv process over its socket. The records a request names are staged in the channel,
// memory that the process maps too (handed over once when the handle opens): a batch costs a
// few system calls, not some per frame. Several threads may use one handle: each takes a
// region of the channel for its request, each reply names its request, and whichever thread
// reads a reply hands it to the thread that waits for it.
class TSocketHandle : public TDriverHandle {
 public:
  // Connects and hands over the channel; nullptr when the driver cannot be reached or turns
  // the handle away.
  static TSocketHandle* Open(const std::string& path);
  ~TSocketHandle() override;

  int32_t Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                  uint32_t* returned) override;
  int LostDescriptor() const override { return FLost; }

 private:
  static constexpr uint32_t SLOTS = 256;  // records of one region
  static constexpr size_t ARRAY_BYTES = SLOTS * 8;
  static constexpr size_t REGION_BYTES = (ARRAY_BYTES + SLOTS * size_t(RECORD_BYTES) + 4095) & ~size_t(4095);
  static constexpr uint32_t REGIONS = 16;
  static constexpr size_t CHANNEL_BYTES = REGIONS * REGION_BYTES;

  // A region of the channel and what a request staged in it needs besides.
  struct TRegion {
    uint8_t* Base;
    uint64_t* Array() { return reinterpret_cast<uint64_t*>(Base); }
    uint8_t* Slot(uint32_t i) { return Base + ARRAY_BYTES + size_t(i) * RECORD_BYTES; }
    uint64_t SlotAddress(uint32_t i) { return reinterpret_cast<uintptr_t>(Slot(i)); }
    uint64_t Staged(uint32_t i) { return Bad[i] ? Caller[i] : SlotAddress(i); }
    uint32_t SlotLength(uint32_t i) { return std::min(Field<uint32_t>(Slot(i), offsetof(INTERMEDIATE_BUFFER, Length)), MAX_ETHER_FRAME); }
    uint64_t Caller[SLOTS];  // the caller's buffer of each slot
    bool Bad[SLOTS];         // the caller's buffer could not be copied
    TPiece Pieces[SLOTS];
    uint8_t Request[PacketBatchRequestSize(SLOTS)];  // the input as sent
  };

  // A request waiting for its reply.
  struct TPending {
    uint64_t Id;
    void* Out;
    uint32_t OutLength;
    uint32_t Returned = 0;
    int32_t Status = STATUS_FAILED;
    bool Done = false;
  };

  explicit TSocketHandle(int fd) : FFd(fd), FReader(fd, -1) {}
  bool MapChannel();
  // An epoll set that holds the socket for its hang-up only: it polls readable when the peer
  // has gone, never for a reply.
  bool WatchHangUp();
  // The connection can no longer be trusted (the peer has gone, or a message went out or came
  // in half): every request fails from now on, and the socket is shut, so that the lost
  // descriptor fires and every reader wakes. Called with FLock held.
  void Break();

  // One request as it stands, with its handles; the status of its reply.
  int32_t Transact(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* returned, const uint64_t* handles = nullptr, const int* fds = nullptr,
                   uint32_t handleCount = 0, uint64_t id = 0);
  bool Send(uint64_t id, uint32_t code, const void* in, uint32_t inLength, uint32_t outLength,
            const uint64_t* handles, const int* fds, uint32_t handleCount);
  bool Receive(TPending& p);

  TRegion* TakeRegion();
  void GiveBack(TRegion* r);
  // Copies the caller's records at the slots' caller addresses into the slots; those that
  // cannot be read are marked bad.
  void StageForSending(TRegion& r, uint32_t n);
  // Copies the first n slots back to the caller's buffers; false when one could not be.
  bool Unstage(TRegion& r, uint32_t n);
  // Stages the first n buffers for a read (slots the driver fills) or a send.
  void Stage(TRegion& r, uint32_t n, bool reading);
  // Takes the result of one part of a batch: frames read are copied back, the frames read or
  // sent counted and a failure kept. False when the batch ends with this part.
  bool Account(TRegion& r, bool reading, int32_t s, uint32_t accepted, uint32_t count, uint32_t& done,
               int32_t& status);

  int32_t PacketRecord(uint32_t code, const void* in, void* out, uint32_t outLength, uint32_t* returned);
  int32_t PacketBatch(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                      uint32_t* returned);
  int32_t AnyAdapterBatch(uint32_t code, const void* in, void* out, uint32_t outLength, uint32_t* returned);

  int FFd;
  TOrvStreamReader FReader;  // used by the one thread that reads replies at a time
  uint8_t* FChannel = nullptr;
  std::unique_ptr<TRegion[]> FRegions;
  std::mutex FRegionLock;
  std::condition_variable FRegionFree;
  std::vector<TRegion*> FFreeRegions;
  std::atomic<uint64_t> FNextId{1};
  std::mutex FSendLock;
  std::mutex FLock;  // FWaiting, FReading, FBroken
  std::condition_variable FArrived;
  std::vector<TPending*> FWaiting;  // capacity kept: waiting allocates nothing
  bool FReading = false;
  bool FBroken = false;
  int FLost = -1;
};

TSocketHandle* TSocketHandle::Open(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  auto* h = new TSocketHandle(fd);
  if (!h->WatchHangUp() || !h->MapChannel()) {
    delete h;
    return nullptr;
  }
  return h;
}

TSocketHandle::~TSocketHandle() {
  if (FLost >= 0) close(FLost);
  close(FFd);
  if (FChannel) munmap(FChannel, CHANNEL_BYTES);
}

bool TSocketHandle::WatchHangUp() {
  FLost = epoll_create1(EPOLL_CLOEXEC);
  if (FLost < 0) return false;
  // EPOLLHUP and EPOLLERR are reported whatever the mask says.
  epoll_event e{};
  e.events = EPOLLRDHUP;
  return epoll_ctl(FLost, EPOLL_CTL_ADD, FFd, &e) == 0;
}

void TSocketHandle::Break() {
  if (FBroken) return;
  FBroken = true;
  shutdown(FFd, SHUT_RDWR);
}

bool TSocketHandle::MapChannel() {
  const int memfd = memfd_create("orvapi-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0) return false;
  void* view = MAP_FAILED;
  // Sealed against shrinking and growing: no page the driver maps can go away.
  if (ftruncate(memfd, CHANNEL_BYTES) == 0 && fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    view = mmap(nullptr, CHANNEL_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (view == MAP_FAILED) {
    close(memfd);
    return false;
  }
  FChannel = static_cast<uint8_t*>(view);
  OrvChannelRecord record{reinterpret_cast<uintptr_t>(FChannel), CHANNEL_BYTES};
  const uint64_t handle = uint64_t(memfd);
  uint32_t returned;
  // The id 0 is the handover's: a refusal of the connection arrives under it too.
  const int32_t status = Transact(ORV_CHANNEL_CODE, &record, sizeof record, nullptr, 0, &returned, &handle, &memfd, 1, 0);
  close(memfd);
  if (status != STATUS_OK) return false;
  FRegions.reset(new TRegion[REGIONS]);
  for (uint32_t i = 0; i < REGIONS; ++i) {
    FRegions[i].Base = FChannel + i * REGION_BYTES;
    FFreeRegions.push_back(&FRegions[i]);
  }
  FWaiting.reserve(64);
  return true;
}

int32_t TSocketHandle::Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                               uint32_t* returned) {
  *returned = 0;
  if (inLength > ORV_MAX_LENGTH || outLength > ORV_MAX_LENGTH) return STATUS_BAD_PARAMETER;
  switch (code) {
    // Requests that name records; one too short for its reply goes as it is, and the driver
    // refuses it before it looks at an address.
    case IOCTL_PF_SEND_TO_ADAPTER:
    case IOCTL_PF_SEND_TO_PROTOCOLS:
      if (inLength == sizeof(PacketRequest)) return PacketRecord(code, in, out, outLength, returned);
      break;
    case IOCTL_PF_READ_PACKET:
      if (inLength == sizeof(PacketRequest) && outLength >= sizeof(PacketRequest))
        return PacketRecord(code, in, out, outLength, returned);
      break;
    case IOCTL_PF_SEND_BATCH_TO_ADAPTER:
    case IOCTL_PF_SEND_BATCH_TO_PROTOCOLS:
      if (inLength >= PacketBatchRequestSize(0)) return PacketBatch(code, in, inLength, out, outLength, returned);
      break;
    case IOCTL_PF_READ_BATCH:
      if (inLength >= PacketBatchRequestSize(0) && outLength >= inLength)
        return PacketBatch(code, in, inLength, out, outLength, returned);
      break;
    case IOCTL_PF_READ_BATCH_ANY_ADAPTER:
    case IOCTL_PF_SEND_ANY_TO_ADAPTER:
    case IOCTL_PF_SEND_ANY_TO_PROTOCOLS:
      if (inLength == sizeof(AnyAdapterBatchRequest) && outLength >= sizeof(AnyAdapterBatchRequest))
        return AnyAdapterBatch(code, in, out, outLength, returned);
      break;
    case IOCTL_PF_SET_PACKET_EVENT:
    case IOCTL_PF_SET_HW_FILTER_EVENT:
    case IOCTL_PF_SET_WAN_EVENT:
    case IOCTL_PF_SET_ADAPTER_LIST_EVENT:
    case IOCTL_PF_INIT_SHARED_SECTION:
    case IOCTL_PF_ADD_SHARED_SECTION: {
      // The handle travels as a descriptor of this process; one that is none goes without,
      // and the driver refuses it.
      const size_t at = code == IOCTL_PF_SET_PACKET_EVENT || code == IOCTL_PF_SET_HW_FILTER_EVENT ? 8 : 0;
      if (inLength < at + 8) break;
      const uint64_t handle = Field<uint64_t>(in, at);
      const int fd = handle <= INT32_MAX ? int(handle) : -1;
      const bool descriptor = handle != 0 && fd >= 0 && fcntl(fd, F_GETFD) >= 0;
      return Transact(code, in, inLength, out, outLength, returned, &handle, &fd, descriptor ? 1 : 0);
    }
    default:
      break;
  }
  return Transact(code, in, inLength, out, outLength, returned);
}

TSocketHandle::TRegion* TSocketHandle::TakeRegion() {
  std::unique_lock<std::mutex> g(FRegionLock);
  FRegionFree.wait(g, [&] { return !FFreeRegions.empty(); });
  TRegion* r = FFreeRegions.back();
  FFreeRegions.pop_back();
  return r;
}

void TSocketHandle::GiveBack(TRegion* r) {
  {
    std::lock_guard<std::mutex> g(FRegionLock);
    FFreeRegions.push_back(r);
  }
  FRegionFree.notify_one();
}

void TSocketHandle::StageForSending(TRegion& r, uint32_t n) {
  // Whole records, as the driver reads them; records that lie one after the other in the
  // caller's memory (an array of them) go as one piece, so the kernel takes their pages once.
  size_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    r.Bad[i] = !UserRange(r.Caller[i], RECORD_BYTES);
    if (r.Bad[i]) continue;
    TPiece* last = count ? &r.Pieces[count - 1] : nullptr;
    if (last && last->Slot + last->Length / RECORD_BYTES == i && last->Address + last->Length == r.Caller[i])
      last->Length += RECORD_BYTES;
    else
      r.Pieces[count++] = {r.Caller[i], r.Slot(i), RECORD_BYTES, i};
  }
  // A run that cannot be read whole is read record by record, to find the records at fault.
  std::vector<TPiece> retry;
  CopyPieces(r.Pieces, count, false, [&](uint32_t first) {
    const TPiece* run = std::find_if(r.Pieces, r.Pieces + count, [&](const TPiece& p) { return p.Slot == first; });
    for (uint32_t i = first; i < first + run->Length / RECORD_BYTES; ++i)
      retry.push_back({r.Caller[i], r.Slot(i), RECORD_BYTES, i});
  });
  CopyPieces(retry.data(), retry.size(), false, [&](uint32_t slot) { r.Bad[slot] = true; });
}

bool TSocketHandle::Unstage(TRegion& r, uint32_t n) {
  size_t count = 0;
  for (uint32_t i = 0; i < n; ++i) r.Pieces[count++] = {r.Caller[i], r.Slot(i), HEADER_BYTES + r.SlotLength(i), i};
  bool copied = true;
  CopyPieces(r.Pieces, count, true, [&](uint32_t) { copied = false; });
  return copied;
}

void TSocketHandle::Stage(TRegion& r, uint32_t n, bool reading) {
  if (!reading) return StageForSending(r, n);
  for (uint32_t i = 0; i < n; ++i) r.Bad[i] = !UserRange(r.Caller[i], RECORD_BYTES);
}

bool TSocketHandle::Account(TRegion& r, bool reading, int32_t s, uint32_t accepted, uint32_t count, uint32_t& done,
                            int32_t& status) {
  if (!reading) {
    done += accepted;
    if (s != STATUS_OK) status = s;
    return true;
  }
  if (accepted && !Unstage(r, accepted)) {
    status = STATUS_BAD_PARAMETER;
    return false;
  }
  done += accepted;
  // Frames read before keep the request a success; none at all is the failure.
  if (s == STATUS_OK && accepted == count) return true;
  if (done == 0) status = s == STATUS_OK ? STATUS_FAILED : s;
  return false;
}

// A buffer staged in the channel goes to the driver under its slot's address; one that could
// not be (outside this process, unreadable) under its own, so the driver finds the fault it
// would find in this process.
int32_t TSocketHandle::PacketRecord(uint32_t code, const void* in, void* out, uint32_t outLength,
                                    uint32_t* returned) {
  TRegion* r = TakeRegion();
  r->Caller[0] = Field<uint64_t>(in, 8);
  const bool reading = code == IOCTL_PF_READ_PACKET;
  Stage(*r, 1, reading);
  PacketRequest request{Field<uint64_t>(in, 0), r->Staged(0)};
  uint8_t reply[sizeof request];
  int32_t status = Transact(code, &request, sizeof request, reply, std::min<uint32_t>(outLength, sizeof reply), returned);
  if (status == STATUS_OK && reading && !Unstage(*r, 1)) status = STATUS_BAD_PARAMETER;
  GiveBack(r);
  if (status != STATUS_OK) {
    *returned = 0;
    return status;
  }
  // The reply is the request as the caller made it.
  if (*returned) std::memmove(out, in, *returned);
  return status;
}

// A batch of more than a region's slots goes as several requests, one region's worth each.
int32_t TSocketHandle::PacketBatch(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                                   uint32_t* returned) {
  const uint32_t present = uint32_t((inLength - PacketBatchRequestSize(0)) / 8);
  const uint32_t n = std::min(Field<uint32_t>(in, 8), present);
  const bool reading = code == IOCTL_PF_READ_BATCH;
  TRegion* r = TakeRegion();
  int32_t status = STATUS_OK;
  uint32_t done = 0;
  for (uint32_t first = 0; first < n || (first == 0 && n == 0); first += SLOTS) {
    const uint32_t count = std::min(n - first, SLOTS);
    for (uint32_t i = 0; i < count; ++i) r->Caller[i] = Field<uint64_t>(in, PacketBatchRequestSize(first + i));
    Stage(*r, count, reading);
    std::memcpy(r->Request, in, PacketBatchRequestSize(0));
    SetField<uint32_t>(r->Request, 8, count);
    SetField<uint32_t>(r->Request, 12, 0);
    for (uint32_t i = 0; i < count; ++i) SetField<uint64_t>(r->Request, PacketBatchRequestSize(i), r->Staged(i));
    const uint32_t size = uint32_t(PacketBatchRequestSize(count));
    uint32_t got = 0;
    // A read's reply is the request with Done set; the region's copy of it takes it.
    const int32_t s = Transact(code, r->Request, size, r->Request, reading ? size : 0, &got);
    const uint32_t read = reading && s == STATUS_OK && got >= 16 ? std::min(Field<uint32_t>(r->Request, 12), count) : 0;
    if (!Account(*r, reading, s, read, count, done, status) || n == 0) break;
  }
  GiveBack(r);
  if (status != STATUS_OK) return status;
  *returned = std::min(outLength, reading ? inLength : 0u);
  if (*returned) {
    std::memmove(out, in, *returned);
    if (*returned >= 16) SetField<uint32_t>(out, 12, done);
  }
  return status;
}

int32_t TSocketHandle::AnyAdapterBatch(uint32_t code, const void* in, void* out, uint32_t outLength,
                                       uint32_t* returned) {
  const uint64_t array = Field<uint64_t>(in, 0);
  const uint32_t n = Field<uint32_t>(in, 8);
  const bool reading = code == IOCTL_PF_READ_BATCH_ANY_ADAPTER;
  TRegion* r = TakeRegion();
  int32_t status = STATUS_OK;
  uint32_t done = 0;
  for (uint32_t first = 0; first < n || (first == 0 && n == 0); first += SLOTS) {
    const uint32_t count = std::min(n - first, SLOTS);
    AnyAdapterBatchRequest request{reinterpret_cast<uintptr_t>(r->Array()), count};
    // The caller's array of addresses; one that cannot be read goes as it is, and faults.
    bool arrayRead = UserRange(array + 8ull * first, 8ull * count);
    if (arrayRead && count) {
      TPiece piece{array + 8ull * first, reinterpret_cast<uint8_t*>(r->Caller), 8ull * count, 0};
      CopyPieces(&piece, 1, false, [&](uint32_t) { arrayRead = false; });
    }
    if (!arrayRead) {
      request.Buffers = array + 8ull * first;
    } else {
      Stage(*r, count, reading);
      for (uint32_t i = 0; i < count; ++i) r->Array()[i] = r->Staged(i);
    }
    uint8_t reply[sizeof request];
    uint32_t got = 0;
    const int32_t s = Transact(code, &request, sizeof request, reply, sizeof reply, &got);
    const uint32_t accepted = s == STATUS_OK && got == sizeof reply ? std::min(Field<uint32_t>(reply, 8), count) : 0;
    if (!Account(*r, reading, s, accepted, count, done, status) || n == 0) break;
  }
  GiveBack(r);
  if (status != STATUS_OK) return status;
  AnyAdapterBatchRequest reply{array, done};
  *returned = std::min<uint32_t>(outLength, sizeof reply);
  std::memcpy(out, &reply, *returned);
  return status;
}

int32_t TSocketHandle::Transact(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                                uint32_t* returned, const uint64_t* handles, const int* fds, uint32_t handleCount,
                                uint64_t id) {
  *returned = 0;
  TPending p{code == ORV_CHANNEL_CODE ? id : FNextId.fetch_add(1), out, outLength};
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FBroken) return STATUS_FAILED;
    FWaiting.push_back(&p);
  }
  if (!Send(p.Id, code, in, inLength, outLength, handles, fds, handleCount)) {
    std::lock_guard<std::mutex> g(FLock);
    FWaiting.erase(std::find(FWaiting.begin(), FWaiting.end(), &p));
    // Part of the message may have gone: what follows it would be read as garbage.
    Break();
    FArrived.notify_all();
    return STATUS_FAILED;
  }
  if (!Receive(p)) return STATUS_FAILED;
  *returned = p.Returned;
  return p.Status;
}

bool TSocketHandle::Send(uint64_t id, uint32_t code, const void* in, uint32_t inLength, uint32_t outLength,
                         const uint64_t* handles, const int* fds, uint32_t handleCount) {
  OrvRequestHeader h{ORV_REQUEST_MAGIC, code, id, inLength, outLength, handleCount};
  iovec parts[3] = {{&h, sizeof h}, {const_cast<void*>(in), inLength}, {const_cast<uint64_t*>(handles), 8u * handleCount}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = 3;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ORV_MAX_HANDLES)];
  if (handleCount) {
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * handleCount);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * handleCount);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * handleCount);
  }
  std::lock_guard<std::mutex> g(FSendLock);
  return OrvSendAll(FFd, m);
}

// Waits for the reply to p; meanwhile the thread that reads replies hands each to its waiter.
bool TSocketHandle::Receive(TPending& p) {
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    if (p.Done) return true;
    if (FBroken) {
      if (auto it = std::find(FWaiting.begin(), FWaiting.end(), &p); it != FWaiting.end()) FWaiting.erase(it);
      return false;
    }
    if (FReading) {
      FArrived.wait(g);
      continue;
    }
    FReading = true;
    g.unlock();
    OrvReplyHeader h;
    bool ok = FReader.Read(&h, sizeof h) && h.Magic == ORV_REPLY_MAGIC && h.OutputLength <= ORV_MAX_LENGTH;
    g.lock();
    TPending* waiter = nullptr;
    if (ok) {
      auto it = std::find_if(FWaiting.begin(), FWaiting.end(), [&](TPending* w) { return w->Id == h.Id; });
      if (it != FWaiting.end()) {
        waiter = *it;
        FWaiting.erase(it);
      }
    }
    g.unlock();
    // The waiter is still blocked: its buffer takes what fits, the rest is dropped.
    if (ok) {
      const uint32_t take = waiter ? std::min(h.OutputLength, waiter->OutLength) : 0;
      ok = FReader.Read(waiter ? waiter->Out : nullptr, take) && FReader.Skip(h.OutputLength - take);
    }
    g.lock();
    FReading = false;
    if (waiter) {
      waiter->Status = h.Status;
      waiter->Returned = std::min(h.OutputLength, waiter->OutLength);
      waiter->Done = ok;
    }
    if (!ok) Break();
    FArrived.notify_all();
  }
}

std::atomic<const TOrvDeviceOps*> gLocalDevice{nullptr};

TDriverHandle* AsHandle(HANDLE driver) { return static_cast<TDriverHandle*>(driver); }

// Sends a request whose reply the caller reads from 'out'; true on success.
bool Control(HANDLE driver, uint32_t code, const void* in, uint32_t inLength, void* out = nullptr,
             uint32_t outLength = 0) {
  if (!driver) return false;
  uint32_t returned = 0;
  return AsHandle(driver)->Control(code, in, inLength, out, outLength, &returned) == STATUS_OK;
}

uint64_t EventHandle(TEvent* event) { return event ? uint64_t(event->Handle()) : 0; }

BOOL HwPacketFilter(HANDLE driver, uint32_t code, ADAPTER_HANDLE adapter, uint32_t* filter) {
  constexpr uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
  uint8_t record[ADAPTER_OID_HEADER_SIZE + 4] = {};
  uint64_t handle = adapter;
  uint32_t oid = OID_GEN_CURRENT_PACKET_FILTER, length = 4;
  std::memcpy(record, &handle, 8);
  std::memcpy(record + 8, &oid, 4);
  std::memcpy(record + 12, &length, 4);
  std::memcpy(record + 16, filter, 4);
  if (!Control(driver, code, record, sizeof record, record, sizeof record)) return false;
  std::memcpy(filter, record + 16, 4);
  return true;
}

bool IsNamed(const char* adapterName, const char* wanName) {
  return adapterName && strcasecmp(adapterName, wanName) == 0;
}

}  // namespace

void OrvSetLocalDevice(const TOrvDeviceOps* ops) { gLocalDevice.store(ops); }

HANDLE OpenFilterDriver(const char* name) {
  if (!name) return nullptr;
  if (const TOrvDeviceOps* ops = gLocalDevice.load()) {
    void* file = ops->Open(name);
    return file ? new TLocalHandle(ops, file) : nullptr;
  }
  return TSocketHandle::Open(OrvSocketPath(name));
}

void CloseFilterDriver(HANDLE driver) { delete AsHandle(driver); }

int GetDriverLostHandle(HANDLE driver) { return driver ? AsHandle(driver)->LostDescriptor() : -1; }

BOOL IsDriverLoaded(HANDLE driver) {
  uint32_t version = 0;
  return Control(driver, IOCTL_PF_GET_VERSION, nullptr, 0, &version, 4) && version == PF_DRIVER_VERSION;
}

BOOL GetTcpipBoundAdaptersInfo(HANDLE driver, AdapterListRecord* adapters) {
  return adapters && Control(driver, IOCTL_PF_GET_ADAPTER_LIST, nullptr, 0, adapters, sizeof *adapters);
}

BOOL SetAdapterMode(HANDLE driver, const AdapterModeRecord* mode) {
  return mode && Control(driver, IOCTL_PF_SET_ADAPTER_MODE, mode, sizeof *mode);
}

BOOL SetPacketEvent(HANDLE driver, ADAPTER_HANDLE adapter, TEvent* event) {
  AdapterEventRecord r{adapter, EventHandle(event)};
  return Control(driver, IOCTL_PF_SET_PACKET_EVENT, &r, sizeof r);
}

BOOL ReadPackets(HANDLE driver, PacketBatchRequest* request) {
  if (!request) return false;
  auto size = uint32_t(std::min<size_t>(PacketBatchRequestSize(request->Requested), ORV_MAX_LENGTH));
  return Control(driver, IOCTL_PF_READ_BATCH, request, size, request, size);
}

BOOL FlushAdapterPacketQueue(HANDLE driver, ADAPTER_HANDLE adapter) {
  uint64_t handle = adapter;
  return Control(driver, IOCTL_PF_FLUSH_ADAPTER_QUEUE, &handle, sizeof handle);
}

BOOL GetHwPacketFilter(HANDLE driver, ADAPTER_HANDLE adapter, uint32_t* filter) {
  if (!filter) return false;
  *filter = 0;
  return HwPacketFilter(driver, IOCTL_PF_OID_QUERY, adapter, filter);
}

BOOL SetHwPacketFilter(HANDLE driver, ADAPTER_HANDLE adapter, uint32_t filter) {
  return HwPacketFilter(driver, IOCTL_PF_OID_SET, adapter, &filter);
}

BOOL SendPacketsToAdapter(HANDLE driver, const PacketBatchRequest* request) {
  if (!request) return false;
  auto size = uint32_t(std::min<size_t>(PacketBatchRequestSize(request->Requested), ORV_MAX_LENGTH));
  return Control(driver, IOCTL_PF_SEND_BATCH_TO_ADAPTER, request, size);
}

BOOL SendPacketsToMstcp(HANDLE driver, const PacketBatchRequest* request) {
  if (!request) return false;
  auto size = uint32_t(std::min<size_t>(PacketBatchRequestSize(request->Requested), ORV_MAX_LENGTH));
  return Control(driver, IOCTL_PF_SEND_BATCH_TO_PROTOCOLS, request, size);
}

BOOL SetAdapterListChangeEvent(HANDLE driver, TEvent* event) {
  EventRecord r{EventHandle(event)};
  return Control(driver, IOCTL_PF_SET_ADAPTER_LIST_EVENT, &r, sizeof r);
}

BOOL SetPacketFilterTable(HANDLE driver, const FilterTable* table) {
  if (!table || table->Count == 0 || FilterTableSize(table->Count) > ORV_MAX_LENGTH) return false;
  return Control(driver, IOCTL_PF_SET_FILTER_TABLE, table, uint32_t(FilterTableSize(table->Count)));
}

BOOL ResetPacketFilterTable(HANDLE driver) { return Control(driver, IOCTL_PF_RESET_FILTER_TABLE, nullptr, 0); }

BOOL IsNdiswanIp(const char* adapterName) { return IsNamed(adapterName, "\\DEVICE\\NDISWANIP"); }
BOOL IsNdiswanIpv6(const char* adapterName) { return IsNamed(adapterName, "\\DEVICE\\NDISWANIPV6"); }
BOOL IsNdiswanBh(const char* adapterName) { return IsNamed(adapterName, "\\DEVICE\\NDISWANBH"); }

BOOL ConvertWindows2000AdapterName(const char* adapterName, char* friendlyName, uint32_t size) {
  if (!adapterName || !friendlyName || size == 0) return false;
  size_t length = strnlen(adapterName, ADAPTER_NAME_SIZE);
  if (length == 0 || length == ADAPTER_NAME_SIZE) return false;
  // The internal name is a digest of the interface name: the present interfaces are tried.
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool found = false;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
    std::string internal = AdapterInternalName(n->if_name);
    if (internal.empty() || strcasecmp(internal.c_str(), adapterName) != 0) continue;
    size_t nameLength = std::strlen(n->if_name);
    if (nameLength < size) {
      std::memcpy(friendlyName, n->if_name, nameLength + 1);
      found = true;
    }
    break;
  }
  if_freenameindex(names);
  return found;
}
