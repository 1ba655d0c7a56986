// What the monitor thread costs in a real host, at the finest clock there
// is: under Wine every Windows thread is a Linux task, and the scheduler
// counts each task's processor time in nanoseconds
// (/proc/<pid>/task/<tid>/schedstat, first field), where the Windows thread
// clock only steps at 10 ms and the cycle counter stays at 0. Printed
// (nothing is asserted):
//  - the idle monitor's share of one core over the idle span;
//  - the processor time of one idle pass, of one pass tracking a hung
//    window, and of the pass that captures the hung thread's stack,
//    compares it with the previous capture and hands the documents over;
//    each a median with its spread over all such passes of the run.
//
// How: the host application stand-in runs a script (start monitoring, pump
// for the idle span, then repeated hangs with high-frequency detection on);
// a thread here finds the host among the Linux processes by its command
// line, lists its tasks through Z: every few milliseconds and reads the
// scheduler's figure of every task that appeared after the first listing.
// The task that appeared when monitoring started and did the most work is
// the monitor thread. Its passes are the bursts of its figure: a pass runs
// for microseconds to milliseconds, then the thread waits for the next tick
// (or for a window's answer), so the figure climbs in steps separated by
// idle gaps.
//
// On Windows there is no such file: there the thread cycle counter
// advances, and bench_lagscout's idle figure comes from QueryThreadCycleTime
// (it keeps that path); the per-pass figures of this program are Wine's.
//
// Usage: bench_passes.exe [idleSeconds=60] [hangs=3] [runs=3] [stallMsEnabled: 0 or 1, default the library's]
#include "benchmethod.h"
#include "linuxtasks.h"

#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Sample {
    double ms;       // wall clock, milliseconds since the epoch (the journal's clock)
    quint64 ns;      // processor time of the task
};

struct Task {
    double firstSeenMs = 0;
    std::vector<Sample> samples;
};

double nowMs()
{
    // The journal stamps records with milliseconds since the epoch; the
    // counter adds the fraction.
    static const double base = double(QDateTime::currentMSecsSinceEpoch()) - bench::nowMicroseconds() / 1000.0;
    return base + bench::nowMicroseconds() / 1000.0;
}

using bench::listTasks;
using bench::readNanoseconds;

// The script file named on a host's command line: unique to the run.
QString scriptOf(const QString &commandLine)
{
    const int at = commandLine.indexOf(QLatin1String("--script "));
    if (at < 0)
        return QString();
    QString rest = commandLine.mid(at + 9).trimmed();
    if (rest.startsWith(QLatin1Char('"')))
        return rest.mid(1, rest.indexOf(QLatin1Char('"'), 1) - 1);
    return rest.left(rest.indexOf(QLatin1Char(' ')) < 0 ? rest.size() : rest.indexOf(QLatin1Char(' ')));
}

// The Linux process whose command line names `needle` (linuxtasks.h).
unsigned linuxProcessRunning(const QString &needle)
{
    const std::vector<unsigned> found = bench::linuxProcessesRunning(needle.toUtf8(), true);
    return found.empty() ? 0 : found.front();
}

// Watches the tasks of one Linux process from the first listing on.
class TaskWatch
{
public:
    void run(const TestEnv &env, const std::atomic<bool> &stop)
    {
        unsigned pid = 0;
        QString script;
        while (!stop && !pid) {
            if (script.isEmpty()) {
                const QList<QJsonObject> started =
                    JournalReader(env.journalDir()).records(QStringLiteral("host"), QStringLiteral("started"));
                if (!started.isEmpty())
                    script = scriptOf(started[0].value(QStringLiteral("args")).toObject().value(QStringLiteral("commandLine")).toString());
            }
            if (!script.isEmpty())
                pid = linuxProcessRunning(script);
            if (!pid)
                Sleep(20);
        }
        if (!pid)
            return;
        const std::wstring base = L"Z:\\proc\\" + std::to_wstring(pid) + L"\\task\\";
        std::vector<unsigned> baseline = listTasks(pid);
        m_baselineTasks = baseline.size();
        std::vector<unsigned> known = baseline;
        while (!stop) {
            const double t = nowMs();
            for (unsigned id : listTasks(pid)) {
                if (std::find(baseline.begin(), baseline.end(), id) != baseline.end())
                    continue;
                if (std::find(known.begin(), known.end(), id) == known.end()) {
                    known.push_back(id);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_tasks[id].firstSeenMs = t;
                }
                quint64 ns = 0;
                if (readNanoseconds(base + std::to_wstring(id) + L"\\schedstat", ns)) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_tasks[id].samples.push_back({t, ns});
                }
            }
            ++m_polls;
            Sleep(5);
        }
        m_linuxPid = pid;
    }

    QMap<unsigned, Task> tasks() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tasks;
    }
    unsigned linuxPid() const { return m_linuxPid; }
    size_t baselineTasks() const { return m_baselineTasks; }
    long polls() const { return m_polls; }

private:
    mutable std::mutex m_mutex;
    QMap<unsigned, Task> m_tasks;
    unsigned m_linuxPid = 0;
    size_t m_baselineTasks = 0;
    long m_polls = 0;
};

