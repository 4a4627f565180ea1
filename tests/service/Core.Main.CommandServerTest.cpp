// The command server over real HTTP, through the administration test client: logins, the
// rights of limited sessions for every command, the answer envelope, malformed requests and
// the settings commands.
#include "Core.Main.CommandServer.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "AdminClient.h"
#include "Base64.h"
#include "Common.Error.h"
#include "Common.Types.Lists.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "DBFixture.h"
#include "HttpTestClient.h"
#include "SharedTestUtils.h"
#include "XMLTestUtil.h"

using C = TXMLCommand;
using L = TLimitedEnabled;

namespace {

constexpr const char* FullPassword = "Full-Pw-1";
constexpr const char* LimitedPassword = "Lim-Pw-2";

// The rights of limited sessions as the console expects them: commands that need a right,
// and commands a limited session may never run. Every other command is allowed.
const std::map<C, L> NeedsRight = {
    {C::XmlAddRule, L::leRuleAdd},         {C::XmlEditRule, L::leRuleEdit},
    {C::XmlDelRule, L::leRuleRemove},      {C::XmlMoveRule, L::leRuleMove},
    {C::XmlDelAllRules, L::leRuleRemove},  {C::XmlEnableDisableRules, L::leRuleEdit},
    {C::XmlAddQuota, L::leQuotaAdd},       {C::XmlEditQuota, L::leQuotaEdit},
    {C::XmlDelQuota, L::leQuotaRemove},    {C::XmlResetStream, L::leRuleReset},
    {C::XmlResetRule, L::leRuleReset},     {C::XmlAddQuotaBoost, L::leQuotaBoost},
    {C::XmlDelQuotaBoost, L::leQuotaBoost},
};
const std::set<C> AlwaysRefused = {
    C::XmlAddGroup,        C::XmlEditGroup,        C::XmlDelGroup,        C::XmlSetSettings,  C::XmlAddBridge,
    C::XmlEditBridge,      C::XmlDelBridge,        C::XmlAddSchedule,     C::XmlEditSchedule, C::XmlDelSchedule,
    C::XmlEraseLog,        C::XmlAddMapping,       C::XmlEditMapping,     C::XmlDelMapping,   C::XmlAddNotification,
    C::XmlEditNotification, C::XmlDelNotification, C::XmlDBRestore,      C::XmlAddWebFile,   C::XmlEditWebFile,
    C::XmlDelWebFile,
};

// Every value that a command has.
std::vector<C> AllCommands() {
  std::vector<C> all;
  for (int i = 0; i <= XMLCommandHigh; ++i)
    if (!XMLCommandName(static_cast<C>(i)).empty()) all.push_back(static_cast<C>(i));
  return all;
}

TLimitedEnabledSet AllRights() { return TLimitedEnabledSet::FromBits(0x1FFF); }

// The names of the document element's children, in order.
std::vector<std::string> RootChildren(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return {"(not XML)"};
  std::vector<std::string> names;
  for (pugi::xml_node n : doc.document_element().children()) names.push_back(n.name());
  return names;
}

class CommandServerTest : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      Saved.Assign(CoreSettings);
    }
    SetLogins(FullPassword, LimitedPassword, {});
    Server = std::make_unique<TCoreHttpCommandServer>();
    Server->SetPort(0);
    // The tests' wrong logins come from the tests' own address, which they are not about
    // slowing down.
    TCoreHttpLimits limits = Server->Limits();
    limits.FailedLoginsBeforeDelay = 100000;
    Server->SetLimits(limits);
  }
  void TearDown() override {
    Server.reset();
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      CoreSettings.Assign(Saved);
    }
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  void Start() {
    Server->Start();
    Port = Server->GetBoundPorts().at(0);
  }
  static void SetLogins(const std::string& full, const std::string& limited, TLimitedEnabledSet rights) {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.UserPassword = full;
    CoreSettings.LimitedPassword = limited;
    CoreSettings.LimitedEnabledSet = rights;
  }
  static void SetRights(TLimitedEnabledSet rights) {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.LimitedEnabledSet = rights;
  }
  // A handler on every command that notes the session level it ran in and answers it.
  void RecordEveryCommand() {
    for (C c : AllCommands()) {
      Server->SetHandler(c, [this, c](TCoreCMDReader& reader, TCMDWriter& writer) {
        Ran.push_back({c, reader.UserLevel});
        writer.WriteInteger("level", reader.UserLevel);
      });
    }
  }
  std::string Config(const std::string& key) {
    auto rows = Query("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + key + "'");
    return rows.empty() ? "(no row)" : rows[0];
  }
  // The element item of the live settings with RecvLabel "CHANGED".
  static std::string ChangedSettingsItem() {
    TCoreSettings changed;
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      changed.Assign(CoreSettings);
    }
    changed.RecvLabel = "CHANGED";
    return ItemElement(changed);
  }
  std::vector<std::string> Events() {
    Logger.Flush();
    return Query("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
  }

  TCoreLogger Logger;
  TCoreSettings Saved;
  std::unique_ptr<TCoreHttpCommandServer> Server;
  uint16_t Port = 0;
  std::vector<std::pair<C, int32_t>> Ran;  // written by the server's thread while a client waits
};

}  // namespace

