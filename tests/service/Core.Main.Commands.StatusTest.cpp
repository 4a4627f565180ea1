// The commands on streams, log, usage history, addresses, mail and the database, over real HTTP
// through the administration test client, in full and limited sessions, against a rule list
// and a database of the test's own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "AdminClient.h"
#include "Base64.h"
#include "Core.Logger.h"
#include "Core.Main.CommandServer.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "Core.Usage.h"
#include "EventLog.h"
#include "RuleListFixture.h"
#include "SmtpTestServer.h"

using C = TXMLCommand;
using L = TLimitedEnabled;

namespace {

constexpr const char* FullPassword = "Full-Pw-1";
constexpr const char* LimitedPassword = "Lim-Pw-2";

// The text of a gzip stream of bytes, as a backup travels.
std::string BackupText(const std::string& bytes) {
  std::stringstream in(bytes), packed;
  CompressStream(in, packed);
  return EncodeBase64(packed.str());
}

class CommandsTest : public RuleListFixture {
 protected:
  void SetUp() override {
    RuleListFixture::SetUp();
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      CoreSettings.UserPassword = FullPassword;
      CoreSettings.LimitedPassword = LimitedPassword;
      CoreSettings.LimitedEnabledSet = {};
      CoreSettings.Save();
    }
    // What storing the settings logged (no driver here) is not the tests' business.
    TakeLog();
    Server = std::make_unique<TCoreHttpCommandServer>();
    Server->SetPort(0);
    // What the engine's reload does with what the commands touch.
    Server->OnReload = [this](TCoreHttpCommandServer&) {
      {
        TLockGuard<TCoreSettings> lock(CoreSettings);
        CoreSettings.Load();
      }
      Rules->LoadAll();
      ++Reloads;
    };
    Server->Start();
    Port = Server->GetBoundPorts().at(0);
  }
  void TearDown() override {
    Server.reset();
    RuleListFixture::TearDown();
  }

  static void SetRights(TLimitedEnabledSet rights) {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.LimitedEnabledSet = rights;
  }
  // A stored rule "rule <id>" that keeps one stream per source address.
  TCoreRuleItem* PerAddressRule(uint32_t id) {
    return AddRule("rule " + std::to_string(id), "", TRuleTracking::rtSrcIPAddr);
  }
  std::set<uint32_t> StreamIDsInMemory() {
    TLockGuard<TContainerLock> lock(*Rules);
    std::set<uint32_t> ids;
    for (const TCoreRuleItem* rule : *Rules)
      for (const TCoreRuleStreamItem* s : rule->Streams().All()) ids.insert(s->ID());
    return ids;
  }
  std::set<uint32_t> StreamIDsStored() {
    std::set<uint32_t> ids;
    for (const std::string& id : Query("SELECT ID FROM STREAM")) ids.insert(static_cast<uint32_t>(std::stoul(id)));
    return ids;
  }
  std::string Config(const std::string& key) {
    auto rows = Query("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + key + "'");
    return rows.empty() ? "(no row)" : rows[0];
  }
  TAdminAnswer Run(TAdminClient& client, C command, const std::function<void(TXMLWriter&)>& payload = {}) {
    return client.Call(command, payload);
  }

  std::unique_ptr<TCoreHttpCommandServer> Server;
  uint16_t Port = 0;
  int Reloads = 0;
};

}  // namespace

