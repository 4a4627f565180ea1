// The usage page over real HTTP: logins by rule name and user password, which streams the
// asking computer sees, the JSON form and its key order, the HTML with every value escaped, the
// answer while the engine is stopped, and the page rendered by a real browser while traffic
// flows.
#include "Core.WebInfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "../shared/HttpTestClient.h"
#include "RuleListFixture.h"

namespace {

class UsagePageTest : public RuleListFixture {
 protected:
  void SetUp() override {
    RuleListFixture::SetUp();
    Server = std::make_unique<TCoreHttpWebInfo>();
    Server->SetPort(0);
    Server->Start();
    Server->AttachEngine();
    Port = Server->GetBoundPorts().at(0);
  }
  void TearDown() override {
    Server->DetachEngine();
    Server.reset();
    RuleListFixture::TearDown();
  }

  THttpReply Get(const std::string& user, const std::string& password, const std::string& path = "/?output=json") {
    THttpClient http(Port);
    return http.Send(THttpCall("GET", path).Basic(user + ":" + password));
  }
  // The "rule" array of the JSON page.
  TJSONValue Page(const std::string& user, const std::string& password) {
    THttpReply reply = Get(user, password);
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
    TJSONValue data = TJSONValue::parse(reply.Body, nullptr, false);
    EXPECT_EQ(Keys(data), std::vector<std::string>{"rule"}) << reply.Body;
    return data["rule"];
  }

  std::unique_ptr<TCoreHttpWebInfo> Server;
  uint16_t Port = 0;
};

}  // namespace

// 401 without credentials, 403 for a wrong name or password (exact, case-sensitive), 405 for
// a POST, 200 for a rule's name and password; an empty password admits its rule; a web file
// needs the login too; any other document is 404.
TEST_F(UsagePageTest, LoginByRuleNameAndPassword) {
  AddRule("alice", "Pw-A");
  AddRule("open", "");
  THttpClient http(Port);
  THttpReply r = http.Send(THttpCall("GET", "/"));
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Header("www-authenticate"), "Basic realm=\"Login required\"");
  EXPECT_EQ(http.Send(THttpCall("POST", "/", "x").Basic("alice:Pw-A")).Status, 405);
  struct {
    const char* User;
    const char* Password;
    long Status;
  } cases[] = {
      {"alice", "Pw-A", 200}, {"alice", "pw-a", 403}, {"Alice", "Pw-A", 403}, {"alice", "", 403},
      {"alice ", "Pw-A", 403}, {"open", "", 200},      {"open", "x", 403},     {"nobody", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.User) + ":" + c.Password);
    EXPECT_EQ(Get(c.User, c.Password, "/").Status, c.Status);
  }
  EXPECT_EQ(Get("alice", "Pw-A", "/other").Status, 404);
}

// The engine stopped (detached): a login is answered 503 and nothing of the rule list is
// touched; attached again, the page is back.
TEST_F(UsagePageTest, AnswersUnavailableWhileTheEngineIsStopped) {
  AddRule("alice", "Pw-A");
  Server->DetachEngine();
  CoreRuleList = nullptr;
  Rules.reset();
  EXPECT_EQ(Get("alice", "Pw-A").Status, 503);
  EXPECT_EQ(Get("alice", "wrong").Status, 503);

  Rules = std::make_unique<TCoreRuleList>();
  CoreRuleList = Rules.get();
  Rules->LoadAll();
  Server->AttachEngine();
  EXPECT_EQ(Get("alice", "Pw-A").Status, 200);
}

// Pages asked for from several connections while the engine stops and starts again and again:
// every answer is the page or 503, and no request reaches a freed rule list.
TEST_F(UsagePageTest, EngineStopsWhileClientsKeepAsking) {
  auto fill = [&] {
    TCoreRuleItem* rule = AddRule("alice", "Pw-A", TRuleTracking::rtSrcIPAddr);
    for (int i = 1; i <= 20; ++i) Stream(rule, "10.0.0." + std::to_string(i), 100, 100);
    Stream(rule, "127.0.0.1", 100, 100);
  };
  fill();
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0}, unavailable{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      THttpClient http(Port);
      while (!stop) {
        const THttpReply r = http.Send(THttpCall("GET", "/?output=json").Basic("alice:Pw-A"));
        if (r.Status == 200 && r.Body.find("alice [127.0.0.1]") != std::string::npos)
          ++pages;
        else if (r.Status == 503)
          ++unavailable;
        else
          ++other;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Server->DetachEngine();
    CoreRuleList = nullptr;
    Rules.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Rules = std::make_unique<TCoreRuleList>();
    CoreRuleList = Rules.get();
    fill();
    Server->AttachEngine();
  }
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(pages.load(), 0);
  EXPECT_GT(unavailable.load(), 0);
}