TEST_F(CommandServerTest, CreatedOnTheCommandPortForPostWithLoginAndCompression) {
  TCoreHttpCommandServer fresh;
  EXPECT_EQ(fresh.GetPort(), Core::Main::CommandPortNo);
  EXPECT_TRUE(fresh.Compression());
  EXPECT_EQ(fresh.AllowedMethods(), TCoreHttpMethods{TCoreHttpMethod::hmPost});
  EXPECT_EQ(fresh.LoginMethods(), TCoreHttpMethods{TCoreHttpMethod::hmPost});
  EXPECT_GE(fresh.Limits().MaxConnections, 100u);

  Start();
  THttpClient http(Port);
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(http.Send(THttpCall(method, "/?user=admin&pass=Full-Pw-1")).Status, 405);
  }
  // Kept alive: a second command reuses the connection.
  TAdminClient admin(Port, "admin", FullPassword);
  EXPECT_TRUE(admin.Call(C::XmlGetSettings).Ok());
  EXPECT_TRUE(admin.Call(C::XmlGetSettings).Ok());
}

// Who gets in, and as what: a full login wins over a limited one; names and passwords are
// compared exactly; Basic credentials win over the parameters.
TEST_F(CommandServerTest, LoginOpensFullOrLimitedSessionsOnExactCredentials) {
  Server->SetHandler(C::XmlGetRules, [](TCoreCMDReader& reader, TCMDWriter& writer) {
    writer.WriteInteger("level", reader.UserLevel);
  });
  Start();
  using T = TAdminClient::TLogin;
  struct TCase {
    const char* Name;
    std::string Full, Limited;  // the settings' passwords
    std::string User, Password;
    T How;
    long Http;
    int Level;  // for 200
  } cases[] = {
      {"full", FullPassword, LimitedPassword, "admin", FullPassword, T::Basic, 200, 0},
      {"full by parameters", FullPassword, LimitedPassword, "admin", FullPassword, T::Params, 200, 0},
      {"limited", FullPassword, LimitedPassword, "admin", LimitedPassword, T::Basic, 200, 1},
      {"limited by parameters", FullPassword, LimitedPassword, "admin", LimitedPassword, T::Params, 200, 1},
      {"equal to both: full", "same", "same", "admin", "same", T::Basic, 200, 0},
      {"capital A", FullPassword, LimitedPassword, "Admin", FullPassword, T::Basic, 403, 0},
      {"user with a blank", FullPassword, LimitedPassword, "admin ", FullPassword, T::Basic, 403, 0},
      {"password in other case", FullPassword, LimitedPassword, "admin", "full-pw-1", T::Basic, 403, 0},
      {"password prefix", FullPassword, LimitedPassword, "admin", "Full-Pw-", T::Basic, 403, 0},
      {"password longer", FullPassword, LimitedPassword, "admin", "Full-Pw-1 ", T::Basic, 403, 0},
      {"no password", FullPassword, LimitedPassword, "admin", "", T::Basic, 403, 0},
      {"empty limited password opens nothing", FullPassword, "", "admin", "", T::Basic, 403, 0},
      {"old limited password after it was emptied", FullPassword, "", "admin", LimitedPassword, T::Basic, 403, 0},
      {"empty user password: empty login is full", "", LimitedPassword, "admin", "", T::Basic, 200, 0},
      {"empty user password: other password refused", "", LimitedPassword, "admin", "x", T::Basic, 403, 0},
      {"no login", FullPassword, LimitedPassword, "", "", T::None, 401, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetLogins(c.Full, c.Limited, {});
    TAdminClient admin(Port, c.User, c.Password, c.How);
    TAdminAnswer a = admin.Call(C::XmlGetRules);
    ASSERT_EQ(a.HttpStatus, c.Http) << a.Describe();
    if (c.Http == 200) {
      ASSERT_TRUE(a.Ok()) << a.Describe();
      EXPECT_EQ(a.Reader().ReadInteger("level"), c.Level);
    } else if (c.Http == 403) {
      EXPECT_EQ(a.Body, "Forbidden");
    } else {
      EXPECT_EQ(a.Header("www-authenticate"), "Basic realm=\"Login required\"");
    }
  }

  // Basic credentials replace the parameters, both ways.
  SetLogins(FullPassword, LimitedPassword, {});
  const std::string envelope = TAdminClient::Envelope(C::XmlGetRules);
  THttpClient http(Port);
  EXPECT_EQ(http.Send(THttpCall("POST", "/?user=admin&pass=wrong", envelope).Basic("admin:Full-Pw-1")).Status, 200);
  EXPECT_EQ(http.Send(THttpCall("POST", "/?user=admin&pass=Full-Pw-1", envelope).Basic("admin:wrong")).Status, 403);
}

// Every command in every kind of session: the full session runs everything; a limited one is
// refused the always-refused commands and those whose right its set lacks, whatever else the
// set holds, and runs the others (view rights or not); a refused command never reaches its
// handler; wrong and missing logins never get an envelope.
TEST_F(CommandServerTest, AuthorisationMatrixOfEveryCommand) {
  RecordEveryCommand();
  Start();
  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);
  TAdminClient wrong(Port, "admin", "Lim-Pw-3");
  TAdminClient none(Port, "", "", TAdminClient::TLogin::None);

  const std::vector<C> commands = AllCommands();
  ASSERT_EQ(commands.size(), 55u);
  for (C c : commands) {
    const std::string name(XMLCommandName(c));
    SCOPED_TRACE(name);
    const bool invalid = c == C::XmlInvalidCommand;
    const auto right = NeedsRight.find(c);
    const bool refused = AlwaysRefused.count(c) != 0;

    // What one session should get: ran (at that level), or the given failure.
    auto expect = [&](TAdminClient& client, TLimitedEnabledSet rights, bool allowed, int32_t level,
                      const char* session) {
      SCOPED_TRACE(session);
      SetRights(rights);
      Ran.clear();
      TAdminAnswer a = client.Call(c);
      ASSERT_EQ(a.HttpStatus, 200) << a.Describe();
      ASSERT_TRUE(a.Loaded) << a.LoadError;
      EXPECT_EQ(a.Command, c);
      if (invalid) {
        EXPECT_FALSE(a.Status);
        EXPECT_EQ(a.Message, SUnimplementedCommand);
        EXPECT_TRUE(Ran.empty());
      } else if (allowed) {
        EXPECT_TRUE(a.Status) << a.Message;
        ASSERT_EQ(Ran.size(), 1u);
        EXPECT_EQ(Ran[0], std::make_pair(c, level));
      } else {
        EXPECT_FALSE(a.Status);
        EXPECT_EQ(a.Message, SForbiddenInLimitedSession);
        EXPECT_TRUE(Ran.empty());
        EXPECT_EQ(RootChildren(a.Body), (std::vector<std::string>{"command", "status"}));
      }
    };

    expect(full, {}, true, 0, "full");
    if (right != NeedsRight.end()) {
      TLimitedEnabledSet allBut = AllRights();
      allBut.Exclude(right->second);
      expect(limited, {right->second}, true, 1, "limited with its right only");
      expect(limited, AllRights(), true, 1, "limited with every right");
      expect(limited, allBut, false, 1, "limited with every right but its own");
      expect(limited, {}, false, 1, "limited without rights");
    } else {
      expect(limited, AllRights(), !refused, 1, "limited with every right");
      expect(limited, {}, !refused, 1, "limited without rights");
      // The view rights are the console's business.
      expect(limited, TLimitedEnabledSet{L::leViewQuotaManager, L::leViewReportGlobal}, !refused, 1,
             "limited with some view rights");
    }

    Ran.clear();
    TAdminAnswer a = wrong.Call(c);
    EXPECT_EQ(a.HttpStatus, 403);
    EXPECT_EQ(a.Body, "Forbidden");
    a = none.Call(c);
    EXPECT_EQ(a.HttpStatus, 401);
    EXPECT_TRUE(Ran.empty());
  }
}

