// The driver's control device as a direct call in this process: the operations that the
// packet-filter API library uses when the driver runs inside the same program (tests, and
// the engine's tests over the real driver with fake adapters).
#pragma once

#include "OrvDevice.h"

const TOrvDeviceOps* InProcessDeviceOps();