// Resetting one stream frees only it, in memory and in STREAM; a rule reset frees every stream
// of that rule; 0 resets everything; the next frame makes the stream afresh with zero counts.
// A limited session needs the reset right.
TEST_F(CommandsTest, ResetStreamAndRule) {
  TCoreRuleItem* r1 = PerAddressRule(1);
  TCoreRuleItem* r2 = PerAddressRule(2);
  TCoreRuleStreamItem* a = Stream(r1, "10.0.0.1");
  const uint32_t aID = a->ID(), bID = Stream(r1, "10.0.0.2")->ID(), cID = Stream(r2, "10.0.0.3")->ID(),
                 dID = Stream(r2, "10.0.0.4")->ID();
  {
    TLockGuard<TContainerLock> lock(*Rules);
    a->AddRecvBytes(1000);
  }
  ASSERT_EQ(StreamIDsStored(), (std::set<uint32_t>{aID, bID, cID, dID}));

  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);
  auto id = [](uint32_t v) { return [v](TXMLWriter& w) { w.WriteCardinal("id", v); }; };

  EXPECT_EQ(limited.Call(C::XmlResetStream, id(bID)).Message, SForbiddenInLimitedSession);
  EXPECT_EQ(StreamIDsInMemory().size(), 4u);

  SetRights({L::leRuleReset});
  limited.Run(C::XmlResetStream, id(bID));
  EXPECT_EQ(StreamIDsInMemory(), (std::set<uint32_t>{aID, cID, dID}));
  EXPECT_EQ(StreamIDsStored(), (std::set<uint32_t>{aID, cID, dID}));

  // An ID of no rule: nothing changes, no error.
  full.Run(C::XmlResetRule, id(99));
  EXPECT_EQ(StreamIDsInMemory().size(), 3u);

  full.Run(C::XmlResetRule, id(r1->ID()));
  EXPECT_EQ(StreamIDsInMemory(), (std::set<uint32_t>{cID, dID}));
  EXPECT_EQ(StreamIDsStored(), (std::set<uint32_t>{cID, dID}));

  // Made afresh by the next frame, counting from zero.
  TCoreRuleStreamItem* again = Stream(r1, "10.0.0.1");
  EXPECT_NE(again->ID(), aID);
  EXPECT_EQ(again->RecvBytes, 0u);

  // A reset without an "id" is refused and resets nothing.
  for (C command : {C::XmlResetStream, C::XmlResetRule}) {
    const auto answer = full.Call(command, [](TXMLWriter&) {});
    EXPECT_FALSE(answer.Status);
    EXPECT_EQ(answer.Message, "Node \"id\" is not found");
  }
  EXPECT_EQ(StreamIDsInMemory().size(), 3u);
  EXPECT_EQ(StreamIDsStored().size(), 3u);

  full.Run(C::XmlResetStream, id(0));
  EXPECT_TRUE(StreamIDsInMemory().empty());
  EXPECT_TRUE(StreamIDsStored().empty());

  Stream(r2, "10.0.0.3");
  full.Run(C::XmlResetRule, id(0));
  EXPECT_TRUE(StreamIDsInMemory().empty());
  EXPECT_TRUE(StreamIDsStored().empty());
}

// The streams of a rule with their properties, in both sessions; an unknown rule fails.
TEST_F(CommandsTest, GetStreams) {
  TCoreRuleItem* rule = PerAddressRule(1);
  Stream(rule, "10.0.0.7");
  Stream(rule, "10.0.0.8");
  for (const char* pw : {FullPassword, LimitedPassword}) {
    SCOPED_TRACE(pw);
    TAdminClient admin(Port, "admin", pw);
    TAdminAnswer a = admin.Run(C::XmlGetStreams, [&](TXMLWriter& w) { w.WriteCardinal("id", rule->ID()); });
    TRemotableList<TCommonRuleStreamItem> back;
    TAdminClient::ReadItems(a, back);
    std::set<std::string> addrs;
    for (const TCommonRuleStreamItem* s : back) addrs.insert(s->GetAddrData());
    EXPECT_EQ(addrs, (std::set<std::string>{"10.0.0.7", "10.0.0.8"}));
    EXPECT_EQ(admin.Call(C::XmlGetStreams, [](TXMLWriter& w) { w.WriteCardinal("id", 999); }).Message,
              SObjectNotFound);
  }
}

