// The rule table of the running engine: the ordered rules that every frame is matched against
// (kept in RULE, with their notification links in RULE_NOTIFICATION and their streams in
// STREAM), each rule's streams with their counters, token buckets and queues of frames waiting
// for tokens, the rule lookup cache, and the token timer that refills every bucket.
//
// One lock, the list's own, guards the rules, their streams and every stream field: the packet
// threads hold it for each frame, the token timer for each refill, the dequeue thread for each
// pass, the timer jobs while they work in memory. A change of the rules (a command, the reload,
// the maintenance's stream reload) holds the configuration's writer lock across its database
// work and takes this lock only to apply what it has written, so no frame waits for the
// database.
// Lock order (Core.Types.h): the configuration's writer lock, the hold on usage flushes
// (HoldFlushes), the settings, the rule list, the other lists, the caches (the lookup cache
// first), the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Common.Rule.h"
#include "Core.ConnTrack.h"
#include "Core.Frame.h"
#include "Core.Rule.Queue.h"
#include "Core.Types.h"
#include "DateUtils.h"
#include "Events.h"
#include "PeriodicTimer.h"

class TCoreRuleItem;
class TFrameInspection;
class TCoreQuotaItem;
class TCoreQuotaStreamUsageItem;
class TCoreQuotaStreamUsageList;
class TCoreLiveUsageList;
struct TRuleNotice;

// The hold on usage flushes (TCoreRuleList::HoldFlushes) while it is owned.
using TFlushHold = std::unique_lock<TBoundedLock>;

// A rule's single stream (and the stream of frames without an IP header) is the stream of the
// all-zero IPv4 address; it shows its address as "---".
extern const TIPAddr ZeroIPAddr;
extern const uint32_t ZeroIPAddrKey;

// ---- Streams ----------------------------------------------------------------------------

// The per-second samples of a core stream: bytes are totalled as they come, and each second's
// tick turns the growth of the total into the newest sample.
class TCoreRealTimeSamples : public TCommonRealTimeSamples {
 public:
  void Clear() override {
    FTotal = 0;
    FLastTotal = 0;
    FSeconds = 0;
    TCommonRealTimeSamples::Clear();
  }
  void Add(uint32_t bytes) noexcept { FTotal += bytes; }
  // From the second tick on the samples move one place towards the oldest and the newest is
  // the growth of the total since the tick before; the first tick only records the total.
  void Tick() noexcept;
  bool HasActivity() const noexcept { return FLastTotal != 0 && FLastTotal != FTotal; }

  uint64_t Total() const noexcept { return FTotal; }
  uint32_t Seconds() const noexcept { return FSeconds; }

 private:
  uint64_t FTotal = 0;
  uint64_t FLastTotal = 0;
  uint32_t FSeconds = 0;
};

// One refill tick of the buckets of a rate: what each bucket gains and where it is held.
struct TTokenRefill {
  bool Limited = false;
  int64_t In = 0, Out = 0, Combined = 0;
  int64_t CapIn = 0, CapOut = 0, CapCombined = 0;

  // For a rate in bytes per second and a tick of period milliseconds.
  static TTokenRefill For(const TRuleRateValue& rate, bool combined, uint32_t period) noexcept;
};

// One stream of a rule: the whole rule's traffic, or that of one peer address or MAC address.
// Every field is read and written under the rule list's lock.
class TCoreRuleStreamItem : public TCommonRuleStreamItem {
 public:
  static constexpr int HistoryMinutes = 60;

  // A stream of the all-zero IPv4 address (loading gives it its address afterwards).
  TCoreRuleStreamItem();
  explicit TCoreRuleStreamItem(const TIPAddr& addr);
  explicit TCoreRuleStreamItem(const THWAddr& addr);
  ~TCoreRuleStreamItem() override;

  // Sets the owning rule and copies its rate into the stream's.
  void SetRule(TCoreRuleItem* rule);
  TCoreRuleItem* Rule() const noexcept { return FRule; }

  // The rate in force: the stream's own for a quota rule, else the rule's.
  const TRuleRateValue& GetRate() const noexcept;
  // A rate is limited when its In is a rate (neither Unlimited, Blocked nor Suspended).
  static bool IsLimited(const TRuleRateValue& rate) noexcept {
    return rate.In() != TRuleRateValue::Unlimited && rate.In() != TRuleRateValue::Blocked &&
           rate.In() != TRuleRateValue::Suspended;
  }

