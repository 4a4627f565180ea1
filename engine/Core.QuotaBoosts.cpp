#include "Core.QuotaBoosts.h"

#include <cmath>
#include <string>

#include "Core.DB.h"

TCoreQuotaBoostDict CoreQuotaBoostDict;

namespace {

uint32_t RuleOf(uint64_t key) { return static_cast<uint32_t>(key); }
uint32_t QuotaOf(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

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
  boost->Effective = Now();
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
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
  }
  TLockGuard<TContainerLock> guard(*this);
  GetList(key).Insert(0, std::move(boost));
}

void TCoreQuotaBoostDict::RemoveBoost(uint64_t key, const TQuotaBoostItem& boost) {
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    managed_detail::TQueryGuard query(db);
    db.OpenQuery("DELETE FROM QUOTA_BOOST WHERE RULE_ID = :RULE_ID AND QUOTA_ID = :QUOTA_ID AND EFFECTIVE = :EFFECTIVE");
    BindKey(db, key);
    db.SetParamByNameAsDateTime("EFFECTIVE", boost.Effective);
    db.Exec();
    query.Free();
  }
  TLockGuard<TContainerLock> guard(*this);
  TQuotaBoostList& list = GetList(key);
  for (int i = list.Count() - 1; i >= 0; --i)
    if (SameSecond(list.Items(i)->Effective, boost.Effective)) list.Delete(i);
}

void TCoreQuotaBoostDict::LoadBoosts() {
  Clear();
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery("SELECT * FROM QUOTA_BOOST ORDER BY EFFECTIVE DESC");
  while (db.Next()) {
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold.SetIn(db.GetFieldByNameAsInt("THRESHOLD_IN"));
    boost->Threshold.SetOut(db.GetFieldByNameAsInt("THRESHOLD_OUT"));
    boost->Effective = db.GetFieldByNameAsDateTime("EFFECTIVE");
    boost->Comment = db.GetFieldByNameAsString("COMMENT");
    const uint64_t key = MakeQuotaBoostKey(static_cast<uint32_t>(db.GetFieldByNameAsInt64("RULE_ID")),
                                           static_cast<uint32_t>(db.GetFieldByNameAsInt64("QUOTA_ID")));
    GetList(key).Add(std::move(boost));
  }
  query.Free();
}

void TCoreQuotaBoostDict::LoadBoostsLocked() {
  TLockGuard<TContainerLock> guard(*this);
  LoadBoosts();
}

void TCoreQuotaBoostDict::DeleteBoostsOf(TQuotaBoostOwner owner, uint32_t id) {
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    db.ExecSQL((owner == TQuotaBoostOwner::boRule ? "DELETE FROM QUOTA_BOOST WHERE RULE_ID = "
                                                  : "DELETE FROM QUOTA_BOOST WHERE QUOTA_ID = ") +
               std::to_string(id));
  }
  LoadBoosts();
}

void TCoreQuotaBoostDict::DeleteBoostsOfLocked(TQuotaBoostOwner owner, uint32_t id) {
  TLockGuard<TContainerLock> guard(*this);
  DeleteBoostsOf(owner, id);
}
