// The base of every HTTP endpoint of the service. Each request runs through one sequence:
// method check, login, body caps, body unpacking, a virtual handler, and an answer that is
// gzip-compressed when both sides allow it. A handler that wants the client to see an HTTP
// status raises ECoreHttpException.
//
// Outside input is bounded. One thread polls every connection; a connection that only waits
// for bytes costs no thread of its own, so a server may hold many, as many as the open-file
// limit leaves it. When all are taken, a connection whose request has not passed a login is
// closed to make room for a new one, the one that began first; logged-in requests keep theirs.
// Logins run one at a time on a thread of their own, handlers on worker threads, so a
// handler may take long and a login may wait for the locks it takes; an address whose logins
// keep failing is slowed down. The credentials that the headers and the URL carry are checked
// before any of the body is read, and a refused request is answered without reading it; a body
// is unpacked only after its login. Each client address may hold a few connections; a
// request's headers have a short deadline and its body a minimum rate; the raw and the
// unpacked body have size caps; and what requests hold (bodies, the handler's copies, answers)
// has a bound, of which one address may hold a share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // When the request had arrived whole, its body too, and went to wait for a worker.
  std::chrono::steady_clock::time_point ArrivedAt = std::chrono::steady_clock::now();

  // The value of the first parameter of that name (letter case aside); '' when absent.
  std::string GetParam(std::string_view name) const;
  // Whether the client's connection is still open (always, for a request without one).
  bool ClientConnected() const;

 private:
  friend struct TCoreHttpGlue;
  int FClientSocket = -1;
};

// A string buffer that takes each byte from a bound (when it has one) before it keeps it, as
// many times as asked: a buffer that is copied as it grows may hold twice what it keeps. Once
// the bound refuses, it keeps nothing more but goes on counting, so that a writer can still
// tell how much it would have held.
class TCoreHttpBoundedBuffer : public std::stringbuf {
 public:
  using TTake = std::function<bool(uint64_t)>;
  TCoreHttpBoundedBuffer() = default;
  void SetTake(TTake take, uint32_t times) {
    FTake = std::move(take);
    FTimes = times;
  }
  bool Refused() const { return FRefused; }
  // The bytes put so far, kept or not.
  uint64_t Size() const { return FSize; }
  // What it took from the bound.
  uint64_t Taken() const { return FTaken; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  bool Take(uint64_t n);

  TTake FTake;
  uint32_t FTimes = 1;
  bool FInPut = false;  // inside xsputn, which has taken its bytes already
  bool FRefused = false;
  uint64_t FSize = 0;
  uint64_t FTaken = 0;  // from the bound, ahead of need by up to a page
};

class TCoreHttpResponse {
  friend class TCoreHttpServer;
  TCoreHttpBoundedBuffer FBuffer;  // first: Body is made over it

 public:
  TCoreHttpResponse() : Body(&FBuffer) {}
  TCoreHttpResponse(const TCoreHttpResponse&) = delete;
  TCoreHttpResponse& operator=(const TCoreHttpResponse&) = delete;

  std::string ContentType;
  // What the handler writes. For a request under the bound on what requests hold, each byte
  // counts against it as it is written (the buffer's spare room while it grows aside); past
  // the bound the rest is dropped and the request answered 503.
  std::iostream Body;
  // An answer of stored bytes that other answers may share: sent as it stands, in place of
  // Body, without a copy of its own.
  std::shared_ptr<const std::string> SharedBody;