  // The bucket of each direction: the shared one for a Combined rule.
  int32_t GetTokensIn() const noexcept;
  int32_t GetTokensOut() const noexcept;
  // Takes count tokens from the direction's bucket while the rate is limited.
  void ConsumeIn(uint32_t count) noexcept;
  void ConsumeOut(uint32_t count) noexcept;
  // Counts bytes in the totals, the bytes not yet written to the usage tables and the samples.
  void AddRecvBytes(uint32_t bytes) noexcept;
  void AddSendBytes(uint32_t bytes) noexcept;

  // One refill tick of period milliseconds, and once a second the samples' tick.
  void AddTokens(uint32_t period) { AddTokens(period, TTokenRefill::For(GetRate(), RuleCombined(), period)); }
  // The same with the refill of the stream's rate worked out by the caller.
  void AddTokens(uint32_t period, const TTokenRefill& refill);

  // The bytes each direction may still take in the dequeue thread's current pass.
  int32_t GetInBudget() const noexcept { return FInBudget; }
  int32_t GetOutBudget() const noexcept { return FOutBudget; }
  void SetPassBudgets(int32_t value) noexcept { FInBudget = FOutBudget = value; }
  void SpendInBudget(int32_t amount) noexcept { FInBudget -= amount; }
  void SpendOutBudget(int32_t amount) noexcept { FOutBudget -= amount; }

  // The rule has a time, size or connection penalty enabled.
  bool HasPenalties() const noexcept;
  // The rule's wide throttle names inspection groups.
  bool IsThrottled() const noexcept;
  // Charging (Core.Rule.Charge.cpp): records a frame of length bytes in the connection table
  // under key and sets factor from the penalties that apply to its connection and stream.
  void GetPenaltyFactor(uint32_t length, uint32_t key, double& factor);
  // Notes a frame of the wide throttle's categories and, while the throttle lasts, lowers
  // factor to its reduction (or raises it, for a boost).
  void GetThrottleFactor(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer, TFrameInspection& inspection,
                         double& factor);

  // The pending bytes go into the minute history and are cleared.
  void CommitPending();
  // A flush takes the pending bytes: they go into the minute history and join the bytes taken
  // but not yet written, which stay until a flush has written them.
  void TakePending();
  // A flush wrote this much of the bytes taken.
  void Written(int64_t recv, int64_t send) noexcept;
  // For quota rules: the pending bytes join the newest minute when minute (of the hour, now by
  // default) is still its minute; else the history moves one place and minute starts.
  void UpdateMinuteHistory();
  void UpdateMinuteHistory(uint16_t minute);
  // LastActive becomes today when either sample set saw traffic in the last second.
  void UpdateLastActive();

  void SetHostName(const std::string& name);
  // Whether the resolver should look the address up (again).
  bool NeedsHostName() const;

  TCoreRealTimeSamples& CoreRecvSamples() noexcept { return static_cast<TCoreRealTimeSamples&>(*RecvSamples); }
  TCoreRealTimeSamples& CoreSendSamples() noexcept { return static_cast<TCoreRealTimeSamples&>(*SendSamples); }

  TCoreRuleQueue& InQueue() noexcept { return FInQueue; }
  TCoreRuleQueue& OutQueue() noexcept { return FOutQueue; }

  // The connection table, made on first use; a stream that tracks no connection has none.
  TCoreRuleConnTrackCache& Connections();
  // Live connections: the table's entries.
  int ConnCount() const noexcept;
  // Frees the connection entries idle for 5 ticks or more, and the table once it is empty.
  void PurgeConnections();

  int64_t PendingRecv() const noexcept { return FPendingRecv; }
  int64_t PendingSend() const noexcept { return FPendingSend; }
  int64_t UnwrittenRecv() const noexcept { return FUnwrittenRecv; }
  int64_t UnwrittenSend() const noexcept { return FUnwrittenSend; }
  // Every byte not yet in the usage tables: counted since the last flush, or taken by a flush
  // that could not write it.
  int64_t UnstoredRecv() const noexcept { return FPendingRecv + FUnwrittenRecv; }
  int64_t UnstoredSend() const noexcept { return FPendingSend + FUnwrittenSend; }
  // Tells this stream object from any other made before or after it, also of the same key.
  uint64_t Serial() const noexcept { return FSerial; }
  // Bytes of a minute, 0 the newest; 0 while the stream has kept no history.
  int64_t RecvHistory(int minute) const noexcept;
  int64_t SendHistory(int minute) const noexcept;