struct Burst {
    double ms;  // when the figure first rose
    double us;  // processor time of the burst
};

// Rises of the figure separated by at least gapMs without one are bursts.
std::vector<Burst> burstsOf(const std::vector<Sample> &samples, double gapMs)
{
    std::vector<Burst> out;
    double lastRise = -1e300;
    for (size_t i = 1; i < samples.size(); ++i) {
        const quint64 rise = samples[i].ns - samples[i - 1].ns;
        if (rise == 0)
            continue;
        if (samples[i].ms - lastRise >= gapMs)
            out.push_back({samples[i].ms, 0});
        out.back().us += double(rise) / 1000.0;
        lastRise = samples[i].ms;
    }
    return out;
}

// Processor time of the task between two moments, from the samples nearest inside.
bool spanOf(const std::vector<Sample> &samples, double fromMs, double toMs, double &us, double &wallMs)
{
    const Sample *first = nullptr, *last = nullptr;
    for (const Sample &s : samples) {
        if (s.ms < fromMs || s.ms > toMs)
            continue;
        if (!first)
            first = &s;
        last = &s;
    }
    if (!first || last == first)
        return false;
    us = double(last->ns - first->ns) / 1000.0;
    wallMs = last->ms - first->ms;
    return true;
}

std::string showPasses(const std::vector<double> &us)
{
    if (us.empty())
        return "none seen";
    const bench::Spread s = bench::spreadOf(us);
    char out[200];
    std::snprintf(out, sizeof(out), "median %.1f us, p10..p90 %.1f..%.1f us, lowest..highest %.1f..%.1f us (%zu passes)",
                  s.median, bench::percentile(us, 0.1), bench::percentile(us, 0.9), s.low, s.high, us.size());
    std::string shown = out;
    if (us.size() < bench::kFewestRepeats)
        shown += " (too few for a spread)";
    return shown;
}

// What the runs found, summed over them.
struct Figures {
    std::vector<double> idlePasses, trackingPasses, handOverPasses, capturePasses;
    double idleUs = 0, idleWallMs = 0;
    int hangs = 0, handedOver = 0, runs = 0, endedRuns = 0;
};

// "stallMsEnabled" for the hosts, when given on the command line (empty: the
// library's default), so the figures with and without the event-loop stamp
// can be set side by side.
QString stallSetting;

