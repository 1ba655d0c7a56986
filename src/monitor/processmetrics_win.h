// Measurements of this process and the machine: processor time and usage,
// per-thread usage, private memory, handle and object counts, memory status.
// Everything runs on the calling thread (the monitor thread) and blocks only
// for the usage windows it is asked for.
#pragma once

#include <QMap>
#include <QString>
#include <QtGlobal>

#include <vector>

#include "monitor/monitoredproperty.h"
#include "platform/scopedhandle.h"

class KProcessMetrics
{
public:
    explicit KProcessMetrics(quint32 processId);
    ~KProcessMetrics();
    KProcessMetrics(const KProcessMetrics &) = delete;
    KProcessMetrics &operator=(const KProcessMetrics &) = delete;

    quint32 cpuUsage(quint32 windowMs);  // percent of all processors, 0..100
    QString value(MetricId id);          // decimal text, empty outside the table
    quint32 privateMegabytes();

private:
    KKernelHandle m_process; // query-information and read access, none if the open failed
    bool m_reportsVirtualSize = false;
};

class KProcessCpuMeter
{
public:
    explicit KProcessCpuMeter(quint32 processId);
    ~KProcessCpuMeter();
    KProcessCpuMeter(const KProcessCpuMeter &) = delete;
    KProcessCpuMeter &operator=(const KProcessCpuMeter &) = delete;

    void begin();
    void end();
    quint32 usage() const; // percent of all processors between begin() and end()

private:
    KKernelHandle m_process;
    qint64 m_beginTime = 0, m_endTime = 0;
    qint64 m_beginCounter = 0, m_endCounter = 0;
};

qint64 processCpuTime(void *processHandle); // microseconds, 0 for a null or invalid handle
qint32 processorCount();                    // bits set in the active processor mask
QMap<quint32, quint64> threadCpuUsage(quint32 windowMs);
// The ids of this process's threads, from a system snapshot; empty when the
// system cannot take one.
std::vector<quint32> currentProcessThreadIds();
quint32 totalVirtualMegabytes();
bool processVirtualSize(void *processHandle, quint32 &size);
QString memoryStatusText();