  // Asks the memory for what a refill tick of the stream reads and writes.
  void PrefetchRefill() const noexcept { __builtin_prefetch(&FTokensIn, 1); }

  uint32_t ThrottleTick() const noexcept { return FThrottleTick; }
  void SetThrottleTick(uint32_t tick) noexcept { FThrottleTick = tick; }
  uint32_t HostNameTick() const noexcept { return FHostNameTick; }

 private:
  // Kept only by streams of quota rules, which read it for per-minute quotas.
  struct TMinuteHistory {
    int64_t Recv[HistoryMinutes] = {};
    int64_t Send[HistoryMinutes] = {};
  };

  static std::unique_ptr<TCommonRealTimeSamples> CoreSamples() { return std::make_unique<TCoreRealTimeSamples>(); }
  bool RuleCombined() const noexcept;

  // What every refill tick touches comes first, together.
  TCoreRuleItem* FRule = nullptr;
  int32_t FTokensIn = 0;
  int32_t FTokensOut = 0;
  int32_t FTokensCombined = 0;
  int32_t FElapsed = 0;
  TCoreRuleQueue FInQueue;
  TCoreRuleQueue FOutQueue;
  int32_t FOutBudget = 0;
  int32_t FInBudget = 0;
  uint16_t FMinute = 0;
  int64_t FPendingRecv = 0;
  int64_t FPendingSend = 0;
  int64_t FUnwrittenRecv = 0;
  int64_t FUnwrittenSend = 0;
  uint64_t FSerial;
  std::unique_ptr<TMinuteHistory> FHistory;
  std::unique_ptr<TCoreRuleConnTrackCache> FConnections;
  uint32_t FThrottleTick = 0;
  uint32_t FHostNameTick = 0;
};

// The streams of one rule under their keys, in ascending key order.
class TCoreRuleStreamList : public TRemotableAssocList<TCoreRuleStreamItem> {
 public:
  explicit TCoreRuleStreamList(TCoreRuleItem* rule) : FRule(rule) {}
  // The streams read from XML belong to the list's rule.
  std::unique_ptr<TCoreRuleStreamItem> CreateItem() override;
  TCoreRuleItem* Rule() const noexcept { return FRule; }
  // The streams in key order, for passes over all of them.
  std::span<TCoreRuleStreamItem* const> All() const noexcept { return FValues; }
  // Empties the list without freeing the streams: each goes to take, in key order.
  template <class F>
  void ExtractAll(F&& take) {
    std::vector<TCoreRuleStreamItem*> streams(FValues.begin(), FValues.end());
    Compact([](TCoreRuleStreamItem*) { return false; });
    for (TCoreRuleStreamItem* stream : streams) take(std::unique_ptr<TCoreRuleStreamItem>(stream));
  }

 private:
  TCoreRuleItem* FRule;
};

// ---- Rules ------------------------------------------------------------------------------

// How one rule's test of a frame ended. A failure is volatile when a later frame with the same
// match fields may pass the same test: the rule's own suspension, a domain name, a group that
// may hold domain names, the TOS or TTL (outside the lookup key), inspection, and the
// suspension of a quota stream.
enum class TRuleMatchResult : uint8_t { mrMatch, mrFail, mrVolatileFail };

// The inspection of one frame, made at most once however many rules (and throttles) ask about
// its application protocol: each inspection counts one more packet of the frame's flow.
class TFrameInspection {
 public:
  // The series-3 protocol of the frame's flow (0 while unknown; 0 without an engine).
  uint8_t Protocol(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer);

 private:
  bool FDone = false;
  uint8_t FProtocol = 0;
};

class TCoreRuleItem : public TCommonRuleItem {
 public:
  TCoreRuleItem();
  ~TCoreRuleItem() override;

  TCoreRuleStreamList& Streams() noexcept { return FStreams; }
  const TCoreRuleStreamList& Streams() const noexcept { return FStreams; }

  // The stream of the frame: found, or created and added; a new stream is stored by the next
  // usage flush, so the packet path never waits on the database. Beyond
  // TCoreRuleList::StreamLimit per-address streams, new peers share the rule's single
  // stream.
  TCoreRuleStreamItem* GetStream(const TFrameInfo& info);

