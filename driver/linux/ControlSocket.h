// The driver's control device served on a Unix stream socket, for callers in other
// processes. Each connection is one open handle; its requests carry the caller's referenced
// buffers inline and its events as descriptors, and replies carry the request's id, so a
// request that pends holds up no other. Only the owner may connect: the socket is mode 0600
// and a peer that is neither root nor the user running the host is turned away.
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
  void AcceptLoop();
  void Accept();
  void Reap();
  void Serve(std::shared_ptr<TConnection> c);

  std::string FDeviceName, FPath;
  int FListen = -1;
  int FStop = -1;      // eventfd that ends every loop
  int FFinished = -1;  // eventfd: a connection's thread has finished and waits to be joined
  std::thread FAcceptThread;
  std::mutex FLock;
  std::map<uint64_t, std::thread> FThreads;  // by connection number
  std::vector<uint64_t> FDone;               // connections whose thread has finished
  uint64_t FNext = 0;
  std::atomic<int> FRefused{0};
};