// The answer: the payload first, then the reader's command and the status; a payload written
// before a failure stays; no content type; gzip only when the client takes it.
TEST_F(CommandServerTest, AnswerEnvelopeKeepsThePayloadAndTheReadersCommand) {
  Server->SetHandler(C::XmlGetRules, [](TCoreCMDReader& reader, TCMDWriter& writer) {
    writer.WriteString("x", reader.ReadString("x"));
  });
  Server->SetHandler(C::XmlGetGroups, [](TCoreCMDReader&, TCMDWriter& writer) {
    writer.WriteInteger("x", 1);
    TXMLNodeGuard node(writer);
    writer.OpenNode("items");
    writer.WriteInteger("item", 2);
    RaiseSoftError("Object for this action was not found");
  });
  Server->SetHandler(C::XmlGetQuotas, [](TCoreCMDReader&, TCMDWriter&) { throw std::length_error("too long"); });
  Server->SetHandler(C::XmlGetBridges, {});
  Start();
  TAdminClient admin(Port, "admin", FullPassword);
  admin.SetAcceptGzip(false);

  TAdminAnswer a = admin.Call(C::XmlGetRules, [](TXMLWriter& w) { w.WriteString("x", "a<b\n"); });
  EXPECT_EQ(a.Body,
            "<root><x>a&lt;b\r\n</x><command>XmlGetRules</command>"
            "<status><value>1</value><message/></status></root>");
  EXPECT_EQ(a.Header("content-type"), "");
  EXPECT_EQ(a.Header("content-encoding"), "");

  a = admin.Call(C::XmlGetGroups);
  EXPECT_EQ(a.Body,
            "<root><x>1</x><items><item>2</item></items><command>XmlGetGroups</command>"
            "<status><value>0</value><message>Object for this action was not found</message></status></root>");

  a = admin.Call(C::XmlGetQuotas);
  EXPECT_FALSE(a.Status);
  EXPECT_EQ(a.Message, "too long");

  // A command whose handler is not there (yet).
  a = admin.Call(C::XmlGetBridges);
  EXPECT_EQ(a.Command, C::XmlGetBridges);
  EXPECT_FALSE(a.Status);
  EXPECT_EQ(a.Message, SUnimplementedCommand);

  // Names are exact: anything else is XmlInvalidCommand, in full and limited sessions alike.
  SetRights({});
  TAdminClient limited(Port, "admin", LimitedPassword);
  for (const char* name : {"xmlgetrules", "XMLGETRULES", "XmlGetRule", " XmlGetRules", "XmlGetRules ", "", "48",
                           "XmlInvalidCommand", "XmlSetSettings\x01"}) {
    SCOPED_TRACE(name);
    const std::string body = std::string("<root><command>") + name + "</command><status/><x>y</x></root>";
    for (TAdminClient* client : {&admin, &limited}) {
      a = client->Post(body);
      EXPECT_EQ(a.Body,
                "<root><command>XmlInvalidCommand</command>"
                "<status><value>0</value><message>Unimplemented command</message></status></root>");
    }
  }

  // Gzip both ways when asked.
  admin.SetAcceptGzip(true);
  admin.SetGzipRequests(true);
  a = admin.Call(C::XmlGetRules, [](TXMLWriter& w) { w.WriteString("x", std::string(5000, 'z')); });
  EXPECT_TRUE(a.Ok()) << a.Describe();
  EXPECT_EQ(a.Header("content-encoding"), "gzip");
  EXPECT_EQ(a.Reader().ReadString("x"), std::string(5000, 'z'));
}