  TRuleMatchResult MatchFrame(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer, TCoreRuleStreamItem*& stream,
                              TFrameInspection& inspection);
  // One address condition (a rule's, or an entry of an address group) against an address and
  // a MAC address of the frame.
  static bool MatchAddress(const TRuleAddr& cond, const TIPAddr& addr, const THWAddr& hwAddr);
  // One port condition against a port (host order).
  static bool MatchPort(const TRulePort& cond, uint16_t port) {
    if (cond.GetPortType() == TRulePortType::ptAny) return true;
    return cond.Ports().Contains(port) != cond.Inverted;
  }

  // A refill tick of every stream, in key order.
  void AddTokens(uint32_t period);

  // The usage page's password test: exact, and never for a stored password that could not be
  // read back (see UserPasswordUnusable), whatever is given.
  bool CheckUserPassword(const std::string& password) const {
    return !UserPasswordUnusable() && password == UserPassword;
  }
  // The stored password could not be decrypted and no new one has been set: the rule shows an
  // empty password, admits no login, and its stored text stays as it was.
  bool UserPasswordUnusable() const noexcept { return UserPassword.empty() && !FUnreadablePassword.empty(); }

  // The last step of a quota evaluation (Core.Rule.Activity.cpp), with the settings, rule
  // list, quota list and quota-boost locks held: list holds a row for each stream to evaluate
  // (FStream set) with what the usage tables hold of it in the quota's period. The rows get
  // what the streams counted beyond the tables, the rule takes the quota's initial rate, and
  // each stream the rate and usage of its row; with notify, each change of a stream's rate is
  // logged first and its notices go to notices, to be sent once the locks are released.
  void UpdateQuotaState(TCoreQuotaStreamUsageList& list, const TCoreQuotaItem& quota, bool notify, TDateTime now,
                        std::vector<TRuleNotice>& notices);
  // Logs the change of the row's stream to the row's rate, then NoteRuleNotifications.
  void LogRateChange(const TCoreQuotaItem& quota, const TCoreQuotaStreamUsageItem& row,
                     std::vector<TRuleNotice>& notices);
  // Adds to notices the rule's notices that apply to the change, while mail is enabled: a
  // template that is gone is logged and skipped.
  void NoteRuleNotifications(const TCoreQuotaItem& quota, const TCoreQuotaStreamUsageItem& row,
                             std::vector<TRuleNotice>& notices);

 private:
  friend class TCoreRuleList;

  TCoreRuleStreamItem* CreateStream(const TFrameInfo& info, uint32_t key);

  TCoreRuleStreamList FStreams{this};
  // The POS that the rule's row holds, as read or as stored by a change that went through; -1
  // while it is not known (a new rule, or a write whose transaction has not been seen to end).
  // Read and written under the writer lock.
  int32_t FStoredPos = -1;
  // The stored text of a password that could not be decrypted; empty otherwise.
  std::string FUnreadablePassword;
  // The stream limit was reported and has not been left since.
  bool FStreamLimitLogged = false;
};

// ---- The lookup cache ---------------------------------------------------------------------

// Which rule a frame's match fields led to.
class TCoreRuleCacheItem : public TCoreGenericCacheItem {
 public:
  uint32_t GetLifetime() const override { return 30; }

  int32_t FRuleIndex = -1;
  uint32_t FRuleID = 0;
};

using TCoreRuleCache = TCoreGenericAssocCache<uint32_t, TCoreRuleCacheItem>;

// ---- The token timer ------------------------------------------------------------------------

// The periodic timer that refills the buckets: every max(the system's finest period, 10) ms.
// Destroying it stops it and waits for a running call.
class THighPerfTimer {
 public:
  using TOnTimer = std::function<void(THighPerfTimer& timer)>;

  // Raises EOSError when the timer cannot be started.
  explicit THighPerfTimer(TOnTimer onTimer);
  ~THighPerfTimer();
  THighPerfTimer(const THighPerfTimer&) = delete;
  THighPerfTimer& operator=(const THighPerfTimer&) = delete;

  uint32_t Period() const noexcept { return FPeriod; }

 private:
  uint32_t FPeriod;
  TOnTimer FOnTimer;
  std::unique_ptr<TPeriodicTimer> FTimer;
};

// ---- The list ---------------------------------------------------------------------------------

// A stream noted under the rule list's lock, to be found again under it after work done
// without it (TCoreRuleList::FindNoted): the same object with the same row.
struct TNotedStream {
  uint32_t RuleID = 0;
  uint32_t Key = 0;
  uint64_t Serial = 0;
  uint32_t ID = 0;

