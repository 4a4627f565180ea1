/*
 * Checks how a mail is turned into message text and how the mailer queues, sends, retries and
 * drops it. The text tests build a message from fixed inputs and take it apart again with separate
 * parsing and decoding helpers, so a fault in the encoder shows as a changed round trip. The
 * server tests start an SMTP server, point the settings at its port and then compare what the
 * server saw with the outcome of a direct send, or with the mailer's queue length and log. They
 * share process-wide state, namely the logger, the trusted certificates and the time-outs, which
 * the fixture sets before a test body and puts back after it.
 */
#include "Core.Mailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../shared/DBFixture.h"
#include "Base64.h"
#include "MailTextDecode.h"
#include "SmtpTestServer.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using TAuthType = TEmailSettings::TAuthType;
using TConnType = TEmailSettings::TConnType;

namespace {

// A text that does not parse records a failure but does not end the test: the caller goes on with
// an empty message, and its own header checks then fail as well.
TParsedMessage Parse(const std::string& text) {
  const std::optional<TParsedMessage> parsed = ParseMessage(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(TParsedMessage{});
}

// Encoded words of a header value, folded or not.
std::string Decoded(std::string value) {
  // Removes just the line break of a fold and keeps the blank after it, which still separates two
  // encoded words. Text that is not made of encoded words yields the marker below, so a comparison
  // fails readably instead of throwing on an empty optional.
  for (size_t p; (p = value.find("\r\n")) != std::string::npos;) value.erase(p, 2);
  return DecodeWords(value).value_or("(not encoded words)");
}

TCoreEmailMessage Message(const std::string& recipients, const std::string& subject, const std::string& body) {
  TCoreEmailMessage message;
  message.Recipients = recipients;
  message.Subject = subject;
  message.SetText(body);
  return message;
}

// The time and the message ID are fixed, so the tests can compare whole header values. The date
// header still depends on the machine's time zone.
std::string Build(const TCoreEmailMessage& message, const std::string& fromName = "Lumora") {
  return BuildMessageText(message, "lumora@example.com", fromName, 1700000000, "<1.2@example.com>");
}

}  // namespace

// ---- Message text ------------------------------------------------------------------------

TEST(MailText, HeaderValuesCannotStartHeadersOfTheirOwn) {
  // Each value that ends up in a header carries a line break here: recipients and subject in this
  // message, then sender address, sender name and message ID in the call below.
  const TCoreEmailMessage message =
      Message("a@example.com\r\nBcc: evil@example.com", "Quota\r\nBcc: evil@example.com\nX: y", "Body");
  const std::string text = BuildMessageText(message, "lumora@example.com\r\nBcc: evil@example.com",
                                            "Name\r\nBcc: evil@example.com", 1700000000, "<1@x>\r\nBcc: e@x");
  const TParsedMessage parsed = Parse(text);
  for (const std::string& header : parsed.Headers) EXPECT_NE(header.substr(0, 4), "Bcc:") << header;
  // Line breaks are deleted, not replaced by a blank, so "Quota", CR LF, "Bcc:" becomes
  // "QuotaBcc:" within the same subject. The bare LF before "X:" goes the same way.
  EXPECT_EQ(parsed.Header("Subject"), "QuotaBcc: evil@example.comX: y");
  EXPECT_EQ(parsed.Header("To"), "a@example.comBcc: evil@example.com");
  EXPECT_EQ(StripLineBreaks("a\rb\nc\r\n"), "abc");
}

TEST(MailText, HeaderTextStandsFoldsOrIsEncoded) {
  // 75 characters, which with the 9 of "Subject: " make 84, more than the 78 allowed for a line.
  // Being plain ASCII it has to be folded at a blank, not encoded.
  const std::string longWords = "Quota exceeded for the rule that limits the guest network in the lobby area";
  const std::string utf8 = "Kontingent \xC3\xBC" "berschritten: \xE2\x82\xAC 100 \xF0\x9F\x98\x80 f\xC3\xBCr G\xC3\xA4ste";
  // Places two-byte characters where a word fills up. Of 75 characters 12 go to the wrapper, which
  // leaves room for 60 of base64, or 45 bytes. After 40 x, byte 45 is the first half of the third
  // umlaut, so a cut by byte count alone would split it.
  const std::string longUtf8 = std::string(40, 'x') + "\xC3\xA4\xC3\xB6\xC3\xBC\xE2\x82\xAC" + std::string(60, 'y');
  struct {
    std::string Text;
    bool Encoded;
  } cases[] = {
      {"Quota exceeded", false},
      {longWords, false},
      {"", false},
      {utf8, true},
      {longUtf8, true},
      {"looks like =?UTF-8?B?eA==?= a word", true},
      {"tab\tand\x01control", true},
      {"tabs\tonly\t" + std::string(60, 't') + "\t" + std::string(60, 'u') + "\t" + std::string(60, 'v'), false},
      {std::string(1200, 'z'), true},  // one word too long to fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // The 7 matches the length of the name "Subject". The name takes up room on the first line, so
    // the line lengths below are measured with it in front.
    const std::string value = EncodeHeaderText(c.Text, 7);
    const std::string line = "Subject: " + value;
    if (c.Encoded) {
      EXPECT_EQ(Decoded(value), c.Text);
      size_t pos = 0;
      // Walks through the encoded words of the value. The prefix "=?UTF-8?B?" is 10 characters and
      // the closing "?=" is 2, hence the offset of 10 and the 12 taken off to get the bare base64.
      while ((pos = value.find("=?", pos)) != std::string::npos) {
        const size_t end = value.find("?=", pos + 10) + 2;
        EXPECT_LE(end - pos, 75u);
        // Each word holds whole UTF-8 characters.
        const std::string bytes = DecodeBase64Text(value.substr(pos + 10, end - pos - 12));
        // Bytes of the form 10xxxxxx continue a character. A word that begins with one, such as BC
        // from the pair C3 BC, would mean that the word before it ended in the middle of a
        // character.
        EXPECT_NE(static_cast<uint8_t>(bytes.front()) & 0xC0, 0x80);
        pos = end;
      }
    } else {
      // Undoing a fold means removing the line break alone. The result must equal the input, which
      // shows that folding uses the blanks or tabs already there and adds none of its own.
      std::string unfolded = value;
      for (size_t p; (p = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(p, 2);
      EXPECT_EQ(unfolded, c.Text);
      EXPECT_LE(LongestLine(line), 78u);
    }
  }
}

TEST(MailText, HeadersAndBody) {
  // The middle line is a lone dot, which ends the data in SMTP. Message text has to keep it as it
  // is, since escaping it belongs to the transfer and would otherwise show up in the body.
  const std::string text = Build(Message("one@example.com, two@example.com", "Subject", "Line 1\r\n.\r\nLine 3"));
  const TParsedMessage parsed = Parse(text);
  EXPECT_EQ(parsed.Header("From"), "Lumora <lumora@example.com>");
  EXPECT_EQ(parsed.Header("To"), "one@example.com, two@example.com");
  EXPECT_EQ(parsed.Header("Subject"), "Subject");
  EXPECT_EQ(parsed.Header("Message-ID"), "<1.2@example.com>");
  EXPECT_EQ(parsed.Header("MIME-Version"), "1.0");
  EXPECT_EQ(parsed.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(parsed.Header("Content-Transfer-Encoding"), "7bit");
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 UTC; the local offset is written with it.
  EXPECT_NE(parsed.Header("Date").find("Nov 2023"), std::string::npos) << parsed.Header("Date");
  // The body was given without a final line break and gets one. A body that already ends in one,
  // as in the quoted-printable test, comes back unchanged.
  EXPECT_EQ(parsed.Body, "Line 1\r\n.\r\nLine 3\r\n");

  struct {
    std::string Name;
    std::string From;
  } names[] = {
      {"", "lumora@example.com"},
      {"Lumora, Inc.", "\"Lumora, Inc.\" <lumora@example.com>"},
      {"Say \"hi\"", "\"Say \\\"hi\\\"\" <lumora@example.com>"},
      {"J\xC3\xB6rg", "=?UTF-8?B?SsO2cmc=?= <lumora@example.com>"},
      {"Traffic manager of the main office, third floor, east wing of the old building",
       "\"Traffic manager of the main office, third floor, east wing of the old building\" <lumora@example.com>"},
  };
  // An empty name leaves the bare address, a name with a comma or quotes is put in quotes with
  // inner quotes escaped, and a non-ASCII name becomes an encoded word. The 78 limit is checked on
  // the whole text, so the long quoted name must have been folded, and parsing it back must give
  // it without the fold.
  for (const auto& n : names) {
    const std::string text = Build(Message("a@b", "s", "b"), n.Name);
    EXPECT_EQ(Parse(text).Header("From"), n.From);
    EXPECT_LE(LongestLine(text), 78u) << text;
  }
  // Escaping would make a word too long to fold: encoded words instead.
  const std::string quotes(600, '"');
  // Escaped, the 600 quotes would take 1200 characters plus the enclosing pair, with no blank to
  // fold at. The search for " <" runs from the end because the folded encoded words before the
  // address contain blanks too.
  const std::string from = Parse(Build(Message("a@b", "s", "b"), quotes)).Header("From");
  EXPECT_EQ(Decoded(from.substr(0, from.rfind(" <"))), quotes);
}

TEST(MailText, BodyNeedingItIsQuotedPrintable) {
  // Each line but the last has a reason of its own for encoding: bytes above 127, excessive
  // length, an escape at the line limit, a blank or tab at the end, a NUL. After 74 b, the escape
  // "=C3" would reach column 77, so a soft break has to come before it and must not cut it. The
  // NUL line passes its length of 8, as the literal would otherwise end at the NUL.
  const std::string lines[] = {
      "Gr\xC3\xBC\xC3\x9F" "e = 100 %",
      std::string(1000, 'a'),
      std::string(74, 'b') + "\xC3\xA4" + std::string(10, 'c'),
      "trailing blank ",
      "tab\t",
      std::string("nul\0byte", 8),
      ".starts with a dot",
  };
  std::string body;
  for (const std::string& line : lines) body += line + "\r\n";
  const TParsedMessage parsed = Parse(Build(Message("a@b", "s", body)));
  EXPECT_EQ(parsed.Header("Content-Transfer-Encoding"), "quoted-printable");
  // 76 is the line limit of quoted-printable, with the "=" of a soft break counted. It is lower
  // than the 78 used for headers.
  EXPECT_LE(LongestLine(parsed.Body), 76u);
  EXPECT_EQ(DecodeQuotedPrintable(parsed.Body), body);
  // No line ends in a blank: transports may strip it.
  EXPECT_EQ(parsed.Body.find(" \r\n"), std::string::npos);
  EXPECT_EQ(parsed.Body.find("\t\r\n"), std::string::npos);
}

TEST(MailText, RecipientsAreSplitAtCommasAndTrimmed) {
  EXPECT_EQ(SplitRecipients("one@example.com, two@example.com"),
            (std::vector<std::string>{"one@example.com", "two@example.com"}));
  // Empty parts between or after commas are dropped, not returned as empty recipients, and quotes
  // around an address are taken off. A list of nothing but commas and blanks therefore has no
  // recipient, which a send reports as refused.
  EXPECT_EQ(SplitRecipients(" a@b ,,\"c@d\", "), (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(SplitRecipients(""), std::vector<std::string>{});
  EXPECT_EQ(SplitRecipients("a@b\r\n"), std::vector<std::string>{"a@b"});
}

// ---- Against a real SMTP server ----------------------------------------------------------

namespace {

// A throw-away certificate for localhost and 127.0.0.1, made once per test program.
struct TCertificate {
  std::string Cert, Key;
};

// The certificate is self-signed, so the same file serves as the server's certificate and as the
// client's trusted one. If making it throws, the once flag stays unset and the next call tries
// again.
const TCertificate& Certificate() {
  static TCertificate certificate;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* root = std::getenv("LM_ROOT");
    // The process ID in the name keeps test programs that run at the same time from overwriting
    // each other's key and certificate.
    const std::string dir = std::string(root != nullptr ? root : "/tmp") + "/mailer-certs-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    certificate = {dir + "/cert.pem", dir + "/key.pem"};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout " +
        certificate.Key + " -out " + certificate.Cert + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  });
  return certificate;
}

// Runs ProcessQueue only when the test calls it.
class TPolledMailer : public TCoreMailer {
 public:
  // With an infinite interval the mailer's own thread does not poll. Polls then run in the test's
  // thread, so queue length and log can be checked as soon as ProcessQueue returns.
  TPolledMailer() : TCoreMailer(INFINITE) {}
  using TCoreMailer::ProcessQueue;
};

// Holds the logger and the client settings that the server tests share. A mailer created in a test
// body is destroyed at the end of that body, before TearDown, so what it logs on shutdown still
// reaches a living logger.
class Mailer : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    // The global points at a member of this fixture, so TearDown has to clear it before the
    // fixture goes away.
    CoreLogger = &Logger;
    TCoreMailerClient::SetTrustedCertificates(Certificate().Cert);
    TCoreMailerClient::SetTimeouts({5000, 10});
  }
  void TearDown() override {
    // Some tests change the trusted certificates or the time-outs in their body. Resetting both
    // here spares them the clean-up, even when an assertion ends them early.
    TCoreMailerClient::SetTrustedCertificates("");
    TCoreMailerClient::SetTimeouts({});
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  // Returns six entries. The authentication test relies on this being more than the two of a plain
  // server to tell whether a case uses TLS.
  static std::vector<std::string> TLSArgs(const std::string& mode) {
    return {"--mode", mode, "--cert", Certificate().Cert, "--key", Certificate().Key};
  }

  static void Fill(TEmailSettings& s, int port, TConnType conn = TConnType::ctRegular,
                   TAuthType auth = TAuthType::atNone, const std::string& pass = "") {
    s.Enabled = true;
    s.ServName = "127.0.0.1:" + std::to_string(port);
    s.FromAddr = "lumora@example.com";
    s.FromName = "Lumora";
    s.ConnType = conn;
    s.AuthType = auth;
    s.AuthUser = "user";
    s.AuthPass = pass;
  }

  // A mailer that polls only when the test says so, set to send to this server.
  static TThreadPtr<TPolledMailer> PolledMailer(int port) {
    auto mailer = StartThread<TPolledMailer>();
    TEmailSettings settings;
    Fill(settings, port);
    mailer->SetSettings(settings);
    return mailer;
  }

  // The log since the last call: "W:", "I:" or "E:" and the text.
  std::vector<std::string> TakeLog() {
    TCoreLogList list;
    // Reading and erasing are two steps, and a line logged between them would be lost. Take the
    // log only while no mailer is polling in a thread of its own.
    Logger.GetLog(list, 0);
    Logger.EraseLog();
    std::vector<std::string> texts;
    for (TCoreLogItem* item : list)
      texts.push_back(std::string(item->Severity == TLogItemSeverity::isWarning ? "W:"
                                  : item->Severity == TLogItemSeverity::isInfo  ? "I:"
                                                                                : "E:") +
                      item->Msg);
    return texts;
  }

  TCoreLogger Logger;
};

// How a test message went: "sent", "refused: " or "failed: " and the error's text.
std::string Outcome(const std::string& recipients, const TEmailSettings& settings) {
  // "refused" means that this message was turned down, "failed" that the session or the settings
  // were at fault and another message would fare no better. The mailer drops a message only in the
  // first case. Other exceptions pass through and fail the test.
  try {
    TCoreMailer::SendTestMessage(recipients, settings);
    return "sent";
  } catch (const EMailRefused& e) {
    return "refused: " + e.Message();
  } catch (const EMailError& e) {
    return "failed: " + e.Message();
  }
}

// Returns the subject as it was sent, so a non-ASCII one is still made of encoded words and needs
// Decoded before it can be compared.
std::string SubjectOf(const nlohmann::json& message) {
  return Parse(message["data"].get<std::string>()).Header("Subject");
}

}  // namespace

TEST_F(Mailer, TestMessageOverPlainStartTLSAndImplicitTLS) {
  struct {
    const char* Name;
    std::vector<std::string> Server;
    TConnType Conn;
    bool TLS;
  } cases[] = {
      {"plain", {"--mode", "plain"}, TConnType::ctRegular, false},
      {"STARTTLS offered", TLSArgs("starttls"), TConnType::ctStartTLS, true},
      {"STARTTLS not offered: goes on without", {"--mode", "plain"}, TConnType::ctStartTLS, false},
      {"regular ignores the offer", TLSArgs("starttls"), TConnType::ctRegular, false},
      {"implicit TLS", TLSArgs("tls"), TConnType::ctTLS, true},
  };
  // The connection type decides, not the offer: the regular type stays in the clear even when
  // STARTTLS is offered. The STARTTLS type goes on without TLS when there is no offer, but that
  // holds only without a login.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSmtpTestServer server(c.Server);
    TEmailSettings settings;
    Fill(settings, server.Port(), c.Conn);
    ASSERT_NO_THROW(TCoreMailer::SendTestMessage("one@example.com, two@example.com", settings));
    const nlohmann::json message = server.WaitEvent("message");
    ASSERT_FALSE(message.is_null());
    EXPECT_EQ(message["tls"], c.TLS);
    EXPECT_EQ(message["sender"], "lumora@example.com");
    // The envelope names the recipients one by one, while the To header keeps them in one line.
    EXPECT_EQ(message["recipients"], nlohmann::json({"one@example.com", "two@example.com"}));
    const TParsedMessage parsed = Parse(message["data"].get<std::string>());
    EXPECT_EQ(parsed.Header("Subject"), "Test message from Orvanta Lumora");
    EXPECT_EQ(parsed.Body, "This is a test message from Orvanta Lumora\r\n");
    EXPECT_FALSE(server.WaitEvent("quit").is_null());
  }
}

TEST_F(Mailer, BracketedIPv6ServerText) {
  std::unique_ptr<TSmtpTestServer> server;
  // The server's constructor throws when it cannot start on ::1, which is taken to mean that the
  // machine has no IPv6 loopback. The pointer lets the server outlive the try block.
  try {
    server = std::make_unique<TSmtpTestServer>(std::vector<std::string>{"--host", "::1"});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  TEmailSettings settings;
  Fill(settings, server->Port());
  // The address contains colons itself, so the brackets are what sets it apart from the port.
  settings.ServName = "[::1]:" + std::to_string(server->Port());
  TCoreMailer::SendTestMessage("a@example.com", settings);
  EXPECT_FALSE(server->WaitEvent("message").is_null());
}

TEST_F(Mailer, ServerCertificatesAreChecked) {
  TCoreMailerClient::SetTrustedCertificates("");  // the system's store does not know ours
  // In the STARTTLS case the server does offer TLS, so a certificate that does not verify has to
  // end the send. Going on in the clear is meant for a missing offer, not for a failed check.
  for (const auto& [mode, conn] : {std::pair{"tls", TConnType::ctTLS}, std::pair{"starttls", TConnType::ctStartTLS}}) {
    SCOPED_TRACE(mode);
    TSmtpTestServer server(TLSArgs(mode));
    TEmailSettings settings;
    Fill(settings, server.Port(), conn);
    EXPECT_THAT(Outcome("a@example.com", settings), StartsWith("failed: "));
    EXPECT_TRUE(server.Events("message").empty());
  }
}

TEST_F(Mailer, Authentication) {
  struct {
    const char* Offered;
    TAuthType Auth;
    const char* Password;
    std::vector<std::string> Server;
    const char* Mechanism;  // nullptr: no successful login, the send fails
  } cases[] = {
      {"LOGIN,PLAIN", TAuthType::atAuth, "secret", {"--mode", "plain"}, "LOGIN"},
      {"PLAIN,LOGIN,CRAM-MD5", TAuthType::atSASL, "secret", {"--mode", "plain"}, "CRAM-MD5"},
      {"PLAIN", TAuthType::atSASL, "secret", {"--mode", "plain"}, "PLAIN"},
      {"LOGIN", TAuthType::atSASL, "secret", TLSArgs("starttls"), "LOGIN"},
      {"PLAIN,LOGIN,CRAM-MD5", TAuthType::atSASL, "wrong", {"--mode", "plain"}, nullptr},
      {"PLAIN,LOGIN", TAuthType::atNone, "secret", {"--mode", "plain"}, nullptr},
  };
  // The atAuth type uses LOGIN even where PLAIN is offered too. The atSASL type picks from the
  // offer: CRAM-MD5 when it is there, otherwise the one mechanism the server names. The last case
  // sends without logging in to a server that demands it, although a password is set.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Offered) + " " + c.Password + " " + std::to_string(int(c.Auth)));
    std::vector<std::string> args = c.Server;
    args.insert(args.end(), {"--auth", c.Offered, "--user", "user", "--password", "secret"});
    TSmtpTestServer server(args);
    TEmailSettings settings;
    // The size test looks at the case's own arguments. The extended list cannot be used for it, as
    // the login options make it longer than two in the plain cases as well.
    Fill(settings, server.Port(), c.Server.size() > 2 ? TConnType::ctStartTLS : TConnType::ctRegular, c.Auth,
         c.Password);
    if (c.Mechanism == nullptr) {
      // Not the message's fault: every message would fail alike.
      EXPECT_THAT(Outcome("a@example.com", settings), AllOf(StartsWith("failed: "), HasSubstr("5.7.")));
      EXPECT_TRUE(server.Events("message").empty());
      continue;
    }
    ASSERT_NO_THROW(TCoreMailer::SendTestMessage("a@example.com", settings));
    const nlohmann::json auth = server.WaitEvent("auth");
    EXPECT_EQ(auth["mechanism"], c.Mechanism);
    EXPECT_EQ(auth["login"], "user");
    EXPECT_EQ(auth["ok"], true);
    EXPECT_EQ(auth["tls"], c.Server.size() > 2);
    EXPECT_EQ(server.WaitEvent("message")["authenticated"], true);
  }
}

TEST_F(Mailer, StartTLSWithALoginNeverSendsThePasswordWithoutTLS) {
  // The server offers no STARTTLS (or an attacker stripped the offer): with a login the session
  // ends before any credentials go out; without one the message goes on in the clear.
  TSmtpTestServer server({"--mode", "plain", "--auth", "PLAIN,LOGIN", "--user", "user", "--password", "secret"});
  TEmailSettings settings;
  // Differs from the case above that goes on without TLS only in asking for a login.
  Fill(settings, server.Port(), TConnType::ctStartTLS, TAuthType::atAuth, "secret");
  EXPECT_THAT(Outcome("a@example.com", settings), StartsWith("failed: "));
  EXPECT_TRUE(server.Events("auth").empty());
  EXPECT_TRUE(server.Events("message").empty());
}

TEST_F(Mailer, RefusedRecipientFailsTheMessage) {
  TSmtpTestServer server({"--refuse", "bad@example.com"});
  TEmailSettings settings;
  Fill(settings, server.Port());
  // One refused recipient is enough: the good one was accepted, yet no message may reach the
  // server, since a retry would otherwise deliver it to the good one again.
  EXPECT_THAT(Outcome("good@example.com, bad@example.com", settings),
              AllOf(StartsWith("refused: RCPT failed: 550"), HasSubstr("Recipient address rejected")));
  EXPECT_TRUE(server.Events("message").empty());
  EXPECT_EQ(Outcome(" , ", settings), "refused: No recipient");
}

TEST_F(Mailer, MessagesWaitWhileDisabledThenGoInOnePollOverOneConnection) {
  TSmtpTestServer server({});
  auto mailer = StartThread<TPolledMailer>();
  // Queued before the mailer has been given any settings, and still kept.
  mailer->Enqueue("a@example.com", "First", "one");
  mailer->Enqueue("b@example.com", "Zweite \xC3\x9C" "bung", "zwei \xC3\xBC");
  mailer->Enqueue("c@example.com", "Third", "three");
  TEmailSettings settings;
  Fill(settings, server.Port());
  settings.Enabled = false;
  mailer->SetSettings(settings);
  mailer->ProcessQueue();
  EXPECT_EQ(mailer->QueuedCount(), 3);
  EXPECT_TRUE(server.Events("connect").empty());

  settings.Enabled = true;
  mailer->SetSettings(settings);
  mailer->ProcessQueue();
  EXPECT_EQ(mailer->QueuedCount(), 0);
  // Waiting for the QUIT makes sure that the session is over before its messages and connections
  // are counted.
  ASSERT_FALSE(server.WaitEvent("quit").is_null());  // closed after the last
  const auto messages = server.Events("message", 3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(SubjectOf(messages[0]), "First");
  EXPECT_EQ(Decoded(SubjectOf(messages[1])), "Zweite \xC3\x9C" "bung");
  EXPECT_EQ(SubjectOf(messages[2]), "Third");
  EXPECT_EQ(messages[1]["recipients"], nlohmann::json({"b@example.com"}));
  EXPECT_EQ(server.Events("connect").size(), 1u);
  EXPECT_TRUE(TakeLog().empty());
}

// The pause sequence, with the refused message dropped after its tries so that the next one
// goes out after the pause instead of being held back for ever.
TEST_F(Mailer, RefusedMessagePausesTheMailerAndIsThenDropped) {
  TSmtpTestServer server({"--refuse", "bad@example.com"});
  auto mailer = PolledMailer(server.Port());
  mailer->Enqueue("bad@example.com", "Refused", "x");
  mailer->Enqueue("good@example.com", "Next", "y");

  // The refused message is tried three times within this one poll and then dropped. The third
  // error also ends the poll, so the second message stays queued without having been tried.
  mailer->ProcessQueue();
  std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 4u) << testing::PrintToString(log);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i].rfind("W:SMTP error: RCPT failed: 550", 0), 0u) << log[i];
  EXPECT_EQ(log[3], "W:Message to bad@example.com discarded after 3 refusals");
  EXPECT_EQ(mailer->QueuedCount(), 1);

