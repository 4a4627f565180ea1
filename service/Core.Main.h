// Process-wide values of the engine host: written by the engine start, the watch thread and
// the command server, read without a lock by the packet path and the driver calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "orvapi.h"

namespace Core::Main {

// The handle OpenFilterDriver returned; not reset when the driver is closed.
extern std::atomic<HANDLE> DriverHandle;
// TCP port of the command server; also tells command traffic on the packet path.
extern uint16_t CommandPortNo;
// True while the packet threads restart after an adapter-list change.
extern std::atomic<bool> AdapterListChanging;
// Timer tick of the last request for real-time usage.
extern std::atomic<uint32_t> LastRealTimeUsageTick;

// Set when "CommandPort" was present but could not be read as an integer; the first engine
// start logs it.
extern bool CommandPortReadFailed;

// The registry key that holds "CommandPort".
extern const char* const ServiceParametersKey;

// Reads CommandPortNo from the registry (program start, before any other thread runs).
void ReadCommandPort();

}  // namespace Core::Main
