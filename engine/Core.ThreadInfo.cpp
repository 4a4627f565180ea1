/*
 * Posts messages to the registered packet threads and drops driver warnings while adapters change
 * or no logger exists.
 */
#include "Core.ThreadInfo.h"

#include "Core.Logger.h"
#include "Core.Main.h"

TCoreThreadInfoList CoreThreadInfoList;

void TCoreThreadInfoList::PostToAll(uint32_t Msg) {
  // Packet threads add and remove their items under this same lock, so none vanishes mid-loop.
  TLockGuard<TContainerLock> guard(*this);
  for (int i = 0; i < Count(); ++i) PostThreadMessage(Values(i)->ThreadID, Msg);
}

void LogDriverWarning(std::string Msg) {
  if (!Core::Main::AdapterListChanging.load() && CoreLogger != nullptr) CoreLogger->LogWarning(std::move(Msg));
}
