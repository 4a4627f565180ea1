#include "Core.Main.CommandServer.h"

#include <chrono>
#include <exception>

#include "Common.Error.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Settings.h"

namespace {

using TMemberHandler = void (TCoreHttpCommandServer::*)(TCoreCMDReader&, TCMDWriter&);

struct TCommandEntry {
  TXMLCommand Command;
  TLimitedCheck Check;
  TLimitedEnabled Right;  // for lcRight
  TMemberHandler Handler;  // nullptr while the command's handler is not built
};

}  // namespace

// One row per command, in the order of the enumeration. A limited session may run a reading
// command whatever the view rights say (the console uses those); only leRuleAdd..leQuotaBoost
// are enforced here.
struct TCommandTable {
  using C = TXMLCommand;
  using L = TLimitedEnabled;
  using S = TCoreHttpCommandServer;
  static constexpr TLimitedCheck Allowed = TLimitedCheck::lcAllowed;
  static constexpr TLimitedCheck Refused = TLimitedCheck::lcRefused;
  static constexpr TLimitedCheck Right = TLimitedCheck::lcRight;
  static constexpr L None = L::leRuleAdd;  // unused for rows without a right

  static constexpr TCommandEntry Rows[] = {
      {C::XmlInvalidCommand, Allowed, None, nullptr},
      {C::XmlGetRules, Allowed, None, &S::OnGetRules},
      {C::XmlAddRule, Right, L::leRuleAdd, &S::OnAddRule},
      {C::XmlEditRule, Right, L::leRuleEdit, &S::OnEditRule},
      {C::XmlDelRule, Right, L::leRuleRemove, &S::OnDelRule},
      {C::XmlMoveRule, Right, L::leRuleMove, &S::OnMoveRule},
      {C::XmlDelAllRules, Right, L::leRuleRemove, &S::OnDelAllRules},
      {C::XmlEnableDisableRules, Right, L::leRuleEdit, &S::OnEnableDisableRules},
      {C::XmlGetGroups, Allowed, None, &S::OnGetGroups},
      {C::XmlAddGroup, Refused, None, &S::OnAddGroup},
      {C::XmlEditGroup, Refused, None, &S::OnEditGroup},
      {C::XmlDelGroup, Refused, None, &S::OnDelGroup},
      {C::XmlGetQuotas, Allowed, None, &S::OnGetQuotas},
      {C::XmlAddQuota, Right, L::leQuotaAdd, &S::OnAddQuota},
      {C::XmlEditQuota, Right, L::leQuotaEdit, &S::OnEditQuota},
      {C::XmlDelQuota, Right, L::leQuotaRemove, &S::OnDelQuota},
      {C::XmlGetSettings, Allowed, None, &S::OnGetSettings},
      {C::XmlSetSettings, Refused, None, &S::OnSetSettings},
      {C::XmlGetAdapters, Allowed, None, &S::OnGetAdapters},
      {C::XmlGetBridges, Allowed, None, &S::OnGetBridges},
      {C::XmlAddBridge, Refused, None, &S::OnAddBridge},
      {C::XmlEditBridge, Refused, None, &S::OnEditBridge},
      {C::XmlDelBridge, Refused, None, &S::OnDelBridge},
      {C::XmlResetStream, Right, L::leRuleReset, &S::OnResetStream},
      {C::XmlResetRule, Right, L::leRuleReset, &S::OnResetRule},
      {C::XmlGetSchedules, Allowed, None, &S::OnGetSchedules},
      {C::XmlAddSchedule, Refused, None, &S::OnAddSchedule},
      {C::XmlEditSchedule, Refused, None, &S::OnEditSchedule},
      {C::XmlDelSchedule, Refused, None, &S::OnDelSchedule},
      {C::XmlGetLog, Allowed, None, &S::OnGetLog},
      {C::XmlEraseLog, Refused, None, &S::OnEraseLog},
      {C::XmlGetUsageGrouped, Allowed, None, &S::OnGetUsageGrouped},
      {C::XmlGetUsageUngrouped, Allowed, None, &S::OnGetUsageUngrouped},
      {C::XmlGetQuotaUsage, Allowed, None, &S::OnGetQuotaUsage},
      {C::XmlGetMappings, Allowed, None, &S::OnGetMappings},
      {C::XmlAddMapping, Refused, None, &S::OnAddMapping},
      {C::XmlEditMapping, Refused, None, &S::OnEditMapping},
      {C::XmlDelMapping, Refused, None, &S::OnDelMapping},
      {C::XmlHWLookup, Allowed, None, &S::OnHWLookup},
      {C::XmlGetNotifications, Allowed, None, &S::OnGetNotifications},
      {C::XmlAddNotification, Refused, None, &S::OnAddNotification},
      {C::XmlEditNotification, Refused, None, &S::OnEditNotification},
      {C::XmlDelNotification, Refused, None, &S::OnDelNotification},
      {C::XmlEmailTest, Allowed, None, &S::OnEmailTest},
      {C::XmlDBBackup, Allowed, None, &S::OnDBBackup},
      {C::XmlDBRestore, Refused, None, &S::OnDBRestore},
      {C::XmlGetRealTimeUsage, Allowed, None, &S::OnGetRealTimeUsage},
      {C::XmlGetStreams, Allowed, None, &S::OnGetStreams},
      // 48 and 49 are held free.
      {C::XmlGetQuotaBoosts, Allowed, None, &S::OnGetQuotaBoosts},
      {C::XmlAddQuotaBoost, Right, L::leQuotaBoost, &S::OnAddQuotaBoost},
      {C::XmlDelQuotaBoost, Right, L::leQuotaBoost, &S::OnDelQuotaBoost},
      {C::XmlGetWebFiles, Allowed, None, &S::OnGetWebFiles},
      {C::XmlAddWebFile, Refused, None, &S::OnAddWebFile},
      {C::XmlEditWebFile, Refused, None, &S::OnEditWebFile},
      {C::XmlDelWebFile, Refused, None, &S::OnDelWebFile},
  };