  mailer->ProcessQueue();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"W:Giving up after 3 SMTP errors"});
  // The poll above that logged the giving up was the first of the pause. Polls 2 to 119 are
  // silent, and the 120th logs the recovery but sends nothing yet; the poll after it sends.
  for (int poll = 2; poll < 120; ++poll) mailer->ProcessQueue();
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_TRUE(server.Events("message").empty());
  mailer->ProcessQueue();  // the 120th paused poll
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"I:Recovering after 3 SMTP errors"});
  EXPECT_TRUE(server.Events("message").empty());

  mailer->ProcessQueue();
  ASSERT_EQ(server.Events("message", 1).size(), 1u);
  EXPECT_EQ(SubjectOf(server.Events("message")[0]), "Next");
  EXPECT_EQ(mailer->QueuedCount(), 0);
}

TEST_F(Mailer, ErrorCountRunsFromTheLastRecoveryNotTheLastSuccess) {
  // Every other RCPT to flaky@ is refused: each flaky message fails once, then goes.
  TSmtpTestServer server({"--refuse-every-other", "flaky@example.com"});
  auto mailer = PolledMailer(server.Port());
  // Queues one message, polls once and returns the number of log lines, which here is the number
  // of errors in that poll.
  const auto poll = [&](const char* recipient) {
    mailer->Enqueue(recipient, "s", "b");
    mailer->ProcessQueue();
    return TakeLog().size();
  };
  EXPECT_EQ(poll("flaky@example.com"), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(poll("good@example.com"), 0u);
  EXPECT_EQ(poll("flaky@example.com"), 1u);
  // One flaky, five good and one flaky message have arrived, with two errors on the way. Had the
  // successes set the count back, the next flaky message would be retried at once and sent, and
  // would not be left waiting.
  EXPECT_EQ(server.Events("message", 7).size(), 7u);
  EXPECT_EQ(poll("flaky@example.com"), 1u);  // the third error ends the poll; the message waits
  EXPECT_EQ(mailer->QueuedCount(), 1);
  mailer->ProcessQueue();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"W:Giving up after 3 SMTP errors"});
}

