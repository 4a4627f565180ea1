// TCoreHostNameResolver: the thread that gives the streams of rules tracking by IP address the
// host names of their addresses. Once a minute it collects the addresses of the streams that
// need a name, then looks them up one at a time, a second apart, and stores each result (an
// empty one too) in every stream with that address. The rule list's lock is held only while
// the streams are walked, never during a lookup, so a slow name server holds up this thread
// alone.
#pragma once

#include <cstdint>
#include <string>

#include "Core.Types.h"
#include "IPUtil.h"

class TCoreRuleStreamItem;

class TCoreHostNameResolver : public TWaitableThread {
 public:
  // The wait before each update and the wait before each lookup, in milliseconds; tests
  // shorten them.
  static inline uint32_t UpdateInterval = 60000;
  static inline uint32_t LookupInterval = 1000;

  // Made with StartThread; the first update runs one UpdateInterval later.
  TCoreHostNameResolver() = default;

  // One update: the addresses of the streams that need a name, each looked up after a wait of
  // LookupInterval; ends early when the thread is told to stop.
  void UpdateNames();

  // The name a reverse lookup found for addr, or an empty text when it found none or only the
  // address in numeric form again.
  static std::string LookUpHostName(const TIPAddr& addr);

 protected:
  void Execute() override;

 private:
  // Under the rule list's lock, calls visit for every stream of the rules tracking by source
  // or destination address that needs a name, rule by rule in list order, each rule's streams
  // in the order of its stream list.
  template <class F>
  void ForEachNamelessStream(F&& visit);
};

// The running engine's resolver; null while the engine is not running.
extern TCoreHostNameResolver* CoreHostNameResolver;
