#include "ControlSocket.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "NdisIo.h"
#include "OrvDevice.h"

namespace {

constexpr NTSTATUS STATUS_REQUEST_NOT_ACCEPTED = St(0xC00000D0);
// Lowest and highest user addresses that a channel may lie at.
constexpr uint64_t USER_LOWEST = 0x10000;
constexpr uint64_t USER_LIMIT = 0x0000800000000000ull;

// The caller as its requests reach the driver: its addresses are those of its channel, found
// in the host's mapping of it; its handles are the descriptors the request carried.
class TChannelCaller : public IO_CALLER {
 public:
  uint64_t Base = 0, Length = 0;
  uint8_t* Mapped = nullptr;  // nullptr: no channel, every address faults
  std::vector<std::pair<uint64_t, int>> Handles;  // the caller's handle and our descriptor

  ~TChannelCaller() override { CloseHandles(); }

  void CloseHandles() {
    for (auto& h : Handles) close(h.second);
    Handles.clear();
  }

  bool Probe(uint64_t address, size_t length, bool) override { return length == 0 || Inside(address, length); }

  bool Read(uint64_t address, void* to, size_t length) override {
    if (length == 0) return true;
    if (!Inside(address, length)) return false;
    std::memcpy(to, Mapped + (address - Base), length);
    return true;
  }

  bool Write(uint64_t address, const void* from, size_t length) override {
    if (length == 0) return true;
    if (!Inside(address, length)) return false;
    std::memcpy(Mapped + (address - Base), from, length);
    return true;
  }

  NTSTATUS ReferenceEvent(uint64_t handle, KEVENT** event) override {
    const int fd = Descriptor(handle);
    return fd < 0 ? STATUS_INVALID_HANDLE : ReferenceEventFd(fd, event);
  }

  // A section travels like an event: a descriptor sent with the request under its handle.
  NTSTATUS ReferenceSection(uint64_t handle, int* copy) override {
    const int fd = Descriptor(handle);
    return fd < 0 ? STATUS_INVALID_HANDLE : ReferenceSectionFd(fd, copy);
  }

 private:
  bool Inside(uint64_t address, size_t length) const {
    return Mapped && address >= Base && address - Base <= Length && length <= Length - (address - Base);
  }

  // Our descriptor of the caller's handle, or -1 when the request carried none for it.
  int Descriptor(uint64_t handle) const {
    for (auto& h : Handles)
      if (h.first == handle) return h.second;
    return -1;
  }
};

}  // namespace

struct TControlSocketServer::TRequest : TIoRequest {
  TConnection* Connection = nullptr;
  uint64_t Id = 0;
  TChannelCaller Caller;
};

struct TControlSocketServer::TConnection {
  TConnection(int fd, pid_t peer) : Fd(fd), Peer(peer), Reader(fd, -1) {}
  ~TConnection() {
    IoFreeSectionMdl(Channel);
    close(Fd);
  }

  const int Fd;
  const pid_t Peer;         // the connected process, which the handle is opened for
  TOrvStreamReader Reader;  // the serving thread's
  std::unique_ptr<TDeviceFile> File;
  SECTION_MDL* Channel = nullptr;  // the caller's channel, mapped
  uint64_t ChannelBase = 0;        // where the caller maps it
  std::mutex WriteLock;
  std::mutex Lock;  // Outstanding, Free
  std::condition_variable Idle;
  int Outstanding = 0;
  std::vector<std::unique_ptr<TRequest>> Free;

  TRequest* TakeRequest() {
    {
      std::lock_guard<std::mutex> g(Lock);
      if (!Free.empty()) {
        TRequest* r = Free.back().release();
        Free.pop_back();
        return r;
      }
    }
    auto* r = new TRequest;
    r->Connection = this;
    r->Done = &Finished;
    return r;
  }

  // Takes a request back for the next one; the last outstanding lets the connection end.
  void GiveBack(TRequest* r, bool outstanding) {
    r->Caller.CloseHandles();
    std::lock_guard<std::mutex> g(Lock);
    Free.emplace_back(r);
    if (outstanding && --Outstanding == 0) Idle.notify_all();
  }