// The log by type mask (its low 8 bits), then erased by a full session only.
TEST_F(CommandsTest, GetAndEraseLog) {
  Logger.LogError("e1");
  Logger.LogWarning("w1");
  Logger.LogInfo("i1");
  Logger.LogError("e2");
  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);

  auto messages = [](TAdminAnswer a) {
    TCoreLogList list;
    TAdminClient::ReadItems(a, list);
    std::vector<std::string> out;
    for (const TCoreLogItem* item : list) out.push_back(item->Msg);
    return out;
  };
  auto mask = [](int32_t v) { return [v](TXMLWriter& w) { w.WriteInteger("items", v); }; };
  using V = std::vector<std::string>;
  const int32_t error = 1 << int(TLogItemSeverity::isError), warning = 1 << int(TLogItemSeverity::isWarning);
  EXPECT_EQ(messages(limited.Run(C::XmlGetLog, mask(0))), (V{"e1", "w1", "i1", "e2"}));
  EXPECT_EQ(messages(full.Run(C::XmlGetLog, mask(error))), (V{"e1", "e2"}));
  EXPECT_EQ(messages(full.Run(C::XmlGetLog, mask(error | warning))), (V{"e1", "w1", "e2"}));
  // Only the low 8 bits count: 256 is 0, everything.
  EXPECT_EQ(messages(full.Run(C::XmlGetLog, mask(0x100))).size(), 4u);
  EXPECT_EQ(messages(full.Run(C::XmlGetLog, mask(0x100 | warning))), (V{"w1"}));

  EXPECT_EQ(limited.Call(C::XmlEraseLog).Message, SForbiddenInLimitedSession);
  EXPECT_EQ(messages(full.Run(C::XmlGetLog, mask(0))).size(), 4u);
  full.Run(C::XmlEraseLog);
  EXPECT_TRUE(messages(full.Run(C::XmlGetLog, mask(0))).empty());
}

// While the database cannot be written the log command answers with what the table holds;
// the failed flush is logged once, and the entries reach the table once writing works again.
TEST_F(CommandsTest, GetLogAnswersWithTheStoredEntriesWhileTheLogCannotBeWritten) {
  // What cannot be stored goes to the system log: here, a file of the test.
  SetEventLogFile(Folder + "/system.log");
  struct TRestore {
    ~TRestore() { SetEventLogFile(""); }
  } restore;
  Logger.LogError("stored");
  Logger.Flush();
  TAdminClient full(Port, "admin", FullPassword);
  auto messages = [&] {
    TAdminAnswer a = full.Call(C::XmlGetLog, [](TXMLWriter& w) { w.WriteInteger("items", 0); });
    EXPECT_TRUE(a.Ok()) << a.Message;
    TCoreLogList list;
    TAdminClient::ReadItems(a, list);
    std::vector<std::string> out;
    for (const TCoreLogItem* item : list) out.push_back(item->Msg);
    return out;
  };
  Exec("PRAGMA query_only = 1");
  Logger.LogWarning("queued");
  EXPECT_EQ(messages(), std::vector<std::string>{"stored"});
  EXPECT_EQ(messages(), std::vector<std::string>{"stored"});
  Exec("PRAGMA query_only = 0");
  EXPECT_EQ(messages(), (std::vector<std::string>{"stored", "queued",
                                                   "The event log could not be written before it was read: Attempt "
                                                   "to write a readonly database: attempt to write a readonly "
                                                   "database"}));
}

// An address without a neighbour entry answers twelve zeros; a text that is no address fails.
// (Resolving a quiet neighbour on a link is shown in namespaces, tests/e2e.)
TEST_F(CommandsTest, HWLookup) {
  TAdminClient limited(Port, "admin", LimitedPassword);
  auto item = [](const char* text) { return [text](TXMLWriter& w) { w.WriteString("item", text); }; };
  for (const char* addr : {"127.0.0.1", "203.0.113.77", "::1"}) {
    SCOPED_TRACE(addr);
    TAdminAnswer a = limited.Run(C::XmlHWLookup, item(addr));
    EXPECT_EQ(a.Reader().ReadString("item"), "000000000000");
  }
  EXPECT_EQ(limited.Call(C::XmlHWLookup, item("localhost")).Message, "Unrecoginised IP address format (localhost)");
}

// The test message goes with the settings of the request (not the stored ones) to the
// recipients of "id" inside "item"; a server that cannot be reached fails the command.
TEST_F(CommandsTest, EmailTestUsesTheGivenSettingsAndRecipients) {
  auto smtp = std::make_unique<TSmtpTestServer>(std::vector<std::string>{});
  TEmailSettings settings;
  settings.ServName = "127.0.0.1:" + std::to_string(smtp->Port());
  settings.FromAddr = "lumora@example.com";
  settings.Enabled = false;  // the test message does not look at it
  auto request = [&](const TEmailSettings& s, const std::string& to) {
    return [&s, to](TXMLWriter& w) {
      TXMLNodeGuard node(w);
      w.OpenNode("item");
      s.SaveToXML(w);
      w.WriteString("id", to);
    };
  };
  TAdminClient limited(Port, "admin", LimitedPassword);
  limited.Run(C::XmlEmailTest, request(settings, "a@example.com, b@example.com"));
  const nlohmann::json message = smtp->WaitEvent("message");
  ASSERT_FALSE(message.is_null());
  EXPECT_EQ(message["recipients"], nlohmann::json({"a@example.com", "b@example.com"}));

  TEmailSettings nowhere;
  nowhere.Assign(settings);
  const int closed = smtp->Port();
  smtp.reset();
  nowhere.ServName = "127.0.0.1:" + std::to_string(closed);
  TAdminAnswer a = limited.Call(C::XmlEmailTest, request(nowhere, "a@example.com"));
  EXPECT_FALSE(a.Status);
  EXPECT_FALSE(a.Message.empty());
  // No item: the reader's error.
  EXPECT_EQ(limited.Call(C::XmlEmailTest).Message, "Node \"item\" is not found");
}

