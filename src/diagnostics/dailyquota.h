// The daily-quota rule shared by the lag, information and dump families: a
// run counter in the monitor plus a day count and a day of the month in the
// application's settings subkey.
//
// Only the day of the month is stored, so a count made on the same day of an
// earlier month is taken as today's. Everything here runs on the monitor
// thread; the registry values are read and written without inter-process
// coordination. No function reports an error: a value that is not a number
// counts as 0, and with no application group nothing is written.
#pragma once

#include <QString>
#include <QtGlobal>

class KDcInfoC;
class KOncePerProcessSetting;

struct QuotaFamily {
    const char *dayCountKey;
    const char *dayKey;
    const char *runLimitKey;
    int runLimitDefault;
    const char *dayLimitKey;
    int dayLimitDefault;
    // A family that reads its limits once per process keeps them here, one
    // pair of its own (the information family); null: read at every event.
    const KOncePerProcessSetting *keptRunLimit;
    const KOncePerProcessSetting *keptDayLimit;
};

extern const QuotaFamily lagQuota;
extern const QuotaFamily infoQuota;
extern const QuotaFamily dumpQuota;

// The decision alone, over values: true when admitted. effectiveDayCount is
// the stored count, or 0 when the stored day is not today.
bool quotaDecision(quint32 runCounter, int runLimit, int dayCount, int storedDay, int today, int dayLimit,
                   int *effectiveDayCount = nullptr);

// Steps 1 to 4 against the settings store; dayCountOut receives the count to
// increase when admitted. Limits of a family that reads them once per
// process are looked up the first time each is needed and then kept.
bool quotaAdmits(const QuotaFamily &family, quint32 runCounter, int *dayCountOut);
// Step 5: counts the event (run counter, day count and today's day written).
void quotaCount(const QuotaFamily &family, quint32 &runCounter, int dayCount);

// What comes before every gated event, in this order: the percent gate
// (gateValue as passesPercentGate reads it) passes, then the data-collection
// service is there. The service, or nullptr when the event is not posted.
KDcInfoC *gatedService(const QString &gateValue);
// gatedService, then the family's quota admits the event, which is counted
// (quotaCount). The service, or nullptr with nothing counted.
KDcInfoC *countedService(const QString &gateValue, const QuotaFamily &family, quint32 &runCounter);
