#include "Core.Http.Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <thread>

#include "Common.Types.h"
#include "HttpTestClient.h"
#include "SharedTestUtils.h"
#include <map>

namespace {

std::string Gzip(const std::string& text) {
  std::stringstream in(text), out;
  CompressStream(in, out);
  return out.str();
}

std::string Gunzip(const std::string& packed) {
  std::stringstream in(packed), out;
  DecompressStream(in, out, 1 << 30);
  return out.str();
}

// A server whose handlers the test sets; "admin"/"secret" logs in at level 1, "limited"/"x"
// (or "gone"/"x") at level 2.
class TTestServer : public TCoreHttpServer {
 public:
  using THandler = std::function<void(TCoreHttpRequest&, TCoreHttpResponse&)>;

  TTestServer(TCoreHttpMethods allowed, TCoreHttpMethods login) {
    SetAllowedMethods(allowed);
    SetLoginMethods(login);
    TCoreHttpLimits limits;
    limits.MaxBodySize = 1 << 20;
    limits.MaxUnpackedBodySize = 2 << 20;
    SetLimits(limits);
  }
  ~TTestServer() override { Stop(); }

  uint16_t Listen() {
    SetPort(0);
    Start();
    return GetBoundPorts().at(0);
  }

  THandler OnPost, OnGet;
  std::function<void(const std::string& user)> OnAuthorize;
  std::atomic<uint32_t> Copies{0};  // of a body that the handlers make besides
  std::atomic<int> Calls{0};
  std::mutex FailedLock;
  std::vector<std::pair<std::string, uint32_t>> Failed;  // what LoginsFailed was told

 protected:
  void DoPost(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
    ++Calls;
    if (!OnPost) return TCoreHttpServer::DoPost(request, response);
    OnPost(request, response);
  }
  void DoGet(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
    ++Calls;
    if (!OnGet) return TCoreHttpServer::DoGet(request, response);
    OnGet(request, response);
  }
  bool AuthorizePost(const std::string& user, const std::string& password, int32_t& level) override {
    return Authorize(user, password, level);
  }
  bool AuthorizeGet(const std::string& user, const std::string& password, int32_t& level) override {
    return Authorize(user, password, level);
  }
  uint64_t HandlerHolds(const TCoreHttpRequest&, std::string_view body) const override { return Copies * body.size(); }
  void LoginsFailed(const std::string& address, uint32_t count) override {
    std::lock_guard lock(FailedLock);
    Failed.emplace_back(address, count);
  }

 private:
  bool Authorize(const std::string& user, const std::string& password, int32_t& level) {
    if (OnAuthorize) OnAuthorize(user);
    if (user == "admin" && password == "secret") level = 1;
    else if ((user == "limited" || user == "gone") && password == "x") level = 2;
    else return false;
    return true;
  }
};

constexpr TCoreHttpMethods Post{TCoreHttpMethod::hmPost};
constexpr TCoreHttpMethods Get{TCoreHttpMethod::hmGet};

// The body echoed with what the dispatcher made of the request.
void Echo(TCoreHttpRequest& request, TCoreHttpResponse& response) {
  response.ContentType = "text/plain";
  response.Body << request.UserName << "|" << request.Password << "|" << request.UserLevel << "|";
  if (request.Body) response.Body << request.Body->rdbuf();
}

std::string Describe(TCoreHttpRequest& request) {
  std::string text = request.URI + "|" + request.Document + "|" + request.RemoteIP;
  for (const std::string& line : *request.Params) text += "|" + line;
  return text;
}

}  // namespace