// Backup, then changes, then restore: the changes are gone, the configuration is reloaded, the
// answer carries the restored password, with which (and only which) the console logs in.
TEST_F(CommandsTest, BackupChangeRestore) {
  // Temporary files go to a folder of this test's own, where no other test's can be.
  const std::string temp = Folder + "/temp";
  std::filesystem::create_directories(temp);
  const char* const formerTemp = getenv("TMPDIR");
  const std::string former = formerTemp != nullptr ? formerTemp : "";
  setenv("TMPDIR", temp.c_str(), 1);
  struct TRestore {
    const std::string& Former;
    bool Had;
    ~TRestore() { Had ? setenv("TMPDIR", Former.c_str(), 1) : unsetenv("TMPDIR"); }
  } restore{former, formerTemp != nullptr};
  PerAddressRule(1);
  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);

  TAdminAnswer backup = limited.Run(C::XmlDBBackup);
  const std::string text = backup.Reader().ReadString("item");
  // MIME Base64: lines of 76 characters, CR LF between them.
  ASSERT_GT(text.size(), 76u);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  {
    std::stringstream packed(DecodeBase64Text(text)), db;
    DecompressStream(packed, db, 1 << 30);
    EXPECT_EQ(db.str().substr(0, 16), std::string("SQLite format 3\0", 16));
  }

  // Changes: a second rule, another label and user password.
  PerAddressRule(2);
  TCoreSettings changed;
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    changed.Assign(CoreSettings);
  }
  changed.RecvLabel = "changed";
  changed.UserPassword = "After-Backup";
  full.Run(C::XmlSetSettings, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, changed); });
  full.Login("admin", "After-Backup");
  EXPECT_EQ(Config("label.recv"), "changed");

  // Limited sessions never restore.
  EXPECT_EQ(limited.Call(C::XmlDBRestore, [&](TXMLWriter& w) { w.WriteString("item", text); }).Message,
            SForbiddenInLimitedSession);
  EXPECT_EQ(Reloads, 0);

  TAdminAnswer a = full.Run(C::XmlDBRestore, [&](TXMLWriter& w) { w.WriteString("item", text); });
  EXPECT_EQ(a.Reader().ReadString("pass"), FullPassword);
  EXPECT_EQ(Reloads, 1);
  EXPECT_NE(Config("label.recv"), "changed");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM RULE"), std::vector<std::string>{"1"});
  EXPECT_EQ(Rules->Count(), 1);
  EXPECT_EQ(full.Call(C::XmlGetSettings).HttpStatus, 403);
  full.Login("admin", FullPassword);
  EXPECT_TRUE(full.Call(C::XmlGetSettings).Ok());
  EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // No temporary file is left behind.
  ASSERT_EQ(std::filesystem::temp_directory_path(), temp);
  for (const auto& entry : std::filesystem::directory_iterator(temp))
    EXPECT_FALSE(entry.is_regular_file() && entry.path().filename().string().starts_with("tmp") &&
                 ReadFile(entry.path()).starts_with("SQLite format 3"))
        << entry.path();
}

