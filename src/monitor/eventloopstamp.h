// How long the user-interface thread has not taken a message from its queue,
// measured from that thread itself, beside the probe's count of seconds.
//
// The probe only learns of a hang once the hung-window test says so (five
// seconds without pumping) and its scan comes round, so its "resptime"
// starts 5 to 35 s late. The user-interface thread instead leaves a time
// stamp every time it takes a message (KEventLoopStamp::touch, called from
// a native event filter on that thread's Qt event dispatcher, or without
// one a message hook, eventloopstamp_win.cpp); the monitor thread
// reads it when the probe reports a stage of a hang and writes "stallms":
//  - stages 1 to 3 (the hang goes on): now minus the last stamp;
//  - recovery (0): the whole gap, from the last message taken before the
//    hang to the first taken after it, which the user-interface thread
//    records as one 64-bit value when a message ends a gap of at least
//    gapThresholdMs. The monitor holds the gap that starts at the stamp it
//    saw when the probe found the window hung, so the short idle gaps that
//    follow a hang before the probe's re-check do not replace it.
// A hang that begins without a message being taken (inside a message sent
// from another thread, an APC, a wake on a handle) is counted from the last
// message taken before it, so the figure then includes the time the thread
// sat idle before the hang began: an upper bound, never a shortfall.
//
// touch() is the only part that runs on the user-interface thread: it never
// throws, allocates, locks or calls the system; a few atomic loads and
// stores, and on the rare message that ends a gap one sequentially
// consistent store and one more load and store. Everything else runs on the
// monitor thread. Tick values are 32-bit milliseconds that wrap every 49.7
// days: only unsigned differences are taken.
//
// No <windows.h> here: the filter, the hook, the clock and their install
// and removal are in eventloopstamp_win.cpp.
#pragma once

#include <QMap>
#include <QString>

#include <atomic>
#include <cstdint>

#include "monitor/responsetype.h"

// One gap between two messages taken: start is the last message before it,
// end the first after it. A gap of zero length never is one, so the packed
// value 0 means "none".
struct KStallGap {
    uint32_t start = 0;
    uint32_t end = 0;
    bool valid = false;

    uint32_t length() const { return end - start; }
    static uint64_t pack(uint32_t start, uint32_t end) { return (uint64_t(end) << 32) | start; }
    static KStallGap unpack(uint64_t packed)
    {
        KStallGap gap;
        gap.start = uint32_t(packed);
        gap.end = uint32_t(packed >> 32);
        gap.valid = packed != 0;
        return gap;
    }
};

// The stamps the user-interface thread leaves, and the hold the monitor
// puts on one gap. One writer of each field: the user-interface thread of
// m_last, m_messages and m_gap; the monitor thread of m_hold (and the
// reset at the start, before anything stamps).
class KEventLoopStamp
{
public:
    // A message shorter after the previous one than this does not end a gap
    // worth recording; every hang the probe can see lasts five seconds.
    static const uint32_t gapThresholdMs = 1000;

    // User-interface thread, every message taken. Safe in a system callback.
    void touch(uint32_t now) noexcept
    {
        const uint32_t count = m_messages.load(std::memory_order_relaxed);
        const uint32_t previous = m_last.load(std::memory_order_relaxed);
        if (count != 0 && now - previous >= gapThresholdMs) {
            // Sequentially consistent against holdFrom(): either the holder
            // sees this message's stamp, or this sees the hold.
            m_last.store(now, std::memory_order_seq_cst);
            const uint64_t hold = m_hold.load(std::memory_order_seq_cst);
            const KStallGap kept = KStallGap::unpack(m_gap.load(std::memory_order_relaxed));
            if (!(hold != 0 && kept.valid && kept.start == uint32_t(hold)))
                m_gap.store(KStallGap::pack(previous, now), std::memory_order_release);
        } else {
            m_last.store(now, std::memory_order_release);
        }
        // Never back to 0, which means "no stamp yet".
        m_messages.store(count + 1 != 0 ? count + 1 : 1, std::memory_order_release);
    }

