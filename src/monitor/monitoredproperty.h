// The eight metrics a run can monitor, and the record of one monitored
// property with its limit, step, averages and action flags.
#pragma once

#include <QString>
#include <QtGlobal>

enum MetricId : qint32 {
    MetricNone = 0,
    MetricCpuTime = 1,
    MetricCpuCoreUsage = 2,
    MetricCpuUsage = 3,
    MetricCpuUsageMaxPerThread = 4,
    MetricMemPrivateBytes = 5,
    MetricHandleCount = 6,
    MetricGdiCount = 7,
    MetricUserObjectCount = 8,
};

struct MonitoredProperty {
    QString name;
    MetricId id = MetricNone;
    qint64 limit = 0; // over means strictly greater; 0 is not compared while sampling
    qint64 step = 0;  // added to the average when an over-limit is confirmed
    quint64 lastValue = 0;
    quint64 sum = 0;
    quint32 count = 0;
    bool overLimit = false;
    bool terminable = false;
    bool dumpable = false;
};

// Name of a metric ("CPU_TIME" ...), empty outside the table.
QString metricName(MetricId id);
// Registry key of a metric's limit ("cpuCoreLimit" ...), empty for CPU_TIME.
QString metricLimitKey(MetricId id);
// Case-insensitive lookup; MetricNone for an unknown name.
MetricId metricIdByName(const QString &name);
