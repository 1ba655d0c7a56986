// Not built yet: the daily-quota rule.
#include "diagnostics/dailyquota.h"

const QuotaFamily lagQuota = {"responseLagDayTimes", "responseLagDate", "responseLagMaxTimes", 2, "responseLagMaxDayTimes", 2, false};
const QuotaFamily infoQuota = {"responseDayTimes", "responseInfoDate", "responseMaxTimes", 6, "responseMaxDayTimes", 6, true};
const QuotaFamily dumpQuota = {"responseDumpDayTimes", "responseDumpDate", "responseDumpMaxTimes", 2, "responseDumpMaxDayTimes", 2, false};
bool quotaDecision(quint32, int, int, int, int, int, int *) { return false; }
bool quotaAdmits(const QuotaFamily &, quint32, int *) { return false; }
void quotaCount(const QuotaFamily &, quint32 &, int) {}