TEST_F(Mailer, QueueIsBoundedAndShutdownDiscardsWhatIsQueued) {
  auto mailer = StartThread<TPolledMailer>();
  // Two more than the queue holds. Enqueue does not log the loss itself; the next poll reports
  // both in one line, even while sending is disabled.
  for (int i = 1; i <= TCoreMailer::MaxQueuedMessages + 2; ++i)
    mailer->Enqueue("a@example.com", "Message " + std::to_string(i), "body");
  EXPECT_EQ(mailer->QueuedCount(), TCoreMailer::MaxQueuedMessages);
  mailer->ProcessQueue();  // disabled: reports the overflow and sends nothing
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"W:2 queued messages discarded due to a full queue"});
  EXPECT_EQ(mailer->QueuedCount(), TCoreMailer::MaxQueuedMessages);

  // A separate mailer, because the first still holds a full queue. The first stays alive until the
  // log has been taken, so its own shutdown line does not mix with this one.
  auto second = StartThread<TPolledMailer>();
  second->Enqueue("a@example.com", "s", "b");
  second->Enqueue("b@example.com", "s", "b");
  second.reset();
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"W:2 queued messages discarded due to shutdown"});
}

TEST_F(Mailer, OldestIsDroppedWhenFull) {
  TSmtpTestServer server({});
  auto mailer = PolledMailer(server.Port());
  for (int i = 1; i <= TCoreMailer::MaxQueuedMessages + 2; ++i)
    mailer->Enqueue("a@example.com", "Message " + std::to_string(i), "body");
  mailer->ProcessQueue();
  const auto messages = server.Events("message", TCoreMailer::MaxQueuedMessages);
  ASSERT_EQ(messages.size(), size_t(TCoreMailer::MaxQueuedMessages));
  // With room for N and N + 2 queued, messages 1 and 2 are pushed out, which leaves 3 to N + 2 in
  // their old order.
  EXPECT_EQ(SubjectOf(messages.front()), "Message 3");
  EXPECT_EQ(SubjectOf(messages.back()), "Message " + std::to_string(TCoreMailer::MaxQueuedMessages + 2));
  EXPECT_EQ(server.Events("connect").size(), 1u);
}

