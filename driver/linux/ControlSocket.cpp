#include "ControlSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "NdisIo.h"
#include "OrvDevice.h"

namespace {

// The caller's buffers as the request carried them: reads come from the segments that were
// sent, writes go into the segments the caller offered and are sent back.
class TSocketCaller : public IO_CALLER {
 public:
  struct TSegment {
    uint64_t Address;
    uint32_t Length;
    uint32_t Flags;
    // Only what the request carried and what the driver wrote is ever read: a segment
    // offered for writing is not cleared first (a read of 256 frames would clear 400 KB),
    // and the reply carries the ranges written, never the bytes between them.
    std::unique_ptr<uint8_t[]> Data;
    std::vector<std::pair<size_t, size_t>> Written;  // [begin, end), in order, apart

    void NoteWritten(size_t begin, size_t end) {
      // Ranges come in address order as a rule: merge with the last, else keep them sorted.
      auto at = std::lower_bound(Written.begin(), Written.end(), std::make_pair(begin, end));
      at = Written.insert(at, {begin, end});
      if (at != Written.begin() && std::prev(at)->second >= at->first) at = std::prev(at);
      while (std::next(at) != Written.end() && at->second >= std::next(at)->first) {
        at->second = std::max(at->second, std::next(at)->second);
        Written.erase(std::next(at));
      }
    }
  };

  std::vector<TSegment> Segments;
  std::vector<std::pair<uint64_t, int>> Handles;  // the caller's handle and our descriptor

  ~TSocketCaller() override {
    for (auto& h : Handles) close(h.second);
  }

  void Index() {
    for (size_t i = 0; i < Segments.size(); ++i) FByAddress.emplace(Segments[i].Address, i);
  }

  bool Probe(uint64_t address, size_t length, bool forWrite) override {
    return length == 0 || Find(address, length, forWrite ? ORV_SEGMENT_WRITE : ORV_SEGMENT_READ) != nullptr;
  }

  bool Read(uint64_t address, void* to, size_t length) override {
    if (length == 0) return true;
    TSegment* s = Find(address, length, ORV_SEGMENT_READ);
    if (!s) return false;
    std::memcpy(to, s->Data.get() + (address - s->Address), length);
    return true;
  }

  bool Write(uint64_t address, const void* from, size_t length) override {
    if (length == 0) return true;
    TSegment* s = Find(address, length, ORV_SEGMENT_WRITE);
    if (!s) return false;
    size_t offset = address - s->Address;
    std::memcpy(s->Data.get() + offset, from, length);
    s->NoteWritten(offset, offset + length);
    return true;
  }

  NTSTATUS ReferenceEvent(uint64_t handle, KEVENT** event) override {
    int fd = Descriptor(handle);
    return fd < 0 ? STATUS_INVALID_HANDLE : ReferenceEventFd(fd, event);
  }

  // A section travels like an event: a descriptor sent with the request under its handle.
  NTSTATUS ReferenceSection(uint64_t handle, int* copy) override {
    int fd = Descriptor(handle);
    return fd < 0 ? STATUS_INVALID_HANDLE : ReferenceSectionFd(fd, copy);
  }

 private:
  // Our descriptor of the caller's handle, or -1 when the request carried none for it.
  int Descriptor(uint64_t handle) const {
    for (auto& h : Handles)
      if (h.first == handle) return h.second;
    return -1;
  }

  // The segment that starts nearest below the address, when it holds the whole range.
  TSegment* Find(uint64_t address, size_t length, uint32_t flag) {
    auto it = FByAddress.upper_bound(address);
    if (it == FByAddress.begin()) return nullptr;
    TSegment& s = Segments[std::prev(it)->second];
    uint64_t offset = address - s.Address;
    if (!(s.Flags & flag) || offset > s.Length || length > s.Length - offset) return nullptr;
    return &s;
  }
  std::multimap<uint64_t, size_t> FByAddress;
};

}  // namespace

struct TControlSocketServer::TConnection {
  int Fd = -1;
  std::mutex WriteLock;
  std::mutex Lock;
  std::condition_variable Idle;
  int Outstanding = 0;
  std::unique_ptr<TOrvStreamReader> Reader;
  ~TConnection() {
    Reader.reset();
    if (Fd >= 0) close(Fd);
  }
  bool ReadExact(void* to, size_t n) { return Reader->Read(to, n); }

