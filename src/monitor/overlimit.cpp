#include "monitor/overlimit.h"

#include <QStringList>

#include "environment/environmentfacts.h"

QString choosePostAction(const QList<MonitoredProperty> &properties, const std::function<bool()> &restartAllowed)
{
    for (const MonitoredProperty &p : properties) {
        if (p.overLimit && p.terminable)
            return restartAllowed() ? QStringLiteral("restart") : QStringLiteral("kill");
    }
    return QStringLiteral("reportonly");
}

const wchar_t kDebuggerSkipMessage[] =
    L"!!!! LagScout warn: selfing killing skipped by debugger present. Read qmx log for more info. !!!!";

namespace {

struct ReportedMetric {
    const char *field;
    MetricId id;
};

// The metrics of the report with their fields; "memprivatebytesnow" sits
// between the user objects and the core usage.
const ReportedMetric kReportedMetrics[] = {
    {"cpuusage", MetricCpuUsage},
    {"memprivatebytes", MetricMemPrivateBytes},
    {"handlecount", MetricHandleCount},
    {"cpuusagemaxperthread", MetricCpuUsageMaxPerThread},
    {"gdicount", MetricGdiCount},
    {"userobjcount", MetricUserObjectCount},
    {"cpucoreusage", MetricCpuCoreUsage},
};

const MonitoredProperty *firstOf(const QList<MonitoredProperty> &properties, MetricId id)
{
    for (const MonitoredProperty &property : properties) {
        if (property.id == id)
            return &property;
    }
    return nullptr;
}

const QString kNotMonitored = QStringLiteral("-1");

} // namespace

QHash<QString, QString> overLimitFields(const QList<MonitoredProperty> &properties, const QString &postAction,
                                        quint32 totalVirtualMb)
{
    QHash<QString, QString> fields;
    for (const ReportedMetric &metric : kReportedMetrics) {
        const MonitoredProperty *property = firstOf(properties, metric.id);
        fields.insert(QLatin1String(metric.field), property ? QString::number(property->lastValue) : kNotMonitored);
    }
    fields.insert(QStringLiteral("memprivatebytesnow"), firstOf(properties, MetricMemPrivateBytes)
                                                            ? QString::number(totalVirtualMb)
                                                            : kNotMonitored);
    QStringList over;
    for (const MonitoredProperty &property : properties) {
        if (property.overLimit)
            over.append(property.name);
    }
    fields.insert(QStringLiteral("overlimit"), over.join(QLatin1Char('|')));
    if (!postAction.isEmpty())
        fields.insert(QStringLiteral("postact"), postAction);
    return fields;
}

void addOverLimitPostFields(QHash<QString, QString> &fields, const QString &appType, quint32 times,
                            qint32 logicalProcessors)
{
    fields.insert(QStringLiteral("apptype"), appType);
    fields.insert(QStringLiteral("times"), QString::number(times));
    fields.insert(QStringLiteral("logicprocessorcount"), QString::number(logicalProcessors));
    fields.insert(QStringLiteral("version"), monitorVersion());
}

namespace {

void dumpStep(const MonitoredProperty &property, PostActionEffects &effects)
{
    if (effects.stopRequested())
        return;
    if (!effects.alwaysDump() && !effects.dumpGatePasses())
        return;
    effects.log(QStringLiteral("creating dump"));
    if (effects.stopRequested())
        return;
    effects.requestDump(QStringLiteral("PERF_%1").arg(property.name));
}

// The self-termination (see the header on its commit point). False when a
// stop came before the commit point; then what it did so far is taken back.
bool endProcess(PostActionEffects &effects)
{
    const auto stopped = [&effects] {
        if (!effects.stopRequested())
            return false;
        effects.withdrawEnd();
        return true;
    };
    if (effects.mayRestart() && !effects.stopRequested()) {
        const bool requested = effects.launchRestartHelper();
        effects.log(QStringLiteral("restart: ") + (requested ? QStringLiteral("true") : QStringLiteral("false")));
    }
    if (stopped())
        return false;
    effects.removeFromCloudServiceLists();
    if (stopped())
        return false;
    effects.log(QStringLiteral("selfing killing"));
    // Lets the detached helper get going and the log lines out before the
    // end; a stop ends the pause at once and is seen by the commit below.
    effects.pause(3000);
    if (!effects.commitEnd()) {
        effects.withdrawEnd();
        return false;
    }
    // Committed: from here on the end is never taken back.
    effects.sendEndInfo();
    effects.callHostInterface();
    effects.terminate();
    return true;
}

} // namespace

bool runPostActionSteps(const QList<MonitoredProperty> &properties, PostActionEffects &effects)
{
    for (const MonitoredProperty &property : properties) {
        if (!property.overLimit)
            continue;
        if (effects.stopRequested())
            break;
        effects.log(QStringLiteral("processing addition action"));
        if (property.dumpable)
            dumpStep(property, effects);
        if (!property.terminable)
            continue;
        if (effects.stopRequested())
            break;
        if (effects.debuggerPresent()) {
            effects.tellDebugger(kDebuggerSkipMessage);
            effects.log(QStringLiteral("selfing killing skipped by debugger present"));
            continue;
        }
        if (endProcess(effects))
            return true;
        break;
    }
    if (effects.stopRequested())
        effects.log(QStringLiteral("post actions stopped"));
    return false;
}
