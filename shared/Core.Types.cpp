#include "Core.Types.h"

#include <array>
#include <cerrno>

#include "Common.Error.h"

TCoreLocalAddrList CoreLocalAddrList;

// ---- Lock order -----------------------------------------------------------------------------

namespace lock_order {

namespace {

// How often the calling thread holds a writer lock of each rank.
std::array<int, 32>& HeldWriterRanks() noexcept {
  thread_local std::array<int, 32> held{};
  return held;
}

}  // namespace

}  // namespace lock_order

void TWriterLock::Lock() {
  const auto rank = static_cast<size_t>(FRank);
  std::array<int, 32>& held = lock_order::HeldWriterRanks();
  if (!FCriticalSection.HeldByCurrentThread()) {
    if (lock_order::HeldListLocks() != 0)
      throw ELockOrderError(Format("Writer lock of rank %d taken while a list lock is held", static_cast<int>(rank)));
    for (size_t r = rank; r < held.size(); ++r)
      if (held[r] != 0)
        throw ELockOrderError(Format("Writer lock of rank %d taken after one of rank %d", static_cast<int>(rank),
                                     static_cast<int>(r)));
  }
  FCriticalSection.Enter();
  ++held[rank];
}

void TWriterLock::Unlock() {
  if (!FCriticalSection.HeldByCurrentThread()) throw Exception("Unlock without Lock");
  --lock_order::HeldWriterRanks()[static_cast<size_t>(FRank)];
  FCriticalSection.Leave();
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
