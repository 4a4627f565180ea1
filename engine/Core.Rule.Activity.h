// What changes rules without the administrator: validity dates and schedules switch rules on
// and off, quotas set their streams' rates, and notices report the changes by mail.
#pragma once

#include <string>

#include "Common.Rule.h"
#include "DateUtils.h"

// Whether the rule's validity dates let it act at now: always; before or from its date; or on
// its day of each month (the last day of a shorter month).
bool IsRuleValid(const TCommonRuleItem& rule, TDateTime now);

// Replaces each back-quoted fragment of a notice body by the text of its query's rows (each
// column as its name, a blank, its value and CR LF; each row ending with one more CR LF), or
// by the error's message when the query fails. The queries may only read; text that a result
// brings in is never expanded again. Takes the database lock.
void ExpandQueries(std::string& body);
