// The files that the administrator uploads for the usage page, kept in the table WEBFILE: the
// file's name as it stands in a request path, and its bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Common.WebFiles.h"
#include "Core.Types.h"

class TCoreWebFileItem : public TCommonWebFileItem {
 public:
  // The bytes as one copy that the answers being sent share, made when none is alive; with the
  // list's lock held.
  std::shared_ptr<const std::string> SharedBytes() const;
  // Bytes changed: later answers take a new copy.
  void ForgetSharedBytes() { FShared.reset(); }

 private:
  mutable std::weak_ptr<const std::string> FShared;
};

// Ordered by ID. Loaded at engine start and reload after every other list.
class TCoreWebFileList : public TCoreManagedObjectList<TCoreWebFileItem> {
 public:
  TCoreWebFileList() { SetLockRank(lock_order::TListRank::lrWebFiles); }

 protected:
  std::unique_ptr<TCoreWebFileItem> LoadItem() override;
  std::string GetTableName() const override { return "WEBFILE"; }
  void GetFieldList(std::vector<std::string>& fields) const override { fields.push_back("BYTES"); }
  void BindParams(const TCoreWebFileItem& item) override;
  void AssignEdit(TCoreWebFileItem& live, const TCoreWebFileItem& copy) override;
};

// The one list, alive for the whole process.
extern TCoreWebFileList CoreWebFileList;
