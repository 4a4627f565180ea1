// The rule list: its table RULE, the notification links, the streams and their usage loaded
// after the rules, the rule order, and the token timer.
#include "Core.Rule.h"

#include <algorithm>
#include <cmath>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.QuotaBoosts.h"
#include "DataProtection.h"

TCoreRuleList* CoreRuleList = nullptr;

namespace {

// The FLAGS bits of the inverted conditions; bit 0 stays 0.
constexpr int32_t FlagSrcAddr = 2, FlagDstAddr = 4, FlagSrcPort = 8, FlagDstPort = 16, FlagMappingPort = 32;

// LoadItem and BindParams use these names one by one, so a column added here needs a line in both
// of them too, and one dropped here must go from both. The base class's own columns are not
// listed; its LoadItem and BindParams handle those.
const char* const RuleColumns[] = {
    "POS",
    "ENABLED",
    "COMBINED",
    "DIRECTION",
    "PROTOCOL",
    "RATE_TYPE",
    "RATE_IN",
    "RATE_OUT",
    "QUOTA_ID",
    "SCHEDULED",
    "SCHEDULE_ID",
    "MAPPED",
    "MAPPING_ID",
    "MAPPING_PORT_TYPE",
    "MAPPING_PORT",
    "ADAPTER_ID",
    "SRC_ADDR_TYPE",
    "DST_ADDR_TYPE",
    "SRC_ADDR_VALUE",
    "DST_ADDR_VALUE",
    "SRC_PORT_TYPE",
    "DST_PORT_TYPE",
    "SRC_PORT",
    "DST_PORT",
    "TRACKING",
    "MATCH_HWADDR_TYPE",
    "MATCH_HWADDR_VALUE",
    "MATCH_IPHEAD_TYPE",
    "MATCH_IPHEAD_VALUE",
    "TIME_PENALTY_ENABLED",
    "TIME_PENALTY_THRESHOLD",
    "TIME_PENALTY_REDUCTION",
    "SIZE_PENALTY_ENABLED",
    "SIZE_PENALTY_THRESHOLD",
    "SIZE_PENALTY_REDUCTION",
    "CONN_PENALTY_ENABLED",
    "CONN_PENALTY_THRESHOLD",
    "CONN_PENALTY_REDUCTION",
    "FLOOD_PENALTY_ENABLED",
    "DPI_MASK",
    "USER_PASSWORD",
    "USER_EMAIL",
    "FLAGS",
    "VALIDITY_TYPE",
    "VALIDITY_DATE",
    "THROTTLE_MASK",
    "THROTTLE_REDUCTION",
    "THROTTLE_DURATION",
};

// A message is dropped while there is no logger.
void LogError(const std::string& message) {
  if (CoreLogger != nullptr) CoreLogger->LogError(message);
}

TCoreDB& Database() { return managed_detail::Database(); }

// Read through 64 bits because an unsigned value above 2147483647 does not fit a signed 32-bit
// read: a mask with all 32 bits set is stored as 4294967295 and comes back whole. The writing side
// binds such fields as 64-bit numbers for the same reason.
uint32_t FieldAsUInt32(TCoreDB& db, const char* name) { return static_cast<uint32_t>(db.GetFieldByNameAsInt64(name)); }

template <class E>
E FieldAsEnum(TCoreDB& db, const char* name) {
  return static_cast<E>(db.GetFieldByNameAsInt(name));
}

// Enums are stored by number, so the numeric values of their enumerators are part of the table's
// format: renumbering one would change the meaning of rows already stored.
template <class E>
void BindEnum(TCoreDB& db, const char* name, E value) {
  db.SetParamByNameAsInt(name, static_cast<int32_t>(value));
}

// The prefix makes the column names: "TIME" reads TIME_PENALTY_ENABLED, TIME_PENALTY_THRESHOLD and
// TIME_PENALTY_REDUCTION. BindPenalty builds the same names for its parameters.
void LoadPenalty(TCoreDB& db, const std::string& prefix, TRulePenalty& penalty) {
  penalty.Enabled = db.GetFieldByNameAsBool(prefix + "_PENALTY_ENABLED");
  penalty.Threshold = static_cast<uint32_t>(db.GetFieldByNameAsInt64(prefix + "_PENALTY_THRESHOLD"));
  penalty.Reduction = static_cast<uint32_t>(db.GetFieldByNameAsInt64(prefix + "_PENALTY_REDUCTION"));
}

void BindPenalty(TCoreDB& db, const std::string& prefix, const TRulePenalty& penalty) {
  db.SetParamByNameAsBool(prefix + "_PENALTY_ENABLED", penalty.Enabled);
  db.SetParamByNameAsInt64(prefix + "_PENALTY_THRESHOLD", penalty.Threshold);
  db.SetParamByNameAsInt64(prefix + "_PENALTY_REDUCTION", penalty.Reduction);
}

// The type first: setting it clears what the text would have filled.
void LoadPort(TCoreDB& db, const std::string& prefix, TRulePort& port) {
  port.SetPortType(FieldAsEnum<TRulePortType>(db, (prefix + "_TYPE").c_str()));
  // The text column of a port is the bare prefix: "SRC_PORT" reads SRC_PORT_TYPE and then
  // SRC_PORT. An address differs, see LoadAddr.
  port.SetAsString(db.GetFieldByNameAsString(prefix));
}

// Here both columns carry a suffix: "SRC_ADDR" reads SRC_ADDR_TYPE and SRC_ADDR_VALUE.
void LoadAddr(TCoreDB& db, const std::string& prefix, TRuleAddr& addr) {
  addr.AddrType = FieldAsEnum<TRuleAddrType>(db, (prefix + "_TYPE").c_str());
  addr.SetAsString(db.GetFieldByNameAsString(prefix + "_VALUE"));
}

}  // namespace

