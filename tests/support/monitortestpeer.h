// The tests' one way into a thread object's run: the run record they build,
// the sampled properties and the run counters. The thread object keeps all
// of them private; this peer is its friend.
#pragma once

#include <QList>

#include "monitor/monitorrun.h"
#include "monitor/processperformancemonitor.h"

class KMonitorTestPeer
{
public:
    explicit KMonitorTestPeer(ProcessPerformanceMonitor &monitor) : m_monitor(monitor) {}

    // As a start and the run's set-up would leave it: the record, and the
    // sampled properties as its set-up.
    void setRun(const KMonitorRun &run)
    {
        m_monitor.m_run = run;
        m_monitor.properties = run.properties;
    }
    const KMonitorRun &run() const { return m_monitor.m_run; }

    QList<MonitoredProperty> &properties() { return m_monitor.properties; }
    quint32 &responseEventCount() { return m_monitor.m_hangReport.m_responseEventCount; }
    quint32 &lagEventCount() { return m_monitor.m_hangReport.m_lagEventCount; }
    quint32 &dumpCount() { return m_monitor.m_hangReport.m_dumpCount; }
    quint32 &overLimitEventCount() { return m_monitor.m_overLimit.m_overLimitEventCount; }
    void setExitCode(qint32 code) { m_monitor.exitCode = code; }
    void setPassIntervalMs(int ms) { m_monitor.m_passIntervalMs = ms; }

private:
    ProcessPerformanceMonitor &m_monitor;
};