  // The row of each ordinal; -1 for the values that no command has.
  static constexpr std::array<int8_t, XMLCommandHigh + 1> Index = [] {
    std::array<int8_t, XMLCommandHigh + 1> index{};
    index.fill(-1);
    for (size_t i = 0; i < std::size(Rows); ++i) index[static_cast<size_t>(Rows[i].Command)] = static_cast<int8_t>(i);
    return index;
  }();

  static constexpr bool Ordered() {
    for (size_t i = 1; i < std::size(Rows); ++i)
      if (Rows[i - 1].Command >= Rows[i].Command) return false;
    return true;
  }

  static const TCommandEntry* Find(TXMLCommand command) {
    const auto ordinal = static_cast<size_t>(command);
    if (ordinal >= Index.size() || Index[ordinal] < 0) return nullptr;
    return &Rows[static_cast<size_t>(Index[ordinal])];
  }
};

static_assert(TCommandTable::Ordered(), "the command table follows the enumeration");
static_assert(std::size(TCommandTable::Rows) == XMLCommandHigh + 1 - 2, "one row per command, 48 and 49 free");

TCoreHttpCommandServer::TCoreHttpCommandServer() {
  SetKeepAlive(true);
  SetPort(Core::Main::CommandPortNo);
  SetCompression(true);
  // Never without a login, whoever starts the server.
  SetAllowedMethods({TCoreHttpMethod::hmPost});
  SetLoginMethods({TCoreHttpMethod::hmPost});
  // Room for many consoles at once, and for several on one computer. Limited sessions' handlers
  // run one at a time: what a handler holds while it makes an answer (a backup of the
  // database, a long log) is not counted, so it is kept to one of them.
  TCoreHttpLimits limits = Limits();
  limits.MaxConnections = 1024;
  limits.MaxConnectionsPerAddress = 16;
  limits.MaxSharedHandlers = 1;
  SetLimits(limits);
  for (const TCommandEntry& row : TCommandTable::Rows) {
    if (row.Handler == nullptr) continue;
    const TMemberHandler member = row.Handler;
    FHandlers[static_cast<size_t>(row.Command)] = [this, member](TCoreCMDReader& reader, TCMDWriter& writer) {
      (this->*member)(reader, writer);
    };
  }
}

TCoreHttpCommandServer::~TCoreHttpCommandServer() { Stop(); }

bool TCoreHttpCommandServer::Authenticate(const std::string& user, const std::string& password, int32_t& level) {
  TLockGuard<TCoreSettings> lock(CoreSettings);
  if (user != "admin") return false;
  if (CoreSettings.UserPasswordMatches(password)) {
    level = FullSession;
    return true;
  }
  if (CoreSettings.LimitedPasswordMatches(password)) {
    level = LimitedSession;
    return true;
  }
  return false;
}

TCoreHttpBodyCaps TCoreHttpCommandServer::BodyCaps(const TCoreHttpRequest& request) const {
  if (request.UserLevel == FullSession && !request.UserName.empty())
    return {MaxRestoreRequestSize, MaxRestoreRequestSize, false};
  return TCoreHttpServer::BodyCaps(request);
}

uint64_t TCoreHttpCommandServer::HandlerHolds(const TCoreHttpRequest&, std::string_view body) const {
  return EnvelopeHolds(body);
}