// ---- TCoreRuleItem ---------------------------------------------------------------------------

TCoreRuleItem::TCoreRuleItem() = default;

// The streams go before the base's fields.
TCoreRuleItem::~TCoreRuleItem() = default;

// Called by the token timer for each rule, under the rule list's lock, which keeps the span of
// streams valid for the whole loop.
void TCoreRuleItem::AddTokens(uint32_t period) {
  // The streams of a quota rule have rates of their own; all others share the rule's.
  const bool ownRates = RateType == TRuleRateType::rtQuota;
  // Worked out once per rule instead of once per stream. For a quota rule it stays
  // default-constructed and is not used, since each stream then computes its refill from the
  // period alone.
  const TTokenRefill shared = ownRates ? TTokenRefill{} : TTokenRefill::For(RateValue, Combined, period);
  const std::span<TCoreRuleStreamItem* const> streams = FStreams.All();
  // The streams lie apart in memory: fetching a few ahead hides most of the wait for each.
  constexpr size_t Ahead = 16;
  // With 100 streams, the step for stream 0 prefetches stream 16 and the step for stream 83
  // prefetches stream 99; the last 16 steps prefetch nothing, as no stream lies that far ahead.
  // The test also keeps the index within the span.
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i + Ahead < streams.size()) streams[i + Ahead]->PrefetchRefill();
    if (ownRates)
      streams[i]->AddTokens(period);
    else
      streams[i]->AddTokens(period, shared);
  }
}

// ---- THighPerfTimer --------------------------------------------------------------------------

THighPerfTimer::THighPerfTimer(TOnTimer onTimer)
    : FPeriod(std::max(MinimumTimerPeriod(), DefaultTimerPeriod)), FOnTimer(std::move(onTimer)) {
  // Created in the body, after FPeriod and FOnTimer have their values, because the timer's thread
  // may call back as soon as it exists.
  FTimer = std::make_unique<TPeriodicTimer>(
      [this] {
        try {
          FOnTimer(*this);
        } catch (...) {
          // The timer's thread must not end through an error; the next period tries again.
        }
      },
      FPeriod);
}

// Reset in the body, hence before any member is destroyed: the callback still uses FOnTimer until
// the timer has ended.
THighPerfTimer::~THighPerfTimer() { FTimer.reset(); }

// ---- TCoreRuleList: life cycle -----------------------------------------------------------------

TCoreRuleList::TCoreRuleList()
    : FRuleCache(std::make_unique<TCoreRuleCache>()),
      FTokensEvent(CreateNamedEvent(TokensEventName, false, false)),
      FTokenTimer(std::make_unique<THighPerfTimer>([this](THighPerfTimer& timer) { OnTokenTimer(timer); })) {
  SetLockRank(lock_order::TListRank::lrRules);
  FRuleCache->SetLockRank(lock_order::TListRank::lrRuleCache);
}

TCoreRuleList::~TCoreRuleList() {
  FRuleCache.reset();
  // Waits for a running refill, which takes the list's lock.
  FTokenTimer.reset();
  // Released after the timer, because OnTokenTimer signals this event.
  FTokensEvent.reset();
}

// Runs on the timer's thread once per period: it refills the streams of every rule under the
// list's lock, then signals the tokens event.
void TCoreRuleList::OnTokenTimer(THighPerfTimer& timer) {
  try {
    {
      TLockGuard<TContainerLock> guard(*this);
      for (TCoreRuleItem* rule : *this) rule->AddTokens(timer.Period());
    }
    // Signalled once the lock is released, so that a thread woken by it does not run straight into
    // the lock still held here. When the refill throws, the event is not signalled for that
    // period.
    FTokensEvent->SetEvent();
  } catch (const std::exception& e) {
    // Only the first failure is logged: a lasting error would otherwise add a line to the log
    // every period.
    if (!FTimerFailureLogged) {
      FTimerFailureLogged = true;
      LogError(e.what());
    }
  }
}

void TCoreRuleList::PurgeConnections() {
  TLockGuard<TContainerLock> guard(*this);
  for (TCoreRuleItem* rule : *this)
    for (int i = 0; i < rule->FStreams.Count(); ++i) rule->FStreams.Values(i)->PurgeConnections();
}

// ---- Columns ------------------------------------------------------------------------------------

void TCoreRuleList::GetFieldList(std::vector<std::string>& fields) const {
  for (const char* column : RuleColumns) fields.emplace_back(column);
}

