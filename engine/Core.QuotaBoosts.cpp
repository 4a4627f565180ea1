/*
 * Changes quota boosts in two places, first the QUOTA_BOOST table and then the lists in memory, so
 * a write that throws leaves the lists as they were. The public changes take the writer lock,
 * finish their database work and only then lock the dictionary. Loading and deleting are each
 * split into a database half and a memory half, so that a caller can put the database half into a
 * larger transaction and apply the memory half once that has succeeded.
 */
#include "Core.QuotaBoosts.h"

#include <cmath>
#include <string>

#include "Core.DB.h"

TCoreQuotaBoostDict CoreQuotaBoostDict;

namespace {

// The rule ID sits in the low 32 bits of a key and the quota ID in the high 32: key
// 0x0000000700000005 is rule 5, quota 7. The cast drops the quota half.
uint32_t RuleOf(uint64_t key) { return static_cast<uint32_t>(key); }
uint32_t QuotaOf(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

// IDs are unsigned 32-bit numbers, so they are bound as 64-bit values; those above 2147483647
// would turn negative in a 32-bit parameter.
void BindKey(TCoreDB& db, uint64_t key) {
  db.SetParamByNameAsInt64("RULE_ID", RuleOf(key));
  db.SetParamByNameAsInt64("QUOTA_ID", QuotaOf(key));
}

// Less than one whole second apart.
bool SameSecond(TDateTime a, TDateTime b) { return std::fabs(a.Value - b.Value) * MSecsPerDay < 1000; }

}  // namespace

TQuotaBoostList& TCoreQuotaBoostDict::GetList(uint64_t key) {
  if (TQuotaBoostList* list = GetItem(key); list != nullptr) return *list;
  auto list = std::make_unique<TQuotaBoostList>();
  TQuotaBoostList& added = *list;
  SetItem(key, std::move(list));
  return added;
}

void TCoreQuotaBoostDict::AddBoost(uint64_t key, std::unique_ptr<TQuotaBoostItem>&& boost) {
  TLockGuard<TWriterLock> writer(WriterLock());
  // Stamped under the writer lock, so that the stamps are taken in the order in which the rows are
  // inserted.
  boost->Effective = Now();
  managed_detail::WriteAtomically("QUOTA_BOOST", [&] {
    TCoreDB& db = managed_detail::Database();
    managed_detail::TQueryGuard query(db);
    db.OpenQuery(
        "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT) VALUES "
        "(:RULE_ID, :QUOTA_ID, :THRESHOLD_IN, :THRESHOLD_OUT, :EFFECTIVE, :COMMENT)");
    BindKey(db, key);
    db.SetParamByNameAsInt("THRESHOLD_IN", boost->Threshold.In());
    db.SetParamByNameAsInt("THRESHOLD_OUT", boost->Threshold.Out());
    db.SetParamByNameAsDateTime("EFFECTIVE", boost->Effective);
    db.SetParamByNameAsString("COMMENT", boost->Comment);
    db.Exec();
    query.Free();
  });
  TLockGuard<TContainerLock> guard(*this);
  // The boost is moved only here, after the write has returned; until then the parameter is just a
  // reference to the caller's pointer. Position 0 keeps the newest boost first.
  GetList(key).Insert(0, std::move(boost));
}

void TCoreQuotaBoostDict::RemoveBoost(uint64_t key, const TQuotaBoostItem& boost) {
  TLockGuard<TWriterLock> writer(WriterLock());
  managed_detail::WriteAtomically("QUOTA_BOOST", [&] {
    TCoreDB& db = managed_detail::Database();
    managed_detail::TQueryGuard query(db);
    db.OpenQuery("DELETE FROM QUOTA_BOOST WHERE RULE_ID = :RULE_ID AND QUOTA_ID = :QUOTA_ID AND EFFECTIVE = :EFFECTIVE");
    BindKey(db, key);
    db.SetParamByNameAsDateTime("EFFECTIVE", boost.Effective);
    db.Exec();
    query.Free();
  });
  TLockGuard<TContainerLock> guard(*this);
  TQuotaBoostList& list = GetList(key);
  // Runs backwards, because a deletion shifts the items behind it.
  for (int i = list.Count() - 1; i >= 0; --i)
    if (SameSecond(list.Items(i)->Effective, boost.Effective)) list.Delete(i);
}

TCoreQuotaBoostDict::TStoredBoosts TCoreQuotaBoostDict::ReadBoosts() {
  if (!WriterLock().HeldByCurrentThread()) throw ELockOrderError("The writer lock is not held");
  TStoredBoosts boosts;
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  // ReplaceBoosts relies on this order: it only appends, so each key's list comes out newest first
  // without sorting.
  db.OpenQuery("SELECT * FROM QUOTA_BOOST ORDER BY EFFECTIVE DESC");
  while (db.Next()) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold.SetIn(db.GetFieldByNameAsInt("THRESHOLD_IN"));
    boost->Threshold.SetOut(db.GetFieldByNameAsInt("THRESHOLD_OUT"));
    boost->Effective = db.GetFieldByNameAsDateTime("EFFECTIVE");
    boost->Comment = db.GetFieldByNameAsString("COMMENT");
    const uint64_t key = MakeQuotaBoostKey(static_cast<uint32_t>(db.GetFieldByNameAsInt64("RULE_ID")),
                                           static_cast<uint32_t>(db.GetFieldByNameAsInt64("QUOTA_ID")));
    boosts.emplace_back(key, std::move(boost));
  }
  query.Free();
  return boosts;
}

void TCoreQuotaBoostDict::ReplaceBoosts(TStoredBoosts boosts) {
  TLockGuard<TContainerLock> guard(*this);
  Clear();
  for (auto& [key, boost] : boosts) GetList(key).Add(std::move(boost));
}

void TCoreQuotaBoostDict::LoadBoosts() {
  TLockGuard<TWriterLock> writer(WriterLock());
  // The read is complete and has released the database lock before ReplaceBoosts takes the
  // dictionary's lock.
  ReplaceBoosts(ReadBoosts());
}

// Opens no transaction of its own and leaves the lists alone; ForgetBoostsOf has to follow once
// the deletion is certain to last.
void TCoreQuotaBoostDict::WriteDeleteBoostsOf(TQuotaBoostOwner owner, uint32_t id) {
  if (!WriterLock().HeldByCurrentThread()) throw ELockOrderError("The writer lock is not held");
  managed_detail::Database().ExecSQL((owner == TQuotaBoostOwner::boRule ? "DELETE FROM QUOTA_BOOST WHERE RULE_ID = "
                                                                        : "DELETE FROM QUOTA_BOOST WHERE QUOTA_ID = ") +
                                     std::to_string(id));
}

void TCoreQuotaBoostDict::ForgetBoostsOf(TQuotaBoostOwner owner, uint32_t id) {
  TLockGuard<TContainerLock> guard(*this);
  // The owner is only one half of the key, so every key is checked. Backwards, since Delete moves
  // the later keys down.
  for (int i = Count() - 1; i >= 0; --i) {
    const uint64_t key = Keys(i);
    const uint32_t of = owner == TQuotaBoostOwner::boRule ? RuleOf(key) : QuotaOf(key);
    if (of == id) Delete(i);
  }
}

void TCoreQuotaBoostDict::DeleteBoostsOf(TQuotaBoostOwner owner, uint32_t id) {
  TLockGuard<TWriterLock> writer(WriterLock());
  managed_detail::WriteAtomically("QUOTA_BOOST", [&] { WriteDeleteBoostsOf(owner, id); });
  ForgetBoostsOf(owner, id);
}
