// The stack diagnostics of a real hang: the host application's UI thread
// blocked in hostChainOuter -> hostChainMiddle -> hostChainInner while the
// monitor runs inside the host. The documents come back through the APM
// stand-in's journal and are checked against the chain addresses and the
// module base the host journals at start, and against the build identity
// the binary tools read from zyn.exe.
#include <QtTest>

#include "support/hostprocess.h"
#include "support/journalreader.h"
#include "support/testenv.h"

namespace {

const QString responseEvent = QStringLiteral("stability_procmonresponse");

QJsonObject argsOf(const QJsonObject &record) { return record.value(QStringLiteral("args")).toObject(); }

quint64 hexValue(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString().toULongLong(nullptr, 16); }

void writeSettings(const TestEnv &env, const QVariantMap &values)
{
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        TestEnv::setRegistryValue(pluginKeyPath(), it.key(), it.value());
    // The install directory is the parent of "installroot": the bin folder,
    // where the host and its modules live.
    TestEnv::setRegistryValue(QStringLiteral("Software\\tarnwell\\Viveze\\6.0\\Common"), QStringLiteral("installroot"),
                              env.binDir() + QStringLiteral("\\x"));
}

QString buildIdentity(const QString &dumpFile)
{
    QFile dump(QCoreApplication::applicationDirPath() + QLatin1Char('/') + dumpFile);
    if (!dump.open(QIODevice::ReadOnly))
        return QString();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("RSDS signature ([0-9a-f]{32}) age (\\d+)"))
                                          .match(QString::fromUtf8(dump.readAll()));
    return m.hasMatch() ? m.captured(1).toUpper() + QString::number(m.captured(2).toUInt(), 16).toUpper() : QString();
}

QJsonObject document(const QJsonObject &handOver, const char *name)
{
    const QString text = argsOf(handOver).value(QStringLiteral("documents")).toObject().value(QLatin1String(name)).toString();
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

class StackHostTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { TestEnv::clearRegistry(); }
    void cleanup() { TestEnv::clearRegistry(); }
    void hangInKnownChain();
    void captureWhileHeapLockHeld();
};