  static TNotedStream Of(const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream) {
    return {rule.ID(), stream.GetHash(), stream.Serial(), stream.ID()};
  }
};

class TCoreRuleList final : public TCoreManagedObjectList<TCoreRuleItem> {
 public:
  // The lookup cache serves lists of more rules than this.
  static constexpr int MaxUncachedRules = 5;
  // Frame keys the lookup cache remembers at a time; beyond it the idlest half goes.
  static constexpr int MaxCachedKeys = 16384;
  // Streams that frames may create per rule; further peers share the rule's single stream,
  // so a flood of forged addresses cannot grow the table and memory without bound.
  static constexpr int MaxStreamsPerRule = 65536;
  // The limit in force; tests lower it.
  static inline int StreamLimit = MaxStreamsPerRule;
  // The event that the token timer sets after each refill.
  static constexpr const char* TokensEventName = "NewTokensAdded";

  // The list, its lookup cache, the event and the token timer, which runs from now on.
  TCoreRuleList();
  // Stops the timer (waiting for a running refill) before the rules go. The caller must not
  // hold the list's lock: the refill takes it.
  ~TCoreRuleList() override;

  // Every change below holds the writer lock across its database work and applies itself under
  // the list's lock only once the database has it; a change that fails changes nothing, in
  // memory or in the tables. Each stores, in its transaction, the positions (POS) of the order
  // it leaves, so a restart or a reload reads the rules in their running order. The caller
  // holds no list lock.

  // Appends a new rule, or puts it in the place of the rule with ID beforeID (0: at the end),
  // which moves one down; the new rule's row and every rule's position are stored in one
  // transaction. An unknown beforeID: "Object for this action was not found". Returns the
  // rule, which the list owns.
  TCoreRuleItem* AddRule(std::unique_ptr<TCoreRuleItem> rule, uint32_t beforeID);
  // Moves the rule with ID id to the place of the rule with ID targetID and stores every
  // rule's position. Unknown IDs: "Object for this action was not found".
  void MoveRule(uint32_t id, uint32_t targetID);
  void MoveRuleLocked(uint32_t id, uint32_t targetID) { MoveRule(id, targetID); }
  // Enables or disables every rule and stores them.
  void SetAllEnabled(bool value);
  // Deletes the rule (its streams and usage, links and quota boosts go with its row) or every
  // rule. Usage flushes are held off meanwhile, so that no flush that took a rule's counts
  // before stores them after, under an ID that a new rule may get.
  void DeleteByID(uint32_t id) override;
  void DeleteAll() override;
  // Switches one rule on or off in memory, as the schedules do; the lookup cache is cleared
  // when that changes anything. True when the rule changed. Under the list's lock.
  bool SetRuleActive(TCoreRuleItem& rule, bool enabled);

  // A STREAM row with the totals of its DAY_USAGE rows.
  struct TStreamRow {
    uint32_t ID = 0;
    uint32_t RuleID = 0;
    TCommonRuleStreamAddrType AddrType = TCommonRuleStreamAddrType::atIPAddr;
    std::string AddrData;
    bool HasUsage = false;
    int64_t RecvBytes = 0;
    int64_t SendBytes = 0;
    TDate SinceDate;
    TDate LastActive;
  };
  // The rules as the tables hold them, read for a load that puts them in place afterwards.
  struct TStoredRules {
    std::vector<std::unique_ptr<TCoreRuleItem>> Rules;
    std::vector<TStreamRow> Streams;
  };
  // Reads RULE, RULE_NOTIFICATION, STREAM and the streams' DAY_USAGE totals; the list is not
  // touched. The caller holds the writer lock and the hold on flushes until the result is
  // applied, so that the totals and the bytes not yet written hold each byte once.
  TStoredRules ReadRules();
  // Under the list's lock: the rules read take the place of the list's. Their streams are
  // those of the STREAM rows (see ApplyStreams), and the streams that the former rules had
  // under the same rule ID and address carry over what they counted, their minute history,
  // rate, buckets and queues.
  void ApplyRules(TStoredRules stored);
  // Replaces the list by the tables' rules and streams (ReadRules, then ApplyRules, with the
  // writer lock and flushes held). A failure leaves the list as it was.
  void LoadAll();
  // Makes every rule's streams those of the rows of STREAM, with the totals of their
  // DAY_USAGE rows (the database maintenance, after it deleted rows): read first, then applied
  // under the list's lock as ApplyRules does. A failed read changes nothing.
  void ReloadStreams();
  // Stores the rules' positions, inside the caller's transaction: order is the running order
  // that the change leaves, and each rule whose row does not hold its index there gets it.
  // Only the rows that differ are written, so a change costs the rows it moves. A rule written
  // counts as unknown until SettlePositions, so a rollback leaves none taken for stored.
  void WritePositions(const std::vector<TCoreRuleItem*>& order);