// Builds a rule from the current row. A column that has a meaning only under some other setting is
// read only when that setting is on, mirroring BindParams, which stores NULL in the other case;
// the field then keeps its constructed value.
std::unique_ptr<TCoreRuleItem> TCoreRuleList::LoadItem() {
  std::unique_ptr<TCoreRuleItem> item = TCoreManagedObjectList::LoadItem();
  TCoreDB& db = Database();
  TCoreRuleItem& r = *item;
  // Kept as the table has it, even when it differs from the rule's place in the list:
  // WritePositions compares the two to find the rows it must update.
  r.FStoredPos = db.GetFieldByNameAsInt("POS");
  r.Enabled = db.GetFieldByNameAsBool("ENABLED");
  r.Combined = db.GetFieldByNameAsBool("COMBINED");
  r.Direction = FieldAsEnum<TRuleDirection>(db, "DIRECTION");
  r.Protocol = FieldAsEnum<TRuleProtocol>(db, "PROTOCOL");
  const int32_t rateType = db.GetFieldByNameAsInt("RATE_TYPE");
  r.RateType = static_cast<TRuleRateType>(rateType);
  r.RateValue.SetIn(db.GetFieldByNameAsInt("RATE_IN"));
  r.RateValue.SetOut(db.GetFieldByNameAsInt("RATE_OUT"));
  if (rateType == static_cast<int32_t>(TRuleRateType::rtQuota)) r.QuotaID = FieldAsUInt32(db, "QUOTA_ID");
  r.Scheduled = db.GetFieldByNameAsBool("SCHEDULED");
  if (r.Scheduled) r.ScheduleID = FieldAsUInt32(db, "SCHEDULE_ID");
  r.Mapped = db.GetFieldByNameAsBool("MAPPED");
  if (r.Mapped) r.MappingID = FieldAsUInt32(db, "MAPPING_ID");
  LoadPort(db, "MAPPING_PORT", r.MappingPort);
  r.AdapterID = FieldAsUInt32(db, "ADAPTER_ID");
  LoadAddr(db, "SRC_ADDR", r.SrcAddr);
  LoadAddr(db, "DST_ADDR", r.DstAddr);
  LoadPort(db, "SRC_PORT", r.SrcPort);
  LoadPort(db, "DST_PORT", r.DstPort);
  r.Tracking = FieldAsEnum<TRuleTracking>(db, "TRACKING");
  r.HWAddrMatch.Kind = FieldAsEnum<TRuleHWAddrMatchKind>(db, "MATCH_HWADDR_TYPE");
  if (r.HWAddrMatch.Kind != TRuleHWAddrMatchKind::mkNoHWAddr)
    r.HWAddrMatch.SetValue(db.GetFieldByNameAsString("MATCH_HWADDR_VALUE"));
  r.IPHeadMatch.Kind = FieldAsEnum<TRuleIPHeadMatchKind>(db, "MATCH_IPHEAD_TYPE");
  if (r.IPHeadMatch.Kind != TRuleIPHeadMatchKind::mkNoIPHead)
    r.IPHeadMatch.Value = static_cast<uint8_t>(db.GetFieldByNameAsInt("MATCH_IPHEAD_VALUE"));
  LoadPenalty(db, "TIME", r.TimePenalty);
  LoadPenalty(db, "SIZE", r.SizePenalty);
  LoadPenalty(db, "CONN", r.ConnPenalty);
  r.FloodPenalty = db.GetFieldByNameAsBool("FLOOD_PENALTY_ENABLED");
  r.DPIMask = FieldAsUInt32(db, "DPI_MASK");
  // A password that cannot be decrypted must not turn into an empty one, which would open the
  // usage page: it stays stored as it is and refuses every login.
  const std::string storedPassword = db.GetFieldByNameAsString("USER_PASSWORD");
  try {
    r.UserPassword = UnprotectText(storedPassword);
  } catch (const EDataProtectionError&) {
    r.UserPassword.clear();
    r.FUnreadablePassword = storedPassword;
  }
  r.UserEmail = db.GetFieldByNameAsString("USER_EMAIL");
  // The five inverted conditions share one number: FLAGS 18 is 2 + 16, so the source address and
  // the destination port are inverted and the other three are not. BindParams puts the number
  // together from the same constants.
  const int32_t flags = db.GetFieldByNameAsInt("FLAGS");
  r.SrcAddr.Inverted = (flags & FlagSrcAddr) != 0;
  r.DstAddr.Inverted = (flags & FlagDstAddr) != 0;
  r.SrcPort.Inverted = (flags & FlagSrcPort) != 0;
  r.DstPort.Inverted = (flags & FlagDstPort) != 0;
  r.MappingPort.Inverted = (flags & FlagMappingPort) != 0;
  r.ValidityType = FieldAsEnum<TRuleValidityType>(db, "VALIDITY_TYPE");
  // The validity type decides how VALIDITY_DATE is stored: NULL for vtAlways, a whole number for
  // vtMonthly, a date and time for the rest. The type must therefore be read first, and BindParams
  // must keep to the same three forms.
  switch (r.ValidityType) {
    case TRuleValidityType::vtAlways: break;  // today, as constructed
    case TRuleValidityType::vtMonthly: r.ValidityDate = TDateTime(db.GetFieldByNameAsInt("VALIDITY_DATE")); break;
    default: r.ValidityDate = db.GetFieldByNameAsDateTime("VALIDITY_DATE"); break;
  }
  r.WideThrottle.DPIMask = FieldAsUInt32(db, "THROTTLE_MASK");
  r.WideThrottle.Reduction = FieldAsUInt32(db, "THROTTLE_REDUCTION");
  r.WideThrottle.Duration = FieldAsUInt32(db, "THROTTLE_DURATION");
  return item;
}

