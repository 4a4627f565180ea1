#include "Core.Http.Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <thread>

#include "Base64.h"
#include "Common.Types.h"
#include "FileHandle.h"
#include "StrConv.h"

using TClock = std::chrono::steady_clock;

void RaiseHttpError(int32_t code, const std::string& message) { throw ECoreHttpException(code, message); }

// Request text helpers

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded (a broken one stays as it stands), '+' as a blank when asked.
std::string PercentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=2" as the lines "a=1" and "b=2", each name and value decoded.
void AddParams(std::string_view text, TStringList& params) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      params.Add(PercentDecode(item, true));
    } else {
      params.Add(PercentDecode(item.substr(0, eq), true) + "=" + PercentDecode(item.substr(eq + 1), true));
    }
  }
}

std::string_view MediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t')) contentType.remove_suffix(1);
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t')) contentType.remove_prefix(1);
  return contentType;
}

// The credentials of an "Authorization: Basic ..." header; false when there are none.
bool BasicCredentials(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view scheme = "Basic";
  if (header.size() <= scheme.size() || !SameText(header.substr(0, scheme.size()), scheme) ||
      (header[scheme.size()] != ' ' && header[scheme.size()] != '\t'))
    return false;
  const std::string decoded = DecodeBase64Text(header.substr(scheme.size() + 1));
  const size_t colon = decoded.find(':');
  user = decoded.substr(0, colon);
  password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  return true;
}