TEST_F(Mailer, BadServerTextIsReportedAndNotFatal) {
  TSmtpTestServer server({});
  auto mailer = StartThread<TPolledMailer>();
  TEmailSettings settings;
  Fill(settings, server.Port());
  // The port is read as a number, so a service name fails in the conversion. The poll must turn
  // that into an ordinary SMTP error: three tries, then a pause, with the message kept.
  settings.ServName = "127.0.0.1:smtp";
  mailer->SetSettings(settings);
  mailer->Enqueue("a@example.com", "s", "b");
  ASSERT_NO_THROW(mailer->ProcessQueue());
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "W:SMTP error: 'smtp' is not a valid integer value");
  EXPECT_EQ(mailer->QueuedCount(), 1);  // not the message's fault
  EXPECT_EQ(Outcome("a@example.com", settings), "failed: 'smtp' is not a valid integer value");

  // Ports outside 1 to 65535 and host names that are empty or contain a blank or "@" are reported
  // with the offending part in the text.
  for (const auto& [bad, text] : {std::pair{"127.0.0.1:0", "Invalid SMTP port (0)"},
                                  std::pair{"127.0.0.1:70000", "Invalid SMTP port (70000)"},
                                  std::pair{"bad host name:25", "Invalid SMTP server name (bad host name)"},
                                  std::pair{"user@host:25", "Invalid SMTP server name (user@host)"},
                                  std::pair{"", "Invalid SMTP server name ()"}}) {
    settings.ServName = bad;
    EXPECT_EQ(Outcome("a@example.com", settings), std::string("failed: ") + text);
  }
  EXPECT_TRUE(server.Events("connect").empty());

  // Mended settings go out after the pause.
  Fill(settings, server.Port());
  mailer->SetSettings(settings);
  // Runs one poll more than the pause has: PausePolls of them sit out the pause and the last one
  // sends.
  for (uint32_t i = 0; i <= TCoreMailer::PausePolls; ++i) mailer->ProcessQueue();
  EXPECT_EQ(server.Events("message", 1).size(), 1u);
}

