#include "Core.Mailer.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "Base64.h"
#include "Common.Error.h"
#include "Common.Types.h"
#include "Core.Logger.h"
#include "StrConv.h"

TCoreMailer* CoreMailer = nullptr;

namespace {

// ---- Message text ----------------------------------------------------------------------

constexpr size_t MaxLineLength = 78;   // where header lines are folded when they can be
constexpr size_t MaxWordBytes = 45;    // UTF-8 bytes in one encoded word: 60 Base64 characters
constexpr size_t MaxBodyLine = 998;    // longest line of a 7bit body
constexpr size_t MaxQPLine = 75;       // quoted-printable text before a soft line break

bool IsPrintableASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// Printable ASCII that a reader would not take for encoded words, without a word too long to
// fold below the line limit.
bool CanStandRaw(std::string_view text) {
  if (!IsPrintableASCII(text) || text.find("=?") != std::string_view::npos) return false;
  size_t word = 0;
  for (char c : text) {
    word = (c == ' ' || c == '\t') ? 0 : word + 1;
    if (word > MaxBodyLine - MaxLineLength) return false;
  }
  return true;
}

// Folds before blanks (space or tab) so that lines stay within MaxLineLength where the words
// allow; column is where the text starts on the first line.
std::string FoldAtBlanks(std::string_view text, size_t column) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // A piece: the blank that leads it (none for the first) and the word up to the next blank.
    size_t end = text.find_first_of(" \t", start + 1);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    // Break before a blank that leads a word, never leaving a line of blanks alone.
    if (start > 0 && piece.size() > 1 && column + piece.size() > MaxLineLength && column > 1) {
      out += "\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
    start = end;
  }
  return out;
}

std::string EncodedWords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t cut = std::min(text.size(), pos + MaxWordBytes);
    // A UTF-8 sequence stays whole in one word (unless the bytes are no UTF-8 at all).
    size_t back = cut;
    while (back > pos && back < text.size() && (static_cast<uint8_t>(text[back]) & 0xC0) == 0x80 && cut - back < 3)
      --back;
    if (back > pos && back < text.size() && (static_cast<uint8_t>(text[back]) & 0xC0) != 0x80) cut = back;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + EncodeBase64(text.substr(pos, cut - pos)) + "?=";
    pos = cut;
  }
  return out;
}

// The sender as "name <address>": the name as it stands, quoted when it holds specials or
// outer blanks, else encoded words; the address on a line of its own when it would not fit.
std::string SenderText(std::string_view name, std::string_view addr) {
  const size_t column = 6;  // after "From: "
  std::string phrase;
  if (CanStandRaw(name)) {
    const bool blankEnds = name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t';
    if (name.find_first_of("()<>[]:;@\\,.\"") == std::string_view::npos && !blankEnds) {
      phrase = FoldAtBlanks(name, column);
    } else {
      std::string quoted = "\"";
      for (char c : name) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      quoted.push_back('"');
      // Escapes lengthen words: quoted text that no longer folds is encoded instead.
      if (CanStandRaw(quoted)) phrase = FoldAtBlanks(quoted, column);
    }
  }
  if (phrase.empty()) phrase = EncodedWords(name);
  const size_t lineStart = phrase.rfind("\r\n");
  const size_t last = lineStart == std::string::npos ? column + phrase.size() : phrase.size() - lineStart - 2;
  return phrase + (last + addr.size() + 3 > MaxLineLength ? "\r\n <" : " <") + std::string(addr) + ">";
}

// The lines of the body, with CR and LF inside a line taken as line breaks too.
std::vector<std::string_view> BodyLines(const TCoreEmailMessage& message) {
  std::vector<std::string_view> lines;
  for (const std::string& line : message) {
    std::string_view rest(line);
    for (;;) {
      const size_t brk = rest.find_first_of("\r\n");
      lines.push_back(rest.substr(0, brk));
      if (brk == std::string_view::npos) break;
      rest.remove_prefix(brk + (rest.compare(brk, 2, "\r\n") == 0 ? 2 : 1));
    }
  }
  return lines;
}

bool Is7Bit(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (line.size() > MaxBodyLine) return false;
    for (char c : line)
      if (c == 0 || static_cast<uint8_t>(c) > 0x7F) return false;
  }
  return true;
}