// A restore text that is no backup of a sound database of this program is refused; the live
// database stays in place, unchanged, and nothing is reloaded.
TEST_F(CommandsTest, RestoreRefusesWhatIsNoBackup) {
  PerAddressRule(1);
  TAdminClient full(Port, "admin", FullPassword);

  // Databases that are not ours, or too new.
  const std::string folder = Folder + "/other";
  std::filesystem::create_directories(folder);
  auto dbFile = [&](const std::string& name, const std::string& sql) {
    const std::string path = folder + "/" + name;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ReadFile(path);
  };
  std::string newer;
  {
    TLockGuard<TSQLiteDBEx> lock(*DB);
    DB->CreateBackup(folder + "/newer.db", false);
  }
  {
    sqlite3* db = nullptr;
    sqlite3_open((folder + "/newer.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA user_version = 11", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    newer = ReadFile(folder + "/newer.db");
  }
  std::string corrupt = newer;
  for (size_t i = 4096; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);

  struct TCase {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"not Base64 of gzip", "this is not a backup"},
      {"gzip of garbage", BackupText("garbage that is no database")},
      {"foreign database", BackupText(dbFile("foreign.db", "CREATE TABLE T (X)"))},
      {"newer schema", BackupText(newer)},
      {"corrupt pages", BackupText(corrupt)},
      {"cut short", BackupText(newer).substr(0, 200)},
  };
  const std::string before = Config("label.recv");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAdminAnswer a = full.Call(C::XmlDBRestore, [&](TXMLWriter& w) { w.WriteString("item", c.Text); });
    ASSERT_EQ(a.HttpStatus, 200);
    EXPECT_FALSE(a.Status);
    EXPECT_FALSE(a.Message.empty());
    EXPECT_EQ(Reloads, 0);
    EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Query("SELECT COUNT(*) FROM RULE"), std::vector<std::string>{"1"});
    EXPECT_EQ(Config("label.recv"), before);
    EXPECT_TRUE(full.Call(C::XmlGetSettings).Ok());
  }
}

// The usage history: grouped per day over a rule or all rules, ungrouped per stream and day,
// with or without one day; an empty answer is an empty "items".
TEST_F(CommandsTest, UsageHistoryGroupedAndUngrouped) {
  TCoreRuleItem* r1 = PerAddressRule(1);
  TCoreRuleItem* r2 = PerAddressRule(2);
  const uint32_t s1 = Stream(r1, "10.0.0.1")->ID(), s2 = Stream(r1, "10.0.0.2")->ID(), s3 = Stream(r2, "10.0.0.3")->ID();
  auto usage = [&](uint32_t stream, const char* day, int recv, int send) {
    Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(stream) + ", '" +
         day + "', " + std::to_string(recv) + ", " + std::to_string(send) + ")");
  };
  usage(s1, "2026-03-01", 100, 10);
  usage(s2, "2026-03-01", 200, 20);
  usage(s1, "2026-03-02", 300, 30);
  usage(s3, "2026-03-01", 4000, 400);
  // Beyond 32 bits.
  usage(s3, "2026-03-02", 0, 0);
  Exec("UPDATE DAY_USAGE SET RECV_BYTES = 5000000000 WHERE STREAM_ID = " + std::to_string(s3) +
       " AND DAY = '2026-03-02'");

  TAdminClient limited(Port, "admin", LimitedPassword);
  auto ask = [&](C command, uint32_t rule, bool limit, TDate day) {
    return limited.Run(command, [=](TXMLWriter& w) {
      w.WriteCardinal("id", rule);
      w.WriteBoolean("limit", limit);
      w.WriteDate("day", day);
    });
  };
  auto grouped = [&](uint32_t rule, bool limit, TDate day) {
    TCoreUsageGroupedList list;
    TAdminAnswer a = ask(C::XmlGetUsageGrouped, rule, limit, day);
    TAdminClient::ReadItems(a, list);
    std::set<std::string> rows;
    for (const auto* i : list)
      rows.insert(ISODateToStr(i->Day) + " " + std::to_string(i->RecvBytes) + "/" + std::to_string(i->SendBytes));
    return rows;
  };
  auto ungrouped = [&](uint32_t rule, bool limit, TDate day) {
    TCoreUsageUngroupedList list;
    TAdminAnswer a = ask(C::XmlGetUsageUngrouped, rule, limit, day);
    TAdminClient::ReadItems(a, list);
    std::set<std::string> rows;
    for (const auto* i : list)
      rows.insert(std::to_string(i->StreamID) + " " + ISODateToStr(i->Day) + " " + std::to_string(i->RecvBytes) +
                  "/" + std::to_string(i->SendBytes));
    return rows;
  };
  using S = std::set<std::string>;
  const TDate first = EncodeDate(2026, 3, 1), second = EncodeDate(2026, 3, 2), none = EncodeDate(2026, 3, 9);
  const std::string d1 = ISODateToStr(first), d2 = ISODateToStr(second);
  EXPECT_EQ(grouped(0, false, none), (S{d1 + " 4300/430", d2 + " 5000000300/30"}));
  EXPECT_EQ(grouped(0, true, second), (S{d2 + " 5000000300/30"}));
  EXPECT_EQ(grouped(r1->ID(), false, none), (S{d1 + " 300/30", d2 + " 300/30"}));
  EXPECT_EQ(grouped(r1->ID(), true, first), (S{d1 + " 300/30"}));
  EXPECT_EQ(grouped(r1->ID(), true, none), S{});
  const std::string i1 = std::to_string(s1) + " ", i2 = std::to_string(s2) + " ";
  EXPECT_EQ(ungrouped(r1->ID(), false, none),
            (S{i1 + d1 + " 100/10", i2 + d1 + " 200/20", i1 + d2 + " 300/30"}));
  EXPECT_EQ(ungrouped(0, true, second).size(), 2u);
  EXPECT_EQ(ungrouped(99, false, none), S{});

  // Empty: an empty "items" element.
  TAdminAnswer a = ask(C::XmlGetUsageUngrouped, 99, false, none);
  EXPECT_NE(a.Body.find("<items/>"), std::string::npos) << a.Body;

  // A stream of its own (the usage page's query).
  TCoreUsageUngroupedList own;
  own.Load(r1->ID(), s2, false, TDate());
  ASSERT_EQ(own.Count(), 1);
  EXPECT_EQ(own.Items(0)->StreamID, s2);
  // Appends, without clearing.
  own.Load(0, s3, false, TDate());
  EXPECT_EQ(own.Count(), 3);
}

