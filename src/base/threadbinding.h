// Which thread may use an object's single-threaded data, checked where the
// data is used, in the build that ships. A check is a thread-id comparison
// (no lock, no allocation); a miss is a defect of the caller, never a reason
// to end the host: it is counted per binding and written to the suite's log
// as one "Warning" line at the first miss and then at every power of two
// (1, 2, 4, 8 ...), so a wrong caller in a loop of passes leaves a handful
// of lines, each with the running count.
//
// Threads: bind() on the thread that takes the object over; the check and
// the report from any thread.
#pragma once

#include <QString>

#include <atomic>

// Every miss line starts with this text; the tests that read the log fail on
// any line that does.
extern const char kThreadMissPrefix[];

class KThreadBinding
{
public:
    // Bound to the constructing thread.
    KThreadBinding();

    void bindToCurrentThread();
    bool holdsCurrentThread() const;
    quint32 boundThread() const { return m_thread.load(std::memory_order_acquire); }
    // Counts one miss and answers its number (1 for the first).
    quint32 countMiss() const { return m_misses.fetch_add(1, std::memory_order_relaxed) + 1; }
    quint32 misses() const { return m_misses.load(std::memory_order_relaxed); }

private:
    std::atomic<quint32> m_thread;
    mutable std::atomic<quint32> m_misses{0};
};

// Whether miss number n (1 for the first) gets its line.
bool threadMissWorthALine(quint32 n);

// The line of one miss: what was used, by which thread, bound to which, the
// caller's code address as module+offset, and the running count.
QString threadMissLine(const char *what, quint32 caller, quint32 bound, const QString &where, quint32 miss);

// "module.dll+0x1234" for a code address, or the bare address when no module
// holds it.
QString codeAddressText(const void *address);

// Counts a miss of the calling thread and, when due, writes its line to the
// suite's log. Nothing leaves it, whatever fails on the way.
void reportThreadMiss(const KThreadBinding &binding, const char *what, const void *caller) noexcept;
