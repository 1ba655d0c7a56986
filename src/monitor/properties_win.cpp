// The monitor's properties: set up from the settings store and the run's
// options, sampled through the metric readers, judged by their averages.
#include "monitor/properties.h"

#include "monitor/processmetrics_win.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"

#include <windows.h>

namespace {

SettingsLookup settingsStoreLookup()
{
    return [](const QString &key, const QVariant &defaultValue) {
        return KMonitorSettings::instance().lookup(key, defaultValue);
    };
}

} // namespace

bool ProcessPerformanceMonitor::setUpProperties()
{
    checkOnMonitorThread();
    PropertySetup setup = configureProperties(settingsStoreLookup(), RunOptions(m_run.parser.options()));
    // Rebuilt at every run: a run after a stop must not monitor each
    // property twice.
    m_run.properties = setup.properties;
    properties = setup.properties;
    if (setup.restart.present) {
        m_run.restartQuota = setup.restart.quota;
        m_run.restartWindow = setup.restart.window;
        m_run.restartCommand = setup.restart.command;
    }
    m_run.logEnabled = setup.logEnabled;

    const quint32 pid = GetCurrentProcessId();
    m_run.processMetrics.reset(new KProcessMetrics(pid));
    m_run.cpuMeter.reset(new KProcessCpuMeter(pid));
    return !properties.isEmpty();
}

bool ProcessPerformanceMonitor::sampleAll(bool accumulate)
{
    checkOnMonitorThread();
    KProcessMetrics *metrics = m_run.processMetrics.data();
    return sampleProperties(properties, accumulate, [this, metrics](const MonitoredProperty &p) -> quint64 {
        if (p.id == MetricCpuUsageMaxPerThread) {
            const QMap<quint32, quint64> usage = threadCpuUsage(100);
            for (const QString &line : busyThreadLines(usage))
                logWarning(line);
            return highestUsage(usage);
        }
        if (!metrics)
            return 0;
        return quint64(metrics->value(p.id).toLongLong());
    });
}

bool ProcessPerformanceMonitor::evaluateAverages()
{
    checkOnMonitorThread();
    return evaluatePropertyAverages(properties);
}
