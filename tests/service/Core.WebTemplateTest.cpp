// Page servers: web files before pages, pages rendered from Mustache templates or answered as
// JSON, and requests that never reach the engine's objects once the engine is detached.
#include "Core.WebTemplate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "Base64.h"
#include "Common.Error.h"
#include "Core.WebFiles.h"
#include "HttpTestClient.h"
#include "SharedTestUtils.h"

namespace {

using namespace std::chrono_literals;

// ---- Rendering --------------------------------------------------------------------------

struct TRenderCase {
  const char* Name;
  const char* Template;
  const char* Expected;
};

TEST(RenderMustache, TagsAgainstJSONData) {
  // The key "name" stands at the top, in both rules and in the quota, so a section that failed to
  // look in its own object first would print the Tom text. "partial" holds a tag, to show that
  // even a partial named like a key renders empty.
  const TJSONValue data = TJSONValue::parse(R"({
    "name": "<b>\"Tom\" & 'Ann'</b>", "count": 3, "ratio": 1.5, "yes": true, "no": false, "none": null,
    "rule": [{"name": "a", "perday": [{"date": "d1"}, {"date": "d2"}]}, {"name": "b", "perday": []}],
    "quota": {"name": "q", "used": "50%"}, "partial": "{{name}}", "empty": []})");
  const TRenderCase cases[] = {
      {"escaped", "{{name}}", "&lt;b&gt;&quot;Tom&quot; &amp; &apos;Ann&apos;&lt;/b&gt;"},
      {"triple braces", "{{{name}}}", "<b>\"Tom\" & 'Ann'</b>"},
      {"ampersand", "{{& name}}", "<b>\"Tom\" & 'Ann'</b>"},
      {"numbers as JSON text", "{{count}}/{{ratio}}", "3/1.5"},
      {"lists and nesting", "{{#rule}}[{{name}}:{{#perday}}{{date}},{{/perday}}]{{/rule}}", "[a:d1,d2,][b:]"},
      {"an object opens its section", "{{#quota}}{{name}} {{used}}{{/quota}}", "q 50%"},
      {"dotted names", "{{quota.used}}", "50%"},
      {"booleans and null", "{{#yes}}Y{{/yes}}{{#no}}N{{/no}}{{#none}}X{{/none}}{{^none}}-{{/none}}{{none}}", "Y-"},
      {"inverted empty list", "{{^empty}}nothing{{/empty}}", "nothing"},
      {"missing names", "{{nosuch}}{{#nosuch}}x{{/nosuch}}", ""},
      {"partials render empty", "<{{> partial}}><{{>name}}>", "<><>"},
      {"comments", "a{{! note }}b", "ab"},
      {"changed delimiters", "{{=<% %>=}}<%count%>{{count}}", "3{{count}}"},
      {"line breaks kept", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"empty", "", ""},
  };
  // The row's name goes into the failure message, since a mismatch inside the loop would not tell
  // which row it came from.
  for (const auto& c : cases) EXPECT_EQ(RenderMustache(c.Template, data), c.Expected) << c.Name;
}

TEST(RenderMustache, BrokenTemplatesRaise) {
  // An empty object will do: the error must come from the template's syntax, whatever the data
  // holds.
  const TJSONValue data = TJSONValue::object();
  for (const char* broken : {"{{#a}}", "{{/a}}", "{{#a}}{{/b}}", "{{name", "{{=x=}}", "{{{name}}"}) {
    try {
      RenderMustache(broken, data);
      // Unlike FAIL, this does not leave the function, so the remaining templates are still tried.
      ADD_FAILURE() << broken << " rendered";
    } catch (const ESoftException& e) {
      EXPECT_STRNE(e.what(), "") << broken;
    }
  }
}

