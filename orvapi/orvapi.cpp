#include "orvapi.h"

#include <fcntl.h>
#include <net/if.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "AdapterName.h"
#include "Events.h"

namespace {

constexpr uint32_t INTERMEDIATE_HEADER_BYTES = offsetof(INTERMEDIATE_BUFFER, Frame);
constexpr int32_t STATUS_OK = 0;
constexpr int32_t STATUS_FAILED = static_cast<int32_t>(0xC0000001);
constexpr int32_t STATUS_BAD_PARAMETER = static_cast<int32_t>(0xC000000D);

bool SafeRead(uint64_t address, void* to, size_t length) { return OrvSelfCopy(address, to, length, false); }

bool SafeWrite(uint64_t address, const void* from, size_t length) {
  return OrvSelfCopy(address, const_cast<void*>(from), length, true);
}

class TDriverHandle {
 public:
  virtual ~TDriverHandle() = default;
  // The request's status; on success (and warnings) *returned bytes of the reply in 'out'.
  virtual int32_t Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                          uint32_t* returned) = 0;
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

// A request as it goes over the socket: the caller's buffers it references and its events.
struct TOutgoing {
  std::vector<OrvSegment> Segments;
  std::vector<uint64_t> Handles;
  bool TooLarge = false;

  void Add(uint64_t address, uint32_t length, uint32_t flags) {
    // A buffer outside this process's user range is offered as absent, so the driver finds
    // the same fault as it would in this process.
    constexpr uint64_t USER_LOWEST = 0x10000, USER_LIMIT = 0x0000800000000000ull;
    if (address < USER_LOWEST || address >= USER_LIMIT || length > USER_LIMIT - address) length = 0;
    if (Segments.size() >= ORV_MAX_SEGMENTS)
      TooLarge = true;
    else
      Segments.push_back({address, length, flags, 0});
  }

  // The caller's buffers named by the records of the code (the library knows which fields
  // of which records are addresses).
  void Collect(uint32_t code, const void* in, uint32_t inLength) {
    constexpr uint32_t RECORD = sizeof(INTERMEDIATE_BUFFER);
    switch (code) {
      case IOCTL_PF_SEND_TO_ADAPTER:
      case IOCTL_PF_SEND_TO_PROTOCOLS:
      case IOCTL_PF_READ_PACKET:
        if (inLength >= sizeof(PacketRequest))
          Add(Field<uint64_t>(in, 8), RECORD, code == IOCTL_PF_READ_PACKET ? ORV_SEGMENT_WRITE : ORV_SEGMENT_READ);
        break;
      case IOCTL_PF_SEND_BATCH_TO_ADAPTER:
      case IOCTL_PF_SEND_BATCH_TO_PROTOCOLS:
      case IOCTL_PF_READ_BATCH:
        if (inLength >= PacketBatchRequestSize(0)) {
          uint32_t n = std::min<uint32_t>(Field<uint32_t>(in, 8), (inLength - PacketBatchRequestSize(0)) / 8);
          for (uint32_t i = 0; i < n; ++i)
            Add(Field<uint64_t>(in, PacketBatchRequestSize(i)), RECORD,
                code == IOCTL_PF_READ_BATCH ? ORV_SEGMENT_WRITE : ORV_SEGMENT_READ);
        }
        break;
      case IOCTL_PF_READ_BATCH_ANY_ADAPTER:
      case IOCTL_PF_SEND_ANY_TO_ADAPTER:
      case IOCTL_PF_SEND_ANY_TO_PROTOCOLS:
        if (inLength >= sizeof(AnyAdapterBatchRequest)) {
          uint64_t array = Field<uint64_t>(in, 0);
          uint32_t count = Field<uint32_t>(in, 8);
          if (count >= ORV_MAX_SEGMENTS) {
            TooLarge = true;
            break;
          }
          Add(array, count * 8u, ORV_SEGMENT_READ);
          for (uint32_t i = 0; i < count; ++i) {
            uint64_t address = 0;
            if (!SafeRead(array + 8ull * i, &address, 8)) break;
            Add(address, RECORD, code == IOCTL_PF_READ_BATCH_ANY_ADAPTER ? ORV_SEGMENT_WRITE : ORV_SEGMENT_READ);
          }
        }
        break;
      case IOCTL_PF_SET_PACKET_EVENT:
      case IOCTL_PF_SET_HW_FILTER_EVENT:
        if (inLength >= sizeof(AdapterEventRecord) && Field<uint64_t>(in, 8)) Handles.push_back(Field<uint64_t>(in, 8));
        break;
      case IOCTL_PF_SET_WAN_EVENT:
      case IOCTL_PF_SET_ADAPTER_LIST_EVENT:
        if (inLength >= sizeof(EventRecord) && Field<uint64_t>(in, 0)) Handles.push_back(Field<uint64_t>(in, 0));
        break;
      default:
        break;
    }
  }

