// Any request through the HTTP dispatcher: it always answers (never throws), with a status
// that the request explains, never lets a request past the login without the right
// credentials, never unpacks a body before the login or past the cap, and gzips an answer
// only when both sides allow it.
//
// With flag bit 6 the same request also goes over a connection to a running server of the
// same settings, whose answer must carry the same status (unless the library refused the
// request as malformed): the steps that the connection side spreads over threads as the bytes
// come in decide as the dispatcher does in one go.
//
// Input: a flag byte (bits 0-1 allowed methods, 2-3 login methods, 4 compression, 5 gzip the
// body here, 6 over a connection too), then the lines method, URI, Content-Type,
// Content-Encoding, Accept-Encoding and Authorization, then the body.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "Common.Types.h"
#include "Core.Http.Server.h"

namespace {

constexpr uint64_t UnpackedCap = 64 * 1024;

class TFuzzServer : public TCoreHttpServer {
 public:
  TFuzzServer() {
    TCoreHttpLimits limits;
    limits.MaxUnpackedBodySize = UnpackedCap;
    SetLimits(limits);
  }
  std::string LastAnswer;
  bool Handled = false;
  bool LoggedIn = false;
  std::string User;

 protected:
  void DoPost(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
    Handled = true;
    User = request.UserName;
    std::stringstream body;
    body << request.Body->rdbuf();
    if (body.str().size() > UnpackedCap) std::abort();
    response.Body << request.Document << '|' << request.GetParam("x") << '|' << body.str();
    LastAnswer = response.str();
  }
  void DoGet(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
    Handled = true;
    User = request.UserName;
    if (request.Body != nullptr) std::abort();
    const std::string& d = request.Document;
    if (d == "/302") RaiseHttpError(302, request.GetParam("to"));
    if (d == "/404") RaiseHttpError(404, request.GetParam("why"));
    if (d == "/500") throw EConvertError(request.GetParam("why"));
    response.ContentType = GetMIMEType(d);
    for (const std::string& line : *request.Params) response.Body << line << '\n';
    LastAnswer = response.str();
  }
  bool AuthorizePost(const std::string& user, const std::string& password, int32_t& level) override {
    return Authorize(user, password, level);
  }
  bool AuthorizeGet(const std::string& user, const std::string& password, int32_t& level) override {
    return Authorize(user, password, level);
  }

 private:
  bool Authorize(const std::string& user, const std::string& password, int32_t& level) {
    level = 1;
    LoggedIn = user == "admin" && password == "secret";
    return LoggedIn;
  }
};

// The next line, without CR and without the blanks around it (as a header value arrives).
std::string Line(std::string_view& input) {
  const size_t end = input.find('\n');
  std::string line(input.substr(0, end));
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  std::erase(line, '\r');
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

// A running server for each set of flags (bits 0-4), made when first needed.
TFuzzServer& RunningServer(uint8_t flags) {
  static std::array<std::unique_ptr<TFuzzServer>, 32> servers;
  std::unique_ptr<TFuzzServer>& server = servers[flags & 0x1F];
  if (!server) {
    server = std::make_unique<TFuzzServer>();
    server->SetAllowedMethods(TCoreHttpMethods::FromBits(flags & 3));
    server->SetLoginMethods(TCoreHttpMethods::FromBits((flags >> 2) & 3));
    server->SetCompression(flags & 0x10);
    TCoreHttpLimits limits;
    limits.HeaderTimeout = 1;
    // Each request comes from another address, but no login is ever slowed: the answer must
    // be the dispatcher's own.
    limits.FailedLoginsBeforeDelay = UINT32_MAX;
    server->SetLimits(limits);
    server->SetPort(0);
    server->Start();
  }
  return *server;
}

// A connection to the loopback port from one of many loopback source addresses in turn, so
// that connections in TIME_WAIT from earlier runs do not use up the local ports; tried again
// a few times, -1 when it still fails.
int ConnectFrom(uint16_t port) {
  static uint32_t next = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      usleep(10000);
      continue;
    }
    // 127.1.0.1 to 127.1.255.254.
    const uint32_t host = 1 + next++ % 0xFFFE;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F010000 | host);
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      return fd;
    close(fd);
    usleep(10000);
  }
  return -1;
}

