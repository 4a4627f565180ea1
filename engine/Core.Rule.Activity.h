// What changes rules without the administrator: validity dates and schedules switch rules on
// and off, quotas set their streams' rates, and notices report the changes by mail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Rule.h"
#include "Core.Notifications.h"
#include "DateUtils.h"

// Whether the rule's validity dates let it act at now: always; before or from its date; or on
// its day of each month (the last day of a shorter month).
bool IsRuleValid(const TCommonRuleItem& rule, TDateTime now);

// Replaces each back-quoted fragment of a notice body by the text of its query's rows (each
// column as its name, a blank, its value and CR LF; each row ending with one more CR LF), or
// by the error's message when the query fails. The queries may only read; text that a result
// brings in is never expanded again. Takes the database lock.
void ExpandQueries(std::string& body);

// A rate notice that applies, as a quota evaluation found it under the engine's locks: it is
// made (its queries run) and queued by SendRateNotices once they are released, so that no
// frame waits for the database.
struct TRuleNotice {
  uint32_t ID = 0;  // the template's
  std::string RuleName, Recipient, Subject, Template;
  TRateNoticeValues Values;
};
// Runs each notice's queries, fills it and queues it for mail; one that fails is logged and
// skipped.
void SendRateNotices(const std::vector<TRuleNotice>& notices);