// Binds the whole row for an insert or an update; the rule may be a live one, an edited copy or a
// new one not yet in the list, which is why its position comes from RowPosition.
void TCoreRuleList::BindParams(const TCoreRuleItem& r) {
  TCoreManagedObjectList::BindParams(r);
  TCoreDB& db = Database();
  db.SetParamByNameAsInt("POS", RowPosition(r));
  db.SetParamByNameAsBool("ENABLED", r.Enabled);
  db.SetParamByNameAsBool("COMBINED", r.Combined);
  BindEnum(db, "DIRECTION", r.Direction);
  BindEnum(db, "PROTOCOL", r.Protocol);
  BindEnum(db, "RATE_TYPE", r.RateType);
  db.SetParamByNameAsInt("RATE_IN", r.RateValue.In());
  db.SetParamByNameAsInt("RATE_OUT", r.RateValue.Out());
  // NULL is bound explicitly here and below. SQLite keeps the bindings of a statement that is
  // reset, so when several rules are written through one statement, a parameter passed over would
  // carry the previous rule's value.
  if (r.RateType == TRuleRateType::rtQuota)
    db.SetParamByNameAsInt64("QUOTA_ID", r.QuotaID);
  else
    db.ParamByNameSetNull("QUOTA_ID");
  db.SetParamByNameAsBool("SCHEDULED", r.Scheduled);
  if (r.Scheduled)
    db.SetParamByNameAsInt64("SCHEDULE_ID", r.ScheduleID);
  else
    db.ParamByNameSetNull("SCHEDULE_ID");
  db.SetParamByNameAsBool("MAPPED", r.Mapped);
  if (r.Mapped)
    db.SetParamByNameAsInt64("MAPPING_ID", r.MappingID);
  else
    db.ParamByNameSetNull("MAPPING_ID");
  BindEnum(db, "MAPPING_PORT_TYPE", r.MappingPort.GetPortType());
  db.SetParamByNameAsString("MAPPING_PORT", r.MappingPort.GetAsString());
  db.SetParamByNameAsInt64("ADAPTER_ID", r.AdapterID);
  BindEnum(db, "SRC_ADDR_TYPE", r.SrcAddr.AddrType);
  BindEnum(db, "DST_ADDR_TYPE", r.DstAddr.AddrType);
  db.SetParamByNameAsString("SRC_ADDR_VALUE", r.SrcAddr.GetAsString());
  db.SetParamByNameAsString("DST_ADDR_VALUE", r.DstAddr.GetAsString());
  BindEnum(db, "SRC_PORT_TYPE", r.SrcPort.GetPortType());
  BindEnum(db, "DST_PORT_TYPE", r.DstPort.GetPortType());
  db.SetParamByNameAsString("SRC_PORT", r.SrcPort.GetAsString());
  db.SetParamByNameAsString("DST_PORT", r.DstPort.GetAsString());
  BindEnum(db, "TRACKING", r.Tracking);
  BindEnum(db, "MATCH_HWADDR_TYPE", r.HWAddrMatch.Kind);
  if (r.HWAddrMatch.Kind != TRuleHWAddrMatchKind::mkNoHWAddr)
    db.SetParamByNameAsString("MATCH_HWADDR_VALUE", r.HWAddrMatch.GetValue());
  else
    db.ParamByNameSetNull("MATCH_HWADDR_VALUE");
  BindEnum(db, "MATCH_IPHEAD_TYPE", r.IPHeadMatch.Kind);
  if (r.IPHeadMatch.Kind != TRuleIPHeadMatchKind::mkNoIPHead)
    db.SetParamByNameAsInt("MATCH_IPHEAD_VALUE", r.IPHeadMatch.Value);
  else
    db.ParamByNameSetNull("MATCH_IPHEAD_VALUE");
  BindPenalty(db, "TIME", r.TimePenalty);
  BindPenalty(db, "SIZE", r.SizePenalty);
  BindPenalty(db, "CONN", r.ConnPenalty);
  db.SetParamByNameAsBool("FLOOD_PENALTY_ENABLED", r.FloodPenalty);
  db.SetParamByNameAsInt64("DPI_MASK", r.DPIMask);
  // While the stored password cannot be read and no new one is set, the stored text stays.
  if (r.UserPasswordUnusable())
    db.SetParamByNameAsString("USER_PASSWORD", r.FUnreadablePassword);
  else
    db.SetParamByNameAsString("USER_PASSWORD", ProtectText(r.UserPassword));
  db.SetParamByNameAsString("USER_EMAIL", r.UserEmail);
  // The inverse of the tests in LoadItem: only the source address and the destination port
  // inverted gives 2 | 16 = 18.
  db.SetParamByNameAsInt("FLAGS", (r.SrcAddr.Inverted ? FlagSrcAddr : 0) | (r.DstAddr.Inverted ? FlagDstAddr : 0) |
                                      (r.SrcPort.Inverted ? FlagSrcPort : 0) | (r.DstPort.Inverted ? FlagDstPort : 0) |
                                      (r.MappingPort.Inverted ? FlagMappingPort : 0));
  BindEnum(db, "VALIDITY_TYPE", r.ValidityType);
  switch (r.ValidityType) {
    case TRuleValidityType::vtAlways: db.ParamByNameSetNull("VALIDITY_DATE"); break;
    case TRuleValidityType::vtMonthly:
      // Only the whole part is stored, as LoadItem reads this form back as an integer: 15.75 is
      // written as 15.
      db.SetParamByNameAsInt("VALIDITY_DATE", static_cast<int32_t>(std::trunc(r.ValidityDate.Value)));
      break;
    default: db.SetParamByNameAsDateTime("VALIDITY_DATE", r.ValidityDate); break;
  }
  db.SetParamByNameAsInt64("THROTTLE_MASK", r.WideThrottle.DPIMask);
  db.SetParamByNameAsInt64("THROTTLE_REDUCTION", r.WideThrottle.Reduction);
  db.SetParamByNameAsInt64("THROTTLE_DURATION", r.WideThrottle.Duration);
}

// ---- Hooks ----------------------------------------------------------------------------------------

int TCoreRuleList::RowPosition(const TCoreRuleItem& rule) const {
  // Three cases: a live rule is found by its address; an edited copy is not in the list itself but
  // shares the ID of a live rule, and takes that rule's index; a new rule matches neither.
  if (const int index = IndexOf(&rule); index >= 0) return index;
  for (int i = 0; i < Count(); ++i)
    if (rule.ID() != 0 && Items(i)->ID() == rule.ID()) return i;
  // A new rule counts as appended: in a list of five rules, with indexes 0 to 4, it gets position
  // 5. ID 0 is kept out of the search above because it names no stored rule.
  return Count();
}

void TCoreRuleList::AfterInsert(const std::vector<TCoreRuleItem*>& items) { SaveRuleNotifications(items); }

