#include "diagnostics/dailyquota.h"

#include "platform/qmxlite.h"
#include "settings/monitorsettings.h"

#include <QDate>
#include <QSettings>

namespace {

// The information family's limits, each read the first time it is needed
// and then kept for the process. Each family that keeps its limits has its
// own pair, so the first family to ask never fixes another's.
const KOncePerProcessSetting infoRunLimit(QStringLiteral("responseMaxTimes"), 6);
const KOncePerProcessSetting infoDayLimit(QStringLiteral("responseMaxDayTimes"), 6);

} // namespace

const QuotaFamily lagQuota = {"responseLagDayTimes", "responseLagDate", "responseLagMaxTimes", 2,
                              "responseLagMaxDayTimes", 2, nullptr, nullptr};
const QuotaFamily infoQuota = {"responseDayTimes", "responseInfoDate", "responseMaxTimes", 6,
                               "responseMaxDayTimes", 6, &infoRunLimit, &infoDayLimit};
const QuotaFamily dumpQuota = {"responseDumpDayTimes", "responseDumpDate", "responseDumpMaxTimes", 2,
                               "responseDumpMaxDayTimes", 2, nullptr, nullptr};

namespace {

int storedInt(const char *key, int defaultValue)
{
    return KMonitorSettings::instance().lookup(QString::fromLatin1(key), defaultValue).toInt();
}

int limit(const KOncePerProcessSetting *kept, const char *key, int defaultValue)
{
    return kept ? kept->value().toInt() : storedInt(key, defaultValue);
}

int runLimit(const QuotaFamily &family)
{
    return limit(family.keptRunLimit, family.runLimitKey, family.runLimitDefault);
}

int dayLimit(const QuotaFamily &family)
{
    return limit(family.keptDayLimit, family.dayLimitKey, family.dayLimitDefault);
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