// Nested sections cost the renderer memory by the square of the template: a template of
// a megabyte would take gigabytes. Real pages nest a few levels.
TEST(RenderMustache, SectionsNestedTooDeeplyAreRefused) {
  // With depth 2 and the "a" tags this gives {{#a}}{{#a}}x{{/a}}{{/a}}.
  const auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += "x";
    for (int i = 0; i < depth; ++i) t += close;
    return t;
  };
  // "a" is true and has no members, so each inner {{#a}} must find it again in the outer object. A
  // true section renders its inside once, hence a single "x".
  const TJSONValue data = TJSONValue::parse(R"({"a": true})");
  // 100 levels are the most that render; one more, in the next line, is refused.
  EXPECT_EQ(RenderMustache(nested(100, "{{#a}}", "{{/a}}"), data), "x");
  EXPECT_THROW(RenderMustache(nested(101, "{{#a}}", "{{/a}}"), data), ESoftException);
  // Inverted sections count towards the depth as well.
  EXPECT_THROW(RenderMustache(nested(100000, "{{^b}}", "{{/b}}"), data), ESoftException);
  // Under changed delimiters, and not fooled by tags that only look like sections.
  EXPECT_THROW(RenderMustache("{{=< >=}}" + nested(101, "<#a>", "</a>"), data), ESoftException);
  // Three braces make this a plain value whose name is "#a". It opens nothing and needs no closing
  // tag, so 200 of them pass the limit and render empty, leaving the "x".
  EXPECT_EQ(RenderMustache(nested(200, "{{{#a}}}", ""), TJSONValue::object()), "x");
}

// ---- JSON helpers -----------------------------------------------------------------------

TEST(JSONHelpers, BuildPageDataInOrder) {
  TJSONValue data = TJSONValue::object();
  TJSONValue& rules = AddArray(data, "rule");
  // The helpers return references into data, so what is written through rule and quota ends up in
  // the text of data itself.
  TJSONValue& rule = AddObject(rules);
  rule["name"] = "web";
  rule["rate"] = "1 MB/s";
  TJSONValue& quota = AddObject(rule, "quota");
  quota["used"] = "5%";
  // Set after the quota was filled, this member must still go to the same rule and follow "quota"
  // in the text, because members keep the order in which they were added.
  rule["recv"] = "1 KB";
  AddArray(rule, "perday");
  // The byte FF is not valid UTF-8. JSONText must write the replacement character, EF BF BD, in
  // its place instead of failing.
  AddObject(rules)["name"] = "b\xff";
  EXPECT_EQ(JSONText(data),
            "{\"rule\":[{\"name\":\"web\",\"rate\":\"1 MB/s\",\"quota\":{\"used\":\"5%\"},\"recv\":\"1 KB\","
            "\"perday\":[]},{\"name\":\"b\xEF\xBF\xBD\"}]}");
  // Without a name an object can only be added to an array, and data is an object; the next line
  // tries the reverse, a named member in an array.
  EXPECT_THROW(AddObject(data), EHardException);
  EXPECT_THROW(AddArray(rules, "x"), EHardException);
}

// ---- The page server --------------------------------------------------------------------

// What the engine holds and a page shows; the test frees it.
struct TEngineObjects {
  std::string Greeting = "hello";
  std::string Password = "pw";
};

// Logs in "user" with the engine's password; the page "/" greets from the engine's objects.
class TTestPageServer : public TCorePageServer {
 public:
  using TFiller = std::function<void(TCoreHttpRequest&, TWebTemplate&)>;

  // GET is the only method allowed, so a POST answers 405 even with a good login. GET is also a
  // login method, so a request without credentials answers 401.
  TTestPageServer() {
    SetAllowedMethods(TCoreHttpMethods{TCoreHttpMethod::hmGet});
    SetLoginMethods(TCoreHttpMethods{TCoreHttpMethod::hmGet});
  }
  // Stopping here and not in a base destructor matters: requests call this class's overrides and
  // read Engine and Fill, which are gone once this destructor has finished.
  ~TTestPageServer() override { Stop(); }

  uint16_t Listen() {
    // Port 0 lets the system choose a free port, so the number can be read only after Start has
    // bound it.
    SetPort(0);
    Start();
    return GetBoundPorts().at(0);
  }

