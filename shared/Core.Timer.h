// TCoreTimer: the thread that counts the tick (Core.Timer.Tick.h) and runs the service's
// periodic jobs. Each pass adds 1 to the tick, waits one period on the terminate event, then
// runs, in the order of registration, every job whose interval divides the tick; each job runs
// whatever the one before it did. A job that fails because the database cannot be used for
// now (busy, full, read-only, ...) is logged as an error when it starts failing and once more
// when it works again; any other failure is logged as critical, which ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "Core.Timer.Tick.h"
#include "Core.Types.h"

class TCoreTimer : public TWaitableThread {
 public:
  using TTimerMethod = std::function<void()>;

  // One registered job: its interval in ticks, the call, the key of the member it calls, the
  // class name of its object, for the error report, and whether it fails for want of the
  // database.
  class TTimerItem {
   public:
    TTimerItem(uint32_t interval, TTimerMethod method, std::string key, std::string className)
        : FInterval(interval), FMethod(std::move(method)), FKey(std::move(key)), FClassName(std::move(className)) {}
    uint32_t Interval() const { return FInterval; }
    const std::string& Key() const { return FKey; }
    const std::string& ClassName() const { return FClassName; }
    void Run() const { FMethod(); }

    // Timer thread only, under the list's lock.
    bool Failing = false;

   private:
    uint32_t FInterval;
    TTimerMethod FMethod;
    std::string FKey;
    std::string FClassName;
  };

  static constexpr uint32_t DefaultPeriod = 1000;

  // Tick 0, no jobs; the loop starts once the thread is started (StartThread). Tests may
  // shorten the period; the service runs at 1000 ms.
  explicit TCoreTimer(uint32_t periodMs = DefaultPeriod);

  // Registers object.method to run every interval ticks (1 or more, else
  // EArgumentOutOfRangeException). The same member may be added more than once; each runs.
  template <class C>
  void AddTimer(C& object, void (C::*method)(), uint32_t interval) {
    AddTimerItem(interval, [&object, method] { (object.*method)(); }, MethodKey(method), ObjectClassName(object));
  }
  // Removes every job that calls this member, whatever its object.
  template <class C>
  void RemoveTimer(void (C::*method)()) {
    RemoveTimerItems(MethodKey(method));
  }

  uint32_t Tick() const { return CoreTimerTick(); }
  int JobCount();

  // The readable class name of an object: its dynamic type.
  template <class C>
  static std::string ObjectClassName(const C& object) {
    return ClassNameOf(typeid(object));
  }

 protected:
  void Execute() override;

 private:
  template <class C>
  static std::string MethodKey(void (C::*method)()) {
    std::string key(typeid(C).name());
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(&method), sizeof method);
    return key;
  }
  static std::string ClassNameOf(const std::type_info& type);
  void AddTimerItem(uint32_t interval, TTimerMethod method, std::string key, std::string className);
  void RemoveTimerItems(const std::string& key);
  void RunJobs(uint32_t tick);
  void RunJob(TTimerItem& item);

  const uint32_t FPeriod;
  TLockableGenericObjectList<TTimerItem> FTimers;
};

// The running engine's timer; null while the engine is not running.
extern TCoreTimer* CoreTimer;
