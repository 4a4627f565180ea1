// The driver's control device served on a Unix stream socket, for callers in other
// processes. Each connection is one open handle. A caller first hands over its channel, a
// sealed memfd that both processes map: the records its requests name lie there, so the
// driver reads and writes them in place, and a batch of frames costs no system call per frame.
// Requests carry their events and sections as descriptors; replies carry the request's id, so
// a request that pends holds up no other. Serving a request allocates nothing: the requests of
// a connection are kept and reused. Only the owner may connect: the socket is mode 0600 and a
// peer that is neither root nor the user running the host is turned away.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TControlSocketServer {
 public:
  // Serves the registered device with this link name ("ORVDRV").
  explicit TControlSocketServer(std::string deviceName);
  ~TControlSocketServer();  // Stop()
  TControlSocketServer(const TControlSocketServer&) = delete;
  TControlSocketServer& operator=(const TControlSocketServer&) = delete;

  // Listens on the path (OrvSocketPath of the device name when empty); false with errno
  // when the socket cannot be set up.
  bool Start(const std::string& path = "");
  // Stops listening, ends every connection (closing its handle) and waits for them.
  void Stop();
  const std::string& Path() const { return FPath; }
  // Peers turned away since the start: not the owner, or past the connection limit.
  int Refused() const { return FRefused.load(); }
  // Connections served now.
  int Connections();

  // Connections served at once; one more is told so (a reply with id 0 and the status
  // STATUS_REQUEST_NOT_ACCEPTED) and closed.
  static constexpr int MaxConnections = 64;

 private:
  struct TConnection;
  struct TRequest;
  void AcceptLoop();
  void Accept();
  void Reap();
  void Serve(const std::shared_ptr<TConnection>& c);

  std::string FDeviceName, FPath;
  int FListen = -1;
  int FStop = -1;      // eventfd that ends the accepting loop
  int FFinished = -1;  // eventfd: a connection's thread has finished and waits to be joined
  std::thread FAcceptThread;
  std::mutex FLock;
  struct TServed {
    std::thread Thread;
    std::shared_ptr<TConnection> Connection;
  };
  std::map<uint64_t, TServed> FServed;  // by connection number
  std::vector<uint64_t> FDone;          // connections whose thread has finished
  uint64_t FNext = 0;
  bool FStopping = false;
  std::atomic<int> FRefused{0};
};
