// Choosing, sampling and judging the monitored properties: the pure part.
// ProcessPerformanceMonitor::setUpProperties, sampleAll and evaluateAverages
// feed it the settings store, the run's options and the metric readers.
//
// Malformed texts never fail: a limit, step or count that is not a number
// reads 0, and a restart configuration without exactly three parts is
// reported as absent.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

#include "monitor/monitoredproperty.h"
#include "monitor/timing.h"
#include "restart/restart.h"

struct LimitSpec {
    qint64 limit = 0;
    qint64 step = 0;
};
// "limit[:step[:ignored...]]", signed 32-bit decimal parts.
LimitSpec parseLimitText(const QString &text);

// "quota:window:base64(command)"; RestartConfig is restart/restart.h's.
RestartConfig parseRestartText(const QString &text);

struct PropertySetup {
    QList<MonitoredProperty> properties; // in metric order
    RestartConfig restart;
    bool logEnabled = false;
};
// The properties a run monitors, from the settings (which win) and the
// options (the fallback).
PropertySetup configureProperties(const SettingsLookup &lookup, const RunOptions &options);

// Reads every property through read(), stores it as the last value, adds it
// to the averages when accumulate, and returns true when a value exceeded a
// non-zero limit. Every property is read, also after one was found over.
bool sampleProperties(QList<MonitoredProperty> &properties, bool accumulate,
                      const std::function<quint64(const MonitoredProperty &)> &read);

// Marks each property whose average exceeds its limit (a limit of 0 included)
// and raises that limit to the average plus the step; clears the sums.
// True when one was marked.
bool evaluatePropertyAverages(QList<MonitoredProperty> &properties);

// "/NAME=value /NAME=value" in list order.
QString sampleLine(const QList<MonitoredProperty> &properties);

// Per-thread usage: one "/CPU_USAGE_THREAD:id=usage" line for every thread
// above 95 percent, in thread-identifier order; the highest usage (0 for none).
QStringList busyThreadLines(const QMap<quint32, quint64> &usageByThread);
quint64 highestUsage(const QMap<quint32, quint64> &usageByThread);