void StackHostTest::hangInKnownChain()
{
    TestEnv env;
    writeSettings(env, {{QStringLiteral("responseRate"), 5000},
                        {QStringLiteral("responseRateHigh"), 1000},
                        {QStringLiteral("highFreqDetEnabled"), QStringLiteral("1")},
                        {QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,1")},
                        {QStringLiteral("responseDumpEnable"), QStringLiteral("0")},
                        {QStringLiteral("responseRecoverDumpEnable"), QStringLiteral("0")}});
    env.set("KTRACECAP_STOP", QStringLiteral("0"));

    HostProcess host(env, QStringLiteral("zyn.exe"));
    host.setScript({QStringLiteral("pump 500"), QStringLiteral("accept zyn.exe \"zyn!/PRESPONSE_TIME /qmxlog\""),
                    QStringLiteral("pump 1500"), QStringLiteral("hang 16000"), QStringLiteral("pump 3000"),
                    QStringLiteral("quit")});
    QVERIFY(host.run(120000));
    QCOMPARE(host.exitCode(), 0u);

    JournalReader journal(env.journalDir());
    const QJsonObject started = argsOf(journal.records(QStringLiteral("host"), QStringLiteral("started")).value(0));
    const quint64 base = hexValue(started, "moduleBase");
    QVERIFY2(base, qPrintable(QJsonDocument(started).toJson()));
    const quint64 middle = hexValue(started, "hostChainMiddle") - base;
    const quint64 outer = hexValue(started, "hostChainOuter") - base;

    // One lag event for the stuck stack, one second into the comparison.
    QList<QJsonObject> lags;
    for (const QJsonObject &e : journal.events(responseEvent)) {
        if (e.value("fields").toObject().value("resptype").toString() == QLatin1String("3"))
            lags << e;
    }
    QCOMPARE(lags.size(), 1);
    const QJsonObject lagFields = lags[0].value("fields").toObject();
    QCOMPARE(lagFields.value("resptime").toString(), QStringLiteral("1"));
    const QString traceId = lagFields.value("traceid").toString();

    QList<QJsonObject> highFreq, normal;
    for (const QJsonObject &r : journal.records(QStringLiteral("vintrasdk"), QStringLiteral("apm_bufFileReport"))) {
        const int kind = argsOf(r).value("kind").toInt();
        QCOMPARE(argsOf(r).value("type").toInt(), 7);
        (kind == 3 ? highFreq : normal) << r;
    }
    QCOMPARE(highFreq.size(), 1);
    const QJsonObject hf = argsOf(highFreq[0]);
    QCOMPARE(hf.value("traceId").toString(), traceId);
    QCOMPARE(hf.value("archiveName").toString(), QStringLiteral("12.1_zynHighFreqStackWalkInfo%1.zip").arg(traceId));

    // The frames: innermost first, the return into hostChainMiddle followed
    // by the one into hostChainOuter, both in zyn.exe.
    const QJsonObject walk = document(highFreq[0], "stackwalkinfo.json");
    const QJsonArray frames = walk.value("allFrame").toArray();
    QVERIFY2(!frames.isEmpty(), qPrintable(QJsonDocument(walk).toJson()));
    int atMiddle = -1;
    for (int i = 0; i + 1 < frames.size() && atMiddle < 0; ++i) {
        const QJsonObject f = frames[i].toObject();
        const quint64 offset = quint64(f.value("offset").toDouble());
        if (f.value("ImageName").toString().compare(QLatin1String("zyn.exe"), Qt::CaseInsensitive) == 0
            && offset > middle && offset < middle + 0x80)
            atMiddle = i;
    }
    QVERIFY2(atMiddle >= 0, qPrintable(QJsonDocument(walk).toJson()));
    const QJsonObject next = frames[atMiddle + 1].toObject();
    QCOMPARE(next.value("ImageName").toString().toLower(), QStringLiteral("zyn.exe"));
    const quint64 outerOffset = quint64(next.value("offset").toDouble());
    QVERIFY(outerOffset > outer && outerOffset < outer + 0x80);

    // The chain names the first frame outside the Windows directory: the
    // return into hostChainMiddle unless a frame of the host comes before.
    const QJsonObject images = walk.value("allImage").toObject();
    int firstOwn = -1;
    for (int i = 0; i < frames.size() && firstOwn < 0; ++i) {
        const QString name = frames[i].toObject().value("ImageName").toString();
        const QString path = images.value(name).toObject().value("ImagePath").toString();
        if (!path.contains(QLatin1String("C:\\windows\\"), Qt::CaseInsensitive))
            firstOwn = i;
    }
    QVERIFY(firstOwn >= 0 && firstOwn <= atMiddle);
    const QJsonObject own = frames[firstOwn].toObject();
    QCOMPARE(walk.value("chainmodule").toString(), own.value("ImageName").toString());
    QCOMPARE(walk.value("chainid").toString(),
             own.value("ImageName").toString() + QStringLiteral("[0x")
                 + QStringLiteral("%1").arg(quint64(own.value("offset").toDouble()), 16, 16, QLatin1Char('0')).toUpper()
                 + QStringLiteral("]"));
    QCOMPARE(walk.value("errInfo").toString(), QString());

    // The host module's identity is its build id.
    const QJsonObject zyn = images.value(frames[atMiddle].toObject().value("ImageName").toString()).toObject();
    const QString identity = buildIdentity(QStringLiteral("zyn.objdump.txt"));
    QVERIFY(!identity.isEmpty());
    QCOMPARE(zyn.value("PdbSig70").toString(), identity);
    QCOMPARE(zyn.value("CVData").toString(), QString());
    QVERIFY(zyn.value("ImageSize").toString().toUInt() > 0);

    const QJsonObject crash = document(highFreq[0], "crashinfo.json");
    QCOMPARE(crash.value("crashtype").toString(), QStringLiteral("7"));
    QCOMPARE(crash.value("traceid").toString(), traceId);
    QCOMPARE(crash.value("crashproj").toString(), QStringLiteral("zyn"));
    QCOMPARE(crash.value("expprocess").toString(), QStringLiteral("zyn"));
    QVERIFY(!crash.contains("etlinfo"));

    // The response timeout's documents: a fresh capture, and the trace
    // recorder stopped first with the trace identifier.
    QStringList types;
    for (const QJsonObject &e : journal.events(responseEvent))
        types << e.value("fields").toObject().value("resptype").toString();
    QVERIFY2(!normal.isEmpty(), qPrintable(types.join(QLatin1Char(' '))));
    const QJsonObject rt = argsOf(normal[0]);
    QCOMPARE(rt.value("kind").toInt(), 2);
    const QString rtTrace = rt.value("traceId").toString();
    QCOMPARE(rt.value("archiveName").toString(), QStringLiteral("12.1_zynStackWalkInfo%1.zip").arg(rtTrace));
    QCOMPARE(document(normal[0], "crashinfo.json").value("etlinfo").toString(), QStringLiteral("1"));
    const QJsonArray rtFrames = document(normal[0], "stackwalkinfo.json").value("allFrame").toArray();
    bool sawMiddle = false;
    for (const QJsonValue &v : rtFrames) {
        const quint64 offset = quint64(v.toObject().value("offset").toDouble());
        sawMiddle = sawMiddle || (offset > middle && offset < middle + 0x80);
    }
    QVERIFY(sawMiddle);
    const QList<QJsonObject> stops = journal.records(QStringLiteral("ktracecap"), QStringLiteral("StopRecord"));
    QVERIFY(!stops.isEmpty());
    QCOMPARE(argsOf(stops[0]).value("args").toString(), QStringLiteral("--from=lagscout --traceid=%1").arg(rtTrace));
}

// The UI thread blocks while holding the C runtime heap's lock (every heap
// of the process). Captures suspend it in that state; a capture that
// allocated while it was stopped would never return and the host would hang
// for good. The host must end by itself, and the monitor must still see and
// report the hang that follows.
void StackHostTest::captureWhileHeapLockHeld()
{
    TestEnv env;
    writeSettings(env, {{QStringLiteral("responseRate"), 5000},
                        {QStringLiteral("responseRateHigh"), 1000},
                        {QStringLiteral("highFreqDetEnabled"), QStringLiteral("1")},
                        {QStringLiteral("responseHighFreqDetPercent"), QStringLiteral("1,1")},
                        {QStringLiteral("responseStackWalkEnable"), QStringLiteral("0")},
                        {QStringLiteral("responseDumpEnable"), QStringLiteral("0")},
                        {QStringLiteral("responseRecoverDumpEnable"), QStringLiteral("0")}});

    HostProcess host(env, QStringLiteral("zyn.exe"));
    host.setScript({QStringLiteral("pump 500"), QStringLiteral("accept zyn.exe \"zyn!/PRESPONSE_TIME /qmxlog\""),
                    QStringLiteral("pump 1500"), QStringLiteral("lockheap 12000"), QStringLiteral("pump 4000"),
                    QStringLiteral("hang 12000"), QStringLiteral("pump 3000"), QStringLiteral("quit")});
    QVERIFY(host.run(150000));
    QCOMPARE(host.exitCode(), 0u);

    JournalReader journal(env.journalDir());
    QCOMPARE(journal.records(QStringLiteral("host"), QStringLiteral("resumed")).size(), 2);
    // Both hangs were sampled: the stuck stacks of each gave documents, the
    // last one after the heap was free again.
    const QList<QJsonObject> handOvers = journal.records(QStringLiteral("vintrasdk"), QStringLiteral("apm_bufFileReport"));
    QVERIFY(!handOvers.isEmpty());
    const QJsonObject walk = document(handOvers.last(), "stackwalkinfo.json");
    QVERIFY(!walk.value("allFrame").toArray().isEmpty());
    QVERIFY(!journal.events(responseEvent).isEmpty());
}

QTEST_GUILESS_MAIN(StackHostTest)
#include "tst_stackhost.moc"
