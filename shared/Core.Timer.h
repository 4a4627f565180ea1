// The timer thread's module; its tick lives in Core.Timer.Tick.h.
#pragma once

#include "Core.Timer.Tick.h"