// An update leaves the order as it is; the positions are stored with it all the same, so that
// an edit puts right what a table of an older version held.
void TCoreRuleList::AfterUpdate(const std::vector<TCoreRuleItem*>& items) {
  SaveRuleNotifications(items);
  // The order comes from the live rules, not from the items passed in, which can be copies, as in
  // SetAllEnabled. WritePositions marks FStoredPos on the live rules, and SettlePositions puts
  // those marks right afterwards.
  WritePositions(RunningOrder());
}

std::unique_ptr<TCoreRuleItem> TCoreRuleList::CopyItem(const TCoreRuleItem& live) {
  std::unique_ptr<TCoreRuleItem> copy = TCoreManagedObjectList::CopyItem(live);
  // The stored text of an unreadable password is written back while no new one is set.
  copy->FUnreadablePassword = live.FUnreadablePassword;
  return copy;
}

void TCoreRuleList::AssignEdit(TCoreRuleItem& live, const TCoreRuleItem& copy) {
  if (&live == &copy) return;
  // A rule that stays scheduled stays as its schedule switched it until the activation that
  // follows the edit; its streams, with their counts, rates and queues, stay in any case.
  const bool keepActivity = live.Scheduled && copy.Scheduled;
  // Read before Assign overwrites it. If the schedule has switched the rule off and the edited
  // copy still says on, the live rule stays off; if either of the two is not scheduled, the copy's
  // value holds.
  const bool enabled = live.Enabled;
  live.Assign(copy);
  if (keepActivity) live.Enabled = enabled;
  live.FUnreadablePassword = copy.FUnreadablePassword;
}

// Brings what is derived from the rules up to date after a change: the remembered lookups, which
// may no longer give the right rule, and the domain name flag.
void TCoreRuleList::Changed() {
  TCoreManagedObjectList::Changed();
  ClearRuleCache();
  UpdateUsesDomainNames();
}

// Recomputed from all rules rather than adjusted, since an edit or a delete may have taken away
// the last domain name. Disabled rules count too.
void TCoreRuleList::UpdateUsesDomainNames() {
  bool uses = false;
  for (const TCoreRuleItem* rule : *this) {
    if (rule->SrcAddr.AddrType == TRuleAddrType::atDomainName || rule->DstAddr.AddrType == TRuleAddrType::atDomainName) {
      uses = true;
      break;
    }
  }
  // Relaxed order makes the flag itself atomic but orders nothing else: a thread that reads it
  // without the list's lock must not conclude from it that it also sees the changed rules.
  FUsesDomainNames.store(uses, std::memory_order_relaxed);
}

void TCoreRuleList::LogUnusablePasswords() {
  // The names are copied under the lock and logged after it, so that the list is not held while
  // the log is written.
  std::vector<std::string> names;
  {
    TLockGuard<TContainerLock> guard(*this);
    for (const TCoreRuleItem* rule : *this)
      if (rule->UserPasswordUnusable()) names.push_back(rule->Name());
  }
  for (const std::string& name : names)
    LogError(Format("The user password of rule \"%s\" cannot be decrypted; the rule admits no login until a new "
                    "password is set",
                    name));
}

// ---- Notification links ---------------------------------------------------------------------------

void TCoreRuleList::SaveRuleNotifications(const std::vector<TCoreRuleItem*>& items) {
  // Replaces the links of the given rules as a whole: all deletes run before the first insert, and
  // a rule without notifications ends with no links. It opens no transaction itself, so the
  // replacement is all or nothing only within one of the caller's.
  TCoreDB& db = Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery("DELETE FROM RULE_NOTIFICATION WHERE RULE_ID = :RULE_ID");
  for (const TCoreRuleItem* rule : items) {
    db.SetParamByNameAsInt64("RULE_ID", rule->ID());
    db.Exec();
  }
  db.OpenQuery("INSERT INTO RULE_NOTIFICATION (RULE_ID, NOTIFICATION_ID) VALUES (:RULE_ID, :NOTIFICATION_ID)");
  for (const TCoreRuleItem* rule : items) {
    for (uint32_t id : rule->Notifications) {
      db.SetParamByNameAsInt64("RULE_ID", rule->ID());
      db.SetParamByNameAsInt64("NOTIFICATION_ID", id);
      db.Exec();
    }
  }
  query.Free();
}

void TCoreRuleList::LoadDetails(const std::vector<TCoreRuleItem*>& items) {
  // With the rules mapped by ID, one pass over the link table serves them all instead of a query
  // per rule. A link whose rule is not among the items is passed over.
  std::map<uint32_t, TCoreRuleItem*> byID;
  for (TCoreRuleItem* rule : items) byID.emplace(rule->ID(), rule);
  TCoreDB& db = Database();
  managed_detail::TQueryGuard query(db);
  db.OpenQuery("SELECT * FROM RULE_NOTIFICATION");
  while (db.Next())
    if (auto rule = byID.find(FieldAsUInt32(db, "RULE_ID")); rule != byID.end())
      rule->second->Notifications.Add(FieldAsUInt32(db, "NOTIFICATION_ID"));
  query.Free();
}

// ---- Loading the rules and their streams ------------------------------------------------------------

TCoreRuleList::TStoredRules TCoreRuleList::ReadRules() {
  // The rules and stream rows are gathered apart from the live list. An error thrown here ends
  // LoadAll before ApplyRules has touched anything.
  TStoredRules stored;
  stored.Rules = ReadTable();
  std::vector<uint32_t> ids;
  ids.reserve(stored.Rules.size());
  for (const auto& rule : stored.Rules) ids.push_back(rule->ID());
  stored.Streams = ReadStreams(ids);
  return stored;
}

