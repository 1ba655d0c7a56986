// How the benchmarks measure, shared by all of them, so that a ratio printed
// by one can be set beside a ratio printed by another:
//  - the measurements compared with each other run in the same rounds, in
//    an order rotated from round to round and reversed every other round
//    (each one comes first, and follows every other, equally often), and
//    each timed run is preceded by the same preamble and one untimed run of
//    itself, so none inherits the caches, pages or scheduler state of a
//    heavier neighbour;
//  - a ratio or difference is taken per round (paired: the two ran in the
//    same round) and its median over the rounds is one repeat's figure;
//    several repeats give the median and the spread (lowest to highest
//    repeat) printed beside it, and a figure from too few repeats or rounds
//    says so beside it;
//  - elapsed time comes from QueryPerformanceCounter; processor time from
//    the finest thread clock that advances here (QueryThreadCycleTime,
//    calibrated against the counter, or else GetThreadTimes), with its
//    measured resolution printed.
// Figures are printed, never asserted.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double counterFrequency()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    return frequency;
}

inline double nowMicroseconds()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return double(c.QuadPart) * 1e6 / counterFrequency();
}

// The smallest step a clock was seen to take while this thread spun for
// about spinMs; 0 when it never moved.
inline double clockStep(const std::function<double()> &clock, double spinMs = 200)
{
    const double t0 = nowMicroseconds();
    double last = clock(), step = 0;
    while (nowMicroseconds() - t0 < spinMs * 1000) {
        const double v = clock();
        if (v != last) {
            if (step == 0 || v - last < step)
                step = v - last;
            last = v;
        }
    }
    return step;
}

inline double threadTimesMicroseconds(HANDLE thread)
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    auto value = [](const FILETIME &t) {
        return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10.0;
    };
    return value(kernel) + value(user);
}

inline double threadCycles(HANDLE thread)
{
    ULONG64 cycles = 0;
    return QueryThreadCycleTime(thread, &cycles) ? double(cycles) : 0;
}

// Processor time of a thread in microseconds, by the finest clock that
// advances on this platform.
class CpuClock
{
public:
    CpuClock()
    {
        HANDLE self = GetCurrentThread();
        counterStep = clockStep([] { return nowMicroseconds(); }, 20);
        const double c0 = threadCycles(self), t0 = nowMicroseconds();
        const double cycleStep = clockStep([self] { return threadCycles(self); }, 100);
        const double c1 = threadCycles(self), t1 = nowMicroseconds();
        if (cycleStep > 0 && c1 > c0) {
            m_cyclesPerMicrosecond = (c1 - c0) / (t1 - t0);
            name = "QueryThreadCycleTime";
            resolution = cycleStep / m_cyclesPerMicrosecond;
        } else {
            name = "GetThreadTimes";
            resolution = clockStep([self] { return threadTimesMicroseconds(self); }, 200);
            cycleClockDead = true;
        }
    }

    double of(HANDLE thread) const
    {
        return m_cyclesPerMicrosecond > 0 ? threadCycles(thread) / m_cyclesPerMicrosecond
                                          : threadTimesMicroseconds(thread);
    }

    void print() const
    {
        std::printf("clocks: elapsed time by QueryPerformanceCounter (%.0f Hz, smallest step seen %.2f us); "
                    "processor time by %s (smallest step seen %.1f us)%s\n",
                    counterFrequency(), counterStep, name, resolution,
                    cycleClockDead ? "; QueryThreadCycleTime does not advance here" : "");
    }

    const char *name = "";
    double resolution = 0; // microseconds
    double counterStep = 0;
    bool cycleClockDead = false;

private:
    double m_cyclesPerMicrosecond = 0;
};

// Fewer repeats than this give no spread worth printing, and a repeat's
// median over fewer rounds than this is one or two samples of the noise:
// a figure made from fewer says so beside it (as Google Benchmark warns
// about too few repetitions).
const size_t kFewestRepeats = 3;
const size_t kFewestRounds = 5;

// Median and spread of a set of figures, with how many there were and, when
// each was a median over rounds, the fewest rounds behind one of them.
struct Spread {
    double median = 0, low = 0, high = 0;
    size_t count = 0;
    size_t fewestRounds = 0; // 0: not a median over rounds
};

// Nearest rank: the value below which a share p of the values lie.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// The middle value, or the mean of the two middle values of an even count.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t half = v.size() / 2;
    return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

inline Spread spreadOf(const std::vector<double> &v)
{
    Spread s;
    s.count = v.size();
    if (v.empty())
        return s;
    s.median = median(v);
    s.low = *std::min_element(v.begin(), v.end());
    s.high = *std::max_element(v.begin(), v.end());
    return s;
}

