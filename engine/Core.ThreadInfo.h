// The registry of the running packet threads, keyed by adapter ID: the adapter handle of a
// bridge partner, and the thread to post bridge changes to.
#pragma once

#include <cstdint>
#include <string>

#include "Core.Types.h"
#include "Messages.h"

// The thread message that makes a packet thread re-apply bridging.
constexpr uint32_t WM_BRIDGES_CHANGED = WM_USER + 1;

struct TCoreThreadInfoItem {
  std::string Name;
  uint64_t Handle = 0;
  TThreadID ThreadID = 0;
};

// Owns its items. Callers bracket every use with Lock and Unlock.
class TCoreThreadInfoList : public TLockableAssocObjectList<uint32_t, TCoreThreadInfoItem> {
 public:
  // Under the lock, posts the message with zero parameters to every registered thread; a
  // post that fails is ignored.
  void PostToAll(uint32_t Msg);
};

extern TCoreThreadInfoList CoreThreadInfoList;

// Logs a warning about a driver call that failed while undoing or feeding a packet thread's
// set-up; silent while the adapter list is changing, when such calls fail on vanished adapters.
void LogDriverWarning(std::string Msg);