// Which streams the asking computer (here 127.0.0.1) sees, named how, with its keys in order:
// an untracked rule's one stream whoever asks; of a per-address rule only the stream of the
// asker's address, named with the address; of a per-MAC rule nothing when the neighbour cache
// does not know the asker; rules with the same name and password all count.
TEST_F(UsagePageTest, StreamsOfTheAskingComputerInJSON) {
  TCoreRuleItem* plain = AddRule("alice", "Pw-A");
  Stream(plain, "10.0.0.5", 3000, 1000);
  TCoreRuleItem* perIP = AddRule("alice", "Pw-A", TRuleTracking::rtSrcIPAddr);
  Stream(perIP, "10.0.0.5", 1, 1);
  Stream(perIP, "127.0.0.1", 5000, 7000);
  TCoreRuleItem* perMAC = AddRule("alice", "Pw-A", TRuleTracking::rtSrcHWAddr);
  Stream(perMAC, "127.0.0.1", 9, 9);
  AddRule("alice", "other password");

  const TJSONValue rules = Page("alice", "Pw-A");
  ASSERT_EQ(rules.size(), 2u) << rules.dump();
  const std::vector<std::string> keys = {"name", "rate", "recv", "send", "total", "perday"};
  EXPECT_EQ(Keys(rules[0]), keys);
  EXPECT_EQ(rules[0]["name"], "alice");
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    EXPECT_EQ(rules[0]["rate"], CoreSettings.FormatRate(plain->RateValue));
  }
  EXPECT_EQ(rules[0]["recv"], Size(3000));
  EXPECT_EQ(rules[0]["send"], Size(1000));
  EXPECT_EQ(rules[0]["total"], Size(4000));
  EXPECT_EQ(Keys(rules[1]), keys);
  EXPECT_EQ(rules[1]["name"], "alice [127.0.0.1]");
  EXPECT_EQ(rules[1]["total"], Size(12000));

  // A computer without a stream of a tracking rule gets an empty list: only head and tail.
  AddRule("bob", "Pw-B", TRuleTracking::rtSrcIPAddr);
  EXPECT_TRUE(Page("bob", "Pw-B").empty());
  THttpReply html = Get("bob", "Pw-B", "/");
  EXPECT_EQ(html.Status, 200);
  EXPECT_EQ(html.Body.find("<table>"), std::string::npos);
  EXPECT_NE(html.Body.find("</html>"), std::string::npos);
}

// The days of the stored usage of the stream, each with its date and sizes.
TEST_F(UsagePageTest, UsagePerDay) {
  TCoreRuleItem* rule = AddRule("alice", "Pw-A");
  TCoreRuleStreamItem* stream = Stream(rule, "10.0.0.5");
  TCoreRuleItem* other = AddRule("carol", "Pw-C");
  TCoreRuleStreamItem* foreign = Stream(other, "10.0.0.6");
  auto usage = [&](uint32_t id, const char* day, int recv, int send) {
    Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(id) + ", '" + day +
         "', " + std::to_string(recv) + ", " + std::to_string(send) + ")");
  };
  usage(stream->ID(), "2026-03-01", 2048, 1024);
  usage(stream->ID(), "2026-03-02", 10, 20);
  usage(foreign->ID(), "2026-03-01", 1, 1);
  const TJSONValue rules = Page("alice", "Pw-A");
  ASSERT_EQ(rules.size(), 1u);
  const TJSONValue& days = rules[0]["perday"];
  ASSERT_EQ(days.size(), 2u) << days.dump();
  EXPECT_EQ(Keys(days[0]), (std::vector<std::string>{"date", "recv", "send", "total"}));
  std::set<std::string> seen;
  for (const auto& d : days) seen.insert(d["recv"].get<std::string>() + "|" + d["total"].get<std::string>());
  EXPECT_EQ(seen, (std::set<std::string>{Size(2048) + "|" + Size(3072), Size(10) + "|" + Size(30)}));
  TLockGuard<TCoreSettings> lock(CoreSettings);
  std::set<std::string> dates;
  for (const auto& d : days) dates.insert(d["date"].get<std::string>());
  EXPECT_EQ(dates, (std::set<std::string>{CoreSettings.FormatDate(EncodeDate(2026, 3, 1)),
                                          CoreSettings.FormatDate(EncodeDate(2026, 3, 2))}));
}