TEST_F(Mailer, ServerThatNeverAnswersTimesOut) {
  // The second value goes down from the fixture's 10 to 1, because the direct send and the
  // mailer's three tries each wait it out in full.
  TCoreMailerClient::SetTimeouts({5000, 1});
  TSmtpTestServer server({"--mode", "silent"});
  TEmailSettings settings;
  Fill(settings, server.Port());
  EXPECT_THAT(Outcome("a@example.com", settings), AllOf(StartsWith("failed: "), HasSubstr("timeout")));
  auto mailer = StartThread<TPolledMailer>();
  mailer->SetSettings(settings);
  mailer->Enqueue("a@example.com", "s", "b");
  mailer->ProcessQueue();
  const std::vector<std::string> log = TakeLog();
  // Three time-outs use up the tries of this poll, but unlike three refusals they do not discard
  // the message.
  EXPECT_EQ(log.size(), 3u) << testing::PrintToString(log);
  EXPECT_EQ(mailer->QueuedCount(), 1);

  // A server that floods its greeting fails the send too.
  TSmtpTestServer flooding({"--mode", "flood"});
  Fill(settings, flooding.Port());
  EXPECT_THAT(Outcome("a@example.com", settings), StartsWith("failed: Too large response"));

  // Silent only after the message: the QUIT's wait ends with the same limit, and the message
  // counts as sent.
  TSmtpTestServer stalling({"--stall-quit"});
  Fill(settings, stalling.Port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(TCoreMailer::SendTestMessage("a@example.com", settings));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(stalling.Events("message", 1).size(), 1u);
}

TEST_F(Mailer, StopEndsAStuckSessionAtOnce) {
  // Both limits are far longer than the 20 seconds allowed below, so a session that ends in time
  // was ended by the stop and not by a time-out.
  TCoreMailerClient::SetTimeouts({60000, 600});
  struct {
    const char* Name;
    std::vector<std::string> Server;
    const char* StuckAt;  // the server's last event before it goes silent
    const char* Log;      // the mailer's last log line
  } cases[] = {
      {"no greeting", {"--mode", "silent"}, "connect", "W:1 queued messages discarded due to shutdown"},
      {"no answer to QUIT", {"--stall-quit"}, "quit", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSmtpTestServer server(c.Server);
    // Here the mailer polls in its own thread at a short interval, since that thread has to be
    // stuck in the session while the test stops it.
    auto mailer = StartThread<TCoreMailer>(10u);
    TEmailSettings settings;
    Fill(settings, server.Port());
    mailer->SetSettings(settings);
    mailer->Enqueue("a@example.com", "s", "b");
    // Stopping before the session has reached this point would prove nothing about a stuck one.
    ASSERT_FALSE(server.WaitEvent(c.StuckAt).is_null());
    const auto start = std::chrono::steady_clock::now();
    mailer.reset();
    // Far below the session's time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(server.WaitEvent("disconnect").is_null());
    const std::vector<std::string> log = TakeLog();
    // Without a greeting the message is still queued and is reported as discarded; an error line
    // may come before that, so just the last line is compared. With the QUIT unanswered the
    // message already counts as sent, so nothing at all may be logged.
    if (c.Log != nullptr) {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), c.Log) << testing::PrintToString(log);
    } else {
      EXPECT_TRUE(log.empty()) << testing::PrintToString(log);
    }
  }
}
