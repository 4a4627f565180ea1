// Arbitrary bytes as a mail's subject, sender name, sender address, recipients and body (split
// at 0xFF bytes): the message text has CR LF line ends only, header lines within 998 bytes, no
// header but the mailer's own, and its subject, sender and body read back to what was given.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../service/MailTextDecode.h"
#include "Core.Mailer.h"

namespace {

[[noreturn]] void Fail() { std::abort(); }

std::string Unfold(std::string value) {
  for (size_t p; (p = value.find("\r\n")) != std::string::npos;) value.erase(p, 2);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(5);
  size_t part = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && part + 1 < parts.size())
      ++part;
    else
      parts[part].push_back(static_cast<char>(data[i]));
  }
  TCoreEmailMessage message;
  message.Subject = parts[0];
  message.Recipients = parts[3];
  message.SetText(parts[4]);
  const std::string text = BuildMessageText(message, parts[2], parts[1], 1700000000, "<1@x>");

  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) Fail();
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) Fail();
  }
  const std::optional<TParsedMessage> parsed = ParseMessage(text);
  if (!parsed) Fail();
  // Addresses are not folded: only a sane length keeps their lines short.
  bool shortAddresses = parts[2].size() < 900;
  for (const std::string& recipient : SplitRecipients(parts[3])) shortAddresses &= recipient.size() < 900;
  if (shortAddresses && LongestLine(text.substr(0, text.size() - parsed->Body.size())) > 998) Fail();
  static const std::set<std::string> names = {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                              "Content-Type", "Content-Transfer-Encoding"};
  std::set<std::string> seen;
  for (const std::string& header : parsed->Headers) {
    const std::string name = header.substr(0, header.find(':'));
    if (!names.count(name) || !seen.insert(name).second) Fail();
  }
  if (parsed->Headers.size() != names.size()) Fail();

  const std::string subject = parsed->Header("Subject");
  const std::string expected = StripLineBreaks(parts[0]);
  if (subject.find("=?") != std::string::npos) {
    if (DecodeWords(subject) != expected) Fail();
  } else if (Unfold(subject) != expected) {
    Fail();
  }

  // The sender's name reads back, in whichever form it was written.
  const std::string name = StripLineBreaks(parts[1]), addr = StripLineBreaks(parts[2]);
  const std::string from = parsed->Header("From");
  if (name.empty()) {
    if (from != addr) Fail();
  } else {
    const std::string suffix = " <" + addr + ">";
    if (from.size() < suffix.size() || from.compare(from.size() - suffix.size(), suffix.size(), suffix) != 0) Fail();
    const std::string phrase = from.substr(0, from.size() - suffix.size());
    std::string read = phrase;
    if (phrase.starts_with("=?")) {
      read = DecodeWords(phrase).value_or("");
    } else if (phrase.starts_with("\"")) {
      read.clear();
      for (size_t i = 1; i + 1 < phrase.size(); ++i) read.push_back(phrase[i] == '\\' ? phrase[++i] : phrase[i]);
    }
    if (read != name) Fail();
  }

  std::string body;
  for (const std::string& line : message) body += line + "\r\n";
  const std::string encoding = parsed->Header("Content-Transfer-Encoding");
  if (encoding == "7bit") {
    if (parsed->Body != body || LongestLine(parsed->Body) > 998) Fail();
  } else if (encoding == "quoted-printable") {
    if (DecodeQuotedPrintable(parsed->Body) != body || LongestLine(parsed->Body) > 76) Fail();
  } else {
    Fail();
  }
  return 0;
}