  // Atomic because tests exchange the pointer while requests read it. That covers the pointer
  // only: the object may be freed only after DetachEngine has returned.
  std::atomic<TEngineObjects*> Engine{nullptr};
  // Replaces the default page when set. It has no lock, so assign it only while no request is
  // being answered.
  TFiller Fill;

 protected:
  bool AuthorizeGet(const std::string& user, const std::string& password, int32_t& level) override {
    // Held until the return, so that the engine cannot be detached and its object freed while the
    // password is compared.
    TEngineUse use(*this);
    level = 0;
    return user == "user" && password == Engine.load()->Password;
  }
  bool IsPage(const TCoreHttpRequest& request) override { return request.Document == "/"; }
  void FillPage(TCoreHttpRequest& request, TCoreHttpResponse&, TWebTemplate& page) override {
    // With Fill set the default paragraph is left out, so the page holds just what the test put
    // there.
    if (Fill) return Fill(request, page);
    // Each Add makes a line of its own: the reply is "<p>hello</p>" followed by CR LF.
    page.Add("<p>{{greeting}}</p>");
    page.Data["greeting"] = Engine.load()->Greeting;
  }
};

class PageServerTest : public ::testing::Test {
 protected:
  // The engine is installed and attached before the port opens, so even the first request finds
  // it.
  void SetUp() override {
    Server.Engine = new TEngineObjects;
    Server.AttachEngine();
    Port = Server.Listen();
  }
  // Requests end first, then the engine is detached, and only then is its object freed. A test
  // that frees the object itself must install another one and attach it before it ends, or this
  // would delete it twice.
  void TearDown() override {
    Server.Stop();
    Server.DetachEngine();
    delete Server.Engine.load();
    // The list is global, so files left in it would be served in the next test.
    CoreWebFileList.Clear();
  }
  THttpReply Get(const std::string& path, const std::string& login = "user:pw") {
    return THttpClient(Port).Send(THttpCall("GET", path).Basic(login));
  }
  static void AddWebFile(const std::string& name, const std::string& bytes) {
    auto file = std::make_unique<TCoreWebFileItem>();
    file->SetName(name);
    file->Bytes.assign(bytes.begin(), bytes.end());
    CoreWebFileList.Add(std::move(file));
  }

  TTestPageServer Server;
  uint16_t Port = 0;
};

TEST_F(PageServerTest, WebFilesAreMatchedWithoutCaseBeforePages) {
  // The length is given because the text contains a zero byte; without it the string would end
  // after 8 bytes and the FF behind the zero would go untested.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  AddWebFile("Logo.PNG", png);
  AddWebFile("LOGO.png", "second");
  AddWebFile("style.CSS", "p{}");
  AddWebFile("noext", "raw");
  THttpReply reply = Get("/logo.png");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, png);  // the first in list order
  EXPECT_EQ(reply.Header("content-type"), "image/png");
  EXPECT_EQ(Get("/STYLE.css").Header("content-type"), "text/css");
  reply = Get("/noext");
  EXPECT_EQ(reply.Body, "raw");
  EXPECT_EQ(reply.Header("content-type"), "application/octet-stream");
  // Percent escapes are decoded before the match; a name is matched whole.
  EXPECT_EQ(Get("/Logo%2epng").Body, png);
  EXPECT_EQ(Get("/logo.pn").Status, 404);
  // Only one slash stands before the name, so the second one counts as part of the name and
  // nothing matches.
  EXPECT_EQ(Get("//logo.png").Status, 404);

  // A file whose name with "/" is the page's document is served in its place.
  EXPECT_EQ(Get("/").Body, "<p>hello</p>\r\n");
  // An empty name with "/" before it gives "/", the page's own document. The bytes go out as they
  // are, without the line end a page would add.
  AddWebFile("", "file in place of the page");
  EXPECT_EQ(Get("/").Body, "file in place of the page");
}

