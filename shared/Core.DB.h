// The service's database: Lumora.DB in the machine-wide data folder, whose schema is created
// and upgraded step by step to version 10 on every opening.
#pragma once

#include <functional>
#include <string>

#include "General.SQLiteDB.h"

class TCoreDB : public TSQLiteDBEx {
 public:
  static constexpr int SchemaVersion = 10;
  // How long a statement waits for a database that another connection holds, at most; a
  // command's whole wait for the database is bounded by it too.
  static constexpr int BusyTimeoutMs = 10000;

  // $LM_ROOT/var/lib/Orvanta/Lumora/Lumora.DB
  static std::string DefaultFileName();

  explicit TCoreDB(std::string FileName = DefaultFileName());

  // Creates the folder, opens the file, brings the schema up to date, and from then on binds
  // every empty string and byte array as NULL.
  void Open() override;
  // The folder is made again first, when it went with the file.
  TFileReplacement ReopenIfReplaced() override;

 protected:
  void UpgradeSchema() override;
  int MaxSchemaVersion() const override { return SchemaVersion; }
  std::vector<std::string> RequiredTables() const override;
  // The connection's options, the base block, then every step up to version Target; each
  // step runs in one transaction together with its version bump.
  void UpgradeSchemaTo(int Target);

 private:
  void ForceFolder();
};

// Runs Work in one transaction of the locked database; anything that raises rolls it back.
void RunAtomically(TSQLiteDB& DB, const std::function<void()>& Work);

// Binds empty strings as the empty text they are, not as NULL, while it lives: for columns
// that refuse NULL. The caller holds the database lock.
class TKeepEmptyStrings {
 public:
  explicit TKeepEmptyStrings(TSQLiteDB& db) : FDB(db), FFormer(db.NullEmptyStrings()) { FDB.SetNullEmptyStrings(false); }
  ~TKeepEmptyStrings() { FDB.SetNullEmptyStrings(FFormer); }
  TKeepEmptyStrings(const TKeepEmptyStrings&) = delete;
  TKeepEmptyStrings& operator=(const TKeepEmptyStrings&) = delete;

 private:
  TSQLiteDB& FDB;
  bool FFormer;
};

// The one connection of the running engine; set and cleared by the engine's start and stop.
extern TCoreDB* CoreDB;
