// The flow cache: per TCP or UDP flow the verdict and rule position that the static filter
// table gave, so the table runs once per flow. A flow has one entry for both directions (local
// is the source of an outgoing frame, the destination of an incoming one); entries idle for
// more than 15 seconds go at the next purge, which runs at most once a second per table.
#pragma once

#include <cstdint>

#include "DriverRecords.h"
#include "FilterKernel.h"
#include "FilterTable.h"

NTSTATUS CreateFlowCache();
void DestroyFlowCache();

bool FlowCacheOn();
void SetFlowCache(uint32_t value);  // nonzero: on; turning it off keeps the entries

// The verdict of a frame as EvaluateFilterTable gives it, from the cache when the flow is in it.
uint32_t CachedClassify(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b);
// Empties both flow tables; after every change of the filter table.
void PurgeFlowCaches();

// Entries in the two tables (for tests).
uint32_t FlowEntryCount(uint32_t family);
