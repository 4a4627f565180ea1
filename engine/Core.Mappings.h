// Port and URL mappings: received frames of a mapped rule whose destination port the rule's
// mapping ports take are delivered to this host instead, either to a local port or to the
// mapping's own HTTP server, which redirects every request to the mapping's URL. Each
// redirected connection is remembered for 30 ticks by its client address and port, so that
// the host's replies leave with the address and port the client had contacted.
//
// IPv4 fragments: a later fragment carries no ports, so it follows what happened to the
// first fragment of its datagram (same source, destination, identification and protocol),
// in both directions; otherwise the host or the client could never put the datagram together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Common.Mappings.h"
#include "Core.Frame.h"
#include "Core.Http.Server.h"
#include "Core.Types.h"
#include "DriverRecords.h"
#include "IPUtil.h"

// The HTTP server of one mapping: any path, any parameters, GET only, no login; every
// request is answered 302 with the mapping's current URL as its Location.
class TCoreHttpMappingRedirector final : public TCoreHttpServer {
 public:
  using TGetURL = std::function<std::string()>;
  explicit TCoreHttpMappingRedirector(TGetURL onGetURL);
  ~TCoreHttpMappingRedirector() override;

 protected:
  void DoGet(TCoreHttpRequest& request, TCoreHttpResponse& response) override;

 private:
  TGetURL FOnGetURL;
};

class TCoreMappingItem : public TCommonMappingItem {
 public:
  TCoreMappingItem() = default;
  // Stops the redirect server, waiting for the requests it is answering, once the thread that
  // frees the item holds no lock of the lock order (at once when it holds none).
  ~TCoreMappingItem() override;

  // The URL is read by the redirect server's threads, so both run under the URL's lock.
  std::string GetRedirectURL() const override;
  void SetRedirectURL(const std::string& value) override;

  // Starts the redirect server on a port that the system chooses and takes that port; nothing
  // when it runs or was asked for already. Without a lock of the lock order held it starts at
  // once and raises EOSError when it cannot; otherwise it starts once the thread has released
  // them, and a failure is logged. An item is only started once it belongs to the list (or is
  // about to): the items that edits and XML build for a moment bind nothing.
  void StartRedirector();
  // The redirect server's port, 0 while it has none.
  uint16_t RedirectPort() const { return FRedirect->Port.load(std::memory_order_acquire); }
  // The port that redirected frames are sent to: LocalPort, the redirect server's port, or 0
  // for an unknown mapping type or a redirect server not started yet.
  uint16_t TargetPort() const;

 private:
  // The redirect server and the URL that it answers with: shared with the work that starts or
  // stops the server, which may run after the item has gone.
  struct TRedirect {
    mutable std::mutex UrlLock;
    std::string Url;
    std::mutex RunLock;  // Server and Gone; never held while UrlLock is wanted
    bool Gone = false;
    std::atomic<uint16_t> Port{0};
    std::unique_ptr<TCoreHttpMappingRedirector> Server;

    void Start();
    void Stop() noexcept;
  };

  std::shared_ptr<TRedirect> FRedirect = std::make_shared<TRedirect>();
  bool FStartAsked = false;
};

// A redirected connection: the destination its client used.
class TCoreMappingCacheItem : public TCoreGenericCacheItem {
 public:
  static constexpr uint32_t Lifetime = 30;
  TCoreMappingCacheItem() noexcept { ClearIPAddr(FOrigDstAddr); }
  uint32_t GetLifetime() const override { return Lifetime; }

  TIPAddr FOrigDstAddr;
  uint16_t FOrigDstPort = 0;
};

// Entries are told apart by the 32-bit key alone. The caller holds the lock.
class TCoreMappingCache : public TCoreGenericAssocCache<uint32_t, TCoreMappingCacheItem> {
 public:
  // Entries that frames may create; a full cache drops its expired entries, else its idlest
  // half, first, so a flood of forged clients cannot grow it without bound.
  static constexpr int MaxEntries = 16384;
  // The limit in force; tests lower it.
  static inline int EntryLimit = MaxEntries;

  // HashBuffer of the client's 20-byte address record, its port in host order and two zero
  // bytes.
  static uint32_t KeyOf(const TIPAddr& addr, uint16_t port);
  // The entry of a client; with create a new one when there is none.
  TCoreMappingCacheItem* FindItem(const TIPAddr& addr, uint16_t port, bool create);
  // The entry under a key; with create a new one when there is none.
  TCoreMappingCacheItem* FindKey(uint32_t key, bool create);
};

