// Soak runs of the host application stand-in, printing figures (nothing is
// asserted here; the script reads the figures):
//
//   robustness_soak cycles [n]        n start, stop and term cycles from the
//                                     host's user-interface thread
//   robustness_soak hangs [seconds]   repeated hangs and recoveries for about
//                                     that long, with high-frequency
//                                     detection on and short timings
//
// Both measure the host at the start, after a warm-up (or after every hang)
// and at the end: threads and committed bytes (pagefileUsage; Wine leaves
// privateBytes 0); the hang soak fits the growth per hang after warm-up.
#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QVector>

#include <cmath>
#include <cstdio>

namespace {

const QString kStart = QStringLiteral("zyn.exe \"zyn!/PRESPONSE_TIME /qmxlog\"");

void printResources(const JournalReader &journal)
{
    for (const QJsonObject &record : journal.records(QStringLiteral("host"), QStringLiteral("resources"))) {
        const QJsonObject args = record.value(QStringLiteral("args")).toObject();
        std::printf("  measure %-6s threads %3d pagefileUsage %10.0f privateBytes %10.0f\n",
                    qPrintable(args.value(QStringLiteral("label")).toString()),
                    args.value(QStringLiteral("threads")).toInt(),
                    args.value(QStringLiteral("pagefileUsage")).toDouble(),
                    args.value(QStringLiteral("privateBytes")).toDouble());
    }
}

// Least-squares slope of y over x.
double slopeOf(const QVector<double> &x, const QVector<double> &y)
{
    const int n = x.size();
    double mx = 0, my = 0;
    for (int i = 0; i < n; ++i) {
        mx += x[i] / n;
        my += y[i] / n;
    }
    double sxy = 0, sxx = 0;
    for (int i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0;
}

// Committed bytes after each hang: how much the first hangs added (warm-up:
// caches, the dump program's first start, lazily made tables) and the
// slope over the hangs after them, and over the last half alone, so a
// growth that goes on shows in both slopes and a warm-up in neither.
void printGrowthPerHang(const JournalReader &journal, int rounds)
{
    QVector<double> hang, bytes;
    double start = 0;
    for (const QJsonObject &record : journal.records(QStringLiteral("host"), QStringLiteral("resources"))) {
        const QJsonObject args = record.value(QStringLiteral("args")).toObject();
        const QString label = args.value(QStringLiteral("label")).toString();
        const double committed = args.value(QStringLiteral("pagefileUsage")).toDouble();
        if (label == QLatin1String("start"))
            start = committed;
        else if (label.startsWith(QLatin1String("hang"))) {
            hang << label.mid(4).toDouble();
            bytes << committed;
        }
    }
    const int warm = qMax(2, rounds / 4);
    if (hang.size() < warm + 3) {
        std::printf("memory per hang: %d hangs measured, too few after a warm-up of %d to fit a slope\n",
                    int(hang.size()), warm);
        return;
    }
    const int half = hang.size() / 2;
    // Below half a byte a slope prints as 0, not as "-0".
    auto bytesOf = [](double v) { return std::fabs(v) < 0.5 ? 0.0 : v; };
    std::printf("memory per hang after warm-up: %.0f bytes per hang over hangs %d..%d (least squares), "
                "%.0f over the last %d; warm-up: %.0f bytes in the first hang, %.0f from start to hang %d; "
                "committed %.0f at the start, %.0f after hang %d, %.0f after hang %d\n",
                bytesOf(slopeOf(hang.mid(warm), bytes.mid(warm))), warm + 1, int(hang.size()),
                bytesOf(slopeOf(hang.mid(half), bytes.mid(half))), int(hang.size()) - half, bytes[0] - start,
                bytes[warm - 1] - start, warm, start, bytes[warm - 1], warm, bytes.last(), int(hang.size()));
}

int count(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

int runHost(TestEnv &env, const QStringList &script, int timeoutMs, qint64 *elapsedMs)
{
    HostProcess host(env);
    host.setScript(script);
    QElapsedTimer timer;
    timer.start();
    const bool ended = host.run(timeoutMs);
    *elapsedMs = timer.elapsed();
    std::printf("  host ended %d exit %u seconds %.1f\n", ended ? 1 : 0, host.exitCode(), *elapsedMs / 1000.0);
    return ended && host.exitCode() == 0 ? 0 : 1;
}

int cycles(int n)
{
    TestEnv env;
    TestEnv::clearRegistry();
    const int warm = qMin(n, 10);
    qint64 elapsed = 0;
    const int status = runHost(env,
                               {"pump 500", "measure start", QStringLiteral("cycles %1 %2").arg(warm).arg(kStart),
                                "pump 2000", "measure warm",
                                QStringLiteral("cycles %1 %2").arg(n - warm).arg(kStart), "pump 3000",
                                "measure end"},
                               3600 * 1000, &elapsed);
    JournalReader journal(env.journalDir());
    int done = 0, taken = 0;
    for (const QJsonObject &record : journal.records(QStringLiteral("host"), QStringLiteral("cycles"))) {
        done += record.value(QStringLiteral("args")).toObject().value(QStringLiteral("count")).toInt();
        taken += record.value(QStringLiteral("args")).toObject().value(QStringLiteral("taken")).toInt();
    }
    std::printf("cycles done %d starts-taken %d script-end %d\n", done, taken,
                int(journal.records(QStringLiteral("host"), QStringLiteral("scriptEnd")).size()));
    printResources(journal);
    return status;
}

int hangs(int seconds)
{
    TestEnv env;
    TestEnv::clearRegistry();
    setQuickHangTimings();

    // A hang of 12 s outlasts Wine's 5 s before a window counts as hung plus
    // the 5 s scan interval; 3 s of pumping lets the re-check see it answer.
    // Committed bytes are measured after every hang, so growth per hang can
    // be told from a warm-up: a slope fitted after the first hangs.
    const int rounds = qMax(2, seconds / 15);
    QStringList script{"pump 500", QStringLiteral("accept %1").arg(kStart), "pump 1500", "measure start"};
    for (int i = 1; i <= rounds; ++i)
        script << "hang 12000" << "pump 3000" << QStringLiteral("measure hang%1").arg(i);
    // The script's end quits the application and journals "scriptEnd".
    script << "pump 2000" << "measure end";
    qint64 elapsed = 0;
    const int status = runHost(env, script, (rounds * 15 + 120) * 1000, &elapsed);

    JournalReader journal(env.journalDir());
    const QStringList log = journal.logMessages();
    QMap<QString, int> byType;
    for (const QJsonObject &event : journal.events(QStringLiteral("stability_procmonresponse")))
        byType[event.value("fields").toObject().value("resptype").toString()] += 1;
    std::printf("hangs %d logged-detected %d logged-recovered %d events-by-type", rounds,
                count(log, QStringLiteral("ResponseTimeout Detected, time: ")),
                count(log, QStringLiteral("ResponseTimeout Recovered, time: ")));
    for (auto it = byType.cbegin(); it != byType.cend(); ++it)
        std::printf(" %s:%d", qPrintable(it.key()), it.value());
    std::printf(" dump-programs %d script-end %d\n",
                int(journal.records(QStringLiteral("faultsnap"), QStringLiteral("started")).size()),
                int(journal.records(QStringLiteral("host"), QStringLiteral("scriptEnd")).size()));
    printResources(journal);
    printGrowthPerHang(journal, rounds);
    TestEnv::clearRegistry();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    int status = 2;
    if (mode == QLatin1String("cycles"))
        status = cycles(qMax(1, args.value(2, QStringLiteral("1000")).toInt()));
    else if (mode == QLatin1String("hangs"))
        status = hangs(qMax(30, args.value(2, QStringLiteral("180")).toInt()));
    else
        std::printf("usage: robustness_soak cycles [n] | hangs [seconds]\n");
    std::fflush(stdout);
    return status;
}
