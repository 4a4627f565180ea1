/*
 * Shared helpers for locking, database work and XML copies of objects. Snapshot and Restore are a
 * pair and must agree on the node name. WriteAtomically holds the database lock around its whole
 * transaction.
 */
#include "Core.Types.h"

#include <cerrno>

#include "Common.Error.h"

TCoreLocalAddrList CoreLocalAddrList;

TWriterLock& ConfigurationWriterLock() noexcept {
  static TWriterLock lock;
  return lock;
}

TWaitableThread::TWaitableThread() {
  if (FTerminateEvent.Handle() == INVALID_HANDLE) RaiseLastOSError();
}

namespace managed_detail {

TCoreDB& Database() {
  if (CoreDB == nullptr) RaiseHardError("Database is not open");
  return *CoreDB;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  // The last line gets a line break too: A and B give A, CR LF, B, CR LF.
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

TQueryGuard::~TQueryGuard() {
  if (FFreed) return;
  try {
    FDB.FreeQuery();
  } catch (...) {
    // Finalising repeats the error of the failed step, which is already on its way.
  }
}

void TQueryGuard::Free() {
  // Marked first: if FreeQuery throws, the error reaches the caller and the destructor does not
  // free again.
  FFreed = true;
  FDB.FreeQuery();
}

std::string Snapshot(const TRemotable& item) {
  std::ostringstream out;
  TXMLWriter writer(out);
  writer.OpenNode("item");
  item.SaveToXML(writer);
  writer.Flush();
  return out.str();
}

std::function<void(const std::string& table)> WriteProbe;

void WriteAtomically(const std::string& table, const std::function<void()>& work) {
  TCoreDB& db = Database();
  TDBLockGuard lock(db);
  RunAtomically(db, [&] {
    // Inside the transaction, so an exception from the probe fails it before work has run.
    if (WriteProbe) WriteProbe(table);
    work();
  });
}

void Restore(TRemotable& item, const std::string& snapshot) {
  std::istringstream in(snapshot);
  TXMLReader reader(in);
  reader.Load();
  reader.OpenNode("item");
  item.LoadFromXML(reader);
}

}  // namespace managed_detail