  // What Body holds.
  std::string str() const { return FBuffer.str(); }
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
  // Sent in place of Body when set (TCoreHttpResponse::SharedBody).
  std::shared_ptr<const std::string> SharedBody;
};

// What one server allows its clients. The times are seconds; changes take effect at the next
// Start.
struct TCoreHttpLimits {
  // Connections at once. A connection that arrives at the limit is given room: the connection
  // whose request has not passed a login (headers still coming, a form body read before the
  // login, a login waiting its turn, a refusal being sent) and that began it first is closed;
  // only when there is none is the new one closed. Start shrinks this to what the open-file
  // limit leaves the server.
  uint32_t MaxConnections = 512;
  // Connections of one client address at once; one more is closed as soon as it is accepted.
  uint32_t MaxConnectionsPerAddress = 8;
  // A request's headers must be complete this long after its first byte arrived, and a form
  // body that is read before the login (it may carry the credentials) this long after them.
  uint32_t HeaderTimeout = 5;
  // A connection that moves no byte for this long is closed.
  uint32_t IdleTimeout = 30;
  // Once its headers are in, a request may take the idle time-out plus this long, plus a
  // second for every MinTransferRate bytes of its body, and again of its answer; the login's
  // and the handler's own time do not count. A body never earns more than that first span
  // ahead: one that stalls after a fast start is cut like one that never came.
  uint32_t RequestTimeout = 30;
  uint32_t MinTransferRate = 4096;
  // Bodies above these sizes are answered 413, raw as received and unpacked from gzip
  // (unless BodyCaps grants a request more).
  uint64_t MaxBodySize = 64ull << 20;
  uint64_t MaxUnpackedBodySize = 256ull << 20;
  // A form body whose parameters may carry the login is read before the login up to this size;
  // a larger one is answered 413 unread.
  uint64_t MaxLoginFormSize = 64ull << 10;
  // What the requests of the server hold together: their bodies as they arrive, raw and
  // unpacked, what their handlers hold besides (HandlerHolds) and their answers as they are
  // written and until sent. A request that would pass it, or pass MaxHeldPerAddress for its
  // client address, is answered 503 (after the rest of its body has been read and dropped);
  // one whose body and handler's holds could never fit the smaller of the two is 413.
  uint64_t MaxHeldBodies = 256ull << 20;
  uint64_t MaxHeldPerAddress = 64ull << 20;
  // Handlers of requests under that bound that run at once (others wait their turn without a
  // thread), and worker threads for handlers in all.
  uint32_t MaxSharedHandlers = 4;
  uint32_t MaxWorkers = 64;
  // After this many failed logins of one address within a minute, each further login of it
  // waits LoginDelayMs, one after the other; one that would wait more than ten delays is
  // answered 503 at once.
  uint32_t FailedLoginsBeforeDelay = 10;
  uint32_t LoginDelayMs = 1000;
};

// How large one request's body may be, and whether what it holds counts against
// MaxHeldBodies (a shared request), which also makes its handler wait for one of
// MaxSharedHandlers.
struct TCoreHttpBodyCaps {
  uint64_t MaxBody = 0;
  uint64_t MaxUnpacked = 0;
  bool Shared = true;
};

struct TCoreHttpExchange;

// The subclass must call Stop in its own destructor: worker threads call its handlers until
// Stop returns.
class TCoreHttpServer {
 public:
  TCoreHttpServer();
  TCoreHttpServer(const TCoreHttpServer&) = delete;
  TCoreHttpServer& operator=(const TCoreHttpServer&) = delete;
  virtual ~TCoreHttpServer();

  // Binds to every IPv4 address on the port and listens; nothing when active already. A port
  // that cannot be bound raises EOSError.
  void Start();
  // Closes the listening socket and every connection, waiting for running logins and handlers
  // (so a handler must not stop its own server); requests still waiting for a worker are
  // answered 503. The next Start binds afresh on the current port.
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
  // The limits in force while active: those set, fitted to the open-file limit.
  TCoreHttpLimits RunLimits() const;
  // What the shared requests hold now (see MaxHeldBodies).
  uint64_t HeldBytes() const;

  void SetAllowedMethods(TCoreHttpMethods value) { FAllowedMethods = value; }
  void SetLoginMethods(TCoreHttpMethods value) { FLoginMethods = value; }
  void SetCompression(bool value) { FCompression = value; }
  TCoreHttpMethods AllowedMethods() const { return FAllowedMethods; }
  TCoreHttpMethods LoginMethods() const { return FLoginMethods; }
  bool Compression() const { return FCompression; }

  // The MIME type of a file name by its extension; "application/octet-stream" when unknown.
  static std::string GetMIMEType(std::string_view fileName);

  // The dispatcher over a request whose body is all there: method check, login, body caps,
  // unpacking, handler, answer. An ECoreHttpException from any step becomes its status; other
  // exceptions leave it.
  TCoreHttpRawResponse HandleCommand(TCoreHttpRawRequest raw);
  // HandleCommand with every other exception answered 500 with its message.
  TCoreHttpRawResponse ServeRequest(TCoreHttpRawRequest raw);

