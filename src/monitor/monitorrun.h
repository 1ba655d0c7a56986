// The run record: what one monitoring run was set up with, fixed at its start
// and read, never written, by every step of the run.
//
// Filled in two steps of the start: startMonitoring() (on the starting host
// thread, before the thread starts) takes the options, the application type
// and the user-interface thread; the first step of the monitor thread
// (setUpProperties) adds the property set-up, the restart settings, the log
// switch and the metric readers. From then on the steps get it by const
// reference. Counters and the sampled values of the properties are not part
// of it: they stay with the step that counts or samples them.
#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>

#include "base/commandlineparser.h"
#include "monitor/monitoredproperty.h"
#include "restart/restart.h"

class KProcessMetrics;
class KProcessCpuMeter;

struct KMonitorRun {
    KCommandLineParser parser; // the run's options
    QString appType;
    quint32 uiThreadId = 0;
    // The properties as set up, limits as configured (the sampler works on
    // its own copy, whose limits rise with every confirmed over-limit).
    QList<MonitoredProperty> properties;
    // A restart may be asked for whenever the three are set.
    quint32 restartQuota = 0;
    quint32 restartWindow = 0; // minutes
    QString restartCommand;
    bool logEnabled = false;
    // The metric readers of this process (null before the set-up).
    QSharedPointer<KProcessMetrics> processMetrics;
    QSharedPointer<KProcessCpuMeter> cpuMeter;

    RestartConfig restartConfig() const
    {
        RestartConfig config;
        config.quota = restartQuota;
        config.window = restartWindow;
        config.command = restartCommand;
        return config;
    }
};
