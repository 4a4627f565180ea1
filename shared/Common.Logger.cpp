/*
 * The message is taken by value and moved into the entry.
 */
#include "Common.Logger.h"

TCommonLogItem::TCommonLogItem(std::string msg, TLogItemSeverity severity)
    : Msg(std::move(msg)), TimeStamp(Now()), Severity(severity) {}