    // --- monitor thread ---
    bool hasStamp() const { return m_messages.load(std::memory_order_acquire) != 0; }
    uint32_t last() const { return m_last.load(std::memory_order_acquire); }
    uint32_t messages() const { return m_messages.load(std::memory_order_acquire); }
    KStallGap gap() const { return KStallGap::unpack(m_gap.load(std::memory_order_acquire)); }
    // Keeps the gap that starts at the current stamp from being replaced
    // by later ones; answers that stamp. Replaces any earlier hold.
    uint32_t holdFromLast()
    {
        uint32_t start = last();
        // Bounded: a thread that takes a message between every read and
        // hold is pumping, not hung, and the last stamp read is held.
        for (int attempt = 0; attempt < 8; ++attempt) {
            m_hold.store((uint64_t(1) << 32) | start, std::memory_order_seq_cst);
            const uint32_t now = m_last.load(std::memory_order_seq_cst);
            if (now == start)
                break;
            start = now;
        }
        return start;
    }
    void releaseHold() { m_hold.store(0, std::memory_order_seq_cst); }
    // Before the stamping starts (no writer runs).
    void reset()
    {
        m_last.store(0);
        m_messages.store(0);
        m_gap.store(0);
        m_hold.store(0);
    }

private:
    std::atomic<uint32_t> m_last{0};
    std::atomic<uint32_t> m_messages{0};
    std::atomic<uint64_t> m_gap{0};
    std::atomic<uint64_t> m_hold{0};
};

static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the gap record must be one lock-free 64-bit value on the user-interface thread");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the stamp must be lock-free");

// The monitor's side of one run: the hang the probe tracks and the figure of
// each stage. Monitor thread only (begin() at the start, before the thread
// runs).
class KStallMeter
{
public:
    explicit KStallMeter(KEventLoopStamp &stamp) : m_stamp(stamp) {}

    // A run starts (enabled: the setting) or ends.
    void begin(bool enabled)
    {
        m_enabled = enabled;
        m_holding = false;
        m_stamp.releaseHold();
    }
    bool enabled() const { return m_enabled; }

    // The probe found the window hung: the hang began at the last message.
    void hangFound();
    // The probe went back to idle.
    void hangEnded();
    // The figure of a stage at `now`; false when there is none to write
    // (feature off, no stamp yet, or a recovery whose end is not known:
    // the thread has taken no message since it resumed, or its gap could
    // not be held).
    bool figure(ResponseType type, uint32_t now, uint32_t &stallMs) const;

private:
    KEventLoopStamp &m_stamp;
    bool m_enabled = false;
    bool m_holding = false;
    uint32_t m_hangStart = 0;
};

// The pure arithmetic, for the meter and its tests: the stage figure from
// the last stamp, and the recovery figure from the held gap.
uint32_t stallSince(uint32_t lastStamp, uint32_t now);
bool recoveryLength(const KStallGap &gap, bool holding, uint32_t hangStart, uint32_t &length);

// --- the run's own meter and the fields (eventloopstamp_win.cpp) ---
// How the user-interface thread stamps: a native event filter on its Qt
// event dispatcher, or (a thread without one) a thread message hook.
enum class KStampPath { None, Filter, Hook };
// Begins the meter and, when enabled, has uiThreadId stamp its messages:
// through the filter when this thread is uiThreadId and has a Qt event
// dispatcher, else through the hook; ends any earlier stamping first. The
// thread that starts monitoring.
void startEventLoopStamp(uint32_t uiThreadId, bool enabled);
// The same, with the filter ruled out when filterAllowed is false (the
// benchmark sets the two side by side on one thread).
void startEventLoopStampWith(uint32_t uiThreadId, bool enabled, bool filterAllowed);
// Ends the stamping; any thread, any number of times. On the filter's own
// thread it leaves the dispatcher's list at once; from another thread it is
// disarmed and leaves at the next message that thread takes.
void stopEventLoopStamp();
// Monitor thread: the probe's hang start and end.
void eventLoopHangFound();
void eventLoopHangEnded();
// Monitor thread: "stallms" into the report fields of a stage, when there is
// a figure. Answers whether it wrote one.
bool addStallField(QMap<QString, QString> &fields, ResponseType type);
// Monitor thread: the figure the last addStallField() wrote, into the stage's
// crash-information document (nothing when it wrote none).
void copyStallField(QMap<QString, QString> &fields);
// The stamps of this process (tests and benchmarks look at them).
KEventLoopStamp &processEventLoopStamp();
// True while the thread stamps (the hook installed, or the filter armed).
bool eventLoopStampInstalled();
KStampPath eventLoopStampPath();
// How many times the filter went into a dispatcher's list, and how many
// times it left one by itself after a stop from another thread (tests).
struct KStampFilterCounts {
    uint32_t installs;
    uint32_t selfRemovals;
};
KStampFilterCounts eventLoopStampFilterCounts();
