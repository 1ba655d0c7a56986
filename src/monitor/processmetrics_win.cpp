// The Win32 edge of the metrics: each reader makes its system calls and
// hands the numbers to the arithmetic in processmetrics.cpp.
//
// Under some compatibility layers GetProcessHandleCount and GetGuiResources
// report 0; the calls stay as they are and their metrics then read 0.
#include "monitor/processmetrics_win.h"

#include <QCoreApplication>
#include <QVector>

#include "monitor/processmetrics.h"
#include "platform/lumo.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

namespace {

constexpr DWORD kQueryAndReadAccess = 0x410; // PROCESS_QUERY_INFORMATION | PROCESS_VM_READ

bool usable(void *handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

quint64 fileTimeValue(const FILETIME &t)
{
    return (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

qint64 performanceCounter()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// Read once per process; function-local statics initialise once even when
// two threads get here first together.
qint64 counterFrequency()
{
    static const qint64 frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) ? qint64(f.QuadPart) : qint64(0);
    }();
    return frequency;
}

qint32 cachedProcessorCount()
{
    static const qint32 count = processorCount();
    return count;
}

qint64 threadCpuTime(HANDLE thread)
{
    if (!thread)
        return 0;
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    return cpuTimeMicroseconds(fileTimeValue(kernel), fileTimeValue(user));
}


bool processMemoryCounters(HANDLE process, PROCESS_MEMORY_COUNTERS &counters)
{
    counters = {};
    counters.cb = sizeof(counters);
    return GetProcessMemoryInfo(process, &counters, sizeof(counters)) != 0;
}

// Tells the suite's runtime how much the process uses: the virtual size when
// the native query answers, the committed private bytes otherwise.
void reportPrivateUsage(HANDLE process, SIZE_T pagefileUsage)
{
    quint32 size = 0;
    if (processVirtualSize(process, size))
        lumo::setPrivateUsage(size);
    else
        lumo::setPrivateUsage(pagefileUsage);
}

} // namespace

static_assert(sizeof(THREADENTRY32) == 28, "thread snapshot entries are 28 bytes");

qint64 processCpuTime(void *processHandle)
{
    if (!usable(processHandle))
        return 0;
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(processHandle, &created, &exited, &kernel, &user))
        return 0;
    return cpuTimeMicroseconds(fileTimeValue(kernel), fileTimeValue(user));
}

qint32 processorCount()
{
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    return activeProcessorCount(info.dwActiveProcessorMask);
}

// --- KProcessMetrics ---

KProcessMetrics::KProcessMetrics(quint32 processId)
    : m_process(OpenProcess(kQueryAndReadAccess, FALSE, processId))
{
    const QString name = QCoreApplication::applicationName().toLower();
    m_reportsVirtualSize = name == QLatin1String("zynshow") || name == QLatin1String("zyncalc");
}

KProcessMetrics::~KProcessMetrics() = default;

quint32 KProcessMetrics::cpuUsage(quint32 windowMs)
{
    if (!m_process.isValid())
        return 0;
    const qint64 frequency = counterFrequency();
    const qint64 t0 = processCpuTime(m_process.get());
    const qint64 c0 = performanceCounter();
    Sleep(windowMs);
    const qint64 c1 = performanceCounter();
    const qint64 t1 = processCpuTime(m_process.get());
    return processUsagePercent(t1 - t0, elapsedMicroseconds(c1 - c0, frequency), processorCount());
}

QString KProcessMetrics::value(MetricId id)
{
    switch (id) {
    case MetricCpuTime:
        return QString::number(processCpuTime(m_process.get()));
    case MetricCpuCoreUsage:
        return QString::number(quint64(cpuUsage(100)) * quint64(cachedProcessorCount()));
    case MetricCpuUsage:
        return QString::number(cpuUsage(100));
    case MetricMemPrivateBytes:
        return QString::number(privateMegabytes());
    case MetricHandleCount: {
        DWORD count = 0;
        if (!m_process.isValid() || !GetProcessHandleCount(m_process.get(), &count))
            count = 0;
        return QString::number(count);
    }
    case MetricGdiCount:
        return QString::number(m_process.isValid() ? GetGuiResources(m_process.get(), GR_GDIOBJECTS) : 0);
    case MetricUserObjectCount:
        return QString::number(m_process.isValid() ? GetGuiResources(m_process.get(), GR_USEROBJECTS) : 0);
    default:
        return QString(); // the per-thread maximum comes from threadCpuUsage
    }
}