 protected:
  virtual void DoPost(TCoreHttpRequest& request, TCoreHttpResponse& response);
  virtual void DoGet(TCoreHttpRequest& request, TCoreHttpResponse& response);
  virtual bool AuthorizePost(const std::string& user, const std::string& password, int32_t& userLevel);
  virtual bool AuthorizeGet(const std::string& user, const std::string& password, int32_t& userLevel);
  // The body caps of a request once it has logged in (UserName and UserLevel set), or of any
  // request on a server without login: the limits' caps, shared.
  virtual TCoreHttpBodyCaps BodyCaps(const TCoreHttpRequest& request) const;
  // What the handler of a shared request will hold besides its (unpacked) body, which is
  // given: it counts against the bound until the answer is made. None by default.
  virtual uint64_t HandlerHolds(const TCoreHttpRequest& request, std::string_view body) const;
  // The failed logins of one client address within a minute (address "" for those of further
  // addresses beyond what is tracked one by one), called once the minute is over and at Stop.
  // Nothing by default.
  virtual void LoginsFailed(const std::string& address, uint32_t count);
  // Start shrank the connection limits (limits: those now in force) to fit what the open-file
  // limit (openFiles) leaves after the descriptors already open and the other servers of the
  // process. Logged as a warning by default.
  virtual void LimitsFitted(const TCoreHttpLimits& limits, uint64_t openFiles);

 private:
  class TWatchdog;
  class TWorkers;
  class TLoginFailures;
  enum class TNext : uint8_t { Login, Body };
  // What became of body bytes: taken (kept, or dropped for a refused or a GET body), or past
  // the cap, which ends the connection.
  enum class TBodyStep : uint8_t { Taken, Cut };

  // The dispatcher's steps (Core.Http.Server.cpp). Each raises ECoreHttpException for an
  // answer that ends the request.
  TNext Begin(TCoreHttpExchange& exchange);
  void Login(TCoreHttpExchange& exchange);
  void CheckLength(TCoreHttpExchange& exchange);
  // Takes body bytes as they arrive.
  TBodyStep AcceptBody(TCoreHttpExchange& exchange, const char* data, size_t size);
  TCoreHttpRawResponse Finish(TCoreHttpExchange& exchange);
  // The request passed its login: its connection is no longer closed to make room.
  void LoggedIn(TCoreHttpExchange& exchange) noexcept;
  // Raises 413 when bytes could never fit the bound or an address's share, else 503.
  [[noreturn]] void RefuseHeld(uint64_t bytes) const;
  bool TakeHeld(const std::string& address, uint64_t bytes);
  // Takes as much as the bound and the address's share allow up to most, if that is at least
  // least; what it took.
  uint64_t TakeHeldUpTo(const std::string& address, uint64_t most, uint64_t least);
  void GiveHeld(const std::string& address, uint64_t bytes) noexcept;
  // Whether bytes more would fit the bound and the address's share now (nothing taken).
  bool HeldRoom(const std::string& address, uint64_t bytes) const;
  // Sends the counts of failed logins whose minute is over (all with all) to LoginsFailed.
  void ReportFailedLogins(bool all);
  void WriteResponse(const TCoreHttpRawRequest& raw, TCoreHttpResponse& response, TCoreHttpRawResponse& out) const;

  // The connection side: the library's callbacks.
  friend struct TCoreHttpGlue;
  friend struct TCoreHttpExchange;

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
  std::unique_ptr<TWatchdog> FWatchdog;  // live while the daemon runs
  std::unique_ptr<TWorkers> FWorkers;
  // Logins run one at a time, on a thread of their own: however many clients try, at most one
  // of them waits for the locks that the subclass's check takes.
  std::unique_ptr<TWorkers> FLogins;
  std::mutex FLoginLock;
  std::unique_ptr<TLoginFailures> FFailures;
  mutable std::mutex FHeldLock;  // the two below
  uint64_t FHeldBodies = 0;
  std::unordered_map<std::string, uint64_t> FHeldByAddress;
  // A request that held much ended: freed memory goes back to the system at the next tick.
  std::atomic<bool> FTrimDue{false};
  // The descriptors that this server's run claims of the open-file limit.
  uint64_t FClaimedFiles = 0;
};
