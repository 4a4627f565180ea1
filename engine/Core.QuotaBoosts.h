// The quota boosts of every rule and quota, kept in QUOTA_BOOST and held in memory as one list
// per (rule, quota) key, newest boost first. The dictionary's one lock comes after the quota
// list's in the lock order and before the caches and the database; adding and removing take
// the database lock and the dictionary lock one after the other, never together.
#pragma once

#include <cstdint>
#include <memory>

#include "Common.QuotaBoosts.h"
#include "Core.Types.h"

// Whose boosts DeleteBoostsOf deletes.
enum class TQuotaBoostOwner : uint8_t { boRule = 0, boQuota = 1 };

class TCoreQuotaBoostDict : public TLockableAssocObjectList<uint64_t, TQuotaBoostList> {
 public:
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

  // Replaces the lists by the table's rows, newest first; the caller holds the lock. A row
  // that fails ends the load with the lists read so far.
  void LoadBoosts();
  void LoadBoostsLocked();

  // Deletes the rows of a rule or of a quota, then reloads; the caller holds the lock.
  void DeleteBoostsOf(TQuotaBoostOwner owner, uint32_t id);
  void DeleteBoostsOfLocked(TQuotaBoostOwner owner, uint32_t id);
};

// The one dictionary, alive for the whole process.
extern TCoreQuotaBoostDict CoreQuotaBoostDict;
