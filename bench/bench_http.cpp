// Costs of the HTTP server base over loopback (a request on a kept-alive connection, on a
// new connection, a gzip answer) and of protecting and reading back a stored password.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Core.Http.Server.h"
#include "DataProtection.h"
#include "HttpTestClient.h"

namespace {

// Measures whole requests from one client that waits for each answer before sending the next.
// Requests sets up the server and the call, and the HTTP benchmarks differ only in the arguments
// they pass to it: connection reuse, answer size and gzip. The password benchmark needs no server
// and runs a short text through ProtectText and UnprotectText.
class TEchoServer : public TCoreHttpServer {
 public:
  TEchoServer() {
    SetAllowedMethods({TCoreHttpMethod::hmPost});
    SetLoginMethods({TCoreHttpMethod::hmPost});
    SetCompression(true);
  }
  // Stops here because by the time the base destructor runs, Answer is gone and calls no longer
  // reach this class's overrides.
  ~TEchoServer() override { Stop(); }
  // Empty selects the echo of the request body. Handlers read it without a lock, so it is set
  // before Start.
  std::string Answer;

 protected:
  void DoPost(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
    if (Answer.empty()) {
      response.Body << request.Body->rdbuf();
    } else {
      response.Body << Answer;
    }
  }
  // Expects the same pair that Requests puts in the query string.
  bool AuthorizePost(const std::string& user, const std::string& password, int32_t& level) override {
    level = 1;
    return user == "admin" && password == "secret";
  }
};

void Requests(benchmark::State& state, bool keepAlive, size_t answerSize, bool gzip) {
  TEchoServer server;
  server.SetKeepAlive(keepAlive);
  server.Answer.assign(answerSize, 'a');
  // Breaks up the run of 'a' with a varying letter every 64 bytes (a, m, y, k and so on), so gzip
  // does not get one uniform block.
  for (size_t i = 0; i < server.Answer.size(); i += 64) server.Answer[i] = static_cast<char>('a' + i % 26);
  server.Start();
  THttpClient client(server.GetBoundPorts().at(0));
  THttpCall call("POST", "/?user=admin&pass=secret", "<root><command>XmlGetRules</command></root>");
  if (gzip) call.Header("Accept-Encoding: gzip");
  for (auto _ : state) {
    const THttpReply reply = client.Send(call);
    if (reply.Status != 200) state.SkipWithError(reply.Error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

static void BM_HttpRequestKeptAlive(benchmark::State& state) { Requests(state, true, 0, false); }
BENCHMARK(BM_HttpRequestKeptAlive)->UseRealTime();

static void BM_HttpRequestNewConnection(benchmark::State& state) { Requests(state, false, 0, false); }
BENCHMARK(BM_HttpRequestNewConnection)->UseRealTime();

// A 256 KiB answer, plain and gzip-compressed (level 9).
static void BM_HttpAnswer256K(benchmark::State& state) { Requests(state, true, 256 << 10, state.range(0) != 0); }
BENCHMARK(BM_HttpAnswer256K)->Arg(0)->Arg(1)->UseRealTime();

static void BM_ProtectAndUnprotectPassword(benchmark::State& state) {
  const std::string root = std::filesystem::temp_directory_path() / "lm-bench-dataprotection";
  setenv("LM_ROOT", root.c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(UnprotectText(ProtectText("a password")));
  // Removed after the loop, so all iterations work with the same folder.
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ProtectAndUnprotectPassword);