// Bodies that are no envelope are answered with an HTTP error naming what is wrong; none of
// them changes anything, and the server goes on serving.
TEST_F(CommandServerTest, MalformedEnvelopesFailClearlyAndChangeNothing) {
  Start();
  TAdminClient admin(Port, "admin", FullPassword);
  const std::string item = ChangedSettingsItem();
  const std::string good = "<root><command>XmlSetSettings</command><status/>" + item + "</root>";
  ASSERT_TRUE(pugi::xml_document().load_string(good.c_str()));

  struct TCase {
    const char* Name;
    std::string Body;
    bool Gzip;  // sent with Content-Encoding: gzip as it stands
    long Http;
    std::string Text;  // the start of the answer's body
  } cases[] = {
      {"empty", "", false, 500, "XML stream is empty"},
      {"only blanks", " \r\n", false, 500, ""},
      {"wrong root", "<Root><command>XmlSetSettings</command><status/>" + item + "</Root>", false, 500,
       "Invalid root node"},
      {"missing status", "<root><command>XmlSetSettings</command>" + item + "</root>", false, 500,
       "Node \"status\" is not found"},
      {"cut short", good.substr(0, good.size() / 2), false, 500, ""},
      {"garbage", std::string("\x01\xff<<\0>&;", 9), false, 500, ""},
      {"two roots", good + good, false, 200, ""},  // reading stops after the first
      {"not gzip", good, true, 500, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> headers;
    if (c.Gzip) headers.push_back("Content-Encoding: gzip");
    TAdminAnswer a = admin.Post(c.Body, headers);
    EXPECT_EQ(a.HttpStatus, c.Http) << a.Body;
    if (c.Http == 500) {
      EXPECT_FALSE(a.Body.empty());
      EXPECT_EQ(a.Body.substr(0, c.Text.size()), c.Text);
    }
    if (c.Http == 200) {
      EXPECT_TRUE(a.Ok()) << a.Describe();
      EXPECT_EQ(Config("label.recv"), "CHANGED");
      TLockGuard<TCoreSettings> lock(CoreSettings);
      CoreSettings.RecvLabel = Saved.RecvLabel;
      CoreSettings.Save();
    } else {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      EXPECT_NE(CoreSettings.RecvLabel, "CHANGED");
    }
    EXPECT_NE(Config("label.recv"), "CHANGED");
    EXPECT_TRUE(admin.Call(C::XmlGetSettings).Ok()) << "the server still serves";
  }
}

// A full session may send a request as large as a restore takes: here a backup text padded
// with line breaks beyond the 64 MiB of other bodies. A limited session keeps the common caps,
// raw and unpacked; a length beyond what a restore takes is refused unread.
TEST_F(CommandServerTest, AFullSessionRestoresBackupsLargerThanOtherBodies) {
  TCoreHttpLimits limits = Server->Limits();
  limits.MaxUnpackedBodySize = 4 << 20;  // the cap's mechanism, without a 256 MiB bomb
  Server->SetLimits(limits);
  Server->OnReload = [](TCoreHttpCommandServer&) {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Load();
  };
  Start();
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Save();
  }
  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);
  // Bodies of 130 MB: a slow machine may take minutes over them; only a hang should fail.
  full.SetTimeout(600);
  limited.SetTimeout(600);
  const std::string text = full.Run(C::XmlDBBackup).Reader().ReadString("item");
  SetLogins("After-Backup", LimitedPassword, AllRights());
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Save();
  }
  full.Login("admin", "After-Backup");

  std::string block;
  for (int i = 0; i < (1 << 20) / 2; ++i) block += "\r\n";
  std::string lines;
  for (int i = 0; i < 65; ++i) lines += block;
  const std::string body = "<root><item>" + text + lines +
                           "</item><command>XmlDBRestore</command><status><value>0</value><message/></status></root>";
  EXPECT_EQ(limited.Post(body).HttpStatus, 413);
  EXPECT_EQ(limited.Post(GzipOfZeros(64 << 20), {"Content-Encoding: gzip"}).HttpStatus, 413);
  TAdminAnswer a = full.Post(body);
  ASSERT_TRUE(a.Ok()) << a.Describe();
  EXPECT_EQ(a.Reader().ReadString("pass"), FullPassword);
  full.Login("admin", FullPassword);
  // Unpacked beyond the common cap, then found to be no envelope.
  EXPECT_EQ(full.Post(GzipOfZeros(8 << 20), {"Content-Encoding: gzip"}).HttpStatus, 500);

  const int fd = ConnectLoopback(Port);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + EncodeBase64("admin:Full-Pw-1") +
                           "\r\nContent-Length: " + std::to_string(MaxRestoreRequestSize + 1) + "\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  EXPECT_EQ(ReadUntilClosed(fd, 5000).find("HTTP/1.1 413"), 0u);
  close(fd);
}

