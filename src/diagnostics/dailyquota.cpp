#include "diagnostics/dailyquota.h"

#include "platform/qmxlite.h"
#include "settings/monitorsettings.h"

#include <QDate>
#include <QSettings>

const QuotaFamily lagQuota = {"responseLagDayTimes", "responseLagDate", "responseLagMaxTimes", 2, "responseLagMaxDayTimes", 2, false};
const QuotaFamily infoQuota = {"responseDayTimes", "responseInfoDate", "responseMaxTimes", 6, "responseMaxDayTimes", 6, true};
const QuotaFamily dumpQuota = {"responseDumpDayTimes", "responseDumpDate", "responseDumpMaxTimes", 2, "responseDumpMaxDayTimes", 2, false};

namespace {

int storedInt(const char *key, int defaultValue)
{
    return KMonitorSettings::instance().lookup(QString::fromLatin1(key), defaultValue).toInt();
}

// Only the information family keeps its limits for the process, each read
// the first time it is needed.
int runLimit(const QuotaFamily &family)
{
    if (!family.limitsOncePerProcess)
        return storedInt(family.runLimitKey, family.runLimitDefault);
    static KOncePerProcessSetting limit(QString::fromLatin1(family.runLimitKey), family.runLimitDefault);
    return limit.value().toInt();
}

int dayLimit(const QuotaFamily &family)
{
    if (!family.limitsOncePerProcess)
        return storedInt(family.dayLimitKey, family.dayLimitDefault);
    static KOncePerProcessSetting limit(QString::fromLatin1(family.dayLimitKey), family.dayLimitDefault);
    return limit.value().toInt();
}

// Compared as signed 64-bit values: a negative limit admits nothing, and a
// run counter past 2^31 cannot wrap into admission.
bool reached(qint64 count, int limit) { return count >= qint64(limit); }

} // namespace

bool quotaDecision(quint32 runCounter, int runLimit, int dayCount, int storedDay, int today, int dayLimit,
                   int *effectiveDayCount)
{
    const int count = storedDay == today ? dayCount : 0;
    if (effectiveDayCount)
        *effectiveDayCount = count;
    if (reached(runCounter, runLimit))
        return false;
    return !reached(count, dayLimit);
}

bool quotaAdmits(const QuotaFamily &family, quint32 runCounter, int *dayCountOut)
{
    const int dayCount = storedInt(family.dayCountKey, 0);
    const int storedDay = storedInt(family.dayKey, 0);
    const int today = QDate::currentDate().day();
    // The day limit is read only when the run limit lets the event through,
    // so a family that keeps its limits reads each at its first real need.
    const int perRun = runLimit(family);
    if (reached(runCounter, perRun))
        return false;
    int effective = 0;
    const bool admitted = quotaDecision(runCounter, perRun, dayCount, storedDay, today,
                                        dayLimit(family), &effective);
    if (admitted && dayCountOut)
        *dayCountOut = effective;
    return admitted;
}

void quotaCount(const QuotaFamily &family, quint32 &runCounter, int dayCount)
{
    ++runCounter;
    QSettings *group = KMonitorSettings::instance().appGroup();
    if (!group)
        return; // no monitoring start yet: there is no subkey to count in
    group->setValue(QString::fromLatin1(family.dayCountKey), dayCount + 1);
    group->setValue(QString::fromLatin1(family.dayKey), QDate::currentDate().day());
}

KDcInfoC *gatedService(const QString &gateValue)
{
    if (!passesPercentGate(gateValue))
        return nullptr;
    return KDcInfoC::instance();
}

KDcInfoC *countedService(const QString &gateValue, const QuotaFamily &family, quint32 &runCounter)
{
    KDcInfoC *service = gatedService(gateValue);
    if (!service)
        return nullptr;
    int dayCount = 0;
    if (!quotaAdmits(family, runCounter, &dayCount))
        return nullptr;
    quotaCount(family, runCounter, dayCount);
    return service;
}