std::vector<TCoreRuleList::TStreamRow> TCoreRuleList::ReadStreams(const std::vector<uint32_t>& ruleIDs) {
  // Sorted for the binary search below, which runs once per stream row; the caller's order stays
  // untouched.
  std::vector<uint32_t> sorted = ruleIDs;
  std::sort(sorted.begin(), sorted.end());
  std::vector<TStreamRow> rows;
  TCoreDB& db = Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery("SELECT * FROM STREAM");
  while (db.Next()) {
    TStreamRow row;
    row.RuleID = FieldAsUInt32(db, "RULE_ID");
    // A row whose rule the list does not hold is skipped.
    if (!std::binary_search(sorted.begin(), sorted.end(), row.RuleID)) continue;
    row.ID = FieldAsUInt32(db, "ID");
    row.AddrType = FieldAsEnum<TCommonRuleStreamAddrType>(db, "ADDR_TYPE");
    row.AddrData = db.GetFieldByNameAsString("ADDR_VALUE");
    rows.push_back(std::move(row));
  }
  // One prepared query is run per stream. Received bytes of 100 on one day and 50 two days later
  // give a sum of 150, the first day as DAY_SINCE and the second as LAST_ACTIVE.
  db.OpenQuery(
      "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES, MIN(DAY) AS DAY_SINCE, MAX(DAY) AS "
      "LAST_ACTIVE FROM DAY_USAGE WHERE STREAM_ID = :STREAM_ID");
  for (TStreamRow& row : rows) {
    db.SetParamByNameAsInt64("STREAM_ID", row.ID);
    // An aggregate without GROUP BY returns a row even when nothing matches, with NULL in its
    // columns. So Next alone does not tell whether the stream has usage; a DAY_SINCE that is not
    // NULL does.
    if (db.Next() && !db.GetFieldByNameIsNull("DAY_SINCE")) {
      row.HasUsage = true;
      row.RecvBytes = db.GetFieldByNameAsInt64("RECV_BYTES");
      row.SendBytes = db.GetFieldByNameAsInt64("SEND_BYTES");
      row.SinceDate = db.GetFieldByNameAsDate("DAY_SINCE");
      row.LastActive = db.GetFieldByNameAsDate("LAST_ACTIVE");
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the next stream's ID is bound.
    db.Reset();
  }
  query.Free();
  return rows;
}

// Swaps the loaded rules in under one hold of the list's lock, so that other threads taking that
// lock never see rules whose streams are set aside. Errors are only collected meanwhile and logged
// after the lock is released.
void TCoreRuleList::ApplyRules(TStoredRules stored) {
  std::vector<std::string> errors;
  std::exception_ptr failure;
  {
    TLockGuard<TContainerLock> guard(*this);
    // The rules go with the load; their streams are kept aside for the new rules of the same IDs.
    CarryStreams();
    try {
      ReplaceItems(std::move(stored.Rules));
    } catch (...) {
      // Kept for later instead of leaving at once: CarryStreams has emptied the rules, and
      // ApplyStreams must still give the streams back to whatever rules the list now holds and
      // clear FCarried.
      failure = std::current_exception();
    }
    ApplyStreams(stored.Streams, errors);
  }
  for (const std::string& error : errors) LogError(error);
  if (failure) std::rethrow_exception(failure);
  LogUnusablePasswords();
}

void TCoreRuleList::LoadAll() {
  TLockGuard<TWriterLock> writer(WriterLock());
  // No flush may run between reading the tables and applying them. Say the table gives 1000 bytes
  // and a stream holds 50 unstored: a flush in between would write the 50 and take them off the
  // stream, and the total would come out as 1000 instead of 1050. The hold comes before the list's
  // lock because HoldFlushes throws under it.
  const TFlushHold flushes = HoldFlushes();
  ApplyRules(ReadRules());
}

// Loads the streams anew while the rules stay as they are. The locks are taken as in LoadAll:
// writer, flushes, then the list.
void TCoreRuleList::ReloadStreams() {
  TLockGuard<TWriterLock> writer(WriterLock());
  const TFlushHold flushes = HoldFlushes();
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(Count()));
  // The rules do not change while the writer lock is held.
  for (const TCoreRuleItem* rule : *this) ids.push_back(rule->ID());
  // Read before the list's lock is taken, so that other users of the list do not wait for the
  // database.
  const std::vector<TStreamRow> rows = ReadStreams(ids);
  std::vector<std::string> errors;
  {
    TLockGuard<TContainerLock> guard(*this);
    CarryStreams();
    ApplyStreams(rows, errors);
  }
  for (const std::string& error : errors) LogError(error);
}

// Moves every stream out of its rule into FCarried, under the rule's ID and the stream's hash.
// ApplyStreams computes the same pair from a stored row and so finds the live stream again. The
// caller must hold the list's lock until ApplyStreams has run, as the rules have no streams in
// between.
void TCoreRuleList::CarryStreams() {
  for (TCoreRuleItem* rule : *this) {
    const uint32_t ruleID = rule->ID();
    rule->FStreams.ExtractAll([&](std::unique_ptr<TCoreRuleStreamItem> stream) {
      const uint32_t key = stream->GetHash();
      FCarried[{ruleID, key}] = std::move(stream);
    });
  }
}