// Rule names and addresses are outside input: the HTML carries them escaped.
TEST_F(UsagePageTest, HtmlEscapesEveryValue) {
  const std::string name = "<script>alert(\"x\")</script>&";
  TCoreRuleItem* rule = AddRule(name, "Pw");
  Stream(rule, "10.0.0.5", 1, 1);
  THttpReply html = Get(name, "Pw", "/");
  ASSERT_EQ(html.Status, 200);
  EXPECT_EQ(html.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.Body.find("<script>"), std::string::npos);
  EXPECT_NE(html.Body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;"), std::string::npos) << html.Body;
}

namespace {

// Runs a command line and returns what it printed; the exit status in status.
std::string Output(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = pclose(pipe);
  return out;
}

std::string Browser() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::filesystem::exists(path)) return path;
  return std::string();
}

// The texts of the cells of the summary row that follows the header row in the rendered DOM.
std::vector<std::string> Cells(const std::string& dom) {
  std::vector<std::string> cells;
  static const std::regex cell("<td>([^<]*)</td>");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), cell); it != std::sregex_iterator(); ++it)
    cells.push_back((*it)[1]);
  return cells;
}

}  // namespace

// A real browser logs in as the rule's user and renders the page while the rule's stream
// carries traffic: the rendered document shows the rule's name, its rate and totals that the
// stream really had while the page was made.
TEST_F(UsagePageTest, RenderedByHeadlessBrowserWhileTrafficFlows) {
  const std::string browser = Browser();
  if (browser.empty()) GTEST_SKIP() << "no chromium here (Debian package chromium)";
  TCoreRuleItem* rule = AddRule("alice", "Pw-A");
  TCoreRuleStreamItem* stream = Stream(rule, "10.0.0.5", 1000, 500);

  // The traffic: 1000 bytes in and 500 out at a time; every state that the page may show.
  std::atomic<bool> stop{false};
  std::mutex statesLock;
  std::set<std::string> states;
  std::thread traffic([&] {
    for (int i = 0; i < 200000 && !stop; ++i) {
      uint64_t recv, send;
      {
        TLockGuard<TContainerLock> lock(*Rules);
        stream->AddRecvBytes(1000);
        stream->AddSendBytes(500);
        recv = stream->RecvBytes;
        send = stream->SendBytes;
      }
      // Formatted outside the rule list's lock: the settings lock comes first.
      const std::string state = Size(recv) + "|" + Size(send) + "|" + Size(recv + send);
      {
        std::lock_guard<std::mutex> lock(statesLock);
        states.insert(state);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  {
    std::lock_guard<std::mutex> lock(statesLock);
    states.insert(Size(1000) + "|" + Size(500) + "|" + Size(1500));
  }

  const std::string profile = Folder + "/browser";
  std::filesystem::create_directories(profile);
  const std::string url = "http://alice:Pw-A@127.0.0.1:" + std::to_string(Port) + "/";
  int status = -1;
  const std::string dom = Output("timeout 120 " + browser + " --headless --no-sandbox --disable-gpu --no-first-run " +
                                     "--user-data-dir=" + profile + " --dump-dom '" + url + "' 2>/dev/null",
                                 status);
  stop = true;
  traffic.join();
  ASSERT_EQ(WEXITSTATUS(status), 0) << dom;

  EXPECT_NE(dom.find("Usage summary for alice"), std::string::npos) << dom;
  const std::vector<std::string> cells = Cells(dom);
  // Rate, received, sent, total of the summary row.
  ASSERT_GE(cells.size(), 4u) << dom;
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    EXPECT_EQ(cells[0], CoreSettings.FormatRate(rule->RateValue));
  }
  std::lock_guard<std::mutex> lock(statesLock);
  EXPECT_EQ(states.count(cells[1] + "|" + cells[2] + "|" + cells[3]), 1u)
      << cells[1] << " " << cells[2] << " " << cells[3];
}