quint32 KProcessMetrics::privateMegabytes()
{
    if (!m_process.isValid())
        return 0;
    PROCESS_MEMORY_COUNTERS counters;
    processMemoryCounters(m_process.get(), counters);
    if (m_reportsVirtualSize)
        reportPrivateUsage(m_process.get(), counters.PagefileUsage);
    return megabytesOf(counters.PagefileUsage);
}

// --- KProcessCpuMeter ---

KProcessCpuMeter::KProcessCpuMeter(quint32 processId)
    : m_process(OpenProcess(kQueryAndReadAccess, FALSE, processId))
{
    counterFrequency();
}

KProcessCpuMeter::~KProcessCpuMeter() = default;

void KProcessCpuMeter::begin()
{
    m_beginTime = processCpuTime(m_process.get());
    m_beginCounter = performanceCounter();
}

void KProcessCpuMeter::end()
{
    m_endTime = processCpuTime(m_process.get());
    m_endCounter = performanceCounter();
}

quint32 KProcessCpuMeter::usage() const
{
    const qint64 elapsed = elapsedMicroseconds(m_endCounter - m_beginCounter, counterFrequency());
    return processUsagePercent(m_endTime - m_beginTime, elapsed, processorCount());
}

// --- free readers ---

std::vector<quint32> currentProcessThreadIds()
{
    std::vector<quint32> ids;
    KFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
        return ids;
    ids.reserve(40);
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == self)
            ids.push_back(entry.th32ThreadID);
        entry.dwSize = sizeof(entry);
    }
    return ids;
}

QMap<quint32, quint64> threadCpuUsage(quint32 windowMs)
{
    QMap<quint32, quint64> usage;
    const std::vector<quint32> ids = currentProcessThreadIds();
    if (ids.empty())
        return usage;
    const qint64 frequency = counterFrequency();

    std::vector<KKernelHandle> threads;
    threads.reserve(ids.size());
    for (quint32 id : ids) {
        threads.emplace_back(OpenThread(THREAD_QUERY_INFORMATION, FALSE, id));
        if (threads.back().get())
            usage.insert(id, quint64(threadCpuTime(threads.back().get())));
    }

    const qint64 c0 = performanceCounter();
    Sleep(windowMs);
    const qint64 c1 = performanceCounter();
    const qint64 elapsed = elapsedMicroseconds(c1 - c0, frequency);

    for (size_t i = 0; i < ids.size(); ++i) {
        const qint64 before = qint64(usage.value(ids[i], 0));
        const qint64 delta = threadCpuTime(threads[i].get()) - before;
        usage.insert(ids[i], threadUsagePercent(delta, elapsed));
    }
    return usage; // the thread handles close here
}

quint32 totalVirtualMegabytes()
{
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof(status);
    GlobalMemoryStatusEx(&status);
    return megabytesOf(status.ullTotalVirtual);
}

bool processVirtualSize(void *processHandle, quint32 &size)
{
    size = 0;
    if (!processHandle)
        return false;
    using QueryInformationProcess = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (!ntdll)
        return false;
    auto query = reinterpret_cast<QueryInformationProcess>(
        reinterpret_cast<void *>(GetProcAddress(ntdll, "ZwQueryInformationProcess")));
    if (!query)
        return false;
    constexpr ULONG kProcessVmCounters = 3;
    quint32 counters[12] = {}; // 48 bytes; the virtual size is the second field
    ULONG returned = 0;
    if (query(processHandle, kProcessVmCounters, counters, sizeof(counters), &returned) != 0)
        return false;
    size = counters[1];
    return true;
}

QString memoryStatusText()
{
    MEMORYSTATUS status = {};
    status.dwLength = sizeof(status);
    GlobalMemoryStatus(&status);
    PROCESS_MEMORY_COUNTERS counters;
    processMemoryCounters(GetCurrentProcess(), counters);
    reportPrivateUsage(GetCurrentProcess(), counters.PagefileUsage);
    return QStringLiteral("%1,%2,%3,%4")
        .arg(quint32(status.dwMemoryLoad))
        .arg(megabytesOf(status.dwAvailVirtual))
        .arg(megabytesOf(counters.PagefileUsage))
        .arg(megabytesOf(counters.WorkingSetSize));
}