uint64_t EnvelopeHolds(std::string_view body) {
  // The parser makes a node of every markup item and of every text between two of them, and
  // an attribute of every '='; text is kept in its copy of the body.
  uint64_t nodes = 1, attributes = 0;
  bool afterMarkup = true;  // no text since the last '>'
  for (const char c : body) {
    switch (c) {
      case '<':
        ++nodes;
        afterMarkup = false;
        break;
      case '>':
        afterMarkup = true;
        break;
      case '=':
        ++attributes;
        break;
      case ' ': case '\t': case '\r': case '\n':
        break;
      default:
        if (afterMarkup) {
          ++nodes;
          afterMarkup = false;
        }
    }
  }
  // The reader's copy may have twice its size while it grows; the parser's copy; the parser's
  // nodes (64 bytes) and attributes (40 bytes), with an eighth more for its pages.
  const uint64_t parsed = nodes * 64 + attributes * 40;
  return 3 * uint64_t(body.size()) + parsed + parsed / 8 + 64 * 1024;
}

void TCoreHttpCommandServer::LoginsFailed(const std::string& address, uint32_t count) {
  if (CoreLogger == nullptr) return;
  if (address.empty()) {
    CoreLogger->LogWarningFmt("Failed logins on the command port from further addresses: %d within a minute", count);
  } else {
    CoreLogger->LogWarningFmt("Failed logins on the command port from %s: %d within a minute", address, count);
  }
}

void TCoreHttpCommandServer::HandleRequest(TCoreHttpRequest& request, TCoreHttpResponse& response) {
  TCoreCMDReader reader(*request.Body);
  reader.UserLevel = request.UserLevel;
  TCMDWriter writer(response.Body);
  // Outside the handler below: a body that is no envelope is answered 500 with the reader's
  // message.
  reader.Load();
  try {
    // The command's whole wait for the database ends at the busy time-out after its request
    // arrived, or once its client has gone: then it fails and has changed nothing. A command
    // whose client has gone meanwhile is not run.
    const db_wait::TDeadline deadline(request.ArrivedAt + std::chrono::milliseconds(TCoreDB::BusyTimeoutMs),
                                      [&request] { return !request.ClientConnected(); });
    db_wait::CheckClient();
    if (reader.UserLevel == LimitedSession) CheckLimitedRights(reader.Command());
    DispatchCommand(reader, writer);
    writer.SetStatus(true);
  } catch (const std::exception& e) {
    // What the handler wrote before it failed stays in the answer.
    writer.SetStatus(false);
    writer.SetMessage(e.what());
  } catch (...) {
    writer.SetStatus(false);
    writer.SetMessage("Unknown error");
  }
  writer.SetCommand(reader.Command());
  writer.Flush();
}

TLimitedCheck TCoreHttpCommandServer::LimitedRule(TXMLCommand command, TLimitedEnabled& right) {
  const TCommandEntry* row = TCommandTable::Find(command);
  if (row == nullptr) return TLimitedCheck::lcAllowed;
  right = row->Right;
  return row->Check;
}

void TCoreHttpCommandServer::CheckLimitedRights(TXMLCommand command) {
  TLimitedEnabledSet rights;
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    rights = CoreSettings.LimitedEnabledSet;
  }
  TLimitedEnabled right{};
  switch (LimitedRule(command, right)) {
    case TLimitedCheck::lcAllowed:
      return;
    case TLimitedCheck::lcRight:
      if (rights.Contains(right)) return;
      break;
    case TLimitedCheck::lcRefused:
      break;
  }
  RaiseSoftError(SForbiddenInLimitedSession);
}

void TCoreHttpCommandServer::DispatchCommand(TCoreCMDReader& reader, TCMDWriter& writer) {
  reader.SelectRoot();
  const auto ordinal = static_cast<size_t>(reader.Command());
  if (ordinal >= FHandlers.size() || !FHandlers[ordinal]) RaiseSoftError(SUnimplementedCommand);
  // A backup holds several copies of the database while it is made: one at a time.
  std::unique_lock<std::mutex> backup;
  if (reader.Command() == TXMLCommand::XmlDBBackup) backup = std::unique_lock(FBackupLock);
  FHandlers[ordinal](reader, writer);
}

void TCoreHttpCommandServer::SetHandler(TXMLCommand command, THandler handler) {
  const auto ordinal = static_cast<size_t>(command);
  // Unknown names read as XmlInvalidCommand, which therefore never has a handler; values that
  // no command has are never read.
  if (command == TXMLCommand::XmlInvalidCommand || TCommandTable::Find(command) == nullptr) return;
  FHandlers[ordinal] = std::move(handler);
}
