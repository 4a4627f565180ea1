// The packet-filter API library: the operations through which the service reaches the
// driver's control device, whether the driver runs in this process or in the orvdrv process.
// Every operation that returns BOOL returns nonzero on success. An adapter's mode, events and
// queue belong to the first handle that sets its mode or an event, until that handle closes:
// through another handle, SetAdapterMode, SetPacketEvent, ReadPackets and
// FlushAdapterPacketQueue fail meanwhile, as any failed request does (the driver's log says
// which process holds the adapter).
#pragma once

#include <cstdint>

#include "DriverRecords.h"
#include "OrvDevice.h"

class TEvent;

using BOOL = int;
using HANDLE = void*;

#if defined(__GNUC__)
#define ORVAPI __attribute__((visibility("default")))
#else
#define ORVAPI
#endif

// Registers the control device of a driver in this process; OpenFilterDriver then uses it
// instead of the socket. nullptr removes it. Handles opened before keep their device.
ORVAPI void OrvSetLocalDevice(const TOrvDeviceOps* ops);

// Opens the driver by its name ("ORVDRV"); nullptr when it cannot be reached.
ORVAPI HANDLE OpenFilterDriver(const char* name);
ORVAPI void CloseFilterDriver(HANDLE driver);
// False when the handle does not reach a driver of this interface.
ORVAPI BOOL IsDriverLoaded(HANDLE driver);
// A descriptor that polls readable once the handle has lost its driver for good (the driver's
// process ended, or the connection broke); from then on every call through the handle fails
// and a new handle must be opened. -1 for a driver in this process, which cannot go away on
// its own. It belongs to the handle and is closed with it.
ORVAPI int GetDriverLostHandle(HANDLE driver);

ORVAPI BOOL GetTcpipBoundAdaptersInfo(HANDLE driver, AdapterListRecord* adapters);
ORVAPI BOOL SetAdapterMode(HANDLE driver, const AdapterModeRecord* mode);
// The event (nullptr: none) is signalled when frames of the adapter wait.
ORVAPI BOOL SetPacketEvent(HANDLE driver, ADAPTER_HANDLE adapter, TEvent* event);
// Reads up to Requested waiting frames into the buffers; nonzero when at least one was read,
// with Done set.
ORVAPI BOOL ReadPackets(HANDLE driver, PacketBatchRequest* request);
ORVAPI BOOL FlushAdapterPacketQueue(HANDLE driver, ADAPTER_HANDLE adapter);
ORVAPI BOOL GetHwPacketFilter(HANDLE driver, ADAPTER_HANDLE adapter, uint32_t* filter);
ORVAPI BOOL SetHwPacketFilter(HANDLE driver, ADAPTER_HANDLE adapter, uint32_t filter);
ORVAPI BOOL SendPacketsToAdapter(HANDLE driver, const PacketBatchRequest* request);
ORVAPI BOOL SendPacketsToMstcp(HANDLE driver, const PacketBatchRequest* request);
// The event (nullptr: none) is signalled when the adapter list changes.
ORVAPI BOOL SetAdapterListChangeEvent(HANDLE driver, TEvent* event);
ORVAPI BOOL SetPacketFilterTable(HANDLE driver, const FilterTable* table);
ORVAPI BOOL ResetPacketFilterTable(HANDLE driver);

// Whether an internal adapter name is that of a WAN miniport of the kind.
ORVAPI BOOL IsNdiswanIp(const char* adapterName);
ORVAPI BOOL IsNdiswanIpv6(const char* adapterName);
ORVAPI BOOL IsNdiswanBh(const char* adapterName);
// The friendly name of an adapter (its interface name) from its internal name, which the
// hosts form as "\DEVICE\{<name-based GUID of the interface name>}" (AdapterName.h); false
// when no interface of this network namespace has that internal name, or the name does not
// fit.
ORVAPI BOOL ConvertWindows2000AdapterName(const char* adapterName, char* friendlyName, uint32_t size = 256);
