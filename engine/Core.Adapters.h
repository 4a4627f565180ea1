// The adapters bound to TCP/IP that the driver reports, rebuilt from the driver at every
// engine start and adapter-list change, and written to the table ADAPTER so that the
// administration console can name the adapters that rules and bridges refer to.
#pragma once

#include <memory>
#include <string>

#include "Common.Adapters.h"
#include "Core.Types.h"

class TCoreAdapterItem : public TCommonAdapterItem {
 public:
  // The adapter's internal name as the driver reports it; its hash is the adapter ID.
  const std::string& InternalName() const { return FInternalName; }
  void SetInternalName(std::string value) { FInternalName = std::move(value); }

  // A copy of every property and of the internal name.
  std::unique_ptr<TCoreAdapterItem> Clone() const;

 private:
  std::string FInternalName;
};

// The adapter ID: the hash of the internal name's bytes.
uint32_t AdapterIDOf(const std::string& InternalName);

// Why an engine start fails when the driver refuses an adapter; %s is its name.
inline constexpr const char* SAdapterNotTaken =
    "Adapter %s could not be taken from the network driver: another client of the driver may filter it; "
    "orvdrv's log (syslog ident orvdrv) names the process that holds it";

class TCoreAdapterList : public TCoreManagedObjectList<TCoreAdapterItem> {
 public:
  TCoreAdapterList() { SetLockRank(lock_order::TListRank::lrAdapters); }

  // Rebuilds the list from the driver and rewrites the table ADAPTER from it, leaving out the
  // WAN miniports. When the driver lists no adapter at all the table keeps its rows. Raises
  // "Error enumerating adapters" when the driver cannot be asked. The caller holds the lock.
  void Refresh();
  // Refresh in two steps, so that the adapters are used before the database has the table:
  // the list from the driver (false when it listed no adapter at all, so that the table
  // keeps its rows), then the table from the list. A database that cannot be written for now
  // keeps the old table and is logged. StoreTable takes the list's lock only to copy the
  // rows: the caller need not hold it, and readers of the list do not wait for the database.
  bool ReadDriverList();
  void StoreTable();
  // Takes the adapter's channel in the driver for this client (its packet event cleared):
  // false when the driver refuses it and goes on listing the adapter, which another client
  // then holds (the driver fails the request as any other; its log says who holds it). An
  // adapter that is attached but not yet running is refused for a moment and is tried again
  // (up to 100 ms); one that the driver no longer lists counts as taken, since the change of
  // its list restarts the adapters' threads anyway.
  static bool TakeChannel(const TCoreAdapterItem& item);

 protected:
  std::string GetTableName() const override { return "ADAPTER"; }

 private:
  void WriteTable();
};

extern TCoreAdapterList CoreAdapterList;