// Every command of this family in a full and in a limited session without rights, with the
// real handlers: what a limited session may run, it runs; the rest is refused before the
// handler changes anything.
TEST_F(CommandsTest, FullAndLimitedSessionsOverTheRealHandlers) {
  TCoreRuleItem* rule = PerAddressRule(1);
  Stream(rule, "10.0.0.1");
  Logger.LogInfo("kept");
  struct TCase {
    C Command;
    bool LimitedRuns;
    std::function<void(TXMLWriter&)> Payload;
  };
  auto id = [&](TXMLWriter& w) { w.WriteCardinal("id", rule->ID()); };
  const std::vector<TCase> cases = {
      {C::XmlGetSettings, true, {}},
      {C::XmlGetLog, true, [](TXMLWriter& w) { w.WriteInteger("items", 0); }},
      {C::XmlGetUsageGrouped, true, id},
      {C::XmlGetUsageUngrouped, true, id},
      {C::XmlHWLookup, true, [](TXMLWriter& w) { w.WriteString("item", "127.0.0.1"); }},
      {C::XmlDBBackup, true, {}},
      {C::XmlGetStreams, true, id},
      {C::XmlResetStream, false, id},
      {C::XmlResetRule, false, id},
      {C::XmlEraseLog, false, {}},
      {C::XmlDBRestore, false, [](TXMLWriter& w) { w.WriteString("item", "x"); }},
  };
  TAdminClient full(Port, "admin", FullPassword);
  TAdminClient limited(Port, "admin", LimitedPassword);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(XMLCommandName(c.Command)));
    TAdminAnswer a = limited.Call(c.Command, c.Payload);
    if (c.LimitedRuns) {
      EXPECT_TRUE(a.Ok()) << a.Describe();
    } else {
      EXPECT_EQ(a.Message, SForbiddenInLimitedSession);
    }
  }
  EXPECT_EQ(StreamIDsInMemory().size(), 1u);
  {
    TCoreLogList log;
    Logger.GetLog(log, 0);
    EXPECT_EQ(log.Count(), 1);
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(XMLCommandName(c.Command)));
    TAdminAnswer a = full.Call(c.Command, c.Payload);
    // The restore of "x" fails on its text, not on the session.
    if (c.Command == C::XmlDBRestore)
      EXPECT_NE(a.Message, SForbiddenInLimitedSession);
    else
      EXPECT_TRUE(a.Ok()) << a.Describe();
  }
  EXPECT_TRUE(StreamIDsInMemory().empty());
}