void AppendQuotedPrintable(std::string& out, std::string_view line) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  size_t length = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(line[i]);
    const bool literal = (c == ' ' || c == '\t') ? i + 1 < line.size() : (c >= 33 && c <= 126 && c != '=');
    const size_t width = literal ? 1 : 3;
    if (length + width > MaxQPLine) {
      out += "=\r\n";
      length = 0;
    }
    if (literal) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('=');
      out.push_back(Hex[c >> 4]);
      out.push_back(Hex[c & 15]);
    }
    length += width;
  }
  out += "\r\n";
}

std::string DateText(std::time_t date) {
  static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  localtime_r(&date, &t);
  const long offset = t.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  return Format("%s, %.2d %s %d %.2d:%.2d:%.2d %s%.2d%.2d", Days[t.tm_wday], t.tm_mday, Months[t.tm_mon],
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? "-" : "+", absOffset / 60,
                absOffset % 60);
}

// The domain of the sender's address when it is a plain host name, for the message ID.
std::string IDDomain(const std::string& fromAddr) {
  const size_t at = fromAddr.rfind('@');
  if (at != std::string::npos && at + 1 < fromAddr.size()) {
    const std::string domain = fromAddr.substr(at + 1);
    if (std::all_of(domain.begin(), domain.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }))
      return domain;
  }
  return "localhost";
}

std::string NewMessageID(const std::string& fromAddr) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return Format("<%x.%x@%s>", static_cast<uint64_t>(random()), static_cast<int64_t>(std::time(nullptr)),
                IDDomain(fromAddr));
}

// ---- libcurl -----------------------------------------------------------------------------

std::mutex TimeoutsLock;
TSMTPTimeouts SessionTimeouts;
std::string TrustedCertificates;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw EMailError("libcurl cannot be initialised");
  });
}

// Where the session stands, from the commands that libcurl reports sending.
enum class TStage { Session, Sender, Recipient, Data };

// A permanent reply to a recipient or to the message's data refuses the message; 530
// (authentication required) and 503 (bad sequence) fail every message alike, as does any reply
// before the recipients (greeting, EHLO, AUTH, the sender of the settings).
bool RefusesMessage(TStage stage, int reply) {
  return (stage == TStage::Recipient || stage == TStage::Data) && reply >= 500 && reply <= 599 && reply != 530 &&
         reply != 503;
}

// The text of a reply line: printable, without its line end, at most 200 characters.
std::string ReplyLineText(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string text(line.substr(0, 200));
  for (char& c : text)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

}  // namespace

// ---- Message text, public helpers --------------------------------------------------------

std::string StripLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::string EncodeHeaderText(std::string_view text, size_t nameLength) {
  const std::string value = StripLineBreaks(text);
  return CanStandRaw(value) ? FoldAtBlanks(value, nameLength + 2) : EncodedWords(value);
}

std::vector<std::string> SplitRecipients(const std::string& recipients) {
  std::vector<std::string> result;
  for (const std::string& item : TDelimiter::CommaTextToArray(recipients)) {
    std::string address = Trim(StripLineBreaks(item));
    if (!address.empty()) result.push_back(std::move(address));
  }
  return result;
}

std::string BuildMessageText(const TCoreEmailMessage& message, const std::string& fromAddr,
                             const std::string& fromName, std::time_t date, const std::string& messageID) {
  const std::string addr = StripLineBreaks(fromAddr);
  const std::string name = StripLineBreaks(fromName);
  std::string text = "From: " + (name.empty() ? addr : SenderText(name, addr));
  text += "\r\nTo: ";
  size_t column = 4;
  bool first = true;
  for (const std::string& recipient : SplitRecipients(message.Recipients)) {
    if (!first) {
      text += ",";
      ++column;
      if (column + 1 + recipient.size() > MaxLineLength) {
        text += "\r\n";
        column = 0;
      }
      text += " ";
      ++column;
    }
    text += recipient;
    column += recipient.size();
    first = false;
  }
  text += "\r\nSubject: " + EncodeHeaderText(message.Subject, 7);
  text += "\r\nDate: " + DateText(date);
  text += "\r\nMessage-ID: " + StripLineBreaks(messageID);
  text += "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::vector<std::string_view> lines = BodyLines(message);
  const bool plain = Is7Bit(lines);
  text += plain ? "Content-Transfer-Encoding: 7bit\r\n\r\n" : "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  for (std::string_view line : lines) {
    if (plain) {
      text += line;
      text += "\r\n";
    } else {
      AppendQuotedPrintable(text, line);
    }
  }
  return text;
}