  // The inspection groups of the enabled rules' conditions and wide throttles.
  uint32_t GetActiveDPIMask() const;
  // Some rule has a domain-name address; read by the packet path without the lock.
  bool UsesDomainNames() const noexcept { return FUsesDomainNames.load(std::memory_order_relaxed); }

  // The index of the first rule that matches the frame, with its stream; -1 when none does.
  // The frame's inspection is made at most once; a caller that asks about the frame's
  // protocol afterwards passes its own inspection to share it.
  int32_t FindRule(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer, TCoreRuleStreamItem*& stream) {
    TFrameInspection inspection;
    return FindRule(info, buffer, stream, inspection);
  }
  int32_t FindRule(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer, TCoreRuleStreamItem*& stream,
                   TFrameInspection& inspection);
  // Forgets every lookup: the cache is emptied by the next FindRule. Under the list's lock; the
  // cache's is not taken here, so that the hooks and the activation, which hold other lists'
  // locks, keep the cache's lock before them (matching takes the group list under it).
  void ClearRuleCache() noexcept { ++FRuleChanges; }
  // The timer job: frees the lookup entries not hit for 30 ticks.
  void PurgeRuleCache() { FRuleCache->Purge(); }
  TCoreRuleCache& RuleCache() noexcept { return *FRuleCache; }

  // Usage (Core.Rule.Usage.cpp). Writes every stream's bytes not yet written into the hour
  // row of now and recomputes the day's DAY_USAGE rows, in one transaction, and stores the
  // streams that have no row (new ones, or ones whose row went). The counts are taken under
  // the lock and written without it, so no frame waits for the database. A failure writes
  // nothing and raises; every stream keeps its bytes for the next flush. A stream that cannot
  // be stored keeps its bytes and holds up no other stream. A database file replaced by
  // another is opened before the counts are written, and when that happens while they are
  // written they are written again into the new file. Flushes run one at a time, under the
  // hold on flushes (see HoldFlushes): the caller must not hold the list's lock.
  void FlushUsage(TDateTime now = Now());
  // The timer job: FlushUsage at the current time, its failures raised for the timer to log (a
  // database that cannot be written once as it fails and once as it works again).
  void FlushUsageNow() { FlushUsage(); }
  // The same, a failure logged instead of raised (false): the engine stop, the reload, and the
  // reads that answer with the usage up to now. A database that cannot be written is logged
  // once, until a flush writes again.
  bool FlushUsageLogged() noexcept;
  // Stores the streams that have no row yet, in one transaction, and gives them the IDs of
  // their rows; writes no counts. The light step before an answer that shows stream IDs: it
  // never waits for a flush or another holder of flushes under way (a flush stores the streams
  // itself), nor for a database known to be unavailable since the last write that failed for
  // it; a stream left without a row keeps ID 0. Failures are logged as FlushUsageLogged's
  // (false). Not under the list's lock.
  bool StoreNewStreams() noexcept;
  // FlushUsageLogged before an answer that shows the usage up to now. While the database is
  // known to be unavailable since the last write that failed for it, the flush waits for no
  // other program and at most a second for the locks (db_wait::TShortWait): it fails soon while
  // the outage lasts, the counts staying with their streams for the next flush.
  bool FlushUsageBeforeAnswer() noexcept;
  // Whether the last write of usage or streams failed for want of the database.
  bool DatabaseDown() const noexcept { return FDatabaseDown.load(std::memory_order_relaxed); }
  // The timer job, every tick: after a write that failed for want of the database, looks
  // without waiting whether the database can be written again; once it can, the streams that
  // have no row are stored at once, not at the next flush. Nothing while no write failed.
  void RecoverFromOutage() noexcept;
  // Holds usage flushes off while the returned lock is owned: none takes, writes or settles
  // counts meanwhile, so the usage tables and the streams' bytes not yet written hold each
  // byte once, and what was read of the tables stays true of the streams. Lock order: before
  // the settings and the list's lock, so that a holder waiting for the database holds up no
  // login; never taken under the list's lock (asserted), which a flush under way needs to
  // settle. The holder's own thread may flush (the maintenance does).
  TFlushHold HoldFlushes();
  // Under the lock: grows by one as a flush takes counts and again once it has settled them
  // (odd meanwhile); see TStreamNotes::TablesUnmoved.
  uint64_t FlushGeneration() const noexcept { return FFlushGeneration; }
  // The stream noted earlier by its rule's ID, its key and its Serial: that same object,
  // or null when it went meanwhile. Under the lock.
  TCoreRuleStreamItem* FindStream(uint32_t ruleID, uint32_t key, uint64_t serial) const;
  // The same for a stream noted with its row: null also when its ID changed meanwhile.
  TCoreRuleStreamItem* FindNoted(const TNotedStream& noted) const;
  // Resets, with flushes held across both steps, so that bytes counted after a reset go to a
  // new row: the rows of STREAM of the rule ruleID (of every rule for 0) are deleted, with
  // their usage, then the rule's streams are freed with their queued frames and the counts
  // not yet written. An ID of no rule deletes whatever rows carry it and changes nothing in
  // memory. Rows that cannot be deleted leave every stream as it was, and the error is raised.
  // Not under the list's lock.
  void ResetRuleStreams(uint32_t ruleID);
  // The same for the stream of the row streamID (every stream of every rule for 0).
  void ResetStream(uint32_t streamID);
  // Test seams, empty outside tests: a flush calls Taken once it has taken the counts, before
  // it writes them, and Written once they are written, before it looks at the database file
  // and settles them; a reset calls ResetRowsDeleted between its two steps; a thread that
  // finds the hold on flushes taken by another calls HoldWaits before it waits.
  struct TSeams {
    std::function<void()> Taken, Written, ResetRowsDeleted, HoldWaits;
  };
  static inline TSeams Seams;
  // A row for every stream whose last 30 seconds average more than 0 in either direction, and
  // the averages' totals; then the tick of this request is noted, which keeps connection
  // counting on for 60 ticks. A busy stream without a row is stored first (StoreNewStreams);
  // one that cannot be is left out of the rows and counted in the totals. Not under the lock.
  void GetLiveUsage(TCoreLiveUsageList& list, int64_t& totalIn, int64_t& totalOut);

