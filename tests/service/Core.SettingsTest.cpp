// The settings store against a core database of its own: defaults, load and save, passwords at
// rest, the whole load from XML, the active inspection protocols and the usage-page server.
#include "Core.Settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "DBFixture.h"
#include "HttpTestClient.h"
#include "ParkedWriters.h"
#include "SharedTestUtils.h"
#include "XMLTestUtil.h"
#include "Common.Types.h"
#include "Core.Http.Server.h"
#include "DataProtection.h"
#include "Core.Main.h"

namespace {

// The first list is taken by value and extended, so the caller's list stays as it was. The order
// of the arguments is the order of the lines.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The form in which page texts are stored: CR LF after every line, the last one included. A list
// of one empty line therefore gives "\r\n", not an empty text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// Keeps the order of the list, so comparing two results compares the order of the ranges as well.
std::vector<std::string> Ranges(const TFilterList& list) {
  std::vector<std::string> texts;
  for (const TFilterItem* item : list) texts.push_back(item->GetAsString());
  return texts;
}

// A settings object of the test's own, with its seams counted.
class SettingsTest : public CoreDBTest {
 protected:
  // The base opens the database first, because the logger's messages end up in its table EVENT.
  // The handler is the test's view of Apply: it counts the runs and keeps the server name it was
  // given.
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    S.SetMailSettingsHandler([this](const TEmailSettings& email) {
      ++Applied;
      MailServer = email.ServName;
    });
  }
  // The global pointer is cleared before the database closes, and before the Logger member it
  // points to is destroyed.
  void TearDown() override {
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  // Load and Save are called with the settings lock held. Leaving the lock also matters: a page
  // server set on the settings is started or stopped at that point, so it is up to date when Save
  // here returns.
  void Load(TCoreSettings& s) {
    TLockGuard<TCoreSettings> lock(s);
    s.Load();
  }
  void Save(TCoreSettings& s) {
    TLockGuard<TCoreSettings> lock(s);
    s.Save();
  }
  // The value goes into the statement as an SQL expression. A text needs its own quotes ('Out'),
  // and NULL or char(10) can be given as they are.
  void Put(const std::string& key, const std::string& valueSQL) {
    Exec("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('" + key + "', " + valueSQL + ")");
  }
  // "(no row)" tells a missing key from a stored NULL, which Query shows as "~".
  std::string Value(const std::string& key) {
    auto rows = Query("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + key + "'");
    return rows.empty() ? "(no row)" : rows[0];
  }
  std::vector<std::string> Config() { return Query("SELECT PARAM_NAME, PARAM_VALUE FROM CONFIG ORDER BY PARAM_NAME"); }
  // The messages logged at the given severity, oldest first.
  std::vector<std::string> Logged(TLogItemSeverity severity) {
    // Without the flush, messages still held by the logger could be missing from the table when it
    // is read.
    Logger.Flush();
    return Query("SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TYPE = " + std::to_string(int(severity)) + " ORDER BY ID");
  }
  // Makes a statement about one key fail, so a save fails part-way.
  void RefuseKey(const std::string& key) {
    // RAISE(ABORT) undoes just the refused statement. The rows written before it vanish only if
    // the save's own transaction is rolled back, which is what the tests check. The trigger has a
    // fixed name, so it must be dropped before a second key can be refused in the same test.
    Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON CONFIG WHEN NEW.PARAM_NAME = '" + key +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }

  TCoreLogger Logger;
  TCoreSettings S;
  // Goes up by one for each load or save that succeeds, and stays as it is when one fails.
  int Applied = 0;
  std::string MailServer;
};

// The fixed keys. The filter.item.N keys depend on the number of ranges and are added by the test,
// which sorts the whole before comparing.
const std::vector<std::string> AllKeys = {
    "db.keeprecords", "dates.month.begins", "dates.week.begins", "dpi.inactive", "email.auth.password",
    "email.auth.type", "email.auth.username", "email.conn.type", "email.enabled", "email.from.address",
    "email.from.name", "email.server.name", "filter.count", "filter.enabled", "flood.padding", "flood.threshold",
    "label.recv", "label.send", "limited.enabled", "limited.password", "queue.dontqueueack", "queue.maxsize",
    "rate.display", "rate.format", "size.format", "user.password", "webinfo.enabled", "webinfo.port",
    "webpage.footer", "webpage.header", "webpage.usage"};

}  // namespace

TEST_F(SettingsTest, EmptyConfigLoadsTheDefaultsAndSavesEveryKey) {
  Load(S);
  // Load applies the settings itself, without a separate call.
  EXPECT_EQ(Applied, 1);
  EXPECT_EQ(S.RateFormat, TValueFormat::vfAuto);
  EXPECT_EQ(S.RateDisplay, TRateDisplay::rdBytesPerSec);
  EXPECT_EQ(S.WeekBeginsOn, 1);
  EXPECT_EQ(S.MonthBeginsOn, 1);
  EXPECT_EQ(S.MaxQueueSize(), 500);
  EXPECT_TRUE(S.DontQueueACK());
  EXPECT_EQ(S.FloodThreshold(), 0);
  EXPECT_EQ(S.GetDPIOffString(), "");
  EXPECT_FALSE(S.EnableWebInfo);
  EXPECT_EQ(S.WebInfoPortNo, 80);
  EXPECT_EQ(S.DBKeepRecords, TDBKeepRecords::krSixMonths);
  EXPECT_FALSE(S.Email.Enabled);
  EXPECT_EQ(S.UserPassword, "");
  EXPECT_TRUE(S.UserPasswordUsable());
  EXPECT_EQ(S.RecvLabel, "Received");
  EXPECT_EQ(S.SendLabel, "Sent");
  EXPECT_FALSE(S.FilterUsed);
  EXPECT_EQ(Ranges(S.FilterList),
            (std::vector<std::string>{"10.0.0.0-10.255.255.255", "172.16.0.0-172.31.255.255",
                                      "192.168.0.0-192.168.255.255", "169.254.0.0-169.254.255.255",
                                      "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                      "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
  // The comparisons below use the same constants as the code under test and would still hold if a
  // default text lost lines. These two sizes pin them.
  ASSERT_EQ(DefaultWebPageHead.size(), 14u);
  ASSERT_EQ(DefaultWebPageUsage.size(), 46u);
  EXPECT_EQ(S.WebPageHeader.Lines(), DefaultWebPageHead);
  EXPECT_EQ(S.WebPageHeader.Lines().back(), "<!-- Insert your custom header here -->");
  // With no custom footer, one blank line stands before the default tail; it is the leading "\r\n"
  // in the stored value below.
  EXPECT_EQ(S.WebPageFooter.Lines(), Concat({""}, DefaultWebPageTail));
  EXPECT_EQ(S.WebPageUsage.Lines(), DefaultWebPageUsage);

  Save(S);
  EXPECT_EQ(Applied, 2);
  std::vector<std::string> keys = Query("SELECT PARAM_NAME FROM CONFIG ORDER BY PARAM_NAME");
  std::vector<std::string> expected = AllKeys;
  // One key for each of the six default ranges, numbered from 0.
  for (int i = 0; i < 6; ++i) expected.push_back("filter.item." + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(Value("filter.count"), "6");
  EXPECT_EQ(Value("filter.item.4"), "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(Value("queue.dontqueueack"), "1");
  // The choice is stored as its number; krSixMonths is 3.
  EXPECT_EQ(Value("db.keeprecords"), "3");
  EXPECT_EQ(Value("user.password"), "~");  // an empty text is stored as NULL
  EXPECT_EQ(Value("webpage.header"), Joined(DefaultWebPageHead));
  EXPECT_EQ(Value("webpage.footer"), "\r\n" + Joined(DefaultWebPageTail));
}

TEST_F(SettingsTest, NullValuesAndStoredValuesInTheirKinds) {
  // A NULL counts as a missing row: the default is loaded, here 500 and, for the label,
  // "Received".
  Put("queue.maxsize", "NULL");
  Put("label.recv", "NULL");
  // 70000 - 65536 = 4464, the port expected below.
  Put("webinfo.port", "70000");  // the low 16 bits
  Put("flood.padding", "'12'");  // a text read as an integer
  Put("queue.dontqueueack", "0");
  Put("size.format", "2");
  // 300 is no protocol number and is dropped, while the valid numbers around it in the list are
  // kept.
  Put("dpi.inactive", "'5,7,300'");
  Put("label.send", "'Out'");
  Put("email.server.name", "'mail.example:587'");
  Load(S);
  EXPECT_EQ(S.MaxQueueSize(), 500);
  EXPECT_EQ(S.RecvLabel, "Received");
  EXPECT_EQ(S.WebInfoPortNo, 4464);
  EXPECT_EQ(S.FloodPadding(), 12);
  EXPECT_FALSE(S.DontQueueACK());
  EXPECT_EQ(S.SizeFormat, TValueFormat::vfMega);
  EXPECT_EQ(S.GetDPIOffString(), "5,7");
  EXPECT_EQ(S.SendLabel, "Out");
  EXPECT_EQ(MailServer, "mail.example:587");  // the mailer got the loaded settings
}

TEST_F(SettingsTest, LegacyPageKeysOnlyFormTheDefaults) {
  // The old header goes after the default head and the old footer before the default tail. A bare
  // line feed in the old text splits it into two lines.
  Put("webinfo.header", "'<h1>Hello</h1>' || char(10) || 'Second'");
  Put("webinfo.footer", "'<p>Bye</p>'");
  Load(S);
  EXPECT_EQ(S.WebPageHeader.Lines(), Concat(DefaultWebPageHead, {"<h1>Hello</h1>", "Second"}));
  EXPECT_EQ(S.WebPageFooter.Lines(), Concat({"<p>Bye</p>"}, DefaultWebPageTail));

  Save(S);
  EXPECT_EQ(Value("webpage.header"), Joined(Concat(DefaultWebPageHead, {"<h1>Hello</h1>", "Second"})));
  EXPECT_EQ(Value("webinfo.header"), "<h1>Hello</h1>\nSecond");  // never written nor removed
  // Once the page keys exist, the legacy keys are no longer consulted.
  Put("webinfo.header", "'Other'");
  // Both old keys now hold another text, so a load that still read them would show "Other".
  Put("webinfo.footer", "'Other'");
  // A fresh object, so its texts can only come from the database.
  TCoreSettings again;
  Load(again);
  EXPECT_EQ(again.WebPageHeader.Lines(), S.WebPageHeader.Lines());
  EXPECT_EQ(again.WebPageFooter.Lines(), S.WebPageFooter.Lines());
}

TEST_F(SettingsTest, PageTextsSplitAtEveryLineBreak) {
  // CR LF, a lone CR and a lone LF each count as one break. The break at the very end adds no
  // empty fifth line.
  Put("webpage.usage", "'a' || char(13) || char(10) || 'b' || char(13) || 'c' || char(10) || 'd' || char(10)");
  Load(S);
  EXPECT_EQ(S.WebPageUsage.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(SettingsTest, FilterCountDecidesTheRangesRead) {
  // A row of the table below: what is stored, and either the ranges expected from it or Fails.
  struct TCase {
    const char* Name;
    const char* Count;  // SQL value, or nullptr for no row
    std::vector<std::string> Items;
    std::vector<std::string> Ranges;  // the loaded ranges; empty with Fails
    bool Fails = false;
  } cases[] = {
      {"two of three rows", "2", {"1.1.1.1-1.1.1.9", "2.2.2.2-2.2.2.9", "3.3.3.3-3.3.3.9"}, {"1.1.1.1-1.1.1.9", "2.2.2.2-2.2.2.9"}},
      {"zero: the defaults", "0", {"1.1.1.1-1.1.1.9"}, DefaultLANRanges},
      {"no row: the defaults", nullptr, {}, DefaultLANRanges},
      {"NULL: the defaults", "NULL", {}, DefaultLANRanges},
      {"negative: none", "-1", {"1.1.1.1-1.1.1.9"}, {}},
      {"a range given twice", "2", {"1.1.1.1-1.1.1.9", "1.1.1.1-1.1.1.9"}, {"1.1.1.1-1.1.1.9"}},
      {"an IPv6 range", "1", {"2001:db8::1-2001:db8::ff"}, {"2001:db8::1-2001:db8::ff"}},
      {"a row missing", "3", {"1.1.1.1-1.1.1.9"}, {}, true},
      {"a huge count", "9223372036854775807", {}, {}, true},
      {"a bad range", "1", {"1.1.1.1"}, {}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removes the rows of the former case, whose ranges could otherwise fill the gap in "a row
    // missing".
    Exec("DELETE FROM CONFIG");
    // A null Count writes no row at all, which differs from the case that stores an SQL NULL.
    if (c.Count) Put("filter.count", c.Count);
    for (size_t i = 0; i < c.Items.size(); ++i) Put("filter.item." + std::to_string(i), "'" + c.Items[i] + "'");
    TCoreSettings s;
    int applied = 0;
    s.SetMailSettingsHandler([&](const TEmailSettings&) { ++applied; });
    if (c.Fails) {
      // The XML of the whole object is the yardstick for an unchanged one; it covers far more than
      // the filter list.
      const std::string before = ItemXML(s);
      EXPECT_THROW(Load(s), Exception);
      EXPECT_EQ(applied, 0);                // Apply did not run
      EXPECT_EQ(ItemXML(s), before);        // nor was anything read before the ranges taken
      // The failed load must also close its transaction, or the statements of the next case would
      // run inside it.
      EXPECT_EQ(CoreDB->InTransaction(), false);
      continue;
    }
    Load(s);
    EXPECT_EQ(applied, 1);
    std::vector<std::string> expected;
    TFilterList parsed;
    // The expected texts pass through the same parser as the loaded ones, so both sides have the
    // same written form, and a range given twice counts once on both.
    for (const auto& r : c.Ranges) parsed.AddUnique(r);
    EXPECT_EQ(Ranges(s.FilterList), Ranges(parsed));
  }
}

TEST_F(SettingsTest, LimitedRightsKeepTheLow16Bits) {
  struct {
    const char* Stored;
    // The low 16 bits of the stored number: 511 is 0x1FF and sets the lowest nine, 65536 is
    // 0x10000 and leaves none, 65537 leaves bit 0, and -1 sets all sixteen.
    uint16_t Bits;
  } cases[] = {{"511", 0x01FF}, {"65536", 0}, {"65537", 1}, {"-1", 0xFFFF}, {"NULL", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    Put("limited.enabled", c.Stored);
    Load(S);
    EXPECT_EQ(S.LimitedEnabledSet.Bits(), c.Bits);
  }
  Put("limited.enabled", "511");
  Load(S);
  EXPECT_TRUE(S.LimitedEnabledSet.Contains(TLimitedEnabled::leRuleAdd));
  EXPECT_TRUE(S.LimitedEnabledSet.Contains(TLimitedEnabled::leQuotaBoost));
  // This right lies above the nine bits that 511 sets.
  EXPECT_FALSE(S.LimitedEnabledSet.Contains(TLimitedEnabled::leViewQuotaManager));
  // Setting from a number cuts it in the same way as loading: 0x10003 becomes 3.
  S.SetLimitedEnabledFromInteger(0x10003);
  EXPECT_EQ(S.GetLimitedEnabledAsInteger(), 3u);
  Save(S);
  EXPECT_EQ(Value("limited.enabled"), "3");
}

namespace {

// Every stored property away from its default.
void Change(TCommonSettings& s) {
  s.RateFormat = TValueFormat::vfGiga;
  s.SizeFormat = TValueFormat::vfKilo;
  s.RateDisplay = TRateDisplay::rdBitsPerSec;
  s.UserPassword = "user pw";
  s.WeekBeginsOn = 7;
  s.MonthBeginsOn = 28;
  s.SetMaxQueueSize(1234);
  s.SetDontQueueACK(false);
  s.SetFloodThreshold(100);
  s.SetFloodPadding(7);
  s.SetDPIOffString("3,200");
  // Stays at its default, false, so saving these settings asks for no page server.
  s.EnableWebInfo = false;
  s.WebInfoPortNo = 8088;
  // The empty line in the middle has to survive being joined for storage and split again.
  s.WebPageHeader = TStringList{"<h>", "", "x"};
  s.WebPageFooter = TStringList{"</f>"};
  s.WebPageUsage = TStringList{"{{#rule}}{{name}}{{/rule}}"};
  s.DBKeepRecords = TDBKeepRecords::krOneDay;
  s.Email.Enabled = true;
  s.Email.ServName = "[::1]:2525";
  s.Email.FromAddr = "lumora@example.org";
  s.Email.FromName = "Lumora Ünïcode";
  s.Email.AuthType = TEmailSettings::TAuthType::atSASL;
  s.Email.AuthUser = "mailer";
  s.Email.AuthPass = "mail pw";
  s.Email.ConnType = TEmailSettings::TConnType::ctTLS;
  s.LimitedPassword = "limited pw";
  // Bits 2, 4, 5, 9 and 12: a mixed pattern that shows a shifted or shortened set.
  s.LimitedEnabledSet = TLimitedEnabledSet::FromBits(0x1234);
  s.RecvLabel = "In";
  s.SendLabel = "Out";
  s.FilterUsed = true;
  s.FilterList.Clear();
  s.FilterList.AddUnique("192.168.7.0-192.168.7.255");
  // One range of each address family. The XML tests also look for this text to damage it.
  s.FilterList.AddUnique("2001:db8::-2001:db8::ffff");
}

}  // namespace

TEST_F(SettingsTest, RoundTrip) {
  Change(S);
  Save(S);
  TCoreSettings loaded;
  Load(loaded);
  // Comparing the XML of both objects checks all that the settings element carries at once. The
  // password and the name with non-ASCII letters are then also read directly.
  EXPECT_EQ(ItemXML(loaded), ItemXML(S));
  EXPECT_EQ(loaded.UserPassword, "user pw");
  EXPECT_EQ(loaded.Email.FromName, "Lumora Ünïcode");
}

TEST_F(SettingsTest, SaveDropsStaleRangesAndAFailedSaveKeepsTheOldRows) {
  Load(S);
  Save(S);  // six items
  S.FilterList.Clear();
  S.FilterList.AddUnique("1.1.1.1-1.1.1.9");
  S.FilterList.AddUnique("2.2.2.2-2.2.2.9");
  // Two ranges after six: the items 2 to 5 of the first save must be deleted, not just left behind
  // a smaller count.
  Save(S);
  EXPECT_EQ(Query("SELECT PARAM_NAME, PARAM_VALUE FROM CONFIG WHERE PARAM_NAME LIKE 'filter.item.%' ORDER BY 1"),
            (std::vector<std::string>{"filter.item.0|1.1.1.1-1.1.1.9", "filter.item.1|2.2.2.2-2.2.2.9"}));

  const std::vector<std::string> before = Config();
  const int applied = Applied;
  // The save now fails at this key. What it wrote or deleted up to there must be undone, including
  // the range rows, since the list is emptied as well.
  RefuseKey("limited.enabled");
  S.FilterList.Clear();
  S.SetMaxQueueSize(77);
  S.UserPassword = "new";
  EXPECT_EQ(MessageOf<Exception>([&] { Save(S); }), "Abort due to constraint violation: refused");
  EXPECT_EQ(Config(), before);
  // Settings that could not be stored are not handed to the mailer either.
  EXPECT_EQ(Applied, applied);
  EXPECT_FALSE(CoreDB->InTransaction());
}

TEST_F(SettingsTest, PasswordsAreStoredEncrypted) {
  S.UserPassword = "Secret-User-7f3a";
  S.LimitedPassword = "Secret-Limited-91c2";
  S.Email.AuthPass = "Secret-Mail-55d0";
  Save(S);
  // The raw bytes of the database file are searched, so a password left in clear anywhere in it
  // would be found, not just one in its own row.
  const std::string file = ReadFile(DB->FileName());
  // An empty text would pass the searches below without showing anything.
  ASSERT_FALSE(file.empty());
  for (const char* secret : {"Secret-User", "Secret-Limited", "Secret-Mail"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  for (const char* key : {"user.password", "limited.password", "email.auth.password"})
    EXPECT_TRUE(IsProtectedText(Value(key))) << key;

  TCoreSettings loaded;
  Load(loaded);
  EXPECT_EQ(loaded.UserPassword, "Secret-User-7f3a");
  EXPECT_EQ(loaded.LimitedPassword, "Secret-Limited-91c2");
  EXPECT_EQ(loaded.Email.AuthPass, "Secret-Mail-55d0");
  EXPECT_TRUE(loaded.UserPasswordMatches("Secret-User-7f3a"));
  // A password without its last character does not match; a comparison of the beginning would let
  // it in.
  EXPECT_FALSE(loaded.UserPasswordMatches("Secret-User-7f3"));
  EXPECT_TRUE(loaded.LimitedPasswordMatches("Secret-Limited-91c2"));
  // The two passwords are kept apart: the user password does not open the limited login.
  EXPECT_FALSE(loaded.LimitedPasswordMatches("Secret-User-7f3a"));

  // A clear password of an older database loads as it stands and is encrypted by the next save.
  Put("user.password", "'older clear'");
  // No row was protected by this value, so the load takes the text literally.
  Load(loaded);
  EXPECT_EQ(loaded.UserPassword, "older clear");
  Save(loaded);
  EXPECT_TRUE(IsProtectedText(Value("user.password")));
  EXPECT_EQ(UnprotectText(Value("user.password")), "older clear");
}

TEST_F(SettingsTest, EmptyPasswordsAsThePartDefinesThem) {
  // An empty user password admits an empty password; an empty limited password admits nothing.
  EXPECT_TRUE(S.UserPasswordMatches(""));
  // No user password set still does not mean that whatever is typed is accepted.
  EXPECT_FALSE(S.UserPasswordMatches("x"));
  EXPECT_FALSE(S.LimitedPasswordMatches(""));
}

TEST_F(SettingsTest, APasswordThatCannotBeDecryptedMatchesNoLogin) {
  // A protected text whose cipher text was changed: written under another key, as it were.
  std::string damaged = ProtectText("was secret");
  // One character in the middle is exchanged, for a B if it is an A and for an A otherwise. The
  // text is thus sure to differ but keeps the form of a protected one, which the next line checks.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(IsProtectedText(damaged));
  for (const char* key : {"user.password", "limited.password", "email.auth.password"}) Put(key, "'" + damaged + "'");
  Load(S);
  // The password loads as empty, but an empty user password would admit an empty login. The
  // separate usable state is what keeps "" out here; dropping it would open the user login.
  EXPECT_EQ(S.UserPassword, "");
  EXPECT_FALSE(S.UserPasswordUsable());
  EXPECT_FALSE(S.LimitedPasswordUsable());
  EXPECT_FALSE(S.MailPasswordUsable());
  // The empty text, the real password, and the stored text itself: none may log in.
  for (const char* given : {"", "was secret", damaged.c_str()}) {
    EXPECT_FALSE(S.UserPasswordMatches(given)) << given;
    EXPECT_FALSE(S.LimitedPasswordMatches(given)) << given;
  }
  std::vector<std::string> warnings;
  // Picks out the messages about decryption, so other warnings do not disturb the count.
  for (const auto& w : Logged(TLogItemSeverity::isWarning))
    if (w.find("cannot be decrypted") != std::string::npos) warnings.push_back(w);
  // One warning for each of the three passwords. The assertion also protects the index 0 used
  // below.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("user.password cannot be decrypted"), std::string::npos) << warnings[0];
  // The log names the key but does not repeat the stored text.
  for (const auto& w : warnings) EXPECT_EQ(w.find(damaged), std::string::npos);

  // Saving other settings keeps the stored text as it was, still unusable after a reload.
  S.SetFloodPadding(3);
  // The passwords in memory are empty at this point. Writing them plainly would store NULL over
  // the protected texts, and the next load would then admit an empty user password.
  Save(S);
  EXPECT_EQ(Value("user.password"), damaged);
  EXPECT_EQ(Value("email.auth.password"), damaged);
  TCoreSettings reloaded;
  Load(reloaded);
  EXPECT_FALSE(reloaded.UserPasswordMatches(""));

  // A new password replaces it; from then on an empty one is an ordinary choice again.
  S.UserPassword = "fresh";
  EXPECT_TRUE(S.UserPasswordMatches("fresh"));
  Save(S);
  EXPECT_EQ(UnprotectText(Value("user.password")), "fresh");
  // Assigning a password clears the unusable state, even when the new value is empty. Here "" is a
  // choice, whereas after the load it stood for a text that could not be read.
  S.UserPassword = "";
  EXPECT_TRUE(S.UserPasswordUsable());
  // Replacing the user password left the limited one as it was stored.
  EXPECT_EQ(Value("limited.password"), damaged);
}

// ---- The whole load from XML ---------------------------------------------------------------

namespace {

// Reports a text that does not occur. Without that, a test could pass intact XML on as the broken
// one and fail somewhere less clear.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST_F(SettingsTest, SaveFromXMLTakesOnlyWholeSettings) {
  Load(S);
  // Fills the table first, so that an unchanged database below means rows kept and not merely an
  // empty table.
  Save(S);
  const std::string liveBefore = ItemXML(S);
  const std::vector<std::string> rowsBefore = Config();
  TCommonSettings sent;
  Change(sent);
  const std::string xml = ItemXML(sent);
  // A new reader for each text. It has to stand inside "item" before SaveFromXML reads the
  // properties. The lock is not taken here.
  auto saveFrom = [&](const std::string& text) {
    TTestReader reader(text);
    reader->OpenNode("item");
    S.SaveFromXML(*reader);
  };

  // A range that does not read fails the load after many properties: none is taken over.
  const std::string broken = ReplaceFirst(xml, "2001:db8::-2001:db8::ffff", "2001:db8::-nowhere");
  EXPECT_THROW(saveFrom(broken), Exception);
  EXPECT_EQ(ItemXML(S), liveBefore);
  EXPECT_EQ(Config(), rowsBefore);
  // So does a settings element without its list.
  EXPECT_THROW(saveFrom(ReplaceFirst(xml, "<filterlist>", "<filterlost>")), Exception);
  EXPECT_EQ(ItemXML(S), liveBefore);

  // A save that fails gives the object its former values again.
  RefuseKey("webpage.usage");
  // Here the XML is whole and the database refuses. The object must not end up with values that
  // the table does not hold.
  EXPECT_THROW(saveFrom(xml), ESQLiteException);
  EXPECT_EQ(ItemXML(S), liveBefore);
  EXPECT_EQ(Config(), rowsBefore);
  // Read after the failures, so the check below counts the one successful save.
  const int applied = Applied;
  // With the trigger still in place the next save would fail as well.
  Exec("DROP TRIGGER REFUSE");

  saveFrom(xml);
  EXPECT_EQ(Applied, applied + 1);
  EXPECT_EQ(S.MaxQueueSize(), 1234);
  // The list is replaced, not extended: the default ranges loaded at the start are gone.
  EXPECT_EQ(Ranges(S.FilterList), Ranges(sent.FilterList));
  EXPECT_EQ(S.WebPageHeader.Lines(), sent.WebPageHeader.Lines());
  TCoreSettings loaded;
  Load(loaded);
  EXPECT_EQ(ItemXML(loaded), ItemXML(S));
}

// Saving settings holds the settings lock only to copy them and to take the copy over: while
// the save waits in its database work, logins and readers of the settings go on, and see the
// former settings.
TEST_F(SettingsTest, SaveFromXMLWritesWithoutTheSettingsLock) {
  Load(S);
  TCommonSettings sent;
  Change(sent);
  const std::string xml = ItemXML(sent);
  const std::string before = ItemXML(S);
  std::thread save;
  {
    // Holds back writers to the database until Release, which keeps the save in the middle of its
    // work for as long as the test needs.
    TParkedWriters parked;
    save = std::thread([&] {
      TTestReader reader(xml);
      reader->OpenNode("item");
      S.SaveFromXML(*reader);
    });
    // Returns once a writer has arrived at table CONFIG. From here on the save is known to be in
    // its database work, not still reading the XML.
    ASSERT_EQ(parked.WaitForWriter(), "CONFIG");
    // Read on a thread of its own: if the save did hold the settings lock, the wait below would
    // run out and report it.
    std::future<std::string> read = std::async(std::launch::async, [&] {
      TLockGuard<TCoreSettings> lock(S);
      return ItemXML(S);
    });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the reader waited";
    // The new values are not visible before they are written.
    EXPECT_EQ(read.get(), before);
    // The writer must be let go before the join, which would otherwise wait for a save that cannot
    // proceed.
    parked.Release();
    save.join();
  }
  EXPECT_EQ(S.MaxQueueSize(), 1234);
}

// The database's size is that of its file (with the write-ahead log of a database that keeps
// one), read without the database: it is answered while another program holds the database.
TEST_F(SettingsTest, TheDatabaseSizeIsReadWithoutTheDatabase) {
  // A missing file counts as 0 bytes, through the overload of file_size that reports by error code
  // and does not throw.
  const auto fileSize = [](const std::string& name) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(name, missing);
    return missing ? uint64_t(0) : uint64_t(size);
  };
  const uint64_t size = S.GetRunTimeDBSize();
  EXPECT_EQ(size, fileSize(DB->FileName()));
  {
    // Stands for the other program; a size asked for by a query would have to wait for it.
    TDatabaseHolder other(DB->FileName());
    EXPECT_EQ(S.GetRunTimeDBSize(), size);
  }
  Exec("PRAGMA journal_mode = WAL");
  // In WAL mode a change goes to the log file first, so this gives the log a size to be counted.
  Exec("CREATE TABLE WAL_TEST (X)");
  const uint64_t log = fileSize(DB->FileName() + "-wal");
  EXPECT_GT(log, 0u);
  EXPECT_EQ(S.GetRunTimeDBSize(), fileSize(DB->FileName()) + log);
  // WAL mode is recorded in the database file and would outlast the connection, so it is switched
  // back.
  Exec("PRAGMA journal_mode = DELETE");
}

// ---- Inspection protocols ------------------------------------------------------------------

TEST_F(SettingsTest, ActiveInspectionProtocols) {
  // The answer comes from a callback that has not been set yet; without one the set is empty.
  S.UpdateActiveDPIProtocols();
  EXPECT_TRUE(S.ActiveDPIProtocols().Empty());  // no rule list: no mask

  uint32_t mask = 0;
  int lockDepth = -1;
  S.SetActiveDPIMaskSource([&] {
    // Records how deep the calling thread holds the settings lock. The -1 before would show that
    // the source was not asked at all.
    lockDepth = S.LockCount();
    return mask;
  });
  S.SetDPIOffString("5,6,7");
  S.UpdateActiveDPIProtocols();
  EXPECT_TRUE(S.ActiveDPIProtocols().Empty());  // no rule uses inspection, whatever is off
  // The source runs with the settings lock held once, so whatever it does happens under that lock.
  EXPECT_EQ(lockDepth, 1);

  mask = 0x200 | 0x800;  // Net Management, Database
  S.UpdateActiveDPIProtocols();
  // The protocols of both groups without those switched off. 7 is switched off too, but needs no
  // exclusion here because neither group contains it.
  TDPIProtocolSet expected = DPIMaskProtocols(0x200 | 0x800);
  expected.Exclude(5);
  expected.Exclude(6);
  EXPECT_EQ(S.ActiveDPIProtocols(), expected);
  EXPECT_FALSE(S.IsActiveDPIProtocol(5));
  EXPECT_TRUE(S.IsActiveDPIProtocol(8));
  EXPECT_TRUE(S.IsActiveDPIProtocol(167));
  EXPECT_FALSE(S.IsActiveDPIProtocol(24));  // P2P is not in the mask
  // Numbers outside the range, below and above, are answered with false.
  EXPECT_FALSE(S.IsActiveDPIProtocol(-1));
  EXPECT_FALSE(S.IsActiveDPIProtocol(248));
}

TEST_F(SettingsTest, ReadersNeverSeeATornProtocolSet) {
  // Two sets that differ in every word.
  const TDPIProtocolSet a = DPIMaskProtocols(0x001 | 0x020);
  const TDPIProtocolSet b = DPIMaskProtocols(0x010 | 0x200);
  std::atomic<uint32_t> mask{0x001 | 0x020};
  S.SetActiveDPIMaskSource([&] { return mask.load(); });
  // Sets the first value before the readers start; the empty set they would find otherwise would
  // count as torn.
  S.UpdateActiveDPIProtocols();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done) {
        // Read without the settings lock, while the writer replaces the set. The copy must be one
        // of the two whole sets; a mix of words from both equals neither.
        const TDPIProtocolSet seen = S.ActiveDPIProtocols();
        if (!(seen == a) && !(seen == b)) ++torn;
      }
    });
  for (int i = 0; i < 20000; ++i) {
    // Even rounds ask for the first set and odd ones for the second, so after the first round each
    // update changes the set.
    mask = (i & 1) ? (0x010 | 0x200) : (0x001 | 0x020);
    S.UpdateActiveDPIProtocols();
  }
  // Ends the readers' loops; joining them before this would wait for ever.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- Seams, live values and the lock -------------------------------------------------------

TEST_F(SettingsTest, SeamsAndLiveValues) {
  int maintained = 0;
  S.MaintainDatabase();  // nothing wired: nothing happens
  S.SetMaintenanceHandler([&] {
    // Unlike the protocol source, the maintenance handler is called without the settings lock, so
    // long work in it does not stop readers of the settings.
    EXPECT_EQ(S.LockCount(), 0);
    ++maintained;
  });
  S.MaintainDatabase();
  EXPECT_EQ(maintained, 1);

  S.Email.ServName = "smtp.example";
  {
    TLockGuard<TCoreSettings> lock(S);
    S.Apply();
  }
  EXPECT_EQ(MailServer, "smtp.example");
  S.SetMailSettingsHandler(nullptr);
  // With the handler removed, Apply has nobody to tell and must not call an empty function.
  S.Apply();  // without a mailer

  EXPECT_EQ(S.GetRunTimeDBPath(), DB->FileName());
  const uint64_t pageSize = std::stoull(Query("PRAGMA page_size")[0]);
  const uint64_t pages = std::stoull(Query("PRAGMA page_count")[0]);
  // Without a write-ahead log the file consists of whole pages, so its size equals page size times
  // page count.
  EXPECT_EQ(S.GetRunTimeDBSize(), pageSize * pages);
  EXPECT_GT(S.GetRunTimeDBSize(), 0u);
  EXPECT_EQ(S.GetVersionString(), GetProgramVersionText());
  // The live values are what the settings element carries.
  EXPECT_NE(ItemXML(S).find("<runtimedbpath>" + DB->FileName() + "</runtimedbpath>"), std::string::npos);

  // With no database the path is empty and the size 0, but a load throws: it must not pass for a
  // load of the defaults.
  CoreDB = nullptr;
  EXPECT_EQ(S.GetRunTimeDBPath(), "");
  EXPECT_EQ(S.GetRunTimeDBSize(), 0u);
  EXPECT_EQ(MessageOf<Exception>([&] { Load(S); }), "Database is not open");
  // Gives the global back its value before the fixture's teardown.
  CoreDB = DB.get();
}

TEST_F(SettingsTest, TheLockNestsAndRefusesAnUnmatchedUnlock) {
  // An unlock without a lock throws; it does not bring the count below zero.
  EXPECT_THROW(S.Unlock(), Exception);
  S.Lock();
  S.Lock();
  EXPECT_EQ(S.LockCount(), 2);
  // LockCount is the calling thread's own depth: another thread sees 0 while this one holds the
  // lock twice.
  std::thread([&] { EXPECT_EQ(S.LockCount(), 0); }).join();
  S.Unlock();
  S.Unlock();
  EXPECT_EQ(S.LockCount(), 0);
}

// ---- The usage-page server -----------------------------------------------------------------

namespace {

// A page server whose handler takes the settings lock, as the usage page does.
class TPageServer : public TCoreHttpServer {
 public:
  // GET is allowed and no login method is set, so the plain requests of the tests are answered
  // with 200 and no credentials.
  explicit TPageServer(TCoreSettings& settings) : FSettings(settings) {
    SetAllowedMethods({TCoreHttpMethod::hmGet});
    SetLoginMethods({});
  }
  // The handler uses members of this class, so the server has to stop here. By the time the base
  // destructor runs, those members are gone while a request could still be using them.
  ~TPageServer() override { Stop(); }

  // Counted before the handler asks for the lock, and Finished once the page is written. Entered
  // ahead of Finished means that a page is waiting or being made.
  std::atomic<int> Entered{0};
  std::atomic<int> Finished{0};

 protected:
  void DoGet(TCoreHttpRequest&, TCoreHttpResponse& response) override {
    ++Entered;
    TLockGuard<TCoreSettings> lock(FSettings);
    response.Body << "page " << FSettings.RecvLabel;
    ++Finished;
  }

 private:
  TCoreSettings& FSettings;
};

// A port that nothing listens on right now.
uint16_t FreePort() {
  // Binding to port 0 lets the system choose a free port, and getsockname tells which. Closing the
  // socket releases it again, so the number is not reserved for the caller.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A listening socket that holds a port.
struct TPortHolder {
  // The socket stays open for the life of the object, which keeps the port taken; the system
  // chooses the number, as in FreePort.
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t Port = 0;
  TPortHolder() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(Fd, 1);
    socklen_t n = sizeof a;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &n);
    Port = ntohs(a.sin_port);
  }
  ~TPortHolder() { close(Fd); }
};

// The status line of a GET sent on an open connection; "" when the connection is gone.
std::string GetOn(int fd) {
  // "Connection: close" makes the server end the connection after its reply, and that end is what
  // finishes the reading loop below.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the other side into an error result; the signal
  // would end the whole test program.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string reply;
  char buffer[512];
  pollfd p{fd, POLLIN, 0};
  // Waits up to ten seconds for each piece of the reply, so a silent server cannot hold the test
  // for ever.
  while (poll(&p, 1, 10000) == 1) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  // A reply without a line break is returned whole, and no reply at all as "". The socket is not
  // closed here.
  return reply.substr(0, reply.find("\r\n"));
}

class WebInfoTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // The server is handed over but not started; the settings start it when a save asks for it.
    Server = std::make_unique<TPageServer>(S);
    S.SetWebInfoServer(Server.get());
  }
  void TearDown() override {
    // The settings hold a bare pointer to the server, so it is taken back before the server is
    // destroyed.
    S.SetWebInfoServer(nullptr);
    Server.reset();
    SettingsTest::TearDown();
  }
  std::unique_ptr<TPageServer> Server;
};

}  // namespace

TEST_F(WebInfoTest, StartsOnlyAfterTheLockIsLeftAndRestartsOnlyOnAChange) {
  const uint16_t port = FreePort();
  S.EnableWebInfo = true;
  S.WebInfoPortNo = port;
  S.Lock();
  // Called with the lock held by hand, unlike the fixture's Save, to look at the server between
  // saving and unlocking.
  S.Save();
  EXPECT_FALSE(Server->IsActive());  // not while the settings lock is held
  // The outermost unlock is where the server is started, on this thread, so it is already active
  // on the next line.
  S.Unlock();
  ASSERT_TRUE(Server->IsActive());
  EXPECT_EQ(Server->GetBoundPorts(), std::vector<uint16_t>{port});

  // An open connection survives a save that changes neither the flag nor the port.
  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  S.SetFloodPadding(9);
  Save(S);
  EXPECT_EQ(GetOn(fd), "HTTP/1.1 200 OK");
  close(fd);

  // Switching the flag off stops the server by the same route, and neither way logs an error.
  S.EnableWebInfo = false;
  Save(S);
  EXPECT_FALSE(Server->IsActive());
  EXPECT_TRUE(Logged(TLogItemSeverity::isError).empty());
}

TEST_F(WebInfoTest, APortChangeWhileAPageWaitsForTheLockDoesNotDeadlock) {
  S.EnableWebInfo = true;
  S.WebInfoPortNo = FreePort();
  Save(S);
  ASSERT_TRUE(Server->IsActive());
  // The page is requested from this port, while the save below moves the server to another.
  const uint16_t oldPort = S.WebInfoPortNo;

  // The command path holds the settings lock while a page request waits for it; leaving the
  // lock restarts the server, which waits for the page, which then gets the lock.
  std::promise<void> finished;
  // A thread of its own, so that a deadlock shows as a wait that runs out in the main thread.
  std::thread command([&] {
    S.Lock();
    auto page = std::async(std::launch::async, [&] { return GetOn(ConnectLoopback(oldPort)); });
    // Once the handler has been entered it can get no further than the lock, which this thread
    // holds. Only then is the port changed.
    EXPECT_TRUE(Eventually([&] { return Server->Entered.load() == 1; }));
    S.WebInfoPortNo = FreePort();
    S.Save();
    // Stopping the old server waits for the page, and the page needs this lock. Restarting before
    // the lock is released would make each wait for the other.
    S.Unlock();
    // The stop closed the page's connection, after its handler had run.
    page.get();
    // Already 1 when Unlock has returned and the page's request is over: the handler was allowed
    // to finish and was not cut off.
    EXPECT_EQ(Server->Finished.load(), 1);
    finished.set_value();
  });
  // After a deadlock the command thread cannot be joined, and destroying the fixture would hang or
  // fail. The process therefore ends at once, without cleaning up.
  if (finished.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the restart waits for ever";
    std::_Exit(1);
  }
  command.join();
  EXPECT_TRUE(Server->IsActive());
  EXPECT_EQ(Server->GetBoundPorts(), std::vector<uint16_t>{S.WebInfoPortNo});
}

TEST_F(WebInfoTest, SavesFromSeveralThreadsWhileClientsKeepAsking) {
  const uint16_t ports[] = {FreePort(), FreePort()};
  S.EnableWebInfo = true;
  S.WebInfoPortNo = ports[0];
  Save(S);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      while (!done) {
        // Clients 0 and 2 ask the first port, 1 and 3 the second, so both are being tried
        // whichever one the server is on.
        const int fd = ConnectLoopback(ports[c & 1]);
        // A refused connection is normal here, as the server may be off or on the other port; the
        // client simply tries again.
        if (fd < 0) continue;
        if (GetOn(fd) == "HTTP/1.1 200 OK") ++answered;
        close(fd);
      }
    });
  // Two command threads change the flag and the port under the settings lock, as concurrent
  // settings commands do; each restart runs after its own thread has left the lock.
  std::vector<std::thread> commands;
  for (int t = 0; t < 2; ++t)
    commands.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The guard ends with each round, so every save is followed by leaving the lock and by the
        // start or stop that this brings.
        TLockGuard<TCoreSettings> lock(S);
        // Off in the rounds 4, 9, 14 and 19, and on in the other sixteen.
        S.EnableWebInfo = (i % 5) != 4;
        // In the same round the two threads ask for different ports: with i = 0, thread 0 takes
        // the first and thread 1 the second.
        S.WebInfoPortNo = ports[(i + t) & 1];
        S.Save();
      }
    });
  for (auto& c : commands) c.join();
  {
    // Which thread saved last is open, so one more save sets a known final state to compare with.
    TLockGuard<TCoreSettings> lock(S);
    S.EnableWebInfo = true;
    S.WebInfoPortNo = ports[1];
    S.Save();
  }
  // The clients may have had no answer while the server kept changing. They go on until one comes,
  // now that it stays on a port they ask.
  ASSERT_TRUE(Eventually([&] { return answered.load() > 0; }));
  done = true;
  for (auto& c : clients) c.join();
  // The server follows the last settings saved.
  EXPECT_TRUE(Server->IsActive());
  // No restart left over from an earlier save may undo the last one.
  EXPECT_EQ(Server->GetBoundPorts(), std::vector<uint16_t>{ports[1]});
  EXPECT_TRUE(Logged(TLogItemSeverity::isError).empty());
}

TEST_F(WebInfoTest, AFailedStartIsLoggedAndLeavesTheServerStopped) {
  // Keeps the port taken until the end of the test, so the server cannot bind to it.
  TPortHolder holder;
  S.EnableWebInfo = true;
  S.WebInfoPortNo = holder.Port;
  // The settings are saved all the same: the failed start throws nothing out of Save or the
  // unlock, and shows in the log alone.
  Save(S);
  EXPECT_FALSE(Server->IsActive());
  const auto errors = Logged(TLogItemSeverity::isError);
  ASSERT_EQ(errors.size(), 1u);
  // rfind from position 0 matches just at the beginning, so this checks the prefix; the text after
  // it is the system's and may differ.
  EXPECT_EQ(errors[0].rfind("Web-info error: ", 0), 0u) << errors[0];
}