  bool WriteAll(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(WriteLock);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A peer that takes no replies is cut off rather than left to hold up the sender,
        // which may be the adapter's completion path.
        shutdown(Fd, SHUT_RDWR);
        return false;
      }
      done += size_t(n);
    }
    return true;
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
  FAcceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void TControlSocketServer::Stop() {
  if (FStop >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(FStop, &one, sizeof one);
  }
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> g(FLock);
    threads.swap(FThreads);
    FDone.clear();
  }
  for (auto& [number, t] : threads) t.join();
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
  return int(FThreads.size() - FDone.size());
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
      auto it = FThreads.find(number);
      finished.push_back(std::move(it->second));
      FThreads.erase(it);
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
    constexpr int32_t STATUS_REQUEST_NOT_ACCEPTED = St(0xC00000D0);
    OrvReplyHeader refusal{ORV_REPLY_MAGIC, STATUS_REQUEST_NOT_ACCEPTED, 0, 0, 0};
    [[maybe_unused]] ssize_t n = send(fd, &refusal, sizeof refusal, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++FRefused;
    close(fd);
    return;
  }
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A reply of a full batch (256 frames) goes out in one piece, without waiting for the
  // peer to drain the socket part by part.
  int buffer = ORV_SOCKET_BUFFER;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  auto c = std::make_shared<TConnection>();
  c->Fd = fd;
  c->Reader = std::make_unique<TOrvStreamReader>(fd, FStop);
  std::lock_guard<std::mutex> g(FLock);
  const uint64_t number = FNext++;
  // The thread reports its end, so the accepting thread joins it before long.
  FThreads.emplace(number, std::thread([this, c, number] {
                     Serve(c);
                     std::lock_guard<std::mutex> g(FLock);
                     FDone.push_back(number);
                     const uint64_t one = 1;
                     [[maybe_unused]] ssize_t n = write(FFinished, &one, sizeof one);
                   }));
}

void TControlSocketServer::Serve(std::shared_ptr<TConnection> c) {
  std::unique_ptr<TDeviceFile> file = TDeviceFile::Open(FDeviceName);
  if (!file) return;
  for (;;) {
    OrvRequestHeader h;
    if (!c->ReadExact(&h, sizeof h)) break;
    if (h.Magic != ORV_REQUEST_MAGIC || h.InputLength > ORV_MAX_LENGTH || h.OutputLength > ORV_MAX_LENGTH ||
        h.SegmentCount > ORV_MAX_SEGMENTS || h.HandleCount > ORV_MAX_HANDLES || c->Reader->Fds.size() < h.HandleCount)
      break;
    std::vector<uint8_t> input(h.InputLength);
    if (!c->ReadExact(input.data(), input.size())) break;
    auto caller = std::make_unique<TSocketCaller>();
    uint64_t total = 0;
    bool ok = true;
    for (uint32_t i = 0; i < h.SegmentCount && ok; ++i) {
      OrvSegment s;
      ok = c->ReadExact(&s, sizeof s);
      total += s.Length;
      if (!ok || s.Length > ORV_MAX_LENGTH || total > ORV_MAX_SEGMENT_BYTES || s.DataLength > s.Length ||
          (s.DataLength && !(s.Flags & ORV_SEGMENT_READ))) {
        ok = false;
        break;
      }
      TSocketCaller::TSegment segment{s.Address, s.Length, s.Flags,
                                      std::unique_ptr<uint8_t[]>(new uint8_t[s.Length ? s.Length : 1]), {}};
      ok = c->ReadExact(segment.Data.get(), s.DataLength);
      // The part of a readable segment that the request did not carry reads as zero.
      if (s.Flags & ORV_SEGMENT_READ) std::memset(segment.Data.get() + s.DataLength, 0, s.Length - s.DataLength);
      caller->Segments.push_back(std::move(segment));
    }
    for (uint32_t i = 0; i < h.HandleCount && ok; ++i) {
      uint64_t handle;
      ok = c->ReadExact(&handle, sizeof handle);
      caller->Handles.emplace_back(handle, c->Reader->Fds.front());
      c->Reader->Fds.pop_front();
    }
    if (!ok) break;
    caller->Index();
    {
      std::lock_guard<std::mutex> g(c->Lock);
      ++c->Outstanding;
    }
    TSocketCaller* raw = caller.release();
    uint64_t id = h.Id;
    file->Submit(raw, h.Code, input.data(), h.InputLength, h.OutputLength, [c, raw, id](TIoResult&& r) {
      std::unique_ptr<TSocketCaller> owned(raw);
      OrvReplyHeader reply{ORV_REPLY_MAGIC, r.Status, id, uint32_t(r.Output.size()), 0};
      size_t total = sizeof reply + r.Output.size();
      for (auto& s : owned->Segments)
        for (auto& [begin, end] : s.Written) total += sizeof(OrvSegment) + (end - begin), ++reply.SegmentCount;
      std::vector<uint8_t> bytes;
      bytes.reserve(total);
      auto put = [&](const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
      };
      put(&reply, sizeof reply);
      put(r.Output.data(), r.Output.size());
      for (auto& s : owned->Segments)
        for (auto& [begin, end] : s.Written) {
          OrvSegment written{s.Address + begin, uint32_t(end - begin), ORV_SEGMENT_WRITE, uint32_t(end - begin)};
          put(&written, sizeof written);
          put(s.Data.get() + begin, end - begin);
        }
      c->WriteAll(bytes);  // a peer that has gone simply misses its reply
      std::lock_guard<std::mutex> g(c->Lock);
      if (--c->Outstanding == 0) c->Idle.notify_all();
    });
  }
  // The handle closes only after its last request has finished.
  std::unique_lock<std::mutex> g(c->Lock);
  c->Idle.wait(g, [&] { return c->Outstanding == 0; });
  g.unlock();
  file.reset();
  shutdown(c->Fd, SHUT_RDWR);
}