// The answers of a web file share one copy of its bytes while they are sent, however many
// clients leave them unread; once they are gone, so is the copy.
TEST_F(PageServerTest, AWebFilesAnswersShareOneCopy) {
  // More than the sockets take in.
  const std::string big(16 << 20, 'w');
  AddWebFile("big.bin", big);
  // One holder is subtracted, the one there even when no answer is being sent: with four unread
  // answers use_count is 5 and the result 4. The list is locked because the server's requests use
  // it too.
  auto copies = [] {
    TLockGuard<TContainerLock> guard(CoreWebFileList);
    return CoreWebFileList.Items(0)->SharedBytes().use_count() - 1;
  };
  std::vector<int> readers;
  // Written by hand for bare sockets, because these clients must leave their answers unread.
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + EncodeBase64("user:pw") + "\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    readers.push_back(ConnectLoopback(Port, ("127.0.0." + std::to_string(10 + i)).c_str()));
    ASSERT_GE(readers.back(), 0);
    // MSG_NOSIGNAL turns a closed connection into a failed assertion instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(send(readers.back(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  // Polled, since send returns before the server has begun to answer.
  EXPECT_TRUE(Eventually([&] { return copies() == 4; })) << copies();
  // A reader that does take its answer gets it whole while the other four are stuck.
  EXPECT_EQ(Get("/big.bin").Body, big);
  for (int fd : readers) close(fd);
  EXPECT_TRUE(Eventually([&] { return copies() == 0; })) << copies();
}

TEST_F(PageServerTest, PagesRenderAsHtmlOrAsJson) {
  // The two kinds of tag show the difference between the outputs: in HTML the title is escaped and
  // the name is not, while JSON gives both as they were stored.
  Server.Fill = [](TCoreHttpRequest&, TWebTemplate& page) {
    page.Add("<h1>{{title}}</h1>");
    page.Add("{{#rule}}<p>{{{name}}}</p>{{/rule}}");
    page.Data["title"] = "A & B";
    AddObject(AddArray(page.Data, "rule"))["name"] = "<i>x</i>";
  };
  THttpReply reply = Get("/");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.Body, "<h1>A &amp; B</h1>\r\n<p><i>x</i></p>\r\n");

  // Both the parameter's name and its value match without regard to case, and other parameters may
  // come before it.
  for (const char* query : {"/?output=json", "/?output=JSON", "/?a=1&Output=Json"}) {
    reply = Get(query);
    EXPECT_EQ(reply.Status, 200) << query;
    EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8") << query;
    EXPECT_EQ(reply.Body, R"({"title":"A & B","rule":[{"name":"<i>x</i>"}]})") << query;
  }
  EXPECT_EQ(Get("/?output=xml").Header("content-type"), "text/html; charset=utf-8");

  // JSON answers whatever the template holds.
  Server.Fill = [](TCoreHttpRequest&, TWebTemplate& page) { page.Add("{{#broken}}"); };
  // The open section goes unnoticed because JSON is made from Data alone, which is still an empty
  // object. The same page asked for as HTML fails with 500.
  EXPECT_EQ(Get("/?output=json").Body, "{}");
  reply = Get("/");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_NE(reply.Body.find("broken"), std::string::npos) << reply.Body;

  // A page without any line is still a success, and its body is empty without even a line end.
  Server.Fill = [](TCoreHttpRequest&, TWebTemplate&) {};
  reply = Get("/");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.Body, "");
}

TEST_F(PageServerTest, FailuresAnswerWithTheirStatus) {
  THttpReply reply = Get("/nothing.html");
  EXPECT_EQ(reply.Status, 404);
  // The body is the system's text for error 2, which is ENOENT on Linux.
  EXPECT_EQ(reply.Body, SysErrorMessage(2));

  Server.Fill = [](TCoreHttpRequest&, TWebTemplate& page) {
    // The line added before the error must not reach the client: the reply holds the error's text
    // alone.
    page.Add("half");
    RaiseSoftError("Object for this action was not found");
  };
  reply = Get("/");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "Object for this action was not found");
  // This error brings its own status, where a soft error becomes 500.
  Server.Fill = [](TCoreHttpRequest&, TWebTemplate&) { RaiseHttpError(403, "Forbidden"); };
  EXPECT_EQ(Get("/").Status, 403);

  // A wrong password answers 403 and missing credentials 401.
  EXPECT_EQ(Get("/", "user:wrong").Status, 403);
  EXPECT_EQ(THttpClient(Port).Send(THttpCall("GET", "/")).Status, 401);
  EXPECT_EQ(THttpClient(Port).Send(THttpCall("POST", "/", "x").Basic("user:pw")).Status, 405);
}