TEST(HttpServer, MethodsOutsideTheAllowedSetAre405) {
  TTestServer command(Post, Post), page(Get, Get);
  const uint16_t commandPort = command.Listen(), pagePort = page.Listen();
  struct TCase {
    uint16_t Port;
    const char* Method;
  } cases[] = {{commandPort, "GET"}, {commandPort, "HEAD"}, {commandPort, "PUT"}, {commandPort, "DELETE"},
               {pagePort, "POST"},   {pagePort, "HEAD"},    {pagePort, "OPTIONS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    const THttpReply reply = THttpClient(c.Port).Send(THttpCall(c.Method, "/", "x"));
    EXPECT_EQ(reply.Status, 405);
    EXPECT_EQ(reply.Body, "");
  }
  // The method is refused before the body is read: its size does not matter.
  THttpCall big("POST", "/", std::string(3 << 20, 'x'));
  EXPECT_EQ(THttpClient(pagePort).Send(big).Status, 405);
  EXPECT_EQ(command.Calls + page.Calls, 0);
}

TEST(HttpServer, LoginAnswers401WithTheRealmAnd403Forbidden) {
  TTestServer server(Post, Post);
  server.OnPost = Echo;
  THttpClient client(server.Listen());
  struct TCase {
    const char* Name;
    std::string Path, UserPassword;
    long Status;
    std::string Body;
  } cases[] = {
      {"no credentials", "/", "", 401, ""},
      {"empty user parameter", "/?user=&pass=secret", "", 401, ""},
      {"wrong password", "/?user=admin&pass=wrong", "", 403, "Forbidden"},
      {"parameters", "/?user=admin&pass=secret", "", 200, "admin|secret|1|body"},
      {"parameter names without case", "/?USER=limited&Pass=x", "", 200, "limited|x|2|body"},
      {"user without pass", "/?user=admin", "", 403, "Forbidden"},
      {"Basic", "/", "admin:secret", 200, "admin|secret|1|body"},
      {"Basic wins over right parameters", "/?user=admin&pass=secret", "limited:bad", 403, "Forbidden"},
      {"Basic wins over wrong parameters", "/?user=admin&pass=bad", "limited:x", 200, "limited|x|2|body"},
      {"Basic with an empty user", "/", ":secret", 403, "Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const THttpReply reply = client.Send(THttpCall("POST", c.Path, "body").Basic(c.UserPassword));
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
    EXPECT_EQ(reply.Header("www-authenticate"), c.Status == 401 ? "Basic realm=\"Login required\"" : "");
  }
  // A Basic password may hold colons; a header of another scheme is no credentials.
  EXPECT_EQ(client.Send(THttpCall("POST").Header("Authorization: basic " + EncodeBase64("admin:secret"))).Status, 200);
  EXPECT_EQ(client.Send(THttpCall("POST").Header("Authorization: Bearer abc")).Status, 401);
  server.SetLoginMethods({});
  EXPECT_EQ(client.Send(THttpCall("POST", "/", "open")).Body, "||0|open");
}

TEST(HttpServer, RequestFieldsAndParameters) {
  TTestServer server(TCoreHttpMethods{TCoreHttpMethod::hmGet, TCoreHttpMethod::hmPost}, {});
  server.OnGet = server.OnPost = [](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    response.Body << Describe(request) << "|" << (request.Body ? "body" : "no body");
  };
  THttpClient client(server.Listen());
  EXPECT_EQ(client.Send(THttpCall("GET", "/a%20b/c+d.html?x=1&y=two+words&&z&e=%3D%zz")).Body,
            "/a%20b/c+d.html?x=1&y=two+words&&z&e=%3D%zz|/a b/c+d.html|127.0.0.1|x=1|y=two words|z|e==%zz|no body");
  // A form body adds its parameters after the query's; the body itself stays.
  EXPECT_EQ(client
                .Send(THttpCall("POST", "/f?a=1", "b=2&c=%41")
                          .Header("Content-Type: application/x-www-form-urlencoded; charset=utf-8"))
                .Body,
            "/f?a=1|/f|127.0.0.1|a=1|b=2|c=A|body");
  EXPECT_EQ(client.Send(THttpCall("POST", "/f", "b=2").Header("Content-Type: text/xml")).Body,
            "/f|/f|127.0.0.1|body");
}

TEST(HttpServer, GzipRequestBodiesAreUnpackedWhateverTheCompressionSetting) {
  TTestServer server(Post, {});
  server.OnPost = Echo;
  THttpClient client(server.Listen());
  const std::string text(100000, 'a');
  for (const char* coding : {"gzip", "GZIP"}) {
    SCOPED_TRACE(coding);
    const THttpReply reply =
        client.Send(THttpCall("POST", "/", Gzip(text)).Header(std::string("Content-Encoding: ") + coding));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "||0|" + text);
  }
  // Any other coding is left alone; a body that is no gzip is a server error.
  EXPECT_EQ(client.Send(THttpCall("POST", "/", "plain").Header("Content-Encoding: deflate")).Body, "||0|plain");
  const THttpReply bad = client.Send(THttpCall("POST", "/", "plain").Header("Content-Encoding: gzip"));
  EXPECT_EQ(bad.Status, 500);
  EXPECT_NE(bad.Body, "");
  const std::string packed = Gzip(text);
  const THttpReply cut = client.Send(
      THttpCall("POST", "/", packed.substr(0, packed.size() - 8)).Header("Content-Encoding: gzip"));
  EXPECT_EQ(cut.Status, 500);
  EXPECT_EQ(cut.Body, "Compressed data ends before the end of its stream");
}

TEST(HttpServer, AnswersAreGzippedOnlyForAnExactGzipItem) {
  TTestServer server(Get, {});
  const std::string text(5000, 'z');
  server.OnGet = [&](TCoreHttpRequest&, TCoreHttpResponse& response) {
    response.ContentType = "text/plain";
    response.Body << text;
  };
  THttpClient client(server.Listen());
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},           {"deflate, gzip", true}, {"deflate,gzip", true},  {"br gzip", true},
      {"GZIP", true},           {"gzip;q=1.0", false},   {"gzip; q=1.0", false},   {"x-gzip", false},
      {"*", false},             {"deflate", false},      {"", false},
  };
  for (bool compression : {true, false}) {
    server.SetCompression(compression);
    for (const auto& [accept, gzipped] : cases) {
      SCOPED_TRACE(std::string(accept) + (compression ? " on" : " off"));
      const THttpReply reply = client.Send(THttpCall().Header(std::string("Accept-Encoding: ") + accept));
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Header("content-type"), "text/plain");
      if (compression && gzipped) {
        EXPECT_EQ(reply.Header("content-encoding"), "gzip");
        EXPECT_EQ(Gunzip(reply.Body), text);
      } else {
        EXPECT_EQ(reply.Header("content-encoding"), "");
        EXPECT_EQ(reply.Body, text);
      }
    }
  }
}