// ---- TCoreEmailMessage -------------------------------------------------------------------

void TCoreEmailMessage::Assign(const TCoreEmailMessage& source) {
  static_cast<TStringList&>(*this) = source;
  Subject = source.Subject;
  Recipients = source.Recipients;
}

// ---- TCoreMailerClient -------------------------------------------------------------------

// One SMTP session: the easy handle that keeps the connection between messages, driven by a
// multi handle of its own so that a wait can be woken.
struct TCoreMailerClient::TSession {
  explicit TSession(TCoreMailerClient& client) : Client(client) {}
  ~TSession() {
    // Removing the handle keeps the connection in the multi handle's cache; cleaning the
    // multi handle up ends it with QUIT.
    if (Easy != nullptr) curl_easy_cleanup(Easy);
    if (Multi != nullptr) curl_multi_cleanup(Multi);
    if (URL != nullptr) curl_url_cleanup(URL);
    curl_slist_free_all(RecipientList);
  }

  static size_t Read(char* buffer, size_t size, size_t count, void* data) {
    auto* session = static_cast<TSession*>(data);
    const size_t n = std::min(size * count, session->Text.size() - session->Sent);
    std::memcpy(buffer, session->Text.data() + session->Sent, n);
    session->Sent += n;
    return n;
  }

  // Follows the commands sent and the replies received; AUTH exchanges pass by unread.
  static int Debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* session = static_cast<TSession*>(user);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
      session->Stage = text.starts_with("MAIL FROM:") ? TStage::Sender
                       : text.starts_with("RCPT TO:")   ? TStage::Recipient
                       : text.starts_with("DATA\r")     ? TStage::Data
                                                        : TStage::Session;
    } else if (type == CURLINFO_HEADER_IN && size >= 3 && std::isdigit(static_cast<unsigned char>(data[0])) &&
               std::isdigit(static_cast<unsigned char>(data[1])) && std::isdigit(static_cast<unsigned char>(data[2]))) {
      // The first failure counts: a QUIT after it must not hide it.
      const int reply = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
      if (reply >= 400 && session->Reply == 0) {
        session->Reply = reply;
        session->ReplyStage = session->Stage;
        session->ReplyText = ReplyLineText(text);
      }
    }
    return 0;
  }

  static curl_socket_t OpenSocket(void* client, curlsocktype, curl_sockaddr* address) {
    return static_cast<TCoreMailerClient*>(client)->OpenSocket(address->family, address->socktype,
                                                                address->protocol);
  }
  static int CloseSocket(void* client, curl_socket_t fd) {
    static_cast<TCoreMailerClient*>(client)->CloseSocket(fd);
    return 0;
  }

  TCoreMailerClient& Client;
  CURLU* URL = nullptr;
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
  curl_slist* RecipientList = nullptr;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  std::string Text;
  size_t Sent = 0;
  TStage Stage = TStage::Session;
  // The first failure reply of the transfer, and where the session stood.
  int Reply = 0;
  TStage ReplyStage = TStage::Session;
  std::string ReplyText;
};

TCoreMailerClient::TCoreMailerClient() { GlobalInit(); }

TCoreMailerClient::~TCoreMailerClient() { Disconnect(); }

void TCoreMailerClient::SetTrustedCertificates(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(TimeoutsLock);
  TrustedCertificates = fileName;
}

void TCoreMailerClient::SetTimeouts(const TSMTPTimeouts& timeouts) {
  std::lock_guard<std::mutex> lock(TimeoutsLock);
  SessionTimeouts = timeouts;
}

TSMTPTimeouts TCoreMailerClient::Timeouts() {
  std::lock_guard<std::mutex> lock(TimeoutsLock);
  return SessionTimeouts;
}