// A limited session reads the settings with a placeholder for each password and cannot set
// them; a full session reads them whole, sets them, and logs in with the new password next.
// No password reaches the event log.
TEST_F(CommandServerTest, SettingsCommandsBySession) {
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Email.AuthPass = "Mail-Pw-3";
    CoreSettings.Save();
  }
  Start();
  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);

  TCoreSettings seen;
  TAdminAnswer a = limited.Run(C::XmlGetSettings);
  TAdminClient::ReadItem(a, seen);
  EXPECT_EQ(seen.UserPassword, SObjectNotFound);
  EXPECT_EQ(seen.LimitedPassword, SObjectNotFound);
  EXPECT_EQ(seen.Email.AuthPass, SObjectNotFound);
  for (const char* pw : {FullPassword, LimitedPassword, "Mail-Pw-3"}) EXPECT_EQ(a.Body.find(pw), std::string::npos);

  a = full.Run(C::XmlGetSettings);
  TAdminClient::ReadItem(a, seen);
  EXPECT_EQ(seen.UserPassword, FullPassword);
  EXPECT_EQ(seen.LimitedPassword, LimitedPassword);
  EXPECT_EQ(seen.Email.AuthPass, "Mail-Pw-3");

  // Limited: refused, nothing changed.
  seen.RecvLabel = "limited was here";
  seen.UserPassword = "Taken-Over";
  SetRights(AllRights());
  a = limited.Call(C::XmlSetSettings, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, seen); });
  EXPECT_EQ(a.Message, SForbiddenInLimitedSession);
  EXPECT_NE(Config("label.recv"), "limited was here");
  EXPECT_TRUE(full.Call(C::XmlGetSettings).Ok());

  // A value that does not read: the conversion error, nothing changed.
  a = full.Post("<root><command>XmlSetSettings</command><status/><item><recvlabel>half</recvlabel>"
                "<simpledata>yes</simpledata></item></root>");
  EXPECT_FALSE(a.Status);
  EXPECT_EQ(a.Message, "\"yes\" is not a valid ISO boolean.");
  // No item.
  a = full.Call(C::XmlSetSettings);
  EXPECT_EQ(a.Message, "Node \"item\" is not found");
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    EXPECT_EQ(CoreSettings.RecvLabel, Saved.RecvLabel);
    EXPECT_EQ(CoreSettings.UserPassword, FullPassword);
  }

  // Full: stored and in force at once.
  seen.RecvLabel = "In";
  seen.UserPassword = "New-Full-Pw";
  full.Run(C::XmlSetSettings, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, seen); });
  EXPECT_EQ(Config("label.recv"), "In");
  EXPECT_EQ(full.Call(C::XmlGetSettings).HttpStatus, 403);
  full.Login("admin", "New-Full-Pw");
  EXPECT_TRUE(full.Call(C::XmlGetSettings).Ok());

  // Failed logins with a password-like text, and the passwords set above: none is logged.
  TAdminClient guess(Port, "admin", "Guess-Pw-9");
  EXPECT_EQ(guess.Call(C::XmlGetSettings).HttpStatus, 403);
  for (const std::string& line : Events()) {
    for (const char* pw : {FullPassword, LimitedPassword, "Mail-Pw-3", "New-Full-Pw", "Guess-Pw-9", "Taken-Over"})
      EXPECT_EQ(line.find(pw), std::string::npos) << line;
  }
}