// One host run: monitoring idles for idleSeconds (none: 3 s), then hangs.
int runHost(int idleSeconds, int hangs, Figures &f)
{
    TestEnv env;
    TestEnv::clearRegistry();
    // As the repeated-hang soak; a hang of 20 s leaves about ten passes
    // tracking it after it is handed over.
    setQuickHangTimings();
    if (!stallSetting.isEmpty())
        TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("stallMsEnabled"), stallSetting.toInt());
    QStringList script{"pump 1000", QStringLiteral("accept zyn.exe \"zyn!/PRESPONSE_TIME /qmxlog\""),
                       QStringLiteral("pump %1").arg(idleSeconds > 0 ? (idleSeconds + 2) * 1000 : 3000)};
    for (int i = 0; i < hangs; ++i)
        script << "hang 20000" << "pump 3000";
    script << "quit";

    HostProcess host(env);
    host.setScript(script);
    TaskWatch watch;
    std::atomic<bool> stop{false};
    std::thread watcher([&] { watch.run(env, stop); });
    const bool ended = host.run((idleSeconds + hangs * 23 + 120) * 1000);
    stop = true;
    watcher.join();

    JournalReader journal(env.journalDir());
    double acceptMs = 0;
    std::vector<std::pair<double, double>> hangSpans;
    double hangStart = 0;
    for (const QJsonObject &rec : journal.records(QStringLiteral("host"), QStringLiteral("step"))) {
        const QString step = rec.value(QStringLiteral("args")).toObject().value(QStringLiteral("step")).toString();
        const double t = rec.value(QStringLiteral("t")).toDouble();
        if (step.startsWith(QLatin1String("accept")))
            acceptMs = t;
        else if (step.startsWith(QLatin1String("hang")))
            hangStart = t;
        else if (hangStart > 0 && step.startsWith(QLatin1String("pump"))) {
            hangSpans.push_back({hangStart, t});
            hangStart = 0;
        }
    }
    // When each hang's stack-walk documents were handed over (response type 3;
    // the per-run quota lets only the first hangs' through).
    std::vector<double> handOverMs;
    for (const QJsonObject &rec : journal.records(QStringLiteral("qmxlite"), QStringLiteral("postGeneralEvent"))) {
        const QJsonObject args = rec.value(QStringLiteral("args")).toObject();
        if (args.value(QStringLiteral("name")).toString() == QLatin1String("stability_procmonresponse")
            && args.value(QStringLiteral("fields")).toObject().value(QStringLiteral("resptype")).toString() == QLatin1String("3"))
            handOverMs.push_back(rec.value(QStringLiteral("t")).toDouble());
    }

    // The tasks the start added; the monitor thread is the busiest of them.
    const QMap<unsigned, Task> tasks = watch.tasks();
    unsigned monitor = 0;
    int added = 0;
    quint64 most = 0;
    for (auto it = tasks.constBegin(); it != tasks.constEnd(); ++it) {
        const Task &task = it.value();
        if (task.firstSeenMs < acceptMs - 50 || task.firstSeenMs > acceptMs + 2000 || task.samples.empty())
            continue;
        ++added;
        const quint64 used = task.samples.back().ns - task.samples.front().ns;
        if (!monitor || used > most) {
            monitor = it.key();
            most = used;
        }
    }
    ++f.runs;
    f.endedRuns += ended ? 1 : 0;
    std::printf("  run %d: host ended by itself %s; Linux pid %u, %zu tasks before monitoring, %d added at its start "
                "(task %u is the monitor thread), %ld listings\n",
                f.runs, ended ? "yes" : "NO", watch.linuxPid(), watch.baselineTasks(), added, monitor, watch.polls());
    if (!monitor) {
        std::printf("  no task of the host was seen to start with monitoring: no figures (without Wine's Linux "
                    "tasks, take the QueryThreadCycleTime figures of bench_lagscout)\n");
        return 1;
    }
    const std::vector<Sample> &samples = tasks.value(monitor).samples;
    const double idleFrom = acceptMs + 2000, idleTo = hangSpans.empty() ? samples.back().ms : hangSpans.front().first;
    double idleUs = 0, idleWallMs = 0;
    if (idleSeconds > 0 && spanOf(samples, idleFrom, idleTo, idleUs, idleWallMs)) {
        f.idleUs += idleUs;
        f.idleWallMs += idleWallMs;
    }

    // Passes: bursts apart by more than 150 ms (a pass takes microseconds
    // to milliseconds; the thread waits about a second between passes).
    const std::vector<Burst> bursts = burstsOf(samples, 150);
    std::vector<double> &idlePasses = f.idlePasses, &trackingPasses = f.trackingPasses,
                        &handOverPasses = f.handOverPasses, &capturePasses = f.capturePasses;
    for (const Burst &b : bursts)
        if (b.ms > idleFrom && b.ms < idleTo)
            idlePasses.push_back(b.us);
    for (const auto &span : hangSpans) {
        // The costliest pass of a hang is the one that captured, compared
        // and handed over (or, past the event quota, captured and compared);
        // the passes after it track the window still hung.
        const Burst *top = nullptr;
        for (const Burst &b : bursts)
            if (b.ms > span.first && b.ms < span.second && (!top || b.us > top->us))
                top = &b;
        if (!top)
            continue;
        bool handed = false;
        for (double t : handOverMs)
            handed = handed || (t > span.first && t < span.second);
        (handed ? handOverPasses : capturePasses).push_back(top->us);
        for (const Burst &b : bursts)
            if (b.ms > top->ms && b.ms < span.second)
                trackingPasses.push_back(b.us);
    }
    f.hangs += int(hangSpans.size());
    f.handedOver += int(handOverMs.size());
    TestEnv::clearRegistry();
    return ended ? 0 : 1;
}

void print(const Figures &f)
{
    if (f.idleWallMs > 0)
        std::printf("  idle (probe on, no hang) for %.1f s: %.1f us of processor time, %.1f us per minute, "
                    "%.4f %% of one core\n",
                    f.idleWallMs / 1000.0, f.idleUs, f.idleUs * 60000.0 / f.idleWallMs,
                    f.idleUs * 100.0 / (f.idleWallMs * 1000.0));
    std::printf("  one idle pass:                                %s\n", showPasses(f.idlePasses).c_str());
    std::printf("  one pass tracking a hung window:              %s\n", showPasses(f.trackingPasses).c_str());
    std::printf("  one pass that captures, compares, hands over: %s\n", showPasses(f.handOverPasses).c_str());
    std::printf("  the same pass once the event quota is spent:  %s\n", showPasses(f.capturePasses).c_str());
    std::printf("  (%d host runs, %d ended by themselves; %d hangs, %d handed over as response event 3)\n", f.runs,
                f.endedRuns, f.hangs, f.handedOver);
}

} // namespace

// The first run idles for idleSeconds before its hangs; the further runs
// start with fresh quotas, so each hands over its first hangs' documents.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int idleSeconds = argc > 1 ? std::max(10, atoi(argv[1])) : 60;
    const int hangs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    if (argc > 4)
        stallSetting = QString::fromLatin1(argv[4]);
    std::printf("Monitor thread in the host stand-in, by its Linux task's scheduler accounting (ns): "
                "%d runs of %d hangs of 20 s, the first after %d s of idling%s%s\n",
                runs, hangs, idleSeconds, stallSetting.isEmpty() ? "" : "; stallMsEnabled ",
                qPrintable(stallSetting));
    Figures f;
    int status = 0;
    for (int r = 0; r < runs; ++r)
        status |= runHost(r == 0 ? idleSeconds : 0, hangs, f);
    print(f);
    std::fflush(stdout);
    return status;
}
