// The quota boosts of every rule and quota, kept in QUOTA_BOOST and held in memory as one list
// per (rule, quota) key, newest boost first. The dictionary's lock comes after the quota list's
// in the lock order and before the caches and the database; a change holds the dictionary's
// writer lock across its database work and takes the dictionary's lock only to apply what it
// has written, never together with the database lock.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Common.QuotaBoosts.h"
#include "Core.Types.h"

// Whose boosts DeleteBoostsOf deletes.
enum class TQuotaBoostOwner : uint8_t { boRule = 0, boQuota = 1 };

class TCoreQuotaBoostDict : public TLockableAssocObjectList<uint64_t, TQuotaBoostList> {
 public:
  TCoreQuotaBoostDict() { SetLockRank(lock_order::TListRank::lrQuotaBoosts); }

  // The boosts of the table, newest first, each with its key.
  using TStoredBoosts = std::vector<std::pair<uint64_t, std::unique_ptr<TQuotaBoostItem>>>;

  // The lock that every change of the boosts and their table holds across its database work:
  // the configuration's one writer lock.
  static TWriterLock& WriterLock() noexcept { return ConfigurationWriterLock(); }

  // The list of the key, made empty and added when there is none; the caller holds the lock.
  TQuotaBoostList& GetList(uint64_t key);

  // Effective becomes now; the row is inserted, then the boost goes to the front of its key's
  // list, which owns it from then on. When the insert fails nothing is added and the caller
  // keeps the boost.
  void AddBoost(uint64_t key, std::unique_ptr<TQuotaBoostItem>&& boost);
  // Deletes the rows of the key whose EFFECTIVE text is that of the boost's Effective, then
  // frees every boost of the key's list less than a second from it. The boost stays the
  // caller's.
  void RemoveBoost(uint64_t key, const TQuotaBoostItem& boost);

  // The table's rows, newest first; the dictionary is not touched. Under the writer lock.
  TStoredBoosts ReadBoosts();
  // Under the dictionary's lock: the boosts read take the place of the dictionary's.
  void ReplaceBoosts(TStoredBoosts boosts);
  // Replaces the lists by the table's rows (read, then replaced). A failure changes nothing.
  void LoadBoosts();
  void LoadBoostsLocked() { LoadBoosts(); }

  // Deletes the rows of a rule or of a quota, then their boosts in memory.
  void DeleteBoostsOf(TQuotaBoostOwner owner, uint32_t id);
  void DeleteBoostsOfLocked(TQuotaBoostOwner owner, uint32_t id) { DeleteBoostsOf(owner, id); }
  // The two steps of DeleteBoostsOf: the rows, inside a transaction of the caller's (with the
  // writer lock held); then, under the dictionary's lock, the boosts in memory.
  void WriteDeleteBoostsOf(TQuotaBoostOwner owner, uint32_t id);
  void ForgetBoostsOf(TQuotaBoostOwner owner, uint32_t id);
};

// The one dictionary, alive for the whole process.
extern TCoreQuotaBoostDict CoreQuotaBoostDict;