TEST(HttpServer, HandlerErrorsBecomeTheirStatus) {
  TTestServer server(Get, {});
  server.OnGet = [](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    response.Body << "never sent";
    const std::string& d = request.Document;
    if (d == "/302") RaiseHttpError(302, "http://10.0.0.1:8080/page?x=1");
    if (d == "/302crlf") RaiseHttpError(302, "http://a/\r\nSet-Cookie: x=1");
    if (d == "/401") RaiseHttpError(401, "Other \"realm\"");
    if (d == "/403") RaiseHttpError(403, "Not yours");
    if (d == "/404") RaiseHttpError(404, "The system cannot find the file specified");
    if (d == "/418") RaiseHttpError(418, "ignored");
    if (d == "/7") RaiseHttpError(7, "ignored");
    if (d == "/soft") throw EConvertError("'x' is not a valid integer value");
    if (d == "/std") throw std::runtime_error("plain failure");
  };
  THttpClient client(server.Listen());
  struct TCase {
    const char* Path;
    long Status;
    std::string Body, Header, Value;
  } cases[] = {
      {"/302", 302, "", "location", "http://10.0.0.1:8080/page?x=1"},
      {"/302crlf", 302, "", "set-cookie", ""},
      {"/401", 401, "", "www-authenticate", "Basic realm=\"Other \\\"realm\\\"\""},
      {"/403", 403, "Not yours", "", ""},
      {"/404", 404, "The system cannot find the file specified", "", ""},
      {"/418", 418, "", "", ""},
      {"/7", 500, "", "", ""},
      {"/soft", 500, "'x' is not a valid integer value", "", ""},
      {"/std", 500, "plain failure", "", ""},
      {"/fine", 200, "never sent", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const THttpReply reply = client.Send(THttpCall("GET", c.Path));
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
    if (!c.Header.empty()) {
      EXPECT_EQ(reply.Header(c.Header), c.Value);
    }
  }
  EXPECT_EQ(client.Send(THttpCall("GET", "/302crlf")).Header("location"), "http://a/Set-Cookie: x=1");
}

// Once logged in: a body above the cap is refused (with its length declared, before it is
// read; without, cut off where it passes the cap), and so is one that unpacks beyond its cap.
TEST(HttpServer, BodyCapsHoldOnceLoggedIn) {
  TTestServer server(Post, Post);
  server.OnPost = Echo;
  THttpClient client(server.Listen());
  const std::string cap(1 << 20, 'r');
  const std::string login = "/?user=admin&pass=secret";
  EXPECT_EQ(client.Send(THttpCall("POST", login, cap)).Status, 200);
  EXPECT_EQ(client.Send(THttpCall("POST", login, cap + "r")).Status, 413);
  EXPECT_NE(client.Send(THttpCall("POST", login, cap + "r").Chunk()).Error, "");
  // A bomb of 64 MiB in about 64 KiB.
  EXPECT_EQ(
      client.Send(THttpCall("POST", login, Gzip(std::string(64 << 20, '\0'))).Header("Content-Encoding: gzip")).Status,
      413);
  const std::string unpackedCap(2 << 20, 'u');
  EXPECT_EQ(client.Send(THttpCall("POST", login, Gzip(unpackedCap)).Header("Content-Encoding: gzip")).Body.size(),
            unpackedCap.size() + 15);
  EXPECT_EQ(server.Calls, 2);
}

// Credentials that only a form body can complete: the form is read first, up to its own small
// cap, and its parameters log in; otherwise the login comes first and the form's cap does not
// apply.
TEST(HttpServer, FormBodiesMayCarryTheLoginWithinASmallCap) {
  TTestServer server(Post, Post);
  TCoreHttpLimits limits = server.Limits();
  limits.MaxLoginFormSize = 1000;
  server.SetLimits(limits);
  server.OnPost = [](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    response.Body << request.UserName << "|" << request.UserLevel << "|" << request.Body->rdbuf();
  };
  THttpClient client(server.Listen());
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string big = "&x=" + std::string(2000, 'x');
  struct TCase {
    const char* Name;
    std::string Path, Body;
    bool Form;
    long Status;
    std::string Answer;
  } cases[] = {
      {"both in the form", "/", "user=admin&pass=secret", true, 200, "admin|1|user=admin&pass=secret"},
      {"password in the form", "/?user=limited", "pass=x", true, 200, "limited|2|pass=x"},
      {"query first", "/?user=limited&pass=x", "user=admin&pass=secret", true, 200, "limited|2|user=admin&pass=secret"},
      {"wrong in the form", "/", "user=admin&pass=no", true, 403, "Forbidden"},
      {"none in the form", "/", "a=1", true, 401, ""},
      {"not a form", "/", "user=admin&pass=secret", false, 401, ""},
      {"form beyond its cap", "/", "user=admin&pass=secret" + big, true, 413, ""},
      {"login in the query, large form", "/?user=admin&pass=secret", "a=1" + big, true, 200, "admin|1|a=1" + big},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpCall call("POST", c.Path, c.Body);
    call.Header(c.Form ? form : "Content-Type: text/plain");
    const THttpReply reply = client.Send(call);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Body, c.Answer);
  }
  // Gzip-packed, a form is no form: it is unpacked only after a login.
  EXPECT_EQ(client.Send(THttpCall("POST", "/", Gzip("user=admin&pass=secret")).Header(form).Header("Content-Encoding: gzip"))
                .Status,
            401);
}