// Works in two passes: first each stored row gets a stream, the carried one if there is one, else
// a new one; then the carried streams that no row claimed are kept or dropped. FCarried is empty
// afterwards.
void TCoreRuleList::ApplyStreams(const std::vector<TStreamRow>& rows, std::vector<std::string>& errors) {
  for (TCoreRuleItem* rule : *this) rule->FStreamLimitLogged = false;
  // A stream kept from before the load takes over the row's rule, keeping its own counts, rate
  // (set by the quota evaluation) and queued frames.
  const auto adopt = [](TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
    // The rate is saved before SetRule and put back for a quota rule only; under any other rule
    // the stream goes with the rate it has after SetRule.
    TRuleRateValue rate;
    rate.SetIn(stream.RateValue.In());
    rate.SetOut(stream.RateValue.Out());
    stream.SetRule(&rule);
    if (rule.RateType == TRuleRateType::rtQuota) {
      stream.RateValue.SetIn(rate.In());
      stream.RateValue.SetOut(rate.Out());
    }
  };
  // The totals are the tables' plus what the stream counted that they do not hold yet.
  const auto setUsage = [](TCoreRuleStreamItem& stream, const TStreamRow& row) {
    // Without usage rows the stream's own totals and dates stay as they are. Otherwise 1000 bytes
    // in the tables and 50 unstored give a total of 1050.
    if (!row.HasUsage) return;
    stream.RecvBytes = static_cast<uint64_t>(row.RecvBytes + stream.UnstoredRecv());
    stream.SendBytes = static_cast<uint64_t>(row.SendBytes + stream.UnstoredSend());
    stream.SinceDate = row.SinceDate;
    stream.LastActive = row.LastActive;
  };
  for (const TStreamRow& row : rows) {
    TCoreRuleItem* rule = FindByID(row.RuleID);
    // After a failed replace the list may lack a rule whose rows were read.
    if (rule == nullptr) continue;
    auto stream = std::make_unique<TCoreRuleStreamItem>();
    stream->SetRule(rule);
    stream->SetID(row.ID);
    stream->AddrType = row.AddrType;
    // A row that raises costs only its own stream: the error is collected and the loop goes on.
    try {
      stream->SetAddrData(row.AddrData);
      const uint32_t key = stream->GetHash();
      if (auto carried = FCarried.find({rule->ID(), key}); carried != FCarried.end() && rule->FStreams.IndexOf(key) < 0) {
        // The row's ID replaces the one the stream had, which is 0 if it had not yet learned of a
        // row.
        carried->second->SetID(row.ID);
        adopt(*rule, *carried->second);
        stream = std::move(carried->second);
        // The entry's pointer has been moved out and is null, so the entry must not be left for
        // the last loop, which reads the streams that remain.
        FCarried.erase(carried);
      }
      setUsage(*stream, row);
      // A key that is taken (two rows of one address) raises and leaves the stream here.
      rule->FStreams.Add(key, std::move(stream));
    } catch (const Exception& e) {
      errors.emplace_back(e.what());
    }
  }
  // Streams without a row: those not stored yet, and those with bytes to write, stay for the
  // next flush to store; the others went with their rows.
  for (auto& [ids, stream] : FCarried) {
    TCoreRuleItem* rule = FindByID(ids.first);
    if (rule == nullptr || rule->FStreams.IndexOf(ids.second) >= 0) continue;
    // A stream kept for its bytes may still have the ID of a row that is gone. That does no harm
    // to the next flush: ResolveStreamRows checks that the row is the stream's own and otherwise
    // finds or stores one.
    if (stream->ID() != 0 && stream->UnstoredRecv() == 0 && stream->UnstoredSend() == 0) continue;
    adopt(*rule, *stream);
    rule->FStreams.Add(ids.second, std::move(stream));
  }
  FCarried.clear();
}

// ---- Order, activity and deletes -----------------------------------------------------------------------

std::vector<TCoreRuleItem*> TCoreRuleList::RunningOrder() const {
  // The rules do not change while the writer lock is held: they are read without the list's.
  CheckWriter();
  std::vector<TCoreRuleItem*> order;
  // The one extra place is for the rule that AddRule inserts into the returned order.
  order.reserve(static_cast<size_t>(Count()) + 1);
  for (TCoreRuleItem* rule : *this) order.push_back(rule);
  return order;
}

void TCoreRuleList::WritePositions(const std::vector<TCoreRuleItem*>& order) {
  CheckWriting();
  // A rule marked -1 below never matches an index, so after a rollback the next call writes its
  // position again.
  const auto stored = [&](size_t i) { return order[i]->FStoredPos == static_cast<int32_t>(i); };
  // The leading rules that are already in place are skipped first, and when all are, no statement
  // is prepared. Deleting the rule at index 2 of five leaves 0 and 1 alone and updates two rows,
  // from 3 to 2 and from 4 to 3.
  size_t i = 0;
  while (i < order.size() && stored(i)) ++i;
  if (i == order.size()) return;
  TCoreDB& db = Database();
  managed_detail::TQueryGuard query(db);
  db.OpenQuery("UPDATE RULE SET POS = ? WHERE ID = ?");
  for (; i < order.size(); ++i) {
    if (stored(i)) continue;
    // Unknown until the change is seen through: the transaction may yet roll back.
    order[i]->FStoredPos = -1;
    db.SetParamAsInt(1, static_cast<int32_t>(i));
    db.SetParamAsInt64(2, order[i]->ID());
    db.Exec();
  }
  query.Free();
}

// Called once the transaction has succeeded and the list has the new order, when each row's POS
// equals its rule's index. After a failed write it is not reached, and the marks left by
// WritePositions stay.
void TCoreRuleList::SettlePositions() {
  CheckWriter();
  for (int i = 0; i < Count(); ++i) Items(i)->FStoredPos = i;
}