class TCoreMappingList : public TCoreManagedObjectList<TCoreMappingItem> {
 public:
  TCoreMappingList() { SetLockRank(lock_order::TListRank::lrMappings); }
  // The pass path of a frame that the rules passed, bridged frames excepted: a received
  // frame whose rule has a mapping and whose destination port the rule's mapping ports take
  // is sent to this host's target port of the mapping. The rule is read under the rule
  // list's lock (re-entrant: the dequeue thread holds it already) and only when the rule at
  // ruleIndex still has ruleID, since the rules may have moved since the frame was matched.
  // ruleIndex -1: no rule matched; a later IPv4 fragment follows its first fragment
  // whatever its rule, so every passed frame that is not bridged comes here.
  //
  // TRuleList: the rule list, a TContainerLock with Count() and Items(index); its rules have
  // ID(), Mapped, MappingID, MappingPort and the port test MatchPort(TRulePort, port).
  template <class TRuleList>
  void RedirectFrame(const THWAddr& adapterMAC, TRuleList& rules, int32_t ruleIndex, uint32_t ruleID,
                     INTERMEDIATE_BUFFER& buffer);

  // For every outgoing frame before it is classified: a reply of the host on a redirected
  // connection gets, in the record and in the descriptor, the source address and port that
  // the client had contacted. A reply never keeps a translation alive.
  void RestoreFrame(TFrameInfo& info, INTERMEDIATE_BUFFER& buffer);

  // Rewrites one redirected frame: remembers the client's destination, then addresses the
  // frame to the adapter's own address of the frame's IP version (0.0.0.0 or :: when the
  // hardware address map has none) and to port, with fresh checksums.
  void TranslateFrame(const THWAddr& adapterMAC, const TFrameInfo& info, uint16_t port, INTERMEDIATE_BUFFER& buffer);

  // The timer job: frees the translations idle for 30 ticks.
  void PurgeCache();

  // The translations, for the tests and the benchmark; the owner of a use holds its lock.
  TCoreMappingCache& Cache() { return FCache; }

 protected:
  std::string GetTableName() const override { return "MAPPING"; }
  void GetFieldList(std::vector<std::string>& fields) const override;
  void BindParams(const TCoreMappingItem& item) override;
  std::unique_ptr<TCoreMappingItem> LoadItem() override;
  // A new or loaded item starts its redirect server before it is stored or takes its place in
  // the list: when that fails the load or the add fails and nothing changes.
  void PrepareItem(TCoreMappingItem& item) override { item.StartRedirector(); }
  // An added item starts its redirect server, unless it was started already.
  void ItemChanged(TCoreMappingItem* item, TItemChangeKind kind) override;

 private:
  // Steps after the rule: the mapping's target port, then TranslateFrame. A mapping ID that
  // names no item (a database changed behind the service's back) leaves the frame alone:
  // false.
  bool RedirectToMapping(const THWAddr& adapterMAC, uint32_t mappingID, const TFrameInfo& info,
                         INTERMEDIATE_BUFFER& buffer);
  // A received later IPv4 fragment: redirected as its datagram's first fragment was; true
  // when the frame was a later fragment (redirected or not).
  bool RedirectLaterFragment(const THWAddr& adapterMAC, INTERMEDIATE_BUFFER& buffer);
  // A first fragment that stays as it is: its datagram's later fragments stay too, even
  // where an earlier datagram of the same identification was rewritten.
  void ForgetFragment(const INTERMEDIATE_BUFFER& buffer, bool fromHost);

  // Items in the list: frames skip every step while it is 0.
  std::atomic<int> FItemCount{0};
  // Redirected connections by client.
  TCoreMappingCache FCache;
  // Fragmented datagrams whose first fragment was redirected or restored: the address that
  // their later fragments get.
  TCoreMappingCache FFragments;
};

extern TCoreMappingList CoreMappingList;

template <class TRuleList>
void TCoreMappingList::RedirectFrame(const THWAddr& adapterMAC, TRuleList& rules, int32_t ruleIndex, uint32_t ruleID,
                                     INTERMEDIATE_BUFFER& buffer) {
  if (buffer.Direction != PACKET_FLAG_ON_RECEIVE || FItemCount.load(std::memory_order_relaxed) == 0) return;
  if (RedirectLaterFragment(adapterMAC, buffer)) return;
  TFrameInfo info;
  uint32_t mappingID = 0;
  bool mapped = false;
  if (ruleIndex >= 0) {  // -1: no rule
    TLockGuard<TContainerLock> guard(rules);
    const auto* rule = ruleIndex < rules.Count() ? rules.Items(ruleIndex) : nullptr;
    if (rule != nullptr && rule->ID() == ruleID && rule->Mapped) {
      info = ParseFrame(buffer);
      mapped = rule->MatchPort(rule->MappingPort, info.DstPort);
      mappingID = rule->MappingID;
    }
  }
  if (!mapped || !RedirectToMapping(adapterMAC, mappingID, info, buffer)) ForgetFragment(buffer, false);
}