// A limited session reads the settings exactly as a full one does, every property of the
// settings object compared one by one (those of nested objects too), but for the placeholder
// in place of each of the three passwords.
TEST_F(CommandServerTest, TheLimitedViewOfTheSettingsDiffersOnlyInThePasswords) {
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.FilterList.Clear();
    for (const std::string& range : DefaultLANRanges) CoreSettings.FilterList.AddUnique(range);
    CoreSettings.WebPageHeader.SetText(managed_detail::JoinLines(DefaultWebPageHead));
    CoreSettings.WebPageFooter.SetText(managed_detail::JoinLines(DefaultWebPageTail));
    CoreSettings.WebPageUsage.SetText(managed_detail::JoinLines(DefaultWebPageUsage));
    CoreSettings.SetDPIOffString("3,7");
    CoreSettings.RecvLabel = "In";
    CoreSettings.Email.ServName = "mail.example:587";
    CoreSettings.Email.AuthPass = "Mail-Pw-3";
    CoreSettings.LimitedEnabledSet = {L::leViewEventLog};
  }
  Start();
  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);
  pugi::xml_document fullDoc, limitedDoc;
  ASSERT_TRUE(fullDoc.load_string(full.Run(C::XmlGetSettings).Body.c_str()));
  ASSERT_TRUE(limitedDoc.load_string(limited.Run(C::XmlGetSettings).Body.c_str()));
  auto text = [](pugi::xml_node node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
  };
  const std::set<std::string> passwords = {"userpassword", "limitedpassword", "email/authpass"};
  const std::map<std::string, const TPropertyTable*> nested = {{"email", &TEmailSettings::ClassProperties()}};
  size_t compared = 0;
  std::function<void(const TPropertyTable&, pugi::xml_node, pugi::xml_node, const std::string&)> compare =
      [&](const TPropertyTable& table, pugi::xml_node f, pugi::xml_node l, const std::string& prefix) {
        EXPECT_EQ(std::distance(f.children().begin(), f.children().end()), static_cast<long>(table.Count()));
        for (const auto& property : table) {
          const std::string path = prefix + property->ElementName();
          SCOPED_TRACE(path);
          const pugi::xml_node fp = f.child(property->ElementName().c_str());
          const pugi::xml_node lp = l.child(property->ElementName().c_str());
          ASSERT_TRUE(fp && lp);
          if (passwords.contains(path)) {
            EXPECT_EQ(std::string(lp.text().get()), SObjectNotFound);
            EXPECT_NE(std::string(fp.text().get()), SObjectNotFound);
          } else if (property->Kind() == TPropertyKind::pkObject) {
            ASSERT_TRUE(nested.contains(path));
            compare(*nested.at(path), fp, lp, path + "/");
          } else {
            EXPECT_EQ(text(lp), text(fp));
            ++compared;
          }
        }
      };
  compare(TCoreSettings::ClassProperties(), fullDoc.document_element().child("item"),
          limitedDoc.document_element().child("item"), "");
  EXPECT_EQ(compared, TCoreSettings::ClassProperties().Count() - 3 + TEmailSettings::ClassProperties().Count() - 1);
  // What the comparison covered is no empty view.
  const pugi::xml_node item = limitedDoc.document_element().child("item");
  EXPECT_EQ(std::distance(item.child("filterlist").children().begin(), item.child("filterlist").children().end()), 6);
  for (const char* page : {"webpageheader", "webpagefooter", "webpageusage"})
    EXPECT_STRNE(item.child(page).text().get(), "") << page;
  // The live settings keep their passwords.
  TLockGuard<TCoreSettings> lock(CoreSettings);
  EXPECT_EQ(CoreSettings.UserPassword, FullPassword);
  EXPECT_EQ(CoreSettings.LimitedPassword, LimitedPassword);
  EXPECT_EQ(CoreSettings.Email.AuthPass, "Mail-Pw-3");
}

