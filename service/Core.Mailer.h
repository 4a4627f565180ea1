// The service's e-mail: TCoreMailer is a worker thread with a queue of messages that it sends
// once a second over SMTP with the current mail settings, pausing after repeated failures;
// TCoreMailerClient is the SMTP client (libcurl underneath; the message text is written here).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Settings.h"
#include "Core.Types.h"
#include "StringList.h"

// A failure to connect, authenticate or send.
LM_DECLARE_EXCEPTION(EMailError, Exception);
// The message itself was refused: a permanent reply to one of its recipients or to its data,
// or no recipient at all. Sending it again gives the same answer.
LM_DECLARE_EXCEPTION(EMailRefused, EMailError);

// One message: the body as lines, the subject and the recipients (addresses separated by
// commas).
class TCoreEmailMessage : public TStringList {
 public:
  // Copies the lines, the subject and the recipients.
  void Assign(const TCoreEmailMessage& source);

  std::string Subject;
  std::string Recipients;

 private:
  friend class TCoreMailer;
  // Place in the order of queuing, so the sender knows a queued message again.
  uint64_t FSerial = 0;
};

// Time limits of one SMTP session. A server that accepts the connection and then stays silent
// fails after ResponseSec; a transfer slower than 1 byte/s for ResponseSec fails too.
struct TSMTPTimeouts {
  uint32_t ConnectMs = 30000;
  uint32_t ResponseSec = 60;
};

// The SMTP client. One thread uses it; Abort may be called from any other.
class TCoreMailerClient {
 public:
  TCoreMailerClient();
  // Disconnects.
  ~TCoreMailerClient();
  TCoreMailerClient(const TCoreMailerClient&) = delete;
  TCoreMailerClient& operator=(const TCoreMailerClient&) = delete;

  // Takes the server, authentication, TLS mode and sender for the next connection. A server
  // text whose port is not a number is kept as the error that Connect raises.
  void ApplySettings(const TEmailSettings& settings);

  bool Connected() const { return FSession != nullptr; }
  // Opens a session with the settings applied last; the server is reached with the first
  // message. Raises EMailError for settings that cannot be used.
  void Connect();
  // Sends the message over the session, on the session's connection when it is still open.
  // Raises EMailRefused when the server refuses this message, EMailError for other failures.
  void SendMessage(const TCoreEmailMessage& message);
  // Ends the session (QUIT on a connection that is still open); never raises.
  void Disconnect() noexcept;
  // Ends any wait at once and fails every later attempt (the owner is stopping).
  void Abort();

  // For tests: the certificates that server certificates are checked against (empty: the
  // system's store) and the time limits of later sessions.
  static void SetTrustedCertificates(const std::string& fileName);
  static void SetTimeouts(const TSMTPTimeouts& timeouts);
  static TSMTPTimeouts Timeouts();

 private:
  struct TSession;
  friend struct TSession;

  // The connection's socket, opened and closed through libcurl's callbacks so that Abort can
  // shut it down while the session waits on it.
  int OpenSocket(int family, int type, int protocol);
  void CloseSocket(int fd);

  std::string FHost;
  int32_t FPort = 25;
  std::string FSettingsError;
  TEmailSettings::TAuthType FAuthType = TEmailSettings::TAuthType::atNone;
  std::string FAuthUser;
  std::string FAuthPass;
  TEmailSettings::TConnType FConnType = TEmailSettings::TConnType::ctRegular;
  std::string FFromAddr;
  std::string FFromName;

  std::unique_ptr<TSession> FSession;
  // Guards FSockets and the session's wake-up against Abort.
  std::mutex FAbortLock;
  std::set<int> FSockets;
  std::atomic<bool> FAborted{false};
};

class TCoreMailer : public TWaitableThread {
 public:
  static constexpr int MaxErrors = 3;             // failures that start a pause
  static constexpr uint32_t PausePolls = 120;     // polls that a pause lasts
  static constexpr int MaxQueuedMessages = 1000;  // beyond this the oldest message is dropped
  static constexpr int MaxRefusals = 3;           // refusals after which a message is dropped
  static constexpr uint32_t DefaultPollMs = 1000;

  // Settings with Enabled clear until SetSettings; start with StartThread. Tests may shorten
  // the poll interval.
  explicit TCoreMailer(uint32_t pollMs = DefaultPollMs);
  // Runs once the thread has stopped: logs the messages still queued and ends the session.
  ~TCoreMailer() override;

  // Queues a message, the body split into lines; neither looks at Enabled nor wakes the
  // thread. When the queue is full the oldest message is dropped (logged at the next poll).
  void Enqueue(const std::string& recipients, const std::string& subject, const std::string& body);
  // Takes a copy of the mail settings; the thread applies them at its next poll.
  void SetSettings(const TEmailSettings& settings);
  // Sends the test message at once on the calling thread with its own client and these
  // settings, whatever the queue, Enabled and the pause; errors reach the caller.
  static void SendTestMessage(const std::string& recipients, const TEmailSettings& settings);

  int QueuedCount();

 protected:
  void Execute() override;
  void TerminatedSet() override;
  // One poll: new settings, the pause, then the queue.
  void ProcessQueue();

 private:
  // Sends the first message; false when nothing was queued. Updates n, the count seen.
  bool SendFirst(int& n);
  // Removes the message with this serial when it is still the first.
  void RemoveFirst(uint64_t serial);
  void MessageRefused(const TCoreEmailMessage& message);

  const uint32_t FPollMs;
  std::unique_ptr<TCoreMailerClient> FClient;
  TLockableGenericObjectQueue<TCoreEmailMessage> FQueue;
  TCriticalSection FSettingsLock;
  TEmailSettings FSettings;
  bool FSettingsChanged = false;
  int32_t FErrorCount = 0;
  uint32_t FPauseCount = 0;
  // Under the queue's lock: the last serial given and the messages dropped for a full queue.
  uint64_t FLastSerial = 0;
  int FOverflowCount = 0;
  // The thread's own: the message last refused and how often in a row.
  uint64_t FRefusedSerial = 0;
  int FRefusals = 0;
};

// The running engine's mailer; null while the engine is not running.
extern TCoreMailer* CoreMailer;

inline constexpr const char* STestMessageSubject = "Test message from Orvanta Lumora";
inline constexpr const char* STestMessageBody = "This is a test message from Orvanta Lumora";

// ---- Message text ----------------------------------------------------------------------

// The text without CR and LF: a header value cannot start a header or a command of its own.
std::string StripLineBreaks(std::string_view text);
// A header's value as it may stand after "Name: ": printable ASCII folded at blanks, else
// RFC 2047 encoded words (UTF-8, Base64) of at most 75 characters each, folded.
std::string EncodeHeaderText(std::string_view text, size_t nameLength);
// The message as RFC 5322 text with CR LF line ends: From, To, Subject, Date, Message-ID and
// the MIME headers, then the body (7bit, or quoted-printable when a line needs it).
std::string BuildMessageText(const TCoreEmailMessage& message, const std::string& fromAddr,
                             const std::string& fromName, std::time_t date, const std::string& messageID);
// The recipients of a recipient text: items separated by commas, trimmed, empty ones left out,
// each without CR and LF.
std::vector<std::string> SplitRecipients(const std::string& recipients);