// The engine stops while the page server runs on: requests answer 503 and never touch the
// freed objects (AddressSanitizer would report it).
TEST_F(PageServerTest, ADetachedEngineAnswers503AndItsObjectsMayGo) {
  AddWebFile("a.txt", "file");
  Server.DetachEngine();
  delete Server.Engine.load();  // left dangling on purpose
  EXPECT_FALSE(Server.EngineAttached());
  // The login check would read the engine's password, so 503 has to come before it. Web files
  // answer the same, although they are not part of the engine.
  EXPECT_EQ(Get("/").Status, 503);
  EXPECT_EQ(Get("/a.txt").Status, 503);
  EXPECT_EQ(Get("/?output=json").Status, 503);

  // The new password shows which object is asked: the old login is now refused with 403, so
  // nothing was remembered from the freed engine.
  Server.Engine = new TEngineObjects{"back", "pw2"};
  Server.AttachEngine();
  EXPECT_EQ(Get("/").Status, 403);
  EXPECT_EQ(Get("/", "user:pw2").Body, "<p>back</p>\r\n");
}

TEST_F(PageServerTest, DetachingWaitsForTheRequestsThatUseTheEngine) {
  // "entered" tells that the first request is inside Fill, "release" lets it go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  Server.Fill = [&](TCoreHttpRequest&, TWebTemplate& page) {
    // Only the first caller waits; setting the promise a second time would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    page.Add(Server.Engine.load()->Greeting);
  };
  auto slow = std::async(std::launch::async, [&] { return Get("/"); });
  // Detaching must not start earlier, or the request could be turned away before it uses the
  // engine.
  entered.get_future().wait();
  auto detach = std::async(std::launch::async, [&] { Server.DetachEngine(); });
  // A timeout here means that DetachEngine is still waiting for the slow request.
  EXPECT_EQ(detach.wait_for(200ms), std::future_status::timeout);
  // Closed to new requests meanwhile.
  EXPECT_EQ(Get("/").Status, 503);
  // This must precede detach.get(), or the test would wait for a detach that waits for the
  // request.
  release.set_value();
  detach.get();
  const THttpReply reply = slow.get();
  // Having entered before the detach, the request still gets its full page.
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "hello\r\n");
  Server.AttachEngine();  // for TearDown
}

// Clients ask without pause while the engine comes and goes; every answer is whole.
TEST_F(PageServerTest, RequestsWhileTheEngineComesAndGoes) {
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0}, unavailable{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      THttpClient client(Port);
      while (!stop) {
        const THttpReply reply = client.Send(THttpCall("GET", "/").Basic("user:pw"));
        // A 403 or a shortened page counts as other. Each new engine has the same password and
        // greeting, so neither has an excuse.
        if (reply.Status == 200 && reply.Body == "<p>hello</p>\r\n")
          ++pages;
        else if (reply.Status == 503)
          ++unavailable;
        else
          ++other;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    // The order is what keeps requests off freed memory: detach, free, install the new object,
    // attach. The pauses give clients time to meet both states.
    Server.DetachEngine();
    delete Server.Engine.load();
    std::this_thread::sleep_for(1ms);
    Server.Engine = new TEngineObjects;
    Server.AttachEngine();
    std::this_thread::sleep_for(2ms);
  }
  // The clients use this function's variables by reference, so they are joined before it ends and
  // before the counters are judged.
  stop = true;
  for (auto& t : clients) t.join();
  // Both states must have been met, or a zero in other would prove nothing.
  EXPECT_GT(pages, 0);
  EXPECT_GT(unavailable, 0);
  EXPECT_EQ(other, 0);
}

}  // namespace