// Settings whose values their types cannot hold as given are refused whole: nothing reaches
// the table or the live settings, the values read before the refused one included.
TEST_F(CommandServerTest, SettingsThatCannotBeStoredAsGivenAreRefused) {
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Save();
  }
  Start();
  TAdminClient full(Port, "admin", FullPassword);
  const std::string item = ChangedSettingsItem();
  const std::vector<std::string> configBefore = Query("SELECT PARAM_NAME || '=' || PARAM_VALUE FROM CONFIG ORDER BY 1");
  struct TCase {
    std::string Element, Text, Error;
  } cases[] = {
      {"rateformat", "200", "200 is out of range"},   {"sizeformat", "5", "5 is out of range"},
      {"ratedisplay", "2", "2 is out of range"},      {"dbkeeprecords", "7", "7 is out of range"},
      {"authtype", "9", "9 is out of range"},         {"conntype", "3", "3 is out of range"},
      {"webinfoportno", "70000", "70000 is out of range"}, {"webinfoportno", "-1", "-1 is out of range"},
      {"limitedenabledset", "8192", "8192 is out of range"}, {"weekbeginson", "256", "256 is out of range"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Element + " " + c.Text);
    const std::string body = WithContent(item, c.Element, c.Text);
    ASSERT_NE(body, item);
    TAdminAnswer a = full.Post("<root><command>XmlSetSettings</command><status/>" + body + "</root>");
    EXPECT_EQ(a.HttpStatus, 200);
    EXPECT_FALSE(a.Status);
    EXPECT_EQ(a.Message, c.Error);
    EXPECT_EQ(Query("SELECT PARAM_NAME || '=' || PARAM_VALUE FROM CONFIG ORDER BY 1"), configBefore);
    TLockGuard<TCoreSettings> lock(CoreSettings);
    EXPECT_NE(CoreSettings.RecvLabel, "CHANGED");
  }
  // The same settings with every value in range are taken.
  EXPECT_TRUE(full.Post("<root><command>XmlSetSettings</command><status/>" + item + "</root>").Ok());
  EXPECT_EQ(Config("label.recv"), "CHANGED");
}

// Commands on several connections at once, a client that sends garbage on a raw socket and one
// that holds half a request: every answer is the one its session calls for.
TEST_F(CommandServerTest, ConcurrentSessionsAndHostileClients) {
  Start();
  SetRights({L::leRuleAdd});
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};

  std::thread garbage([&] {
    while (!stop) {
      const int fd = ConnectLoopback(Port);
      if (fd < 0) continue;
      const std::string junk = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n\x01\x02\x03\x04\x05GET \xff\r\n\r\n";
      (void)!send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      ClosedByPeer(fd, 200);
      close(fd);
    }
  });
  const int half = ConnectLoopback(Port);
  const std::string start = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<root>";
  (void)!send(half, start.data(), start.size(), MSG_NOSIGNAL);

  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      TAdminClient client(Port, "admin", t % 3 == 0 ? FullPassword : t % 3 == 1 ? LimitedPassword : "nope");
      TCoreSettings settings;
      for (int i = 0; i < 40; ++i) {
        // A full session sets back what it read just before.
        const C command = i % 2 == 0 ? C::XmlGetSettings : C::XmlSetSettings;
        TAdminAnswer a = client.Call(command, [&](TXMLWriter& w) {
          if (command == C::XmlSetSettings) TAdminClient::WriteItem(w, settings);
        });
        bool expected;
        switch (t % 3) {
          case 0:
            expected = a.Ok();
            if (command == C::XmlGetSettings && expected) TAdminClient::ReadItem(a, settings);
            break;
          case 1:
            expected = command == C::XmlGetSettings ? a.Ok() : a.Message == SForbiddenInLimitedSession;
            break;
          default:
            expected = a.HttpStatus == 403;
        }
        if (!expected) ++failures;
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  garbage.join();
  close(half);
  EXPECT_EQ(failures.load(), 0);
  TLockGuard<TCoreSettings> lock(CoreSettings);
  EXPECT_EQ(CoreSettings.UserPassword, FullPassword);
}

