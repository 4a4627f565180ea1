/*
 * Runs registered jobs on one thread, paced by a shared tick counter. Adding, removing and
 * counting jobs take the same list lock that a pass holds while its jobs run, so from another
 * thread they wait until the pass is over. A job's failure becomes a log entry, or a line on
 * stderr while no logger exists.
 */
#include "Core.Timer.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "Common.Error.h"
#include "Core.Logger.h"
#include "General.SQLiteDB.h"

TCoreTimer* CoreTimer = nullptr;

TCoreTimer::TCoreTimer(uint32_t periodMs) : FPeriod(periodMs) {
  SetCoreTimerTick(0);
  // The jobs run under it, and take whatever locks they need.
  FTimers.LeaveLockOrder();
}

std::string TCoreTimer::ClassNameOf(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter; when it fails, the
  // raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void TCoreTimer::AddTimerItem(uint32_t interval, TTimerMethod method, std::string key, std::string className) {
  // RunJobs takes the tick modulo the interval, so zero would divide by zero there.
  if (interval == 0) throw EArgumentOutOfRangeException(SArgumentOutOfRange);
  auto item = std::make_unique<TTimerItem>(interval, std::move(method), std::move(key), std::move(className));
  TLockGuard<TContainerLock> guard(FTimers);
  FTimers.Add(std::move(item));
}

void TCoreTimer::RemoveTimerItems(const std::string& key) {
  TLockGuard<TContainerLock> guard(FTimers);
  // Backwards, so that a deletion moves only entries already checked.
  for (int i = FTimers.Count() - 1; i >= 0; --i)
    if (FTimers.Items(i)->Key() == key) FTimers.Delete(i);
}

int TCoreTimer::JobCount() {
  TLockGuard<TContainerLock> guard(FTimers);
  return FTimers.Count();
}

namespace {

void LogFromTimer(TLogItemSeverity severity, std::string text) {
  if (CoreLogger != nullptr)
    CoreLogger->Log(std::move(text), severity);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

void TCoreTimer::RunJobs(uint32_t tick) {
  TLockGuard<TContainerLock> guard(FTimers);
  for (int i = 0; i < FTimers.Count(); ++i) {
    TTimerItem& item = *FTimers.Items(i);
    // A job of interval 5 runs at ticks 5, 10 and so on; the first pass has tick 1, so only jobs
    // of interval 1 run in it.
    if (tick % item.Interval() == 0) RunJob(item);
  }
}

void TCoreTimer::RunJob(TTimerItem& item) {
  try {
    item.Run();
  } catch (const std::exception& e) {
    if (!IsDatabaseOutage(e)) {
      // The next flush stores it and ends the process.
      LogFromTimer(TLogItemSeverity::isCritical, Format("Unexpected exception in %s: %s", item.ClassName(), e.what()));
    } else if (!item.Failing) {
      item.Failing = true;
      LogFromTimer(TLogItemSeverity::isError, Format("Database unavailable in %s: %s", item.ClassName(), e.what()));
    }
    return;
  } catch (...) {
    LogFromTimer(TLogItemSeverity::isCritical,
                 Format("Unexpected exception in %s: %s", item.ClassName(), "unknown exception"));
    return;
  }
  if (item.Failing) {
    item.Failing = false;
    LogFromTimer(TLogItemSeverity::isInfo, Format("Database available again in %s", item.ClassName()));
  }
}

void TCoreTimer::Execute() {
  while (!Terminated()) {
    const uint32_t tick = CoreTimerTick() + 1;
    SetCoreTimerTick(tick);
    // Readers already see the new tick during this wait. Termination ends it early, and the jobs
    // due at this tick are then not run.
    if (FTerminateEvent.WaitFor(FPeriod) != TWaitResult::wrTimeout) break;
    try {
      RunJobs(tick);
    } catch (const std::exception& e) {
      // Logged as critical: the next flush stores it and ends the process.
      LogFromTimer(TLogItemSeverity::isCritical, e.what());
    }
  }
}