// What requests hold (their bodies as they arrive, raw and unpacked, the copies their
// handlers make, their answers until sent) has one bound together: a request that would pass
// it is answered 503 (refused before its body when its length is declared, else once the rest
// of its body has been read and dropped) while the others hold theirs, and served once they
// are done.
TEST(HttpServer, HeldBodiesHaveOneBoundTogether) {
  TTestServer server(Post, Post);
  TCoreHttpLimits limits = server.Limits();
  limits.MaxHeldBodies = 1 << 20;
  server.SetLimits(limits);
  // A small answer: here only the bodies fill the bound.
  server.OnPost = [](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    request.Body->seekg(0, std::ios::end);
    response.Body << request.Body->tellg();
  };
  const uint16_t port = server.Listen();
  THttpClient client(port);
  const std::string login = "/?user=admin&pass=secret";
  const THttpCall plain("POST", login, std::string(500000, 'p'));
  const THttpCall packed = THttpCall("POST", login, Gzip(std::string(500000, 'g'))).Header("Content-Encoding: gzip");
  const THttpCall chunked = THttpCall("POST", login, std::string(500000, 'c')).Chunk();

  // A declared length holds nothing before its bytes come.
  const int holder = ConnectLoopback(port);
  const std::string head = "POST " + login + " HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n";
  ASSERT_EQ(send(holder, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.HeldBytes(), 0u);
  EXPECT_EQ(client.Send(plain).Status, 200);

  // Once most of it has come, it holds that much.
  const std::string most(400000 - 3, 'h');
  ASSERT_EQ(send(holder, most.data(), most.size(), MSG_NOSIGNAL), ssize_t(most.size()));
  ASSERT_TRUE(Eventually([&] { return server.HeldBytes() == 400000; }));
  EXPECT_EQ(client.Send(plain).Status, 503);
  EXPECT_EQ(client.Send(packed).Status, 503);
  const THttpReply cut = client.Send(chunked);
  EXPECT_EQ(cut.Status, 503) << cut.Error;

  ASSERT_EQ(send(holder, "abc", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(ReadUntilClosed(holder, 5000).find("HTTP/1.1 200"), 0u);
  close(holder);
  for (const THttpCall* call : {&plain, &packed, &chunked}) EXPECT_EQ(client.Send(*call).Status, 200);
  EXPECT_TRUE(Eventually([&] { return server.HeldBytes() == 0; }));

  // What the handler holds besides counts too; a request that could never fit is 413.
  server.Copies = 1;
  EXPECT_EQ(client.Send(plain).Status, 200);
  EXPECT_EQ(client.Send(THttpCall("POST", login, std::string(600000, 'p'))).Status, 503);
  server.Copies = 2;
  ASSERT_TRUE(Eventually([&] { return server.HeldBytes() == 0; }));
  EXPECT_EQ(client.Send(plain).Status, 413);
}

// An answer is held until it has been sent: a client that does not read it keeps it, and one
// address holds no more than its share of the bound.
TEST(HttpServer, AnswersAndEachAddressCountAgainstTheBound) {
  TTestServer server(Post, Post);
  TCoreHttpLimits limits = server.Limits();
  limits.MaxHeldBodies = 40 << 20;
  limits.MaxHeldPerAddress = 12 << 20;
  server.SetLimits(limits);
  server.OnPost = [](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    response.Body << std::string(std::stoul(request.GetParam("size")), 'a');
  };
  const uint16_t port = server.Listen();
  const std::string login = "/?user=admin&pass=secret&size=";
  THttpClient a(port, "127.0.0.3"), b(port, "127.0.0.4");
  EXPECT_EQ(a.Send(THttpCall("POST", login + "13000000")).Status, 503);

  // A reader of 8 MB that reads nothing: the sockets take at most some of it.
  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  ASSERT_EQ(bind(slow, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "POST " + login + "8000000 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(send(slow, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  ASSERT_TRUE(Eventually([&] { return server.HeldBytes() >= 8000000; }));
  EXPECT_EQ(a.Send(THttpCall("POST", login + "6000000")).Status, 503);  // past the share of .3
  EXPECT_EQ(b.Send(THttpCall("POST", login + "6000000")).Status, 200);  // another address
  close(slow);
  EXPECT_TRUE(Eventually([&] { return server.HeldBytes() == 0; }));
  EXPECT_EQ(a.Send(THttpCall("POST", login + "6000000")).Status, 200);
}

// A gzip body is refused 413 once it unpacks beyond its cap, also when the bound would have
// refused it first, and so is one that the bound could never hold (its unpacked form counts
// twice).
TEST(HttpServer, AnUnpackedBodyBeyondItsCapIs413WhateverTheBound) {
  TTestServer server(Post, Post);
  TCoreHttpLimits limits = server.Limits();
  limits.MaxHeldBodies = 2 << 20;
  limits.MaxUnpackedBodySize = 3 << 20;
  server.SetLimits(limits);
  server.OnPost = Echo;
  THttpClient client(server.Listen());
  const std::string login = "/?user=admin&pass=secret";
  auto status = [&](size_t unpacked) {
    return client.Send(THttpCall("POST", login, GzipOfZeros(unpacked)).Header("Content-Encoding: gzip")).Status;
  };
  EXPECT_EQ(status(500000), 200);
  EXPECT_EQ(status(2 << 20), 413);
  EXPECT_EQ(status(4 << 20), 413);
  EXPECT_TRUE(Eventually([&] { return server.HeldBytes() == 0; })) << server.HeldBytes();
}

// Handlers of shared requests run at most so many at once; others wait their turn, while a
// request outside the bound passes them.
TEST(HttpServer, SharedHandlersRunInTurn) {
  class TLevels : public TTestServer {
   public:
    using TTestServer::TTestServer;

   protected:
    TCoreHttpBodyCaps BodyCaps(const TCoreHttpRequest& request) const override {
      TCoreHttpBodyCaps caps = TTestServer::BodyCaps(request);
      caps.Shared = request.UserLevel != 1;
      return caps;
    }
  } server(Post, Post);
  TCoreHttpLimits limits = server.Limits();
  limits.MaxSharedHandlers = 1;
  server.SetLimits(limits);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0};
  server.OnPost = [&](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    if (request.GetParam("block") == "1") {
      entered.set_value();
      released.wait();
    }
    ++inside;
    response.Body << "done";
  };
  const uint16_t port = server.Listen();
  auto blocked = std::async(std::launch::async, [port] {
    return THttpClient(port).Send(THttpCall("POST", "/?user=limited&pass=x&block=1")).Status;
  });
  entered.get_future().wait();
  auto waiting = std::async(std::launch::async, [port] {
    return THttpClient(port).Send(THttpCall("POST", "/?user=limited&pass=x")).Status;
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(THttpClient(port).Send(THttpCall("POST", "/?user=admin&pass=secret")).Status, 200);
  // One more waits its turn, but its client goes before it comes (once its login has been
  // checked; on the loopback the close reaches the server's socket at once): its handler is
  // not run.
  std::atomic<int> gonesLogins{0};
  server.OnAuthorize = [&](const std::string& user) {
    if (user == "gone") ++gonesLogins;
  };
  const int gone = ConnectLoopback(port);
  const std::string request = "POST /?user=gone&pass=x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(send(gone, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  ASSERT_TRUE(Eventually([&] { return gonesLogins == 1; }));
  close(gone);
  release.set_value();
  EXPECT_EQ(blocked.get(), 200);
  EXPECT_EQ(waiting.get(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inside, 3);
}

// Failed logins are counted per address for the log; past the threshold an address's logins
// wait, one after the other, while other addresses and right logins elsewhere do not.
TEST(HttpServer, FailedLoginsAreCountedAndSlowTheirAddressDown) {
  TTestServer server(Post, Post);
  TCoreHttpLimits limits = server.Limits();
  limits.FailedLoginsBeforeDelay = 3;
  const auto delay = std::chrono::milliseconds(1500);
  limits.LoginDelayMs = delay.count();
  limits.MaxConnectionsPerAddress = 16;
  server.SetLimits(limits);
  server.OnPost = Echo;
  const uint16_t port = server.Listen();
  auto timed = [port](const char* source, const char* pass, long& status) {
    const auto start = std::chrono::steady_clock::now();
    status = THttpClient(port, source).Send(THttpCall("POST", std::string("/?user=admin&pass=") + pass)).Status;
    return std::chrono::steady_clock::now() - start;
  };
  // The order in which logins reach the check, by user.
  std::mutex orderLock;
  std::vector<std::string> order;
  server.OnAuthorize = [&](const std::string& user) {
    std::lock_guard guard(orderLock);
    order.push_back(user);
  };
  long status = 0;
  for (int i = 0; i < 4; ++i) {
    timed("127.0.0.5", "wrong", status);
    EXPECT_EQ(status, 403);
  }
  // While a login of the slowed address waits, other addresses are answered, wrong or right:
  // their logins reach the check first.
  long slowedStatus = 0;
  auto slowed = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    slowedStatus = THttpClient(port, "127.0.0.5").Send(THttpCall("POST", "/?user=slowed&pass=wrong")).Status;
    return std::chrono::steady_clock::now() - start;
  });
  timed("127.0.0.6", "wrong", status);
  EXPECT_EQ(status, 403);
  timed("127.0.0.7", "secret", status);
  EXPECT_EQ(status, 200);
  EXPECT_GE(slowed.get(), delay);
  {
    std::lock_guard guard(orderLock);
    ASSERT_GE(order.size(), 7u);
    EXPECT_EQ(order.back(), "slowed") << "others waited for it";
    server.OnAuthorize = nullptr;
  }
  EXPECT_EQ(slowedStatus, 403);
  EXPECT_GE(timed("127.0.0.5", "secret", status), delay);
  EXPECT_EQ(status, 200);

  // Many at once from the slowed address: ten wait their turn, the rest are refused at once.
  std::vector<std::future<long>> burst;
  for (int i = 0; i < 14; ++i)
    burst.push_back(std::async(std::launch::async, [&] {
      long s = 0;
      timed("127.0.0.5", "wrong", s);
      return s;
    }));
  int forbidden = 0, unavailable = 0;
  for (auto& f : burst) {
    const long s = f.get();
    forbidden += s == 403;
    unavailable += s == 503;
  }
  EXPECT_EQ(forbidden + unavailable, 14);
  EXPECT_GE(unavailable, 4);

  server.Stop();
  std::map<std::string, uint32_t> failed(server.Failed.begin(), server.Failed.end());
  EXPECT_EQ(failed, (std::map<std::string, uint32_t>{{"127.0.0.5", 5 + uint32_t(forbidden)}, {"127.0.0.6", 1}}));
}

// Under a low open-file limit each server's connection limits shrink to its share of what is
// left, the later server's share of what the earlier one left, and it says so; a stopped
// server gives its share back. Under a high one nothing changes.
TEST(HttpServer, ConnectionLimitsFitTheOpenFileLimit) {
  class TFitted : public TTestServer {
   public:
    TFitted() : TTestServer(Post, Post) {
      TCoreHttpLimits limits = Limits();
      limits.MaxConnections = 1024;
      limits.MaxConnectionsPerAddress = 16;
      SetLimits(limits);
    }
    std::vector<std::pair<uint32_t, uint64_t>> Fitted;

   protected:
    void LimitsFitted(const TCoreHttpLimits& limits, uint64_t openFiles) override {
      Fitted.emplace_back(limits.MaxConnections, openFiles);
    }
  } first, second;
  // A first start raises the soft limit to the hard one, once; then the soft one is lowered.
  first.Listen();
  first.Stop();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < 8192) GTEST_SKIP() << "the open-file limit is low already";
  EXPECT_TRUE(first.Fitted.empty());
  const rlimit low{1024, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  first.Listen();
  second.Listen();
  const uint32_t a = first.RunLimits().MaxConnections, b = second.RunLimits().MaxConnections;
  EXPECT_EQ(first.Fitted, (std::vector<std::pair<uint32_t, uint64_t>>{{a, 1024}}));
  EXPECT_EQ(second.Fitted, (std::vector<std::pair<uint32_t, uint64_t>>{{b, 1024}}));
  EXPECT_LT(b, a);
  EXPECT_GE(b, 16u);
  // Both, with the library's room beyond them, leave the rest of the process a good part.
  EXPECT_LT((a + a / 4) + (b + b / 4), 1024u * 3 / 4);
  EXPECT_EQ(first.Limits().MaxConnections, 1024u);  // what was set stays for the next Start
  THttpClient client(second.GetBoundPorts().at(0));
  EXPECT_EQ(client.Send(THttpCall("POST", "/?user=admin&pass=secret")).Status, 405);
  second.Stop();
  first.Stop();
  first.Listen();
  EXPECT_NEAR(first.RunLimits().MaxConnections, a, 4);
  first.Stop();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(HttpServer, PortZeroBindsASystemChosenPortThatStopReleases) {
  TTestServer server(Get, {});
  server.OnGet = [](TCoreHttpRequest&, TCoreHttpResponse& response) { response.Body << "up"; };
  EXPECT_FALSE(server.IsActive());
  EXPECT_TRUE(server.GetBoundPorts().empty());
  const uint16_t port = server.Listen();
  EXPECT_NE(port, 0);
  EXPECT_EQ(server.GetPort(), 0);
  EXPECT_TRUE(server.IsActive());
  server.Start();  // active already: nothing changes
  EXPECT_EQ(server.GetBoundPorts(), std::vector<uint16_t>{port});
  EXPECT_EQ(THttpClient(port).Send(THttpCall()).Body, "up");

  // A second server cannot take the same port.
  TTestServer other(Get, {});
  other.SetPort(port);
  EXPECT_EQ(MessageOf<EOSError>([&] { other.Start(); }).find(Format("Could not bind socket to port %d: ", port)), 0u);
  EXPECT_FALSE(other.IsActive());

  server.Stop();
  EXPECT_FALSE(server.IsActive());
  EXPECT_TRUE(server.GetBoundPorts().empty());
  EXPECT_EQ(THttpClient(port).Send(THttpCall()).Status, 0);
  // The port is free again, and a restart binds afresh.
  other.Start();
  EXPECT_EQ(other.GetBoundPorts(), std::vector<uint16_t>{port});
  other.Stop();
  server.SetPort(port);
  server.Start();
  EXPECT_EQ(THttpClient(port).Send(THttpCall()).Body, "up");
}

TEST(HttpServer, KeepAliveKeepsTheConnectionOnlyWhenSet) {
  TTestServer server(Get, {});
  server.OnGet = [](TCoreHttpRequest&, TCoreHttpResponse& response) { response.Body << "x"; };
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive);
    server.Stop();
    server.SetKeepAlive(keepAlive);
    THttpClient client(server.Listen());
    EXPECT_EQ(client.Send(THttpCall()).NewConnections, 1);
    const THttpReply second = client.Send(THttpCall());
    EXPECT_EQ(second.NewConnections, keepAlive ? 0 : 1);
    EXPECT_EQ(second.Header("connection"), keepAlive ? "" : "close");
  }
}

TEST(HttpServer, RequestsOnDifferentConnectionsRunAtOnce) {
  TTestServer server(Get, {});
  std::promise<void> bothIn;
  std::atomic<int> inside{0};
  std::shared_future<void> released = bothIn.get_future().share();
  server.OnGet = [&](TCoreHttpRequest&, TCoreHttpResponse& response) {
    if (++inside == 2) bothIn.set_value();
    // Each waits for the other: only a thread per connection gets both here.
    EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    response.Body << "done";
  };
  const uint16_t port = server.Listen();
  auto a = std::async(std::launch::async, [port] { return THttpClient(port).Send(THttpCall()).Body; });
  auto b = std::async(std::launch::async, [port] { return THttpClient(port).Send(THttpCall()).Body; });
  EXPECT_EQ(a.get(), "done");
  EXPECT_EQ(b.get(), "done");
}

// A login that waits for the locks its check takes holds up no other client: requests that
// need no check are answered, and new connections are taken, meanwhile.
TEST(HttpServer, ALoginThatWaitsStallsNoOtherClient) {
  TTestServer server(Post, Post);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  server.OnAuthorize = [&](const std::string& user) {
    if (user != "slow") return;
    entered.set_value();
    released.wait();
  };
  server.OnPost = Echo;
  const uint16_t port = server.Listen();
  auto slow = std::async(std::launch::async, [port] { return THttpClient(port).Send(THttpCall("POST", "/?user=slow")); });
  entered.get_future().wait();
  EXPECT_EQ(THttpClient(port).Send(THttpCall("POST", "/", "x")).Status, 401);
  EXPECT_EQ(THttpClient(port).Send(THttpCall("GET", "/")).Status, 405);
  release.set_value();
  EXPECT_EQ(slow.get().Status, 403);
  EXPECT_EQ(THttpClient(port).Send(THttpCall("POST", "/?user=admin&pass=secret", "x")).Body, "admin|secret|1|x");
}

TEST(HttpServer, StopWaitsForRunningHandlersAndClosesIdleConnections) {
  TTestServer server(Get, {});
  server.SetKeepAlive(true);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  server.OnGet = [&](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    if (request.Document == "/slow") {
      entered.set_value();
      released.wait();
    }
    // A handler may read the server's state while a Stop waits for it.
    response.Body << (server.IsActive() ? "active" : "stopped");
  };
  const uint16_t port = server.Listen();
  const int idle = ConnectLoopback(port);
  auto slow = std::async(std::launch::async, [port] { return THttpClient(port).Send(THttpCall("GET", "/slow")); });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { server.Stop(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  stopping.get();
  EXPECT_FALSE(server.IsActive());
  EXPECT_TRUE(ClosedByPeer(idle, 1000));
  close(idle);
  // Its answer went out before the stop closed the connections.
  const THttpReply reply = slow.get();
  EXPECT_EQ(reply.Status, 200);
}

TEST(HttpServer, MIMETypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"}, {"STYLE.CSS", "text/css"},     {"a.b.png", "image/png"},
      {"app.js", "text/javascript"}, {"noext", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(TCoreHttpServer::GetMIMEType(name), type) << name;
}

// Clients that misbehave on purpose.

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    TCoreHttpLimits limits;
    limits.MaxConnections = 8;
    limits.MaxConnectionsPerAddress = 3;
    limits.HeaderTimeout = 1;
    limits.IdleTimeout = 3;
    limits.RequestTimeout = 1;
    limits.MinTransferRate = 1000;
    limits.MaxBodySize = 1 << 20;
    limits.MaxUnpackedBodySize = 1 << 20;
    FServer.SetLimits(limits);
    FServer.OnPost = Echo;
    FServer.SetKeepAlive(true);
    FPort = FServer.Listen();
  }
  // The server still answers a well-behaved client.
  void ExpectServing() {
    const THttpReply reply = THttpClient(FPort).Send(THttpCall("POST", "/?user=admin&pass=secret", "ok"));
    EXPECT_EQ(reply.Body, "admin|secret|1|ok") << reply.Error;
  }
  static void SendText(int fd, const std::string& text) { ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

  TTestServer FServer{Post, Post};
  uint16_t FPort = 0;
};

// A client that trickles a byte every 200 ms never goes idle. Its headers are cut off a
// second after their first byte; its body once idle 3 s + request 1 s + a second per 1000
// bytes have passed. A kept-alive connection may wait (idle) between requests longer than the
// headers' deadline.
TEST_F(HostileClients, SlowClientsAreCutOff) {
  struct TCase {
    const char* Name;
    std::string Start;
    std::chrono::milliseconds Min, Max;
  } cases[] = {
      {"headers", "POST / HTTP/1.1\r\nHost: x\r\n", std::chrono::milliseconds(900), std::chrono::milliseconds(2500)},
      {"body", "POST /?user=admin&pass=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       std::chrono::milliseconds(3900), std::chrono::milliseconds(8000)},
      // A form read before its login has the headers' deadline, however it trickles.
      {"form before the login",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 60000\r\n\r\n",
       std::chrono::milliseconds(900), std::chrono::milliseconds(2500)},
      // 50000 bytes at once would earn 50 s more, but a body never gets more than the first
      // span ahead.
      {"body after a fast start",
       "POST /?user=admin&pass=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
           std::string(50000, 'f'),
       std::chrono::milliseconds(3900), std::chrono::milliseconds(8000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = ConnectLoopback(FPort);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    SendText(fd, c.Start);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
      closed = ClosedByPeer(fd, 200);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_GT(took, c.Min);
    EXPECT_LT(took, c.Max);
  }

  const int kept = ConnectLoopback(FPort);
  const std::string request = "POST /?user=admin&pass=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nkept";
  for (int i = 0; i < 2; ++i) {
    SendText(kept, request);
    std::string answer;
    char buffer[4096];
    while (answer.find("|kept") == std::string::npos) {
      const ssize_t n = recv(kept, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "round " << i;
      answer.append(buffer, size_t(n));
    }
    EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u);
    if (i == 0) {
      EXPECT_FALSE(ClosedByPeer(kept, 2000));
    }
  }
  // Idle for good: closed after the idle time-out.
  EXPECT_TRUE(ClosedByPeer(kept, 5000));
  close(kept);
  ExpectServing();
}

// Each address may hold 3 connections: a fourth is closed at once, while another address is
// served; once one of the three goes, the address is served again.
TEST_F(HostileClients, EachAddressHasAConnectionLimit) {
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectLoopback(FPort, "127.0.0.1"));
    ASSERT_GE(held.back(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fourth = ConnectLoopback(FPort, "127.0.0.1");
  EXPECT_TRUE(fourth < 0 || ClosedByPeer(fourth, 1000));
  if (fourth >= 0) close(fourth);
  const THttpReply other = THttpClient(FPort, "127.0.0.2").Send(THttpCall("POST", "/?user=admin&pass=secret", "x"));
  EXPECT_EQ(other.Body, "admin|secret|1|x") << other.Error;
  close(held.back());
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = THttpClient(FPort, "127.0.0.1").Send(THttpCall("POST", "/?user=admin&pass=secret")).Status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  for (int fd : held) close(fd);
}

// With every connection taken, a new one is still served: the one that has waited longest
// for a complete request is closed for it. Connections busy with a request are never closed.
TEST_F(HostileClients, AFullServerClosesTheConnectionThatWaitedLongest) {
  // Time-outs far beyond the test's span: only closing a connection can make room.
  TCoreHttpLimits limits = FServer.Limits();
  limits.HeaderTimeout = limits.IdleTimeout = 120;
  FServer.Stop();
  FServer.SetLimits(limits);
  FPort = FServer.Listen();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  FServer.OnPost = [&](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    if (request.GetParam("block") == "1") {
      entered.set_value();
      released.wait();
    }
    response.Body << "served";
  };
  auto busy = std::async(std::launch::async, [this] {
    return THttpClient(FPort, "127.0.0.10").Send(THttpCall("POST", "/?user=admin&pass=secret&block=1")).Body;
  });
  entered.get_future().wait();
  std::vector<int> held;
  for (int i = 0; i < 7; ++i) {
    held.push_back(ConnectLoopback(FPort, ("127.0.0." + std::to_string(11 + i)).c_str()));
    ASSERT_GE(held.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each normal client stays connected (kept alive), so each next one finds the server full.
  std::vector<std::unique_ptr<THttpClient>> clients;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<THttpClient>(FPort, "127.0.0.2"));
    const THttpReply reply = clients.back()->Send(THttpCall("POST", "/?user=admin&pass=secret"));
    EXPECT_EQ(reply.Body, "served") << reply.Error;
    // The oldest idle ones went, in order.
    EXPECT_TRUE(ClosedByPeer(held[i], 1000));
  }
  EXPECT_FALSE(ClosedByPeer(held[3], 100));
  release.set_value();
  EXPECT_EQ(busy.get(), "served");
  for (int fd : held) close(fd);
}

// A request whose login fails is answered as soon as its headers are in, whatever length its
// body declares: the client has sent none of it. A form that alone could carry the login is
// refused unread when it is larger than its cap.
// Requests whose body is framed doubtfully are refused before any of it is read, so that no
// bound counts one length while the library reads another; a transfer coding other than
// chunked is answered too, not left waiting.
TEST_F(HostileClients, DoubtfulBodyFramingIsRefusedUnread) {
  const std::string login = "POST /?user=admin&pass=secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct TCase {
    const char* Name;
    std::string Request;
    const char* Status;
  } cases[] = {
      {"length and chunks", login + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n", "400"},
      {"chunks and length", login + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n100000\r\n", "400"},
      {"lengths that differ", login + "Content-Length: 5\r\nContent-Length: 7\r\n\r\nhello", "400"},
      {"gzip, chunked", login + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "501"},
      {"identity", login + "Transfer-Encoding: identity\r\n\r\nhello", "501"},
      {"two codings", login + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501"},
      {"the same length twice", login + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "200"},
      {"CHUNKED", login + "Transfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200"},
      // Valid, but the library would read the body as one that ends with the connection.
      {"chunked and a blank", login + "Transfer-Encoding: chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n", "400"},
      {"chunked and a tab", login + "Transfer-Encoding: chunked\t\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "400"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = ConnectLoopback(FPort);
    ASSERT_GE(fd, 0);
    SendText(fd, c.Request);
    const std::string answer = ReadUntilClosed(fd, 3000);
    close(fd);
    EXPECT_EQ(answer.find(std::string("HTTP/1.1 ") + c.Status), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;
  }
  EXPECT_EQ(FServer.Calls, 2);
  EXPECT_TRUE(Eventually([&] { return FServer.HeldBytes() == 0; })) << FServer.HeldBytes();
}

TEST_F(HostileClients, RefusedLoginsAreAnsweredBeforeAnyOfTheBody) {
  struct TCase {
    const char* Name;
    std::string Head;
    const char* Status;
  } cases[] = {
      {"no credentials, huge", "POST / HTTP/1.1\r\nContent-Length: 10000000000\r\n", "401"},
      {"no credentials, small", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n", "401"},
      {"no credentials, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "401"},
      {"wrong Basic, huge", "POST / HTTP/1.1\r\nAuthorization: Basic " + EncodeBase64("admin:wrong") +
                                "\r\nContent-Length: 10000000000\r\n", "403"},
      {"wrong parameters, gzip", "POST /?user=admin&pass=wrong HTTP/1.1\r\nContent-Encoding: gzip\r\n"
                                 "Content-Length: 1000\r\n", "403"},
      {"form beyond its cap", "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 1000000\r\n", "413"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = ConnectLoopback(FPort);
    ASSERT_GE(fd, 0);
    SendText(fd, c.Head + "Host: x\r\n\r\n");
    const std::string answer = ReadUntilClosed(fd, 3000);
    close(fd);
    EXPECT_EQ(answer.find(std::string("HTTP/1.1 ") + c.Status), 0u) << answer;
  }
  EXPECT_EQ(FServer.Calls, 0);
  ExpectServing();
}

// A refused client that goes on sending its body before it reads still gets the answer: the
// connection is closed gently, not reset under it while it sends.
TEST_F(HostileClients, ARefusedClientStillSendingItsBodyReadsTheAnswer) {
  const int fd = ConnectLoopback(FPort);
  ASSERT_GE(fd, 0);
  SendText(fd, "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + EncodeBase64("admin:wrong") +
                   "\r\nContent-Length: 100000000\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A client such as curl gives up when a send fails.
  const std::string chunk(1 << 16, 'b');
  int failed = 0;
  for (int i = 0; i < 16; ++i) {
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(failed, 0);
  const std::string answer = ReadUntilClosed(fd, 5000);
  close(fd);
  EXPECT_EQ(answer.find("HTTP/1.1 403"), 0u) << answer;
  EXPECT_NE(answer.find("Forbidden"), std::string::npos) << answer;
}

TEST_F(HostileClients, GarbageAndBrokenRequestsLeaveTheServerServing) {
  std::mt19937 random(15);
  std::string manyArguments;
  for (int i = 0; i < 600; ++i) manyArguments += "x&";
  std::vector<std::string> inputs = {
      "\r\n\r\n",
      "GET\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00",
      "POST /?user=admin&pass=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00",
      "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'h') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %%%%\r\n\r\n",
      // More arguments than a connection's memory holds.
      "GET /?" + manyArguments + " HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (int i = 0; i < 50; ++i) {
    std::string bytes(random() % 3000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    inputs.push_back(i % 2 ? bytes : "POST / HTTP/1.1\r\n" + bytes);
  }
  for (const std::string& input : inputs) {
    const int fd = ConnectLoopback(FPort);
    ASSERT_GE(fd, 0);
    send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(fd, 8000));
    close(fd);
  }
  EXPECT_EQ(FServer.Calls, 0);
  ExpectServing();
}

TEST_F(HostileClients, AnAnswerBeforeTheBodyClosesTheConnection) {
  // The body of a refused request is never read as a request of its own.
  const std::string inner = "POST /?user=admin&pass=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    const int fd = ConnectLoopback(FPort);
    ASSERT_GE(fd, 0);
    SendText(fd, head + inner);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
    close(fd);
    EXPECT_EQ(answer.find("HTTP/1.1 "), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;
  }
  EXPECT_EQ(FServer.Calls, 0);
}

TEST_F(HostileClients, AHandlersOwnTimeDoesNotCount) {
  FServer.OnPost = [](TCoreHttpRequest&, TCoreHttpResponse& response) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    response.Body << std::string(100000, 'a');
  };
  const THttpReply reply = THttpClient(FPort).Send(THttpCall("POST", "/?user=admin&pass=secret", "x"));
  EXPECT_EQ(reply.Status, 200) << reply.Error;
  EXPECT_EQ(reply.Body.size(), 100000u);
}

// With every connection taken, a new one is given room by closing a connection whose request
// has not passed a login, the one that began first, whatever it is doing: a form read before
// the login, a slowed login, headers still coming. Logged-in requests are never closed; when
// only they are left, the new connection is.
TEST_F(HostileClients, RoomIsMadeFromRequestsThatHaveNotPassedALogin) {
  TCoreHttpLimits limits = FServer.Limits();
  limits.HeaderTimeout = limits.IdleTimeout = 120;
  limits.FailedLoginsBeforeDelay = 0;
  limits.LoginDelayMs = 60000;
  limits.MaxSharedHandlers = 8;
  FServer.Stop();
  FServer.SetLimits(limits);
  FPort = FServer.Listen();
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  FServer.OnPost = [&](TCoreHttpRequest& request, TCoreHttpResponse& response) {
    if (request.GetParam("block") == "1") {
      std::unique_lock guard(lock);
      ++entered;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    }
    response.Body << "served";
  };
  auto enteredAtLeast = [&](int n) {
    return Eventually([&] {
      std::lock_guard guard(lock);
      return entered >= n;
    });
  };
  const std::string blocked = "/?user=admin&pass=secret&block=1";
  std::vector<std::future<std::string>> busy;
  busy.push_back(std::async(std::launch::async, [&] {
    return THttpClient(FPort, "127.0.0.10").Send(THttpCall("POST", blocked)).Body;
  }));
  ASSERT_TRUE(enteredAtLeast(1));
  // A form that may carry the login, stalled; a login of a slowed address; headers still
  // coming; then idle connections up to the limit.
  const int form = ConnectLoopback(FPort, "127.0.0.11");
  SendText(form, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 100\r\n\r\nuser=");
  EXPECT_EQ(THttpClient(FPort, "127.0.0.12").Send(THttpCall("POST", "/?user=admin&pass=wrong")).Status, 403);
  const int slowed = ConnectLoopback(FPort, "127.0.0.12");
  SendText(slowed, "POST /?user=admin&pass=wrong HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  const int partial = ConnectLoopback(FPort, "127.0.0.13");
  SendText(partial, "POST / HTTP/1.1\r\nHo");
  std::vector<int> closable = {form, slowed, partial};
  for (int i = 0; i < 4; ++i) closable.push_back(ConnectLoopback(FPort, ("127.0.0." + std::to_string(14 + i)).c_str()));
  for (int fd : closable) ASSERT_GE(fd, 0);
  std::vector<std::unique_ptr<THttpClient>> clients;
  for (size_t i = 0; i < closable.size(); ++i) {
    SCOPED_TRACE(i);
    // Each new client finds the server full: the ones before stay connected, kept alive.
    clients.push_back(std::make_unique<THttpClient>(FPort, ("127.0.0." + std::to_string(30 + i)).c_str()));
    const THttpReply reply = clients.back()->Send(THttpCall("POST", "/?user=admin&pass=secret"));
    EXPECT_EQ(reply.Body, "served") << reply.Error;
    EXPECT_TRUE(ClosedByPeer(closable[i], 2000));
    if (i + 1 < closable.size()) {
      EXPECT_FALSE(ClosedByPeer(closable[i + 1], 0));
    }
  }
  for (int fd : closable) close(fd);

  // Only logged-in requests: a new connection is closed at once, they all go on.
  for (int i = 1; i < 8; ++i)
    busy.push_back(std::async(std::launch::async, [&, i] {
      return THttpClient(FPort, ("127.0.0." + std::to_string(20 + i)).c_str()).Send(THttpCall("POST", blocked)).Body;
    }));
  ASSERT_TRUE(enteredAtLeast(8));
  const int late = ConnectLoopback(FPort, "127.0.0.3");
  EXPECT_TRUE(late < 0 || ClosedByPeer(late, 2000));
  if (late >= 0) close(late);
  {
    std::lock_guard guard(lock);
    released = true;
  }
  changed.notify_all();
  for (auto& f : busy) EXPECT_EQ(f.get(), "served");
  EXPECT_EQ(THttpClient(FPort).Send(THttpCall("POST", "/?user=admin&pass=secret")).Body, "served");
}

// A target with more arguments than a connection's memory holds is answered 414 and closed,
// never left waiting for the idle time-out.
TEST_F(HostileClients, ATargetOfManyArgumentsIsAnsweredOrClosedInTime) {
  std::string arguments;
  for (int i = 0; i < 518; ++i) arguments += "x=" + std::to_string(i % 10) + "&";
  const std::string body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  const std::string requests[] = {
      "GET /?" + arguments + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /?" + arguments + " HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n" + body,
      "POST /?user=admin&pass=secret&" + arguments + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 30));
    const int fd = ConnectLoopback(FPort);
    ASSERT_GE(fd, 0);
    SendText(fd, request);
    bool closed = false;
    const std::string answer = ReadUntilClosed(fd, 3000, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("HTTP/1.1 414"), 0u) << answer;
  }
  ExpectServing();
}