  // A write part of the reply lies inside a buffer this request offered for writing.
  bool Offered(uint64_t address, uint32_t length) const {
    for (const auto& s : Segments)
      if ((s.Flags & ORV_SEGMENT_WRITE) && address >= s.Address && address - s.Address <= s.Length &&
          length <= s.Length - (address - s.Address))
        return true;
    return false;
  }
};

struct TReply {
  int32_t Status = STATUS_FAILED;
  std::vector<uint8_t> Output;
  std::vector<std::pair<OrvSegment, std::vector<uint8_t>>> Written;
};

// The orvdrv process over its socket. Several threads may use one handle: each reply names
// its request, and whichever thread reads a reply hands it to the thread that waits for it.
class TSocketHandle : public TDriverHandle {
 public:
  explicit TSocketHandle(int fd) : FFd(fd), FReader(fd, -1) {}
  ~TSocketHandle() override { close(FFd); }

  int32_t Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                  uint32_t* returned) override {
    *returned = 0;
    if (inLength > ORV_MAX_LENGTH || outLength > ORV_MAX_LENGTH) return STATUS_BAD_PARAMETER;
    TOutgoing request;
    request.Collect(code, in, inLength);
    if (request.TooLarge) return STATUS_BAD_PARAMETER;
    uint64_t id = FNextId.fetch_add(1);
    if (!Send(id, code, in, inLength, outLength, request)) return STATUS_FAILED;
    TReply reply;
    if (!Receive(id, reply)) return STATUS_FAILED;
    bool written = true;
    for (auto& w : reply.Written)
      written = request.Offered(w.first.Address, w.first.Length) &&
                SafeWrite(w.first.Address, w.second.data(), w.second.size()) && written;
    // A buffer that could not take its frame fails the request, as a fault in the driver would.
    if (!written) return STATUS_BAD_PARAMETER;
    *returned = uint32_t(std::min<size_t>(reply.Output.size(), outLength));
    if (*returned) std::memcpy(out, reply.Output.data(), *returned);
    return reply.Status;
  }

