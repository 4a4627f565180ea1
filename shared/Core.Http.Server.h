// The base of every HTTP endpoint of the service. Each request runs through one sequence on
// its connection's thread: method check, body unpacking, optional login, a virtual handler,
// and an answer that is gzip-compressed when both sides allow it. A handler that wants the
// client to see an HTTP status raises ECoreHttpException.
//
// Outside input is bounded: the raw and the unpacked body have size caps (checked before the
// login), connections have a limit, and a connection that sends or reads too slowly is
// closed, so that no client can hold a thread or memory for ever.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Sets.h"
#include "StringList.h"
#include "SysUtils.h"

struct MHD_Daemon;

enum class TCoreHttpMethod : uint8_t { hmGet, hmPost };
using TCoreHttpMethods = TSet<TCoreHttpMethod>;

// An HTTP status for the client. 302: the message is the Location; 401: the realm of the
// Basic challenge; 403 and 404: the body text; any other code: the status alone.
class ECoreHttpException : public Exception {
 public:
  ECoreHttpException(int32_t code, std::string message) : Exception(std::move(message)), FCode(code) {}
  const char* ClassName() const noexcept override { return "ECoreHttpException"; }
  int32_t Code() const noexcept { return FCode; }

 private:
  int32_t FCode;
};

[[noreturn]] void RaiseHttpError(int32_t code, const std::string& message);

// One request as a handler sees it.
class TCoreHttpRequest {
 public:
  std::string URI;       // the request target as sent
  std::iostream* Body = nullptr;  // nullptr for GET; the (unpacked) body of a POST
  std::string Document;  // the path, percent-decoded
  std::string RemoteIP;
  std::string UserName;  // '' without login
  std::string Password;  // '' without login
  int32_t UserLevel = 0;
  const TStringList* Params = nullptr;  // "name=value" lines from the query and a form body

  // The value of the first parameter of that name (letter case aside); '' when absent.
  std::string GetParam(std::string_view name) const;
};

class TCoreHttpResponse {
 public:
  std::string ContentType;
  std::stringstream Body;
};

// A request as it came off the connection, and the answer that goes back on it.
struct TCoreHttpRawRequest {
  std::string Method;  // as sent: "GET", "POST", "HEAD", ...
  std::string URI;
  std::string RemoteIP;
  std::string ContentType;
  std::string ContentEncoding;
  std::string AcceptEncoding;
  std::string Authorization;
  std::string Body;
};

struct TCoreHttpRawResponse {
  int32_t Status = 200;
  std::string ContentType;      // none when empty
  std::string ContentEncoding;  // none when empty
  std::string Location;         // none when empty
  std::string Realm;            // a Basic challenge when not empty
  std::string Body;
};

// What one server allows a client. The times are seconds; changes take effect at the next
// Start.
struct TCoreHttpLimits {
  uint32_t MaxConnections = 64;
  // A connection that moves no byte for this long is closed.
  uint32_t IdleTimeout = 30;
  // A request (from the end of the previous one) may take the idle time-out plus this long,
  // plus a second for every MinTransferRate bytes of its body and of its answer; the
  // handler's own time does not count.
  uint32_t RequestTimeout = 30;
  uint32_t MinTransferRate = 4096;
  // Bodies above these sizes are answered 413, raw as received and unpacked from gzip.
  uint64_t MaxBodySize = 64ull << 20;
  uint64_t MaxUnpackedBodySize = 256ull << 20;
};

// The subclass must call Stop in its own destructor: connection threads call its handlers
// until Stop returns.
class TCoreHttpServer {
 public:
  TCoreHttpServer();
  TCoreHttpServer(const TCoreHttpServer&) = delete;
  TCoreHttpServer& operator=(const TCoreHttpServer&) = delete;
  virtual ~TCoreHttpServer();

  // Binds to every IPv4 address on the port and listens; nothing when active already. A port
  // that cannot be bound raises EOSError.
  void Start();
  // Closes the listening socket and every connection, waiting for running handlers (so a
  // handler must not stop its own server); the next Start binds afresh on the current port.
  void Stop();
  bool IsActive() const;
  // The port of the next Start; 0 lets the system choose one.
  void SetPort(uint16_t port);
  uint16_t GetPort() const;
  // The bound ports while active (one), none while stopped.
  std::vector<uint16_t> GetBoundPorts() const;
  // With keep-alive off every answer closes its connection.
  void SetKeepAlive(bool value);
  void SetLimits(const TCoreHttpLimits& limits);
  TCoreHttpLimits Limits() const;

  void SetAllowedMethods(TCoreHttpMethods value) { FAllowedMethods = value; }
  void SetLoginMethods(TCoreHttpMethods value) { FLoginMethods = value; }
  void SetCompression(bool value) { FCompression = value; }
  TCoreHttpMethods AllowedMethods() const { return FAllowedMethods; }
  TCoreHttpMethods LoginMethods() const { return FLoginMethods; }
  bool Compression() const { return FCompression; }

  // The MIME type of a file name by its extension; "application/octet-stream" when unknown.
  static std::string GetMIMEType(std::string_view fileName);

  // The dispatcher: method check, body unpacking, login, handler, answer. An
  // ECoreHttpException from any step becomes its status; other exceptions leave it.
  TCoreHttpRawResponse HandleCommand(TCoreHttpRawRequest raw);
  // HandleCommand with every other exception answered 500 with its message.
  TCoreHttpRawResponse ServeRequest(TCoreHttpRawRequest raw);

 protected:
  virtual void DoPost(TCoreHttpRequest& request, TCoreHttpResponse& response);
  virtual void DoGet(TCoreHttpRequest& request, TCoreHttpResponse& response);
  virtual bool AuthorizePost(const std::string& user, const std::string& password, int32_t& userLevel);
  virtual bool AuthorizeGet(const std::string& user, const std::string& password, int32_t& userLevel);

 private:
  class TWatchdog;

  void WriteResponse(const TCoreHttpRawRequest& raw, TCoreHttpResponse& response, TCoreHttpRawResponse& out) const;

  // The connection side: the library's callbacks.
  friend struct TCoreHttpGlue;

  TCoreHttpMethods FAllowedMethods;
  TCoreHttpMethods FLoginMethods;
  bool FCompression = false;

  std::mutex FRunLock;       // one Start or Stop at a time
  mutable std::mutex FLock;  // the fields below
  uint16_t FPort = 0;
  bool FKeepAlive = false;
  TCoreHttpLimits FLimits;
  // What a Start fixed for its run; connection threads read it without the lock.
  uint16_t FBoundPort = 0;
  bool FRunKeepAlive = false;
  TCoreHttpLimits FRunLimits;
  MHD_Daemon* FDaemon = nullptr;
  std::unique_ptr<TWatchdog> FWatchdog;  // lives while the daemon runs
};