  // Activation and quotas (Core.Rule.Activity.cpp). Switches every scheduled rule on or off
  // by its validity and its schedule's current hour, in memory; the timer job.
  void UpdateRuleActivity() { UpdateRuleActivityAt(Now()); }
  void UpdateRuleActivityAt(TDateTime now);
  // Evaluates every rule's quota in three steps, so that no frame waits for the database:
  // under the rule list's and the quota list's locks each quota rule's streams are noted;
  // without them (the hold on flushes stays) what the usage tables hold of each stream in its
  // quota's period is read; then, under the settings, rule list, quota list and quota-boost
  // locks, each noted stream that is still there gets the rate and usage that follow, with
  // notices when notify is set. A stream made meanwhile keeps the rate that its quota gave it
  // when it was made; a rule whose quota changed meanwhile is left to the evaluation that
  // follows the change. A rule whose evaluation fails (its read, a quota that is gone) is
  // logged and keeps its streams' rates. The caller must hold neither the list's lock nor
  // the settings lock. A command's evaluation that cannot have the hold within the command's
  // time (db_wait) is left to the timer's, which follows within 30 s.
  void UpdateQuotas(bool notify, TDateTime now = Now());
  // The same for the rule with ID id alone, with notices, its rows into list (none for a rule
  // without quota): each carries its stream's ID, a stream without a row being stored first
  // (StoreNewStreams), or evaluated and left out of the rows. Raises when the rule is not there
  // or its evaluation fails.
  void UpdateQuotaState(uint32_t id, TCoreQuotaStreamUsageList& list, TDateTime now = Now());
  // The timer job, with notices: a database that cannot be read fails it, so that the timer
  // tells the outage once, rather than each rule at each run.
  void UpdateQuotasWithNotices() { EvaluateQuotas(0, true, Now(), nullptr, true); }

  // The token timer's call: every bucket refilled under the lock, then the event set.
  void OnTokenTimer(THighPerfTimer& timer);
  // The timer job: frees the idle connection entries of every stream, under the lock.
  void PurgeConnections();

  THighPerfTimer& TokenTimer() noexcept { return *FTokenTimer; }
  TEvent& TokensEvent() noexcept { return *FTokensEvent; }

