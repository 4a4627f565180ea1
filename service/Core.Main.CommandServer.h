// The remote administration endpoint: POST requests carrying an XML command envelope, logged
// in as a full or a limited session, checked against the limited session's rights and run by
// the command's handler against the live objects; every answer is an envelope with the
// command, a status and the handler's payload.
//
// The command table (Core.Main.CommandServer.cpp) holds one row per command: its rule for
// limited sessions and its handler. A row whose handler is not built yet answers
// "Unimplemented command". Handlers are members of TCoreHttpCommandServer, defined in one file
// per command family (Core.Main.Commands.*.cpp), and named in the table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Common.Settings.h"
#include "Common.Streaming.h"
#include "Core.Http.Server.h"

// The session levels a login gives.
inline constexpr int32_t FullSession = 0;
inline constexpr int32_t LimitedSession = 1;

// The most that a restore unpacks: a backup whose database is larger is refused before it fills
// the disk.
inline constexpr uint64_t MaxRestoredSize = uint64_t(4) << 30;
// The largest request body that such a restore takes: the envelope around the backup text of
// a database of MaxRestoredSize, that is its gzip stream at worst (stored blocks) in MIME
// Base64, 76 characters a line, with each line break written as up to ten characters.
inline constexpr uint64_t MaxRestoreRequestSize = [] {
  const uint64_t packed = MaxRestoredSize + MaxRestoredSize / 1024 + 1024;
  const uint64_t text = (packed + 2) / 3 * 4;
  return text + (text / 76 + 1) * 10 + (uint64_t(64) << 10);
}();

inline constexpr const char* SUnimplementedCommand = "Unimplemented command";
inline constexpr const char* SForbiddenInLimitedSession = "Forbidden command in limited session";

// The request's envelope reader, with the session level of the request for the handlers.
class TCoreCMDReader : public TCMDReader {
 public:
  using TCMDReader::TCMDReader;

  int32_t UserLevel = FullSession;
};

// How a limited session is checked for one command.
enum class TLimitedCheck : uint8_t {
  lcAllowed,  // no check
  lcRefused,  // always refused
  lcRight,    // refused unless LimitedEnabledSet holds the row's right
};

class TCoreHttpCommandServer : public TCoreHttpServer {
 public:
  using THandler = std::function<void(TCoreCMDReader& reader, TCMDWriter& writer)>;
  // Called with the server as its sender.
  using TNotifyEvent = std::function<void(TCoreHttpCommandServer& sender)>;

  // Port CommandPortNo, keep-alive on, compressed answers allowed; POST only, always with a
  // login; 1024 connections, 16 from one address; limited sessions' handlers one at a time.
  TCoreHttpCommandServer();
  ~TCoreHttpCommandServer() override;

  // Run by the database restore once the new database is in place: reloads the configuration.
  // Set before Start.
  TNotifyEvent OnReload;

  // Whether user and password open a session, and which: "admin" with the user password a
  // full one, else "admin" with the (non-empty) limited password a limited one. Passwords are
  // compared in constant time; the settings lock is held only while they are read.
  bool Authenticate(const std::string& user, const std::string& password, int32_t& level);
  // Loads the envelope (a body that is none leaves with the reader's error, answered 500),
  // runs the command and writes the answer envelope into the response.
  void HandleRequest(TCoreHttpRequest& request, TCoreHttpResponse& response);
  // Raises "Forbidden command in limited session" when a limited session may not run command.
  void CheckLimitedRights(TXMLCommand command);
  // Runs the handler of the reader's command from the envelope's root; "Unimplemented
  // command" when the command has none.
  void DispatchCommand(TCoreCMDReader& reader, TCMDWriter& writer);

  // The rule of the command table for a limited session; lcAllowed for a value that no command
  // has. right is set for lcRight.
  static TLimitedCheck LimitedRule(TXMLCommand command, TLimitedEnabled& right);

  // Replaces the handler of one command (an empty one: "Unimplemented command"). Only while
  // the server is stopped; the tests' own handlers come this way.
  void SetHandler(TXMLCommand command, THandler handler);

 protected:
  void DoPost(TCoreHttpRequest& request, TCoreHttpResponse& response) override { HandleRequest(request, response); }
  bool AuthorizePost(const std::string& user, const std::string& password, int32_t& level) override {
    return Authenticate(user, password, level);
  }
  // A full session may send what a restore takes, raw or gzip-packed, outside the bound on
  // what requests hold; a limited session has the limits' caps, and its envelope as the reader
  // holds it (EnvelopeHolds) counts against the bound.
  TCoreHttpBodyCaps BodyCaps(const TCoreHttpRequest& request) const override;
  uint64_t HandlerHolds(const TCoreHttpRequest& request, std::string_view body) const override;
  // Logged as a warning: the count and the address, never what was tried.
  void LoginsFailed(const std::string& address, uint32_t count) override;

 private:
  friend struct TCommandTable;

  // Commands on status, usage, log, settings and the database (Core.Main.Commands.Status.cpp).
  void OnGetSettings(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnSetSettings(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnResetStream(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnResetRule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetLog(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEraseLog(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnHWLookup(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEmailTest(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDBBackup(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDBRestore(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetStreams(TCoreCMDReader& reader, TCMDWriter& writer);
  // Core.Main.Commands.Usage.cpp
  void OnGetUsageGrouped(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetUsageUngrouped(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetQuotaUsage(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetRealTimeUsage(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetQuotaBoosts(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddQuotaBoost(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelQuotaBoost(TCoreCMDReader& reader, TCMDWriter& writer);

  // Commands on configuration lists (Core.Main.Commands.Lists.cpp).
  void OnGetRules(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddRule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditRule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelRule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnMoveRule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelAllRules(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEnableDisableRules(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetGroups(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddGroup(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditGroup(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelGroup(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetQuotas(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddQuota(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditQuota(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelQuota(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetAdapters(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetBridges(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddBridge(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditBridge(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelBridge(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetSchedules(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddSchedule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditSchedule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelSchedule(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetMappings(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddMapping(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditMapping(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelMapping(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetNotifications(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddNotification(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditNotification(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelNotification(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnGetWebFiles(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnAddWebFile(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnEditWebFile(TCoreCMDReader& reader, TCMDWriter& writer);
  void OnDelWebFile(TCoreCMDReader& reader, TCMDWriter& writer);

  std::array<THandler, XMLCommandHigh + 1> FHandlers;
  std::mutex FBackupLock;
};

// At most what the envelope reader holds while it reads a body: its copies of the text and
// the parsed document, which for tiny elements is many times the text.
uint64_t EnvelopeHolds(std::string_view body);