// Whether an Accept-Encoding list, split at commas and blanks, holds the item "gzip" alone.
bool AcceptsGzip(std::string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of(", \t", i);
    const std::string_view item = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (SameText(item, "gzip")) return true;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

// A header value cannot carry control characters (no header of the client's choosing).
std::string HeaderValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  }
  return out;
}

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : HeaderValue(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// How an ECoreHttpException reaches the client.
TCoreHttpRawResponse ErrorAnswer(int32_t code, const std::string& message) {
  TCoreHttpRawResponse out;
  out.Status = code >= 100 && code <= 999 ? code : 500;
  switch (code) {
    case 302:
      out.Location = message;
      break;
    case 401:
      out.Realm = message;
      break;
    case 403:
    case 404:
      out.ContentType = "text/plain; charset=utf-8";
      out.Body = message;
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::string TCoreHttpRequest::GetParam(std::string_view name) const {
  if (Params == nullptr) return std::string();
  for (const std::string& line : *Params) {
    const size_t eq = line.find('=');
    if (SameText(std::string_view(line).substr(0, eq), name))
      return eq == std::string::npos ? std::string() : line.substr(eq + 1);
  }
  return std::string();
}

// The dispatcher

TCoreHttpRawResponse TCoreHttpServer::HandleCommand(TCoreHttpRawRequest raw) {
  try {
    TCoreHttpMethod method;
    if (raw.Method == "GET" && FAllowedMethods.Contains(TCoreHttpMethod::hmGet)) {
      method = TCoreHttpMethod::hmGet;
    } else if (raw.Method == "POST" && FAllowedMethods.Contains(TCoreHttpMethod::hmPost)) {
      method = TCoreHttpMethod::hmPost;
    } else {
      RaiseHttpError(405, "Method not allowed");
    }

    const std::string_view target = raw.URI;
    const size_t query = target.find('?');
    TStringList params;
    if (query != std::string_view::npos) AddParams(target.substr(query + 1), params);
    const bool gzipped = SameText(raw.ContentEncoding, "gzip");
    if (method == TCoreHttpMethod::hmPost && !gzipped &&
        SameText(MediaType(raw.ContentType), "application/x-www-form-urlencoded"))
      AddParams(raw.Body, params);

    TCoreHttpRequest request;
    TCoreHttpResponse response;
    request.URI = raw.URI;
    request.Document = PercentDecode(target.substr(0, query), false);
    request.RemoteIP = raw.RemoteIP;
    request.Params = &params;

    std::stringstream body, unpacked;
    if (method == TCoreHttpMethod::hmPost) {
      body.str(std::move(raw.Body));
      request.Body = &body;
      if (gzipped) {
        const uint64_t cap = FRunLimits.MaxUnpackedBodySize;
        try {
          DecompressStream(body, unpacked, cap);
        } catch (const EZDecompressionError&) {
          // The unpacked size is capped before the login is checked: a small bomb stays small.
          if (static_cast<uint64_t>(std::max<std::streamoff>(unpacked.tellp(), 0)) >= cap)
            RaiseHttpError(413, "Request body too large");
          throw;
        }
        body.str(std::string());
        request.Body = &unpacked;
      }
    }

    std::string user = request.GetParam("user");
    std::string password = request.GetParam("pass");
    if (!FLoginMethods.Empty()) {
      std::string basicUser, basicPassword;
      const bool basic = BasicCredentials(raw.Authorization, basicUser, basicPassword);
      if (!basic && user.empty()) RaiseHttpError(401, "Login required");
      if (basic) {
        user = std::move(basicUser);
        password = std::move(basicPassword);
      }
      int32_t level = 0;
      const bool accepted = method == TCoreHttpMethod::hmGet ? AuthorizeGet(user, password, level)
                                                             : AuthorizePost(user, password, level);
      if (!accepted) RaiseHttpError(403, "Forbidden");
      request.UserName = user;
      request.Password = password;
      request.UserLevel = level;
    }

    if (method == TCoreHttpMethod::hmGet) {
      DoGet(request, response);
    } else {
      DoPost(request, response);
    }
    TCoreHttpRawResponse out;
    WriteResponse(raw, response, out);
    return out;
  } catch (const ECoreHttpException& e) {
    return ErrorAnswer(e.Code(), e.Message());
  }
}

TCoreHttpRawResponse TCoreHttpServer::ServeRequest(TCoreHttpRawRequest raw) {
  try {
    return HandleCommand(std::move(raw));
  } catch (const std::exception& e) {
    TCoreHttpRawResponse out;
    out.Status = 500;
    out.ContentType = "text/plain; charset=utf-8";
    out.Body = e.what();
    return out;
  } catch (...) {
    TCoreHttpRawResponse out;
    out.Status = 500;
    return out;
  }
}

void TCoreHttpServer::WriteResponse(const TCoreHttpRawRequest& raw, TCoreHttpResponse& response,
                                    TCoreHttpRawResponse& out) const {
  out.ContentType = response.ContentType;
  if (FCompression && AcceptsGzip(raw.AcceptEncoding)) {
    std::stringstream packed;
    CompressStream(response.Body, packed);
    out.Body = std::move(packed).str();
    out.ContentEncoding = "gzip";
  } else {
    out.Body = std::move(response.Body).str();
  }
}

void TCoreHttpServer::DoPost(TCoreHttpRequest&, TCoreHttpResponse&) { RaiseHttpError(405, "Method not allowed"); }
void TCoreHttpServer::DoGet(TCoreHttpRequest&, TCoreHttpResponse&) { RaiseHttpError(405, "Method not allowed"); }
bool TCoreHttpServer::AuthorizePost(const std::string&, const std::string&, int32_t&) { return false; }
bool TCoreHttpServer::AuthorizeGet(const std::string&, const std::string&, int32_t&) { return false; }

std::string TCoreHttpServer::GetMIMEType(std::string_view fileName) {
  static const std::pair<const char*, const char*> Types[] = {
      {"htm", "text/html"},          {"html", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},     {"json", "application/json"},
      {"map", "application/json"},   {"xml", "text/xml"},            {"txt", "text/plain"},
      {"csv", "text/csv"},           {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},           {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},       {"svg", "image/svg+xml"},       {"webp", "image/webp"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},        {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},    {"zip", "application/zip"},     {"gz", "application/gzip"},
      {"wasm", "application/wasm"},  {"mp3", "audio/mpeg"},          {"wav", "audio/wav"},
      {"mp4", "video/mp4"},          {"webm", "video/webm"},
  };
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.find_last_of("/\\");
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = fileName.substr(dot + 1);
    for (const auto& [e, type] : Types) {
      if (SameText(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

// The watchdog: closes connections that hold a thread too long

struct TCoreHttpConnection {
  int Fd = -1;
  TClock::time_point WindowStart;
  uint64_t Bytes = 0;  // body and answer bytes of the current request
  bool InHandler = false;
  bool ShutDown = false;
};

class TCoreHttpServer::TWatchdog {
 public:
  explicit TWatchdog(const TCoreHttpLimits& limits)
      : FBase(std::chrono::seconds(uint64_t(limits.IdleTimeout) + limits.RequestTimeout)),
        FRate(std::max<uint32_t>(limits.MinTransferRate, 1)),
        FTick(std::clamp<TClock::duration>(FBase / 8, std::chrono::milliseconds(50), std::chrono::milliseconds(500))),
        FThread([this] { Run(); }) {}

  ~TWatchdog() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FThread.join();
  }

  TCoreHttpConnection* Add(int fd) {
    std::lock_guard lock(FLock);
    FConnections.push_back(TCoreHttpConnection{fd, TClock::now()});
    return &FConnections.back();
  }
  // Called before the library closes the socket, so the watchdog never shuts a reused number.
  void Remove(TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    FConnections.remove_if([c](const TCoreHttpConnection& x) { return &x == c; });
  }
  void Transferred(TCoreHttpConnection* c, uint64_t bytes) {
    std::lock_guard lock(FLock);
    c->Bytes += bytes;
  }
  void EnterHandler(TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    c->InHandler = true;
  }
  // The answer's transfer starts a window of its own.
  void LeaveHandler(TCoreHttpConnection* c, uint64_t answerBytes) {
    std::lock_guard lock(FLock);
    c->InHandler = false;
    c->WindowStart = TClock::now();
    c->Bytes = answerBytes;
  }
  void RequestDone(TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    c->WindowStart = TClock::now();
    c->Bytes = 0;
  }

 private:
  void Run() {
    std::unique_lock lock(FLock);
    while (!FStop) {
      FWake.wait_for(lock, FTick);
      const TClock::time_point now = TClock::now();
      for (TCoreHttpConnection& c : FConnections) {
        if (c.InHandler || c.ShutDown) continue;
        const auto allowance = FBase + std::chrono::milliseconds(c.Bytes * 1000 / FRate);
        if (now - c.WindowStart > allowance) {
          // The connection's thread sees the end of the stream and closes the connection.
          shutdown(c.Fd, SHUT_RDWR);
          c.ShutDown = true;
        }
      }
    }
  }

  const TClock::duration FBase;
  const uint64_t FRate;
  const TClock::duration FTick;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::list<TCoreHttpConnection> FConnections;
  std::thread FThread;
};

// The connection side

namespace {

// One request on its way in: set when the request line arrives, freed when it completes.
struct TExchange {
  TCoreHttpRawRequest Raw;
  bool Started = false;
  uint64_t Received = 0;
};

std::string RequestHeader(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

std::string RemoteAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return std::string();
  char text[INET6_ADDRSTRLEN] = "";
  if (info->client_addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
  } else if (info->client_addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

void FreeAnswerBody(void* body) { delete static_cast<std::string*>(body); }

}  // namespace

struct TCoreHttpGlue {
  static TCoreHttpConnection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<TCoreHttpConnection*>(info->socket_context) : nullptr;
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** context,
                           enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<TCoreHttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      *context = info ? server->FWatchdog->Add(info->connect_fd) : nullptr;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context != nullptr) {
      server->FWatchdog->Remove(static_cast<TCoreHttpConnection*>(*context));
      *context = nullptr;
    }
  }

  static void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
    try {
      auto* exchange = new TExchange;
      exchange->Raw.URI = uri ? uri : "";
      return exchange;
    } catch (...) {
      return nullptr;
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context, enum MHD_RequestTerminationCode) {
    delete static_cast<TExchange*>(*context);
    *context = nullptr;
    if (TCoreHttpConnection* c = ConnectionOf(connection))
      static_cast<TCoreHttpServer*>(cls)->FWatchdog->RequestDone(c);
  }

  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char* data, size_t* size, void** context) {
    auto* server = static_cast<TCoreHttpServer*>(cls);
    auto* exchange = static_cast<TExchange*>(*context);
    if (exchange == nullptr) return MHD_NO;
    try {
      return Access(*server, connection, *exchange, method, data, size);
    } catch (...) {
      return MHD_NO;
    }
  }

  static MHD_Result Access(TCoreHttpServer& server, MHD_Connection* connection, TExchange& exchange,
                           const char* method, const char* data, size_t* size) {
    const TCoreHttpLimits& limits = server.FRunLimits;
    TCoreHttpRawRequest& raw = exchange.Raw;
    if (!exchange.Started) {
      // The headers are in; the body (if any) follows in later calls.
      exchange.Started = true;
      raw.Method = method ? method : "";
      raw.RemoteIP = RemoteAddress(connection);
      raw.ContentType = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
      raw.ContentEncoding = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
      raw.AcceptEncoding = RequestHeader(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
      raw.Authorization = RequestHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION);
      const bool allowed =
          (raw.Method == "GET" && server.FAllowedMethods.Contains(TCoreHttpMethod::hmGet)) ||
          (raw.Method == "POST" && server.FAllowedMethods.Contains(TCoreHttpMethod::hmPost));
      // A refused method is answered before its body is read.
      if (!allowed) return Answer(server, connection, server.ServeRequest(std::move(raw)));
      uint64_t length = 0;
      if (TryStrToUInt64(RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_LENGTH), length) &&
          length > limits.MaxBodySize)
        return Answer(server, connection, ErrorAnswer(413, ""));
      return MHD_YES;
    }
    if (*size > 0) {
      exchange.Received += *size;
      if (TCoreHttpConnection* c = ConnectionOf(connection)) server.FWatchdog->Transferred(c, *size);
      // A body without a length that runs past the cap: the library cannot answer in the
      // middle of a body, so the connection closes.
      if (exchange.Received > limits.MaxBodySize) return MHD_NO;
      if (raw.Method == "POST") raw.Body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    TCoreHttpConnection* c = ConnectionOf(connection);
    if (c) server.FWatchdog->EnterHandler(c);
    TCoreHttpRawResponse answer = server.ServeRequest(std::move(raw));
    if (c) server.FWatchdog->LeaveHandler(c, answer.Body.size());
    return Answer(server, connection, std::move(answer));
  }

  static MHD_Result Answer(TCoreHttpServer& server, MHD_Connection* connection, TCoreHttpRawResponse answer) {
    auto* body = new std::string(std::move(answer.Body));
    MHD_Response* response =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), FreeAnswerBody, body);
    if (response == nullptr) {
      delete body;
      return MHD_NO;
    }
    auto header = [response](const char* name, const std::string& value) {
      if (!value.empty()) MHD_add_response_header(response, name, HeaderValue(value).c_str());
    };
    header(MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType);
    header(MHD_HTTP_HEADER_CONTENT_ENCODING, answer.ContentEncoding);
    header(MHD_HTTP_HEADER_LOCATION, answer.Location);
    if (!answer.Realm.empty()) header(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=" + QuotedString(answer.Realm));
    if (!server.FRunKeepAlive) header(MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.Status), response);
    MHD_destroy_response(response);
    return result;
  }
};

// Life cycle

TCoreHttpServer::TCoreHttpServer() = default;

TCoreHttpServer::~TCoreHttpServer() { Stop(); }

void TCoreHttpServer::Start() {
  std::lock_guard run(FRunLock);
  uint16_t port;
  {
    std::lock_guard lock(FLock);
    if (FDaemon != nullptr) return;
    port = FPort;
    FRunLimits = FLimits;
    FRunKeepAlive = FKeepAlive;
  }
  TFileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.Get() < 0) RaiseLastOSError();
  const int on = 1;
  setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    throw EOSError(error, Format("Could not bind socket to port %d: %s", port, SysErrorMessage(error)));
  }
  if (listen(socket.Get(), SOMAXCONN) != 0) RaiseLastOSError();
  socklen_t length = sizeof address;
  if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) RaiseLastOSError();

  FWatchdog = std::make_unique<TWatchdog>(FRunLimits);
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &TCoreHttpGlue::OnAccess, this,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(socket.Get()),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(std::max<uint32_t>(FRunLimits.MaxConnections, 1)),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(FRunLimits.IdleTimeout),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
      MHD_OPTION_URI_LOG_CALLBACK, &TCoreHttpGlue::OnRequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &TCoreHttpGlue::OnCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &TCoreHttpGlue::OnConnection, this,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    FWatchdog.reset();
    throw EOSError(0, Format("Could not start the HTTP server on port %d", port));
  }
  socket.Release();  // the daemon owns it now
  std::lock_guard lock(FLock);
  FDaemon = daemon;
  FBoundPort = ntohs(address.sin_port);
}