 private:
  bool Send(uint64_t id, uint32_t code, const void* in, uint32_t inLength, uint32_t outLength, TOutgoing& request) {
    std::vector<int> fds;
    std::vector<uint64_t> handles;
    for (uint64_t h : request.Handles) {
      // A handle that is no descriptor goes without one; the driver then refuses it.
      if (h > INT32_MAX || fcntl(int(h), F_GETFD) < 0 || fds.size() == ORV_MAX_HANDLES) continue;
      fds.push_back(int(h));
      handles.push_back(h);
    }
    OrvRequestHeader h{ORV_REQUEST_MAGIC, code, id, inLength, outLength, uint32_t(request.Segments.size()),
                       uint32_t(handles.size())};
    std::vector<uint8_t> bytes;
    size_t total = sizeof h + inLength + handles.size() * 8;
    for (const OrvSegment& s : request.Segments)
      total += sizeof s + ((s.Flags & ORV_SEGMENT_READ) ? s.Length : 0);  // at most
    bytes.reserve(total);
    auto put = [&](const void* p, size_t n) {
      bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    put(&h, sizeof h);
    put(in, inLength);
    for (OrvSegment& s : request.Segments) {
      size_t at = bytes.size();
      put(&s, sizeof s);
      if (!(s.Flags & ORV_SEGMENT_READ)) continue;
      bytes.resize(bytes.size() + s.Length);
      uint8_t* data = bytes.data() + at + sizeof s;
      uint32_t dataLength = s.Length;
      bool readable;
      if (s.Length == sizeof(INTERMEDIATE_BUFFER)) {
        // A packet record goes with its valid frame bytes only; the driver reads no more.
        readable = SafeRead(s.Address, data, INTERMEDIATE_HEADER_BYTES);
        uint32_t frameLength = 0;
        if (readable) std::memcpy(&frameLength, data + offsetof(INTERMEDIATE_BUFFER, Length), 4);
        dataLength = INTERMEDIATE_HEADER_BYTES + std::min(frameLength, MAX_ETHER_FRAME);
        readable = readable && SafeRead(s.Address + INTERMEDIATE_HEADER_BYTES, data + INTERMEDIATE_HEADER_BYTES,
                                        dataLength - INTERMEDIATE_HEADER_BYTES);
      } else {
        readable = SafeRead(s.Address, data, s.Length);
      }
      // A buffer that cannot be read goes as an empty part, so the driver finds it missing.
      OrvSegment sent{s.Address, readable ? s.Length : 0, ORV_SEGMENT_READ, readable ? dataLength : 0};
      std::memcpy(bytes.data() + at, &sent, sizeof sent);
      bytes.resize(at + sizeof sent + sent.DataLength);
    }
    for (uint64_t handle : handles) put(&handle, sizeof handle);

    std::lock_guard<std::mutex> g(FSendLock);
    size_t done = 0;
    bool first = true;
    while (done < bytes.size()) {
      iovec io{bytes.data() + done, bytes.size() - done};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ORV_MAX_HANDLES)];
      if (first && !fds.empty()) {
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      ssize_t n = sendmsg(FFd, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      first = false;
      done += size_t(n);
    }
    return true;
  }

  bool ReadExact(void* to, size_t n) { return FReader.Read(to, n); }

  bool ReadReply(uint64_t* id, TReply& reply) {
    OrvReplyHeader h;
    if (!ReadExact(&h, sizeof h) || h.Magic != ORV_REPLY_MAGIC || h.OutputLength > ORV_MAX_LENGTH ||
        h.SegmentCount > ORV_MAX_SEGMENTS)
      return false;
    *id = h.Id;
    reply.Status = h.Status;
    reply.Output.resize(h.OutputLength);
    if (!ReadExact(reply.Output.data(), h.OutputLength)) return false;
    for (uint32_t i = 0; i < h.SegmentCount; ++i) {
      OrvSegment s;
      if (!ReadExact(&s, sizeof s) || s.Length > ORV_MAX_LENGTH || s.DataLength != s.Length) return false;
      std::vector<uint8_t> data(s.Length);
      if (!ReadExact(data.data(), s.Length)) return false;
      reply.Written.emplace_back(s, std::move(data));
    }
    return true;
  }

  bool Receive(uint64_t id, TReply& reply) {
    std::unique_lock<std::mutex> g(FLock);
    for (;;) {
      auto it = FReplies.find(id);
      if (it != FReplies.end()) {
        reply = std::move(it->second);
        FReplies.erase(it);
        return true;
      }
      if (FBroken) return false;
      if (FReading) {
        FArrived.wait(g);
        continue;
      }
      FReading = true;
      g.unlock();
      uint64_t replyId = 0;
      TReply next;
      bool ok = ReadReply(&replyId, next);
      g.lock();
      FReading = false;
      if (ok)
        FReplies[replyId] = std::move(next);
      else
        FBroken = true;
      FArrived.notify_all();
    }
  }

  int FFd;
  TOrvStreamReader FReader;  // used by the one thread that reads replies at a time
  std::atomic<uint64_t> FNextId{1};
  std::mutex FSendLock;
  std::mutex FLock;
  std::condition_variable FArrived;
  std::map<uint64_t, TReply> FReplies;
  bool FReading = false;
  bool FBroken = false;
};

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
  std::string path = OrvSocketPath(name);
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // A request of a full batch goes out in one piece (within the system's limit).
  int buffer = ORV_SOCKET_BUFFER;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return nullptr;
  }
  return new TSocketHandle(fd);
}

void CloseFilterDriver(HANDLE driver) { delete AsHandle(driver); }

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
