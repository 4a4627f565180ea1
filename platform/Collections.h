// Run-time pieces of the generic containers: the kind of change that a container reports to
// its notification, and the two errors that containers raise.
#pragma once

#include "SysUtils.h"

enum class TCollectionNotification : uint8_t { cnAdded, cnExtracted, cnRemoved };

LM_DECLARE_EXCEPTION(EListError, Exception);
LM_DECLARE_EXCEPTION(EArgumentOutOfRangeException, Exception);

inline constexpr const char* SDuplicatesNotAllowed = "Duplicates not allowed";
inline constexpr const char* SArgumentOutOfRange = "Argument out of range";