void TCoreMailerClient::ApplySettings(const TEmailSettings& settings) {
  FHost = settings.GetServHost();
  FSettingsError.clear();
  try {
    FPort = settings.GetServPort();
    if (FPort < 1 || FPort > 65535) FSettingsError = Format("Invalid SMTP port (%d)", FPort);
  } catch (const std::exception& e) {
    FSettingsError = e.what();
  }
  FAuthType = settings.AuthType;
  FAuthUser = settings.AuthUser;
  FAuthPass = settings.AuthPass;
  FConnType = settings.ConnType;
  FFromAddr = StripLineBreaks(settings.FromAddr);
  FFromName = settings.FromName;
}

int TCoreMailerClient::OpenSocket(int family, int type, int protocol) {
  std::lock_guard<std::mutex> lock(FAbortLock);
  if (FAborted) return CURL_SOCKET_BAD;
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) FSockets.insert(fd);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

void TCoreMailerClient::CloseSocket(int fd) {
  {
    std::lock_guard<std::mutex> lock(FAbortLock);
    FSockets.erase(fd);
  }
  ::close(fd);
}

void TCoreMailerClient::Abort() {
  std::lock_guard<std::mutex> lock(FAbortLock);
  FAborted = true;
  // A socket stays open while it is in the set, so its number cannot belong to another file.
  for (int fd : FSockets) ::shutdown(fd, SHUT_RDWR);
  if (FSession != nullptr && FSession->Multi != nullptr) curl_multi_wakeup(FSession->Multi);
}

void TCoreMailerClient::Connect() {
  if (FAborted) throw EMailError("Sending was stopped");
  if (!FSettingsError.empty()) throw EMailError(FSettingsError);
  Disconnect();
  auto session = std::make_unique<TSession>(*this);
  session->URL = curl_url();
  session->Multi = curl_multi_init();
  session->Easy = curl_easy_init();
  if (session->URL == nullptr || session->Multi == nullptr || session->Easy == nullptr)
    throw EMailError("Out of memory");
  const bool literal = FHost.find(':') != std::string::npos;
  const std::string port = std::to_string(FPort);
  if (curl_url_set(session->URL, CURLUPART_SCHEME, FConnType == TEmailSettings::TConnType::ctTLS ? "smtps" : "smtp",
                   0) != CURLUE_OK ||
      FHost.empty() ||
      curl_url_set(session->URL, CURLUPART_HOST, (literal ? "[" + FHost + "]" : FHost).c_str(), 0) != CURLUE_OK ||
      curl_url_set(session->URL, CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK)
    throw EMailError(Format("Invalid SMTP server name (%s)", FHost));

  const TSMTPTimeouts timeouts = Timeouts();
  std::string trusted;
  {
    std::lock_guard<std::mutex> lock(TimeoutsLock);
    trusted = TrustedCertificates;
  }
  CURL* easy = session->Easy;
  curl_easy_setopt(easy, CURLOPT_CURLU, session->URL);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.ConnectMs));
  curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeouts.ResponseSec));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.ResponseSec));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, session->ErrorBuffer);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &TSession::Debug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, session.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &TSession::OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TSession::CloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &TSession::Read);
  curl_easy_setopt(easy, CURLOPT_READDATA, session.get());
  // STARTTLS when the server offers it, else on without TLS; TLS from the first byte with
  // smtps. Server certificates are checked either way. With a login, STARTTLS is required:
  // a server (or a man in the middle) that does not offer it never sees the password.
  const bool login = FAuthType != TEmailSettings::TAuthType::atNone && !FAuthUser.empty();
  long useSSL = CURLUSESSL_NONE;
  if (FConnType == TEmailSettings::TConnType::ctStartTLS) useSSL = login ? CURLUSESSL_ALL : CURLUSESSL_TRY;
  curl_easy_setopt(easy, CURLOPT_USE_SSL, useSSL);
  if (!trusted.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trusted.c_str());
  if (login) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, FAuthUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, FAuthPass.c_str());
    // The plain login is AUTH LOGIN; SASL offers the mechanisms that libcurl has of CRAM-SHA1,
    // CRAM-MD5, SKEY, PLAIN, OTP, LOGIN and DIGEST-MD5, and picks among those the server offers.
    curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS,
                     FAuthType == TEmailSettings::TAuthType::atAuth
                         ? "AUTH=LOGIN"
                         : "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN;AUTH=DIGEST-MD5");
  }
  curl_easy_setopt(easy, CURLOPT_MAIL_FROM, FFromAddr.c_str());
  std::lock_guard<std::mutex> lock(FAbortLock);
  FSession = std::move(session);
}

