// The statistics every benchmark prints through: per-round pairing of two
// measurements that ran in different sets of rounds, the median of odd and
// even counts, and the note beside a figure made from too few repeats or
// rounds.
#include <QtTest>

#include "benchmethod.h"

#include <cmath>

class BenchMethodTest : public QObject
{
    Q_OBJECT
private slots:
    void median_data();
    void median();
    void pairsByRound_data();
    void pairsByRound();
    void fewRepeatsOrRoundsAreNamed_data();
    void fewRepeatsOrRoundsAreNamed();
};

void BenchMethodTest::median_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<double>("median");
    QTest::newRow("none") << QVector<double>{} << 0.0;
    QTest::newRow("one") << QVector<double>{7} << 7.0;
    QTest::newRow("two") << QVector<double>{1, 2} << 1.5;
    QTest::newRow("odd, unsorted") << QVector<double>{5, 1, 3} << 3.0;
    QTest::newRow("even: mean of the two middle") << QVector<double>{1, 2, 3, 4} << 2.5;
    QTest::newRow("even, unsorted, repeated") << QVector<double>{9, 2, 2, 4, 1, 8} << 3.0;
}

void BenchMethodTest::median()
{
    QFETCH(QVector<double>, values);
    QFETCH(double, median);
    const std::vector<double> v(values.begin(), values.end());
    QCOMPARE(bench::median(v), median);
    QCOMPARE(bench::spreadOf(v).median, median);
}

// Two measurements, one running in every `everyA`-th round and one in every
// `everyB`-th: each value is 100 * round (+ 1 for b), so a pair from the same
// round differs by exactly -1 and has a ratio fixed by its round.
void BenchMethodTest::pairsByRound_data()
{
    QTest::addColumn<int>("everyA");
    QTest::addColumn<int>("everyB");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QVector<int>>("shared");
    QTest::newRow("both every round") << 1 << 1 << 4 << QVector<int>{0, 1, 2, 3};
    QTest::newRow("b every 2nd") << 1 << 2 << 8 << QVector<int>{0, 2, 4, 6};
    QTest::newRow("a every 2nd") << 2 << 1 << 8 << QVector<int>{0, 2, 4, 6};
    QTest::newRow("every 2nd and 3rd") << 2 << 3 << 13 << QVector<int>{0, 6, 12};
}

void BenchMethodTest::pairsByRound()
{
    QFETCH(int, everyA);
    QFETCH(int, everyB);
    QFETCH(int, rounds);
    QFETCH(QVector<int>, shared);
    bench::Rounds r;
    // With a warm-up that does nothing, the k-th run of a measurement is its
    // timed run in round k * every.
    int runsA = 0, runsB = 0;
    const int a = r.add("a", [&] { return 100.0 * (everyA * runsA++) + 100; }, everyA, [] {});
    const int b = r.add("b", [&] { return 100.0 * (everyB * runsB++) + 101; }, everyB, [] {});
    r.run(rounds);
    QCOMPARE(r.at(a).roundsRun.size(), size_t((rounds + everyA - 1) / everyA));
    QCOMPARE(r.at(b).roundsRun.size(), size_t((rounds + everyB - 1) / everyB));

    const std::vector<double> d = r.differences(a, b), q = r.ratios(a, b);
    QCOMPARE(int(d.size()), shared.size());
    QCOMPARE(int(q.size()), shared.size());
    for (int i = 0; i < shared.size(); ++i) {
        QCOMPARE(d[size_t(i)], -1.0);
        const double x = 100.0 * shared[i] + 100, y = 100.0 * shared[i] + 101;
        QCOMPARE(q[size_t(i)], x / y);
    }
}

void BenchMethodTest::fewRepeatsOrRoundsAreNamed_data()
{
    QTest::addColumn<int>("repeats");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QString>("note");
    QTest::newRow("one repeat") << 1 << 10 << "(only 1 repeat: too few for a spread)";
    QTest::newRow("two repeats") << 2 << 10 << "(only 2 repeats: too few for a spread)";
    QTest::newRow("three rounds") << 5 << 3 << "(a repeat of only 3 rounds)";
    QTest::newRow("enough") << 5 << 10 << "";
}

void BenchMethodTest::fewRepeatsOrRoundsAreNamed()
{
    QFETCH(int, repeats);
    QFETCH(int, rounds);
    QFETCH(QString, note);
    bench::Repeats r;
    for (int i = 0; i < repeats; ++i) {
        std::vector<double> perRound;
        for (int k = 0; k < rounds; ++k)
            perRound.push_back(double(i + k));
        r.addMedianOf("x", perRound);
    }
    const bench::Spread s = r.of("x");
    QCOMPARE(s.count, size_t(repeats));
    QCOMPARE(s.fewestRounds, size_t(rounds));
    const QString shown = QString::fromStdString(bench::show(s, "%.1f"));
    if (note.isEmpty())
        QVERIFY2(!shown.contains(QLatin1String("only")), qPrintable(shown));
    else
        QVERIFY2(shown.endsWith(note), qPrintable(shown));
}

QTEST_GUILESS_MAIN(BenchMethodTest)
#include "tst_benchmethod.moc"
