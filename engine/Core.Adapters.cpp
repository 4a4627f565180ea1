#include "Core.Adapters.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Core.Logger.h"
#include "Core.Main.h"
#include "orvapi.h"

TCoreAdapterList CoreAdapterList;

std::unique_ptr<TCoreAdapterItem> TCoreAdapterItem::Clone() const {
  auto copy = std::make_unique<TCoreAdapterItem>();
  AssignTo(*copy);
  copy->FInternalName = FInternalName;
  return copy;
}

uint32_t AdapterIDOf(const std::string& InternalName) {
  return HashBuffer(InternalName.data(), static_cast<int32_t>(InternalName.size()));
}

namespace {

// The text of a fixed-size name field, up to its first zero; a field without one is taken
// whole, never read past.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

void TCoreAdapterList::Refresh() {
  if (ReadDriverList()) StoreTable();
}

bool TCoreAdapterList::ReadDriverList() {
  Clear();
  auto record = std::make_unique<AdapterListRecord>();
  std::memset(record.get(), 0, sizeof(AdapterListRecord));
  const HANDLE driver = Core::Main::DriverHandle.load();
  if (!GetTcpipBoundAdaptersInfo(driver, record.get())) RaiseHardError("Error enumerating adapters");
  if (record->Count == 0) return false;
  // The count comes from the driver; the record holds no more entries than its arrays.
  const uint32_t count = std::min<uint32_t>(record->Count, ADAPTER_LIST_SIZE);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = FieldText(record->InternalNames[i], ADAPTER_NAME_SIZE);
    if (IsNdiswanIp(name.c_str()) || IsNdiswanIpv6(name.c_str()) || IsNdiswanBh(name.c_str())) continue;
    auto item = std::make_unique<TCoreAdapterItem>();
    item->Handle = record->Handles[i];
    std::memcpy(item->HWAddr.FValue.data(), record->CurrentAddress[i], 6);
    item->Medium = record->Medium[i];
    item->MTU = record->MTU[i];
    item->SetID(AdapterIDOf(name));
    char friendly[ADAPTER_NAME_SIZE] = {};
    if (ConvertWindows2000AdapterName(name.c_str(), friendly, sizeof friendly))
      item->SetName(FieldText(friendly, sizeof friendly));
    item->SetInternalName(std::move(name));
    Add(std::move(item));
  }
  return true;
}

bool TCoreAdapterList::TakeChannel(const TCoreAdapterItem& item) {
  const HANDLE driver = Core::Main::DriverHandle.load();
  auto record = std::make_unique<AdapterListRecord>();
  for (int attempt = 0;; ++attempt) {
    if (SetPacketEvent(driver, item.Handle, nullptr)) return true;
    std::memset(record.get(), 0, sizeof(AdapterListRecord));
    if (!GetTcpipBoundAdaptersInfo(driver, record.get())) return false;
    const uint32_t count = std::min<uint32_t>(record->Count, ADAPTER_LIST_SIZE);
    bool listed = false;
    // By member, not through a pointer: the record is packed.
    for (uint32_t i = 0; i < count && !listed; ++i) listed = record->Handles[i] == item.Handle;
    if (!listed) return true;
    if (attempt == 4) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TCoreAdapterList::StoreTable() {
  // The table shows the adapters to the console: a database that cannot be written for now
  // keeps the old one, and the adapters are used all the same.
  try {
    WriteTable();
  } catch (const std::exception& e) {
    if (!IsDatabaseOutage(e)) throw;
    if (CoreLogger != nullptr) CoreLogger->LogError(Format("The adapter list could not be stored: %s", e.what()));
  }
}

void TCoreAdapterList::WriteTable() {
  struct TRow {
    uint32_t ID;
    std::string InternalName, Name;
  };
  std::vector<TRow> rows;
  {
    TLockGuard<TContainerLock> guard(*this);
    for (const TCoreAdapterItem* item : *this) rows.push_back({item->ID(), item->InternalName(), item->Name()});
  }
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  // One transaction, so the console never reads a half-written table; an adapter without a
  // friendly name keeps its row with an empty DESC.
  TKeepEmptyStrings keep(db);
  RunAtomically(db, [&] {
    db.ExecSQL("DELETE FROM ADAPTER");
    managed_detail::TQueryGuard query(db);
    db.OpenQuery("INSERT OR IGNORE INTO ADAPTER (ID, NAME, DESC) VALUES (:ID, :NAME, :DESC)");
    for (const TRow& row : rows) {
      db.SetParamByNameAsInt64("ID", row.ID);
      db.SetParamByNameAsString("NAME", row.InternalName);
      db.SetParamByNameAsString("DESC", row.Name);
      db.Exec();
    }
    query.Free();
  });
}