// The status of the answer to the request sent over a new connection; 0 when the library
// refused it itself, as malformed (400) or as more than a connection's memory holds (431, or
// 414: more arguments in the target than it holds), or closed the connection without an
// answer.
int StatusOverConnection(TFuzzServer& server, const TCoreHttpRawRequest& raw) {
  std::string text = raw.Method + " " + raw.URI + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::pair<const char*, const std::string*> headers[] = {{"Content-Type", &raw.ContentType},
                                                                {"Content-Encoding", &raw.ContentEncoding},
                                                                {"Accept-Encoding", &raw.AcceptEncoding},
                                                                {"Authorization", &raw.Authorization}};
  for (const auto& [name, value] : headers)
    if (!value->empty()) text += std::string(name) + ": " + *value + "\r\n";
  text += "Content-Length: " + std::to_string(raw.Body.size()) + "\r\n\r\n" + raw.Body;

  const int fd = ConnectFrom(server.GetBoundPorts().at(0));
  // The harness's own plumbing failed (no socket, no local port left): nothing to compare.
  if (fd < 0) return 0;
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  for (;;) {
    // An answer that never comes is a request left hanging on the server.
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  const int status = std::atoi(answer.substr(9, 3).c_str());
  return status == 400 || status == 414 || status == 431 ? 0 : status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  TCoreHttpRawRequest raw;
  raw.Method = Line(input);
  raw.URI = Line(input);
  raw.ContentType = Line(input);
  raw.ContentEncoding = Line(input);
  raw.AcceptEncoding = Line(input);
  raw.Authorization = Line(input);
  raw.RemoteIP = "127.0.0.1";
  raw.Body = input;
  if (flags & 0x20) {
    std::stringstream in(raw.Body), out;
    CompressStream(in, out);
    raw.Body = out.str();
  }

  TFuzzServer server;
  server.SetAllowedMethods(TCoreHttpMethods::FromBits(flags & 3));
  server.SetLoginMethods(TCoreHttpMethods::FromBits((flags >> 2) & 3));
  server.SetCompression(flags & 0x10);
  const TCoreHttpRawResponse answer = server.ServeRequest(raw);

  const bool allowed = (raw.Method == "GET" && (flags & 1)) || (raw.Method == "POST" && (flags & 2));
  if ((answer.Status == 405) != !allowed) std::abort();
  if (server.Handled && (flags & 0xC) && server.User != "admin") std::abort();
  if (!server.Handled && answer.Status == 200) std::abort();
  if (answer.Status == 401 && answer.Realm != "Login required") std::abort();
  // Only the unpacking (or the handler) fails with 500: never before a login.
  if ((flags & 0xC) && answer.Status == 500 && !server.LoggedIn) std::abort();
  switch (answer.Status) {
    case 200: case 302: case 401: case 403: case 404: case 405: case 413: case 500:
      break;
    default:
      std::abort();
  }
  if (!answer.ContentEncoding.empty()) {
    if (answer.ContentEncoding != "gzip" || !(flags & 0x10) || answer.Status != 200) std::abort();
    std::stringstream in(answer.Body), out;
    DecompressStream(in, out, 1 << 30);
    if (out.str() != server.LastAnswer) std::abort();
  } else if (answer.Status == 200 && answer.Body != server.LastAnswer) {
    std::abort();
  }

  // A NUL cannot travel in a request line or a header (the library cuts the text there), nor
  // a blank in the method or the target (the request line is split at blanks).
  const bool sendable = (raw.Method + raw.URI + raw.ContentType + raw.ContentEncoding + raw.AcceptEncoding +
                         raw.Authorization).find('\0') == std::string::npos &&
                        (raw.Method + raw.URI).find_first_of(" \t") == std::string::npos;
  if ((flags & 0x40) && sendable) {
    const int status = StatusOverConnection(RunningServer(flags), raw);
    if (status != 0 && status != answer.Status) std::abort();
  }
  return 0;
}