void TCoreHttpServer::Stop() {
  std::lock_guard run(FRunLock);
  MHD_Daemon* daemon;
  {
    std::lock_guard lock(FLock);
    daemon = FDaemon;
  }
  if (daemon == nullptr) return;
  // Stop accepting first; then close every connection and wait for its thread (without the
  // field lock, which a handler may want).
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
  MHD_stop_daemon(daemon);
  FWatchdog.reset();
  std::lock_guard lock(FLock);
  FDaemon = nullptr;
  FBoundPort = 0;
}

bool TCoreHttpServer::IsActive() const {
  std::lock_guard lock(FLock);
  return FDaemon != nullptr;
}

void TCoreHttpServer::SetPort(uint16_t port) {
  std::lock_guard lock(FLock);
  FPort = port;
}

uint16_t TCoreHttpServer::GetPort() const {
  std::lock_guard lock(FLock);
  return FPort;
}

std::vector<uint16_t> TCoreHttpServer::GetBoundPorts() const {
  std::lock_guard lock(FLock);
  if (FDaemon == nullptr) return {};
  return {FBoundPort};
}

void TCoreHttpServer::SetKeepAlive(bool value) {
  std::lock_guard lock(FLock);
  FKeepAlive = value;
  if (FDaemon == nullptr) FRunKeepAlive = value;
}

void TCoreHttpServer::SetLimits(const TCoreHttpLimits& limits) {
  std::lock_guard lock(FLock);
  FLimits = limits;
  if (FDaemon == nullptr) FRunLimits = limits;
}

TCoreHttpLimits TCoreHttpServer::Limits() const {
  std::lock_guard lock(FLock);
  return FLimits;
}