  static void Finished(TIoRequest* io) {
    auto* r = static_cast<TRequest*>(io);
    r->Connection->Reply(r->Id, r->Status, r->SystemBuffer.data(), r->Returned);
    r->Connection->GiveBack(r, true);
  }

  // A peer that has gone simply misses its reply; one that takes none is cut off rather than
  // left to hold up the sender, which may be an adapter's completion path.
  void Reply(uint64_t id, NTSTATUS status, const uint8_t* output, uint32_t length) {
    OrvReplyHeader h{ORV_REPLY_MAGIC, status, id, length};
    iovec parts[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(output), length}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = length ? 2 : 1;
    std::lock_guard<std::mutex> g(WriteLock);
    if (!OrvSendAll(Fd, m)) shutdown(Fd, SHUT_RDWR);
  }

  // Maps the channel the request hands over: once, sealed against shrinking, in the user
  // range of addresses.
  NTSTATUS MapChannel(TRequest* r, uint32_t inputLength) {
    OrvChannelRecord record;
    if (inputLength != sizeof record || r->Caller.Handles.size() != 1) return STATUS_INVALID_PARAMETER;
    std::memcpy(&record, r->SystemBuffer.data(), sizeof record);
    if (record.Length == 0 || record.Length > ORV_MAX_CHANNEL || record.Address < USER_LOWEST ||
        record.Address >= USER_LIMIT || record.Length > USER_LIMIT - record.Address)
      return STATUS_INVALID_PARAMETER;
    if (Channel) return STATUS_ADDRESS_ALREADY_EXISTS;
    SECTION_MDL* m = IoAllocateSectionMdl(uint32_t(record.Length));
    if (!m) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = MmProbeAndLockSection(m, &r->Caller, r->Caller.Handles[0].first);
    if (NT_SUCCESS(status) && !MmMapLockedSection(m)) status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
      IoFreeSectionMdl(m);
      return status;
    }
    Channel = m;
    ChannelBase = record.Address;
    return STATUS_SUCCESS;
  }
};

TControlSocketServer::TControlSocketServer(std::string deviceName) : FDeviceName(std::move(deviceName)) {}

TControlSocketServer::~TControlSocketServer() { Stop(); }

