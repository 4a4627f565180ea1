// Database maintenance: deletes the usage rows, quota boosts and event-log entries older than
// the keep period of the settings, the streams left without usage, and the single-address
// entries that no stream carries any more from the groups that ask for it; then brings the
// rule list's streams, the groups and the boosts back in line with the database. The settings'
// maintenance handler (TCoreSettings::SetMaintenanceHandler), run daily, at engine start and
// reload, and after new settings are saved.
#pragma once

#include <optional>

#include "Common.Settings.h"
#include "DateUtils.h"

// The first day whose rows a keep period keeps, counted back from today (calendar months
// clipped to the target month's length); none when everything is kept.
std::optional<TDate> MaintenanceCutOff(TDBKeepRecords keep, TDate today);

// One run, as the handler: takes the settings lock and the others itself, in the lock order.
// A database error ends the run at the failing statement and passes on; the rows deleted
// before it stay deleted.
void MaintainCoreDatabase();
// The same with now as the time of the run (tests choose it).
void MaintainCoreDatabaseAt(TDateTime now);
