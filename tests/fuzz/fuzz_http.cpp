// Any request through the HTTP dispatcher: it always answers (never throws), with a status
// that the request explains, never lets a request past the login without the right
// credentials, never unpacks past the cap, and gzips an answer only when both sides allow it.
//
// Input: a flag byte (bits 0-1 allowed methods, 2-3 login methods, 4 compression, 5 gzip the
// body here), then the lines method, URI, Content-Type, Content-Encoding, Accept-Encoding and
// Authorization, then the body.
#include <cstdint>
#include <cstdlib>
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
  std::string User;

 protected:
  void DoPost(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
    Handled = true;
    User = request.UserName;
    std::stringstream body;
    body << request.Body->rdbuf();
    if (body.str().size() > UnpackedCap) std::abort();
    response.Body << request.Document << '|' << request.GetParam("x") << '|' << body.str();
    LastAnswer = response.Body.str();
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
    LastAnswer = response.Body.str();
  }
  bool AuthorizePost(const std::string& user, const std::string& password, int32_t& level) override {
    return Authorize(user, password, level);
  }
  bool AuthorizeGet(const std::string& user, const std::string& password, int32_t& level) override {
    return Authorize(user, password, level);
  }

 private:
  static bool Authorize(const std::string& user, const std::string& password, int32_t& level) {
    level = 1;
    return user == "admin" && password == "secret";
  }
};

std::string_view Line(std::string_view& input) {
  const size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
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
  return 0;
}