inline std::string show(const Spread &s, const char *format = "%.2f")
{
    char a[64], b[64], c[64], out[200];
    std::snprintf(a, sizeof(a), format, s.median);
    std::snprintf(b, sizeof(b), format, s.low);
    std::snprintf(c, sizeof(c), format, s.high);
    std::snprintf(out, sizeof(out), "%s [%s..%s]", a, b, c);
    std::string shown = out;
    if (s.count < kFewestRepeats) {
        std::snprintf(out, sizeof(out), " (only %zu repeat%s: too few for a spread)", s.count, s.count == 1 ? "" : "s");
        shown += out;
    }
    if (s.fewestRounds > 0 && s.fewestRounds < kFewestRounds) {
        std::snprintf(out, sizeof(out), " (a repeat of only %zu round%s)", s.fewestRounds,
                      s.fewestRounds == 1 ? "" : "s");
        shown += out;
    }
    return shown;
}

// Measurements that run in the same rounds. Each returns the figure of one
// timed run; `every` > 1 runs a costly one only in every n-th round (its
// ratios pair with the others of those rounds only).
class Rounds
{
public:
    struct Measurement {
        std::string name;
        std::function<double()> run;
        int every = 1;
        std::function<void()> warm; // unset: one untimed run
        std::vector<double> values;   // per round, NaN-free: only the rounds it ran in
        std::vector<int> roundsRun;
    };

    int add(const std::string &name, std::function<double()> run, int every = 1,
            std::function<void()> warm = std::function<void()>())
    {
        m_items.push_back(Measurement{name, std::move(run), every, std::move(warm), {}, {}});
        return int(m_items.size()) - 1;
    }

    // Run before every run of every measurement, warm-up and timed alike,
    // so that each timed run follows the same preamble.
    void setPreamble(std::function<void()> preamble) { m_preamble = std::move(preamble); }

    void run(int rounds)
    {
        for (Measurement &m : m_items) {
            m.values.clear();
            m.roundsRun.clear();
        }
        const int n = int(m_items.size());
        for (int r = 0; r < rounds; ++r) {
            // A cyclic order turned forwards in even rounds and backwards in
            // odd ones: each measurement comes first equally often and
            // follows each of the others equally often (a rotation alone
            // would keep every neighbour pair).
            const int start = (r / 2) % n;
            for (int k = 0; k < n; ++k) {
                Measurement &m = m_items[size_t(r % 2 == 0 ? (start + k) % n : (start + n - k) % n)];
                if (r % m.every != 0)
                    continue;
                // The same warm-up for every measurement: itself (or one
                // unit of a batch), untimed.
                if (m_preamble)
                    m_preamble();
                if (m.warm)
                    m.warm();
                else
                    m.run();
                if (m_preamble)
                    m_preamble();
                m.values.push_back(m.run());
                m.roundsRun.push_back(r);
            }
        }
    }

    const Measurement &at(int i) const { return m_items[size_t(i)]; }

    // Per-round ratio a / b over the rounds both ran in.
    std::vector<double> ratios(int a, int b) const
    {
        std::vector<double> out;
        paired(a, b, [&out](double x, double y) {
            if (y > 0)
                out.push_back(x / y);
        });
        return out;
    }

    // Per-round difference a - b over the rounds both ran in.
    std::vector<double> differences(int a, int b) const
    {
        std::vector<double> out;
        paired(a, b, [&out](double x, double y) { out.push_back(x - y); });
        return out;
    }

private:
    // Calls f(a's value, b's value) for every round both ran in, in order.
    void paired(int a, int b, const std::function<void(double, double)> &f) const
    {
        const Measurement &x = m_items[size_t(a)], &y = m_items[size_t(b)];
        size_t j = 0;
        for (size_t i = 0; i < x.values.size(); ++i) {
            while (j < y.roundsRun.size() && y.roundsRun[j] < x.roundsRun[i])
                ++j;
            if (j < y.roundsRun.size() && y.roundsRun[j] == x.roundsRun[i])
                f(x.values[i], y.values[j]);
        }
    }

    std::vector<Measurement> m_items;
    std::function<void()> m_preamble;
};

// Collects one figure per repeat and prints its median and spread.
class Repeats
{
public:
    void add(const std::string &key, double value) { m_values[index(key)].values.push_back(value); }
    // One repeat's figure: the median of its per-round values.
    void addMedianOf(const std::string &key, const std::vector<double> &perRound)
    {
        Entry &e = m_values[index(key)];
        e.values.push_back(median(perRound));
        e.fewestRounds = e.values.size() == 1 ? perRound.size() : std::min(e.fewestRounds, perRound.size());
    }
    Spread of(const std::string &key) const
    {
        for (const Entry &e : m_values)
            if (e.key == key) {
                Spread s = spreadOf(e.values);
                s.fewestRounds = e.fewestRounds;
                return s;
            }
        return Spread();
    }

private:
    struct Entry {
        std::string key;
        std::vector<double> values;
        size_t fewestRounds = 0;
    };
    size_t index(const std::string &key)
    {
        for (size_t i = 0; i < m_values.size(); ++i)
            if (m_values[i].key == key)
                return i;
        m_values.push_back({key, {}, 0});
        return m_values.size() - 1;
    }
    std::vector<Entry> m_values;
};

} // namespace bench