TCoreRuleItem* TCoreRuleList::AddRule(std::unique_ptr<TCoreRuleItem> rule, uint32_t beforeID) {
  TLockGuard<TWriterLock> writer(WriterLock());
  // A beforeID of 0 appends the rule; so does any negative index.
  const int index = beforeID == 0 ? -1 : IndexOfID(beforeID);
  rule->SetID(0);
  std::vector<TCoreRuleItem*> order = RunningOrder();
  order.insert(index < 0 ? order.end() : order.begin() + index, rule.get());
  managed_detail::WriteAtomically(GetTableName(), [&] {
    // The row goes in at the end (see RowPosition); a rule put before another moves there next.
    rule->FStoredPos = Count();
    // In a list of five, a rule put before index 2 is stored with POS 5; WritePositions then sets
    // it to 2 and moves the old 2, 3 and 4 to 3, 4 and 5. An appended rule already has its final
    // position and needs no update.
    WriteInserts({rule.get()});
    WritePositions(order);
  });
  // The list takes the rule only after the write succeeded. If the write throws, the rule is freed
  // with its pointer and never appears in the list.
  TCoreRuleItem* added = ApplyAdd(std::move(rule), index);
  SettlePositions();
  return added;
}

void TCoreRuleList::MoveRule(uint32_t id, uint32_t targetID) {
  TLockGuard<TWriterLock> writer(WriterLock());
  const int from = IndexOfID(id);
  const int to = IndexOfID(targetID);
  std::vector<TCoreRuleItem*> order = RunningOrder();
  TCoreRuleItem* moved = order[static_cast<size_t>(from)];
  order.erase(order.begin() + from);
  // The target index is not corrected for the removal, so a rule moved down lands after its target
  // and one moved up lands before it. With A B C D E, moving B to D gives A C D B E, and moving D
  // to B gives A D B C E.
  order.insert(order.begin() + to, moved);
  managed_detail::WriteAtomically(GetTableName(), [&] { WritePositions(order); });
  {
    TLockGuard<TContainerLock> guard(*this);
    MoveItem(from, to);
  }
  SettlePositions();
}

void TCoreRuleList::SetAllEnabled(bool value) {
  TLockGuard<TWriterLock> writer(WriterLock());
  // The new value is first written from copies, without the list's lock. The live rules change
  // only after that, so a failed write leaves them as they were.
  std::vector<std::unique_ptr<TCoreRuleItem>> copies;
  {
    TLockGuard<TContainerLock> guard(*this);
    copies.reserve(static_cast<size_t>(Count()));
    for (const TCoreRuleItem* rule : *this) {
      copies.push_back(CopyItem(*rule));
      copies.back()->Enabled = value;
    }
  }
  managed_detail::WriteAtomically(GetTableName(), [&] { WriteUpdates(Pointers(copies)); });
  {
    TLockGuard<TContainerLock> guard(*this);
    for (TCoreRuleItem* rule : *this) {
      rule->Enabled = value;
      ItemChanged(rule, TItemChangeKind::ickUpdated);
    }
    // Called once after the loop, not per rule, since it clears the cache and walks the whole
    // list.
    Changed();
  }
  SettlePositions();
}

void TCoreRuleList::DeleteByID(uint32_t id) {
  TLockGuard<TWriterLock> writer(WriterLock());
  TLockGuard<TWriterLock> boostsWriter(CoreQuotaBoostDict.WriterLock());
  GetByID(id);
  // Held from before the delete until the rule has left the list, so that no flush is writing
  // usage for its streams meanwhile. DeleteAll takes its locks in the same order; the two must
  // stay alike, or they could block each other.
  const TFlushHold flushes = HoldFlushes();
  std::vector<TCoreRuleItem*> order = RunningOrder();
  // Only the local order loses the rule here. The rule itself lives until ApplyDelete, so the
  // remaining positions can be written in the same transaction as the delete.
  order.erase(order.begin() + IndexOfID(id));
  managed_detail::WriteAtomically(GetTableName(), [&] {
    CoreQuotaBoostDict.WriteDeleteBoostsOf(TQuotaBoostOwner::boRule, id);
    WriteDelete(id);
    // The rules after it move up one place.
    WritePositions(order);
  });
  ApplyDelete(id);
  SettlePositions();
  // The boosts in memory go last, once their rows are gone for certain; a failed transaction
  // leaves both the rule and its boosts in place.
  CoreQuotaBoostDict.ForgetBoostsOf(TQuotaBoostOwner::boRule, id);
}

void TCoreRuleList::DeleteAll() {
  TLockGuard<TWriterLock> writer(WriterLock());
  TLockGuard<TWriterLock> boostsWriter(CoreQuotaBoostDict.WriterLock());
  const TFlushHold flushes = HoldFlushes();
  // Collected now because the rules are gone from the list by the time their boosts are forgotten.
  std::vector<uint32_t> ids;
  for (const TCoreRuleItem* rule : *this) ids.push_back(rule->ID());
  // Every boost belongs to a rule: the table's go with the rules' rows.
  managed_detail::WriteAtomically(GetTableName(), [&] { WriteDeleteAll(); });
  ApplyDeleteAll();
  for (const uint32_t id : ids) CoreQuotaBoostDict.ForgetBoostsOf(TQuotaBoostOwner::boRule, id);
}

// Switches the live rule only and writes nothing to the table. The result tells whether anything
// changed; when nothing did, the remembered lookups are kept.
bool TCoreRuleList::SetRuleActive(TCoreRuleItem& rule, bool enabled) {
  if (rule.Enabled == enabled) return false;
  rule.Enabled = enabled;
  // A lookup remembered while the rule was off would pass it by for good.
  ClearRuleCache();
  return true;
}

// Joins the bits that any enabled rule needs, for its own match or for its throttle: masks 1 and 6
// give 7. With no rule enabled the result is 0. It takes no lock itself while it walks the list.
uint32_t TCoreRuleList::GetActiveDPIMask() const {
  uint32_t mask = 0;
  for (const TCoreRuleItem* rule : *this)
    if (rule->Enabled) mask |= rule->DPIMask | rule->WideThrottle.DPIMask;
  return mask;
}