namespace {

// Counts what the XML parser allocates, and the most it held at once.
std::atomic<int64_t> ParserBytes{0}, ParserPeak{0};
void* CountedAllocate(size_t size) {
  void* p = malloc(size);
  if (p != nullptr) {
    const int64_t now = ParserBytes += int64_t(malloc_usable_size(p));
    for (int64_t peak = ParserPeak; now > peak && !ParserPeak.compare_exchange_weak(peak, now);) {
    }
  }
  return p;
}
void CountedFree(void* p) {
  if (p != nullptr) ParserBytes -= int64_t(malloc_usable_size(p));
  free(p);
}

}  // namespace

// What a limited session's envelope holds while it is read is counted before it is read: the
// estimate is never below what the reader really takes, whatever the shape of the document,
// and not far above it for ordinary envelopes.
TEST(EnvelopeHolds, CoversWhatTheReaderTakes) {
  auto repeat = [](const std::string& piece, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return "<root>" + text + "</root>";
  };
  struct TCase {
    const char* Name;
    std::string Body;
  } cases[] = {
      {"tiny elements", repeat("<x/>", 1 << 20)},
      {"attributes", repeat("<x a='' b='' c=''/>", 1 << 20)},
      {"texts", repeat("<a>1</a>", 1 << 20)},
      {"comments and texts", repeat("<!---->1", 1 << 20)},
      {"nesting", repeat("<a>", 1 << 16)},
      {"an ordinary envelope", "<root><item><name>rule</name><enabled>1</enabled><ratevalue>1000</ratevalue></item>"
                               "<command>XmlAddRule</command><status><value>0</value><message/></status></root>"},
  };
  const auto allocate = pugi::get_memory_allocation_function();
  const auto deallocate = pugi::get_memory_deallocation_function();
  pugi::set_memory_management_functions(CountedAllocate, CountedFree);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ParserBytes = ParserPeak = 0;
    {
      std::stringstream body(c.Body);
      TCoreCMDReader reader(body);
      try {
        reader.Load();
      } catch (const std::exception&) {
        // Unbalanced nesting is no envelope; what the parser took counts all the same.
      }
    }
    // The reader's own copy grows to at most twice the text.
    const uint64_t taken = uint64_t(ParserPeak) + 2 * c.Body.size();
    EXPECT_GE(EnvelopeHolds(c.Body), taken);
    EXPECT_LE(EnvelopeHolds(c.Body), 4 * taken + (64 << 10));
  }
  pugi::set_memory_management_functions(allocate, deallocate);
}

// A limited session's envelope of tiny elements, whose document would be many times its text,
// is refused before it is read, 413 since it could never fit the bound; a full session's goes
// on.
TEST_F(CommandServerTest, ALimitedEnvelopeWhoseDocumentWouldPassTheBoundIsRefused) {
  Start();
  std::string items;
  while (items.size() < (8 << 20)) items += "<x/>";
  const std::string body = "<root>" + items + "<command>XmlGetSettings</command><status><value>0</value></status></root>";
  TAdminClient limited(Port, "admin", LimitedPassword), full(Port, "admin", FullPassword);
  EXPECT_EQ(limited.Post(body).HttpStatus, 413);
  EXPECT_TRUE(full.Post(body).Ok());
  EXPECT_TRUE(limited.Call(C::XmlGetSettings).Ok());
  // An answer is held until the server has seen it sent, which may come after the client read it.
  EXPECT_TRUE(Eventually([&] { return Server->HeldBytes() == 0; })) << Server->HeldBytes();
}

// Failed logins reach the event log as one entry per address and minute with their count,
// never with what was tried.
TEST_F(CommandServerTest, FailedLoginsAreLoggedPerAddressWithTheirCount) {
  Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TAdminClient(Port, "admin", "Guess-1", TAdminClient::TLogin::Basic, "127.0.0.8").Call(C::XmlGetSettings).HttpStatus, 403);
  EXPECT_EQ(TAdminClient(Port, "root", "Guess-2", TAdminClient::TLogin::Params, "127.0.0.9").Call(C::XmlGetSettings).HttpStatus, 403);
  EXPECT_TRUE(TAdminClient(Port, "admin", FullPassword).Call(C::XmlGetSettings).Ok());
  Server->Stop();
  const std::vector<std::string> events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "Failed logins on the command port from 127.0.0.8: 3 within a minute"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "Failed logins on the command port from 127.0.0.9: 1 within a minute"), 1);
  EXPECT_EQ(events.size(), 2u);
  for (const std::string& e : events) EXPECT_EQ(e.find("Guess"), std::string::npos) << e;
}
