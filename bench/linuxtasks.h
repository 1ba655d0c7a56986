// Processor time in nanoseconds under Wine: every Windows thread is a Linux
// task, and the scheduler counts each task's processor time in nanoseconds
// in /proc/<pid>/task/<tid>/schedstat (first field), where the Windows
// thread clock steps at 10 ms and the cycle counter stays at 0. The files
// are reached through Wine's Z: drive. A Wine process cannot learn its own
// Linux ids through Z:\proc\self (Wine opens files in its server, so "self"
// there is the wineserver): a process is found by its command line, which
// is the Windows one, and a thread of its own by spinning it and seeing
// which task's figure climbs.
#pragma once

#include "benchmethod.h"

#include <QByteArray>
#include <QString>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline std::wstring taskFolder(unsigned pid)
{
    return L"Z:\\proc\\" + std::to_wstring(pid) + L"\\task\\";
}

// The first field of a schedstat file; false when it cannot be read.
inline bool readNanoseconds(const std::wstring &path, uint64_t &ns)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char text[96] = {};
    DWORD got = 0;
    const BOOL ok = ReadFile(file, text, sizeof(text) - 1, &got, nullptr);
    CloseHandle(file);
    if (!ok || got == 0)
        return false;
    ns = strtoull(text, nullptr, 10);
    return true;
}

inline std::vector<unsigned> listTasks(unsigned pid)
{
    std::vector<unsigned> ids;
    const std::wstring pattern = taskFolder(pid) + L"*";
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return ids;
    do {
        const unsigned id = unsigned(wcstoul(entry.cFileName, nullptr, 10));
        if (id)
            ids.push_back(id);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return ids;
}

// The Linux processes whose command line contains needle (the first one
// only when firstOnly).
inline std::vector<unsigned> linuxProcessesRunning(const QByteArray &needle, bool firstOnly = false)
{
    std::vector<unsigned> found;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(L"Z:\\proc\\*", &entry);
    if (find == INVALID_HANDLE_VALUE)
        return found;
    do {
        const unsigned id = unsigned(wcstoul(entry.cFileName, nullptr, 10));
        if (!id)
            continue;
        const std::wstring path = L"Z:\\proc\\" + std::to_wstring(id) + L"\\cmdline";
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        char text[4096];
        DWORD got = 0;
        ReadFile(file, text, sizeof(text), &got, nullptr);
        CloseHandle(file);
        if (QByteArray(text, int(got)).replace('\0', ' ').contains(needle))
            found.push_back(id);
    } while (!(firstOnly && !found.empty()) && FindNextFileW(find, &entry));
    FindClose(find);
    return found;
}

// One task's figure, its file kept open and read again from the start at
// every reading (a read of an open file is no server round trip in Wine).
class TaskClock
{
public:
    TaskClock() = default;
    TaskClock(unsigned pid, unsigned tid) { open(pid, tid); }
    ~TaskClock() { close(); }
    TaskClock(const TaskClock &) = delete;
    TaskClock &operator=(const TaskClock &) = delete;

    bool open(unsigned pid, unsigned tid)
    {
        close();
        m_path = taskFolder(pid) + std::to_wstring(tid) + L"\\schedstat";
        m_file = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
        uint64_t ns = 0;
        return valid() && read(ns);
    }
    bool valid() const { return m_file != INVALID_HANDLE_VALUE; }

    bool read(uint64_t &ns) const
    {
        if (!valid())
            return false;
        LARGE_INTEGER start = {};
        char text[96] = {};
        DWORD got = 0;
        if (!SetFilePointerEx(m_file, start, nullptr, FILE_BEGIN) || !ReadFile(m_file, text, sizeof(text) - 1, &got, nullptr)
            || got == 0)
            return readNanoseconds(m_path, ns); // a platform that cannot read it again: open it anew
        ns = strtoull(text, nullptr, 10);
        return true;
    }
    // Microseconds, for the benchmarks' figures; 0 when unreadable.
    double microseconds() const
    {
        uint64_t ns = 0;
        return read(ns) ? double(ns) / 1000.0 : 0;
    }

private:
    void close()
    {
        if (valid())
            CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
    }
    std::wstring m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

struct LinuxTask {
    unsigned pid = 0, tid = 0;
};

// The calling thread's Linux task: the one task, among those of the
// processes whose command line names this program, whose figure climbs
// most while this thread spins, the same one in three trials. {0, 0} where
// there are no such files (Windows) or the trials disagree.
inline LinuxTask ownLinuxTask(const QByteArray &programName)
{
    std::vector<LinuxTask> candidates;
    for (unsigned pid : linuxProcessesRunning(programName))
        for (unsigned tid : listTasks(pid))
            candidates.push_back({pid, tid});
    if (candidates.empty())
        return {};
    auto readAll = [&candidates] {
        std::vector<uint64_t> ns(candidates.size(), 0);
        for (size_t i = 0; i < candidates.size(); ++i)
            readNanoseconds(taskFolder(candidates[i].pid) + std::to_wstring(candidates[i].tid) + L"\\schedstat", ns[i]);
        return ns;
    };
    LinuxTask winner;
    for (int trial = 0; trial < 3; ++trial) {
        const std::vector<uint64_t> before = readAll();
        const double t0 = nowMicroseconds();
        while (nowMicroseconds() - t0 < 50000) {
        }
        const std::vector<uint64_t> after = readAll();
        size_t best = 0;
        for (size_t i = 1; i < candidates.size(); ++i)
            if (after[i] - before[i] > after[best] - before[best])
                best = i;
        if (after[best] == before[best])
            return {};
        if (trial > 0 && (candidates[best].pid != winner.pid || candidates[best].tid != winner.tid))
            return {};
        winner = candidates[best];
    }
    return winner;
}

// This program's name as its command line shows it.
inline QByteArray ownProgramName()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    const size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        name = name.substr(slash + 1);
    return QString::fromStdWString(name).toUtf8();
}

// The calling thread's processor time at the finest resolution this
// platform has: its Linux task's nanoseconds under Wine, the cycle counter
// on Windows (CpuClock, which falls back to GetThreadTimes where neither
// moves). Made on the thread it measures.
class OwnThreadClock
{
public:
    OwnThreadClock()
    {
        const LinuxTask task = ownLinuxTask(ownProgramName());
        if (task.tid && m_task.open(task.pid, task.tid)) {
            // The kernel brings a task's figure up to date whenever the task
            // leaves the processor: at every sleep and every server round
            // trip, which every measured span here ends with.
            name = "the thread's Linux task (schedstat, ns; current at every switch)";
            m_linuxTask = task;
            resolution = 0.001;
        } else {
            name = m_fallback.name;
            resolution = m_fallback.resolution;
        }
    }
    double now() const { return m_task.valid() ? m_task.microseconds() : m_fallback.of(GetCurrentThread()); }
    bool nanoseconds() const { return m_task.valid() || !m_fallback.cycleClockDead; }
    LinuxTask linuxTask() const { return m_linuxTask; }

    std::string name;
    double resolution = 0; // microseconds

private:
    CpuClock m_fallback;
    TaskClock m_task;
    LinuxTask m_linuxTask;
};

} // namespace bench