 protected:
  std::unique_ptr<TCoreRuleItem> LoadItem() override;
  // Rows of one position (left by an older version) load in a stable order.
  std::string GetOrderField() const override { return "POS, ID"; }
  std::string GetTableName() const override { return "RULE"; }
  void GetFieldList(std::vector<std::string>& fields) const override;
  void BindParams(const TCoreRuleItem& item) override;
  void LoadDetails(const std::vector<TCoreRuleItem*>& items) override;
  void AfterInsert(const std::vector<TCoreRuleItem*>& items) override;
  void AfterUpdate(const std::vector<TCoreRuleItem*>& items) override;
  std::unique_ptr<TCoreRuleItem> CopyItem(const TCoreRuleItem& live) override;
  void AssignEdit(TCoreRuleItem& live, const TCoreRuleItem& copy) override;
  void Changed() override;

 private:
  void SaveRuleNotifications(const std::vector<TCoreRuleItem*>& items);
  void UpdateUsesDomainNames();
  // The row's position of a rule: its index, that of the live rule it is a copy of, or the end
  // for a new rule.
  int RowPosition(const TCoreRuleItem& rule) const;
  // The rules in list order; the caller holds the writer lock.
  std::vector<TCoreRuleItem*> RunningOrder() const;
  // After a change that stored every position (WritePositions of the order it left) has been
  // applied: each rule's row holds its index. Under the writer lock.
  void SettlePositions();
  // The STREAM rows of the rules with these IDs, with their DAY_USAGE totals.
  static std::vector<TStreamRow> ReadStreams(const std::vector<uint32_t>& ruleIDs);
  // Under the list's lock: every rule's streams become those of rows; a stream that a rule of
  // the same ID had under the same address carries over, with the bytes the tables do not
  // hold yet added to its totals. A stream without a row stays (to be stored by the next
  // flush) when it is not stored yet or holds bytes not yet written, and goes otherwise.
  // Errors (a duplicate row) go to errors, to be logged once the lock is released.
  void ApplyStreams(const std::vector<TStreamRow>& rows, std::vector<std::string>& errors);
  // Logs the rules whose stored password could not be read.
  void LogUnusablePasswords();

  // UpdateQuotas (id 0, failures logged) and UpdateQuotaState (one rule, failures raised).
  // With raiseOutage, a read that failed for want of the database raises once the others are
  // evaluated, instead of being logged for its rule.
  void EvaluateQuotas(uint32_t id, bool notify, TDateTime now, TCoreQuotaStreamUsageList* rows,
                      bool raiseOutage = false);

  // The streams of the rules before a load, by rule ID and stream key, until ApplyStreams
  // hands them on.
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<TCoreRuleStreamItem>> FCarried;
  void CarryStreams();
  // FlushUsage (counts) or StoreNewStreams (not): the three steps of a write.
  void WriteUsage(bool counts, TDateTime now);
  bool WriteUsageLogged(bool counts) noexcept;
  // Deletes the rows that match (DELETE FROM STREAM and the condition), then frees the
  // streams that match, under the hold on flushes.
  template <class Matches>
  void ResetStreams(const std::string& where, Matches matches);

  // One flush at a time: the bytes taken by one are written or given back before the next.
  TBoundedLock FFlushLock{lock_order::TLevel::lvFlushes};
  // See FlushGeneration; under the lock.
  uint64_t FFlushGeneration = 0;
  // FlushUsageLogged has told of a database that cannot be written, and no flush has written
  // since.
  std::atomic<bool> FFlushOutageLogged{false};
  // The last write of usage or streams failed for want of the database.
  std::atomic<bool> FDatabaseDown{false};
  std::unique_ptr<TCoreRuleCache> FRuleCache;
  // The group list's change count when the lookup cache was last checked against it; under
  // the cache's lock.
  uint32_t FGroupChanges = 0;
  // Counts the lookups forgotten (ClearRuleCache), and its value when the cache was last
  // emptied for them; under the list's lock.
  uint32_t FRuleChanges = 0;
  uint32_t FCachedRuleChanges = 0;
  std::shared_ptr<TEvent> FTokensEvent;
  std::unique_ptr<THighPerfTimer> FTokenTimer;
  std::atomic<bool> FUsesDomainNames{false};
  bool FTimerFailureLogged = false;
};

// The running engine's rule list; null while the engine is not running.
extern TCoreRuleList* CoreRuleList;