void TCoreMailerClient::Disconnect() noexcept {
  std::unique_ptr<TSession> session;
  {
    std::lock_guard<std::mutex> lock(FAbortLock);
    session = std::move(FSession);
  }
  // Outside the lock: the QUIT may wait, and Abort must be able to end that wait.
  session.reset();
}

void TCoreMailerClient::SendMessage(const TCoreEmailMessage& message) {
  if (!Connected()) throw EMailError("Not connected");
  const std::vector<std::string> recipients = SplitRecipients(message.Recipients);
  if (recipients.empty()) throw EMailRefused("No recipient");
  TSession& session = *FSession;
  curl_slist_free_all(session.RecipientList);
  session.RecipientList = nullptr;
  for (const std::string& recipient : recipients) {
    curl_slist* list = curl_slist_append(session.RecipientList, recipient.c_str());
    if (list == nullptr) throw EMailError("Out of memory");
    session.RecipientList = list;
  }
  session.Text = BuildMessageText(message, FFromAddr, FFromName, std::time(nullptr), NewMessageID(FFromAddr));
  session.Sent = 0;
  session.Stage = TStage::Session;
  session.Reply = 0;
  session.ReplyText.clear();
  session.ErrorBuffer[0] = 0;
  curl_easy_setopt(session.Easy, CURLOPT_MAIL_RCPT, session.RecipientList);
  curl_easy_setopt(session.Easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(session.Text.size()));

  if (curl_multi_add_handle(session.Multi, session.Easy) != CURLM_OK) throw EMailError("Out of memory");
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(session.Multi, &running);
    if (code == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(session.Multi, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (code == CURLM_OK && !FAborted) code = curl_multi_poll(session.Multi, nullptr, 0, 1000, nullptr);
    if (code != CURLM_OK || FAborted) {
      // Removing the handle ends the transfer; where libcurl still waits on the connection
      // to end it, Abort has shut the socket down.
      curl_multi_remove_handle(session.Multi, session.Easy);
      throw EMailError(FAborted ? "Sending was stopped" : curl_multi_strerror(code));
    }
  }
  curl_multi_remove_handle(session.Multi, session.Easy);
  if (result == CURLE_OK) return;

  std::string text = session.ErrorBuffer[0] != 0 ? session.ErrorBuffer : curl_easy_strerror(result);
  if (FAborted) text = "Sending was stopped";
  else if (session.Reply != 0 && session.ReplyText.size() > 4)
    text += " (" + session.ReplyText.substr(4) + ")";
  if (!FAborted && RefusesMessage(session.ReplyStage, session.Reply)) throw EMailRefused(text);
  throw EMailError(text);
}

// ---- TCoreMailer -------------------------------------------------------------------------

TCoreMailer::TCoreMailer(uint32_t pollMs) : FPollMs(pollMs), FClient(std::make_unique<TCoreMailerClient>()) {}

TCoreMailer::~TCoreMailer() {
  try {
    const int count = FQueue.Count();
    if (count > 0 && CoreLogger != nullptr)
      CoreLogger->LogWarningFmt("%d queued messages discarded due to shutdown", count);
  } catch (...) {
    // A destructor does not raise.
  }
}

void TCoreMailer::TerminatedSet() {
  TWaitableThread::TerminatedSet();
  FClient->Abort();
}

int TCoreMailer::QueuedCount() {
  TLockGuard<TContainerLock> lock(FQueue);
  return FQueue.Count();
}

void TCoreMailer::Enqueue(const std::string& recipients, const std::string& subject, const std::string& body) {
  auto message = std::make_unique<TCoreEmailMessage>();
  message->Recipients = recipients;
  message->Subject = subject;
  message->SetText(body);
  TLockGuard<TContainerLock> lock(FQueue);
  message->FSerial = ++FLastSerial;
  while (FQueue.Count() >= MaxQueuedMessages) {
    FQueue.Dequeue();
    ++FOverflowCount;
  }
  FQueue.Enqueue(std::move(message));
}

void TCoreMailer::SetSettings(const TEmailSettings& settings) {
  TLockGuard<TCriticalSection> lock(FSettingsLock);
  FSettings.Assign(settings);
  FSettingsChanged = true;
}

void TCoreMailer::SendTestMessage(const std::string& recipients, const TEmailSettings& settings) {
  TCoreEmailMessage message;
  message.Recipients = recipients;
  message.Subject = STestMessageSubject;
  message.Add(STestMessageBody);
  TCoreMailerClient client;
  client.ApplySettings(settings);
  client.Connect();
  client.SendMessage(message);
  client.Disconnect();
}

void TCoreMailer::Execute() {
  try {
    while (!Terminated()) {
      const uint32_t wait = WaitAny({&FTerminateEvent}, FPollMs);
      if (wait == WAIT_OBJECT_0) break;
      if (wait != WAIT_TIMEOUT) RaiseHardError(WaitErrorMessage(wait));
      ProcessQueue();
    }
  } catch (const std::exception& e) {
    // Critical: the next log flush ends the process, and the service is restarted.
    const std::string text = ExceptionClassName(e) + " " + e.what();
    if (CoreLogger != nullptr)
      CoreLogger->LogCritical(text);
    else
      std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void TCoreMailer::ProcessQueue() {
  int overflow = 0;
  {
    TLockGuard<TContainerLock> lock(FQueue);
    std::swap(overflow, FOverflowCount);
  }
  if (overflow > 0 && CoreLogger != nullptr)
    CoreLogger->LogWarningFmt("%d queued messages discarded due to a full queue", overflow);

  {
    TLockGuard<TCriticalSection> lock(FSettingsLock);
    if (FSettingsChanged) {
      FClient->ApplySettings(FSettings);
      FSettingsChanged = false;
    }
    if (!FSettings.Enabled) return;
  }

  if (FErrorCount >= MaxErrors) {
    if (FPauseCount == 0 && CoreLogger != nullptr) CoreLogger->LogWarningFmt("Giving up after %d SMTP errors", FErrorCount);
    if (++FPauseCount < PausePolls) return;
    if (CoreLogger != nullptr) CoreLogger->LogInfoFmt("Recovering after %d SMTP errors", FErrorCount);
    FErrorCount = 0;
    FPauseCount = 0;
    return;
  }

  int n = 0;
  do {
    SendFirst(n);
  } while (n > 0 && FErrorCount < MaxErrors && !Terminated());
}

bool TCoreMailer::SendFirst(int& n) {
  TCoreEmailMessage copy;
  {
    TLockGuard<TContainerLock> lock(FQueue);
    n = FQueue.Count();
    if (n == 0) return false;
    copy.Assign(*FQueue.Peek());
    copy.FSerial = FQueue.Peek()->FSerial;
  }
  try {
    if (!FClient->Connected()) FClient->Connect();
    try {
      FClient->SendMessage(copy);
    } catch (...) {
      FClient->Disconnect();
      throw;
    }
    RemoveFirst(copy.FSerial);
    if (n == 1) FClient->Disconnect();
  } catch (const std::exception& e) {
    if (CoreLogger != nullptr) CoreLogger->LogWarningFmt("SMTP error: %s", e.what());
    ++FErrorCount;
    if (dynamic_cast<const EMailRefused*>(&e) != nullptr) MessageRefused(copy);
  }
  return true;
}

void TCoreMailer::RemoveFirst(uint64_t serial) {
  TLockGuard<TContainerLock> lock(FQueue);
  // The first message may have been dropped meanwhile for a full queue.
  if (FQueue.Count() > 0 && FQueue.Peek()->FSerial == serial) FQueue.Dequeue();
}

void TCoreMailer::MessageRefused(const TCoreEmailMessage& message) {
  if (FRefusedSerial != message.FSerial) {
    FRefusedSerial = message.FSerial;
    FRefusals = 0;
  }
  if (++FRefusals < MaxRefusals) return;
  RemoveFirst(message.FSerial);
  FRefusals = 0;
  if (CoreLogger != nullptr)
    CoreLogger->LogWarningFmt("Message to %s discarded after %d refusals", StripLineBreaks(message.Recipients),
                              MaxRefusals);
}