bool TControlSocketServer::Start(const std::string& path) {
  FPath = path.empty() ? OrvSocketPath(FDeviceName) : path;
  sockaddr_un address{};
  if (FPath.empty() || FPath.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  auto slash = FPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ForceDirectories(FPath.substr(0, slash));
  struct stat st;
  // A socket left by an earlier run is replaced; any other file is not touched.
  if (lstat(FPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(FPath.c_str());
  FListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FStop = eventfd(0, EFD_CLOEXEC);
  FFinished = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FListen < 0 || FStop < 0 || FFinished < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, FPath.c_str(), FPath.size() + 1);
  // Nobody can connect before listen(), so the mode is set before anyone could.
  if (bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || chmod(FPath.c_str(), 0600) != 0 ||
      listen(FListen, 16) != 0) {
    int e = errno;
    close(FListen);
    FListen = -1;
    errno = e;
    return false;
  }
  FStopping = false;
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void TControlSocketServer::Stop() {
  if (FStop >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(FStop, &one, sizeof one);
  }
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::map<uint64_t, TServed> served;
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
    served.swap(FServed);
    FDone.clear();
  }
  // Each connection's thread ends with its stream.
  for (auto& [number, s] : served) shutdown(s.Connection->Fd, SHUT_RDWR);
  for (auto& [number, s] : served) s.Thread.join();
  if (FListen >= 0) {
    close(FListen);
    unlink(FPath.c_str());
    FListen = -1;
  }
  for (int* fd : {&FStop, &FFinished}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::lock_guard<std::mutex> g(FLock);
  FDone.clear();
}

int TControlSocketServer::Connections() {
  std::lock_guard<std::mutex> g(FLock);
  return int(FServed.size() - FDone.size());
}

void TControlSocketServer::AcceptLoop() {
  pollfd fds[3] = {{FListen, POLLIN, 0}, {FFinished, POLLIN, 0}, {FStop, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[1].revents) Reap();
    if (fds[0].revents) Accept();
  }
}

void TControlSocketServer::Reap() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = read(FFinished, &v, sizeof v);
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (uint64_t number : FDone) {
      auto it = FServed.find(number);
      finished.push_back(std::move(it->second.Thread));
      FServed.erase(it);
    }
    FDone.clear();
  }
  for (auto& t : finished) t.join();
}

void TControlSocketServer::Accept() {
  int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || (peer.uid != 0 && peer.uid != geteuid())) {
    ++FRefused;
    close(fd);
    return;
  }
  if (Connections() >= MaxConnections) {
    // Told, not just dropped: the peer reads why before the end of the stream.
    OrvReplyHeader refusal{ORV_REPLY_MAGIC, STATUS_REQUEST_NOT_ACCEPTED, 0, 0};
    [[maybe_unused]] ssize_t n = send(fd, &refusal, sizeof refusal, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++FRefused;
    close(fd);
    return;
  }
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto c = std::make_shared<TConnection>(fd, peer.pid);
  std::lock_guard<std::mutex> g(FLock);
  const uint64_t number = FNext++;
  // The thread reports its end, so the accepting thread joins it before long.
  FServed.emplace(number, TServed{std::thread([this, c, number] {
                                    Serve(c);
                                    std::lock_guard<std::mutex> g(FLock);
                                    if (FStopping) return;
                                    FDone.push_back(number);
                                    const uint64_t one = 1;
                                    [[maybe_unused]] ssize_t n = write(FFinished, &one, sizeof one);
                                  }),
                                  c});
}

void TControlSocketServer::Serve(const std::shared_ptr<TConnection>& c) {
  c->File = TDeviceFile::Open(FDeviceName, uint32_t(c->Peer));
  if (!c->File) return;
  TOrvStreamReader& in = c->Reader;
  for (;;) {
    OrvRequestHeader h;
    if (!in.Read(&h, sizeof h)) break;
    if (h.Magic != ORV_REQUEST_MAGIC || h.InputLength > ORV_MAX_LENGTH || h.OutputLength > ORV_MAX_LENGTH ||
        h.HandleCount > ORV_MAX_HANDLES || in.Fds.size() < h.HandleCount)
      break;
    TRequest* r = c->TakeRequest();
    bool ok = in.Read(r->Prepare(h.InputLength, h.OutputLength), h.InputLength);
    for (uint32_t i = 0; i < h.HandleCount && ok; ++i) {
      uint64_t handle;
      ok = in.Read(&handle, sizeof handle);
      r->Caller.Handles.emplace_back(handle, in.Fds.front());
      in.Fds.pop_front();
    }
    if (!ok) {
      c->GiveBack(r, false);
      break;
    }
    if (h.Code == ORV_CHANNEL_CODE) {
      c->Reply(h.Id, c->MapChannel(r, h.InputLength), nullptr, 0);
      c->GiveBack(r, false);
      continue;
    }
    r->Id = h.Id;
    r->Caller.Mapped = c->Channel ? c->Channel->MappedSystemVa : nullptr;
    r->Caller.Base = c->ChannelBase;
    r->Caller.Length = c->Channel ? c->Channel->ByteCount : 0;
    {
      std::lock_guard<std::mutex> g(c->Lock);
      ++c->Outstanding;
    }
    c->File->Submit(r, &r->Caller, h.Code, h.InputLength, h.OutputLength);
  }
  // The handle closes only after its last request has finished.
  std::unique_lock<std::mutex> g(c->Lock);
  c->Idle.wait(g, [&] { return c->Outstanding == 0; });
  c->Free.clear();
  g.unlock();
  c->File.reset();
  // The channel goes with the connection's end, not when its thread is joined later.
  IoFreeSectionMdl(c->Channel);
  c->Channel = nullptr;
  shutdown(c->Fd, SHUT_RDWR);
}
