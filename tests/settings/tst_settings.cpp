// The settings store resolves keys against the application subkey and the
// plug-in key, writes only to the application subkey, offers once-per-process
// reads, and decides percentage gates; the suite's directories come from the
// "installroot" value and the runtime.
#include <QtTest>

#include "settings/monitorsettings.h"
#include "settings/rawregistry.h"
#include "support/registryvalues.h"
#include "support/testenv.h"

namespace {
// Tests hand this name to replaceAppGroup, while appKeyPath builds the registry path from the same
// constant. A value planted directly in the registry is therefore in the subkey the store is told
// to use.
const QString kApp = QStringLiteral("zyn");
QString appKeyPath() { return pluginKeyPath() + QStringLiteral("\\") + kApp; }
QString commonKeyPath() { return QStringLiteral("Software\\tarnwell\\Viveze\\6.0\\Common"); }
} // namespace

class SettingsTest : public QObject
{
    Q_OBJECT
private slots:
    void init();

    // Must run first: the store has no application group until a start.
    void lookupBeforeAnyGroupUsesPluginKey();

    void lookupOrder_data();
    void lookupOrder();
    void absentPluginKeyGivesEveryDefault();
    void replacingTheGroupSwitchesSubkey();
    void writesLandInApplicationSubkey();
    void infoPercentDefault();
    void oncePerProcessReadKeepsFirstValue();

    void gateDecision_data();
    void gateDecision();
    void gateFromSecureGenerator_data();
    void gateFromSecureGenerator();

    void installDirectoriesFromInstallRoot();
    void installDirectoriesWithoutInstallRoot();
    void installDirectoriesWithoutHome();

    void registryKeyPaths_data();
    void registryKeyPaths();
    void rawValuesRoundTrip_data();
    void rawValuesRoundTrip();
    void takeBack_data();
    void takeBack();
};

// QtTest calls this before each test function and before each data row, so values planted by one
// row cannot decide the result of the next. It clears the registry only; the store object and its
// group stay as they were.
void SettingsTest::init()
{
    TestEnv::clearRegistry();
}

void SettingsTest::lookupBeforeAnyGroupUsesPluginKey()
{
    KMonitorSettings &store = KMonitorSettings::instance();
    QVERIFY(store.appGroup() == nullptr);
    // The same call is made before and after the plug-in key gets its value: first it must give
    // the default 30000, then 1500. A store that remembered the first answer would fail the second
    // check.
    QCOMPARE(store.lookup(QStringLiteral("sampleRate"), 30000).toInt(), 30000);
    TestEnv::setRegistryValue(pluginKeyPath(), QStringLiteral("sampleRate"), 1500);
    QCOMPARE(store.lookup(QStringLiteral("sampleRate"), 30000).toInt(), 1500);
    // Without a group nothing can be written.
    store.setDumpDate(12);
    QVERIFY(!TestEnv::registryValue(pluginKeyPath(), QStringLiteral("responseDumpDate")).isValid());
}

// An invalid QVariant marks a value that must not be written at all. QVariant(QString()) is valid
// although its text is empty, so the first row really plants an empty string.
void SettingsTest::lookupOrder_data()
{
    QTest::addColumn<QVariant>("appValue");   // invalid: absent
    QTest::addColumn<QVariant>("baseValue");  // invalid: absent
    QTest::addColumn<QVariant>("defaultValue");
    QTest::addColumn<QString>("asString");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<bool>("asBool");

    const QVariant absent;
    // Presence decides, not content: the empty application string hides both the base "5" and the
    // default 7, and then converts to 0 and false.
    QTest::newRow("empty app string wins") << QVariant(QString()) << QVariant(QStringLiteral("5")) << QVariant(7)
                                           << QString() << 0 << false;
    QTest::newRow("app string over base") << QVariant(QStringLiteral("9")) << QVariant(QStringLiteral("5")) << QVariant(7)
                                          << QStringLiteral("9") << 9 << true;
    QTest::newRow("app number over base") << QVariant(42) << QVariant(5) << QVariant(7)
                                          << QStringLiteral("42") << 42 << true;
    QTest::newRow("base string") << absent << QVariant(QStringLiteral("5")) << QVariant(7)
                                 << QStringLiteral("5") << 5 << true;
    QTest::newRow("base number") << absent << QVariant(3) << QVariant(7) << QStringLiteral("3") << 3 << true;
    QTest::newRow("default when both absent") << absent << absent << QVariant(7) << QStringLiteral("7") << 7 << true;
    // The two conversions disagree on purpose: "1,10" is no integer, so toInt gives 0, yet toBool
    // is true, because QVariant takes a string as false only when it is empty, "0" or "false".
    QTest::newRow("string default") << absent << absent << QVariant(QStringLiteral("1,10"))
                                    << QStringLiteral("1,10") << 0 << true;
    QTest::newRow("string 1 is true") << absent << QVariant(QStringLiteral("1")) << QVariant(QStringLiteral("0"))
                                      << QStringLiteral("1") << 1 << true;
    QTest::newRow("string 0 is false") << QVariant(QStringLiteral("0")) << absent << QVariant(QStringLiteral("1"))
                                       << QStringLiteral("0") << 0 << false;
    QTest::newRow("string false is false") << QVariant(QStringLiteral("false")) << absent << QVariant(QStringLiteral("1"))
                                           << QStringLiteral("false") << 0 << false;
    // Text that cannot be converted still counts as found. The result is 0 from "abc", not the
    // default 7.
    QTest::newRow("non-numeric is 0") << absent << QVariant(QStringLiteral("abc")) << QVariant(7)
                                      << QStringLiteral("abc") << 0 << true;
    // A stored zero must win over the 1 in the plug-in key and the default 1; treating 0 as "not
    // set" would break this row.
    QTest::newRow("number 0 is false") << QVariant(0) << QVariant(1) << QVariant(1) << QStringLiteral("0") << 0 << false;
}

void SettingsTest::lookupOrder()
{
    QFETCH(QVariant, appValue);
    QFETCH(QVariant, baseValue);
    QFETCH(QVariant, defaultValue);
    QFETCH(QString, asString);
    QFETCH(int, asInt);
    QFETCH(bool, asBool);

    const QString key = QStringLiteral("responseRate");
    if (appValue.isValid())
        TestEnv::setRegistryValue(appKeyPath(), key, appValue);
    else
        TestEnv::setRegistryValue(appKeyPath(), QStringLiteral("unrelated"), 1); // the subkey exists
    // An absent base value is skipped rather than written as something empty, since a present
    // empty value would stop the search before the default.
    if (baseValue.isValid())
        TestEnv::setRegistryValue(pluginKeyPath(), key, baseValue);

    KMonitorSettings &store = KMonitorSettings::instance();
    store.replaceAppGroup(kApp);
    const QVariant value = store.lookup(key, defaultValue);
    // One returned variant is checked through three conversions, because a row may give a
    // plausible number and still differ as text or as a truth value.
    QCOMPARE(value.toString(), asString);
    QCOMPARE(value.toInt(), asInt);
    QCOMPARE(value.toBool(), asBool);
}

// Neither key holds anything here, so each result can come only from the default passed in,
// whether that is a number, a text or an empty string.
void SettingsTest::absentPluginKeyGivesEveryDefault()
{
    KMonitorSettings &store = KMonitorSettings::instance();
    store.replaceAppGroup(kApp);
    QCOMPARE(store.lookup(QStringLiteral("sampleRate"), 30000).toInt(), 30000);
    QCOMPARE(store.lookup(QStringLiteral("highFreqDetEnabled"), QStringLiteral("1")).toBool(), true);
    QCOMPARE(store.lookup(QStringLiteral("stackCmpMaxOffset"), 2).toUInt(), 2u);
    QCOMPARE(store.lookup(QStringLiteral("responseDumpPercent"), QStringLiteral("1,1000")).toString(),
             QStringLiteral("1,1000"));
    QCOMPARE(store.lookup(QStringLiteral("terminable"), QString()).toString(), QString());
}

// The subkeys hold 111 and 222 and the default is 0, so each number tells which place answered.
// The second switch shows that the first group's value does not linger.
void SettingsTest::replacingTheGroupSwitchesSubkey()
{
    TestEnv::setRegistryValue(pluginKeyPath() + QStringLiteral("\\zyncalc"), QStringLiteral("sampleRate"), 111);
    TestEnv::setRegistryValue(appKeyPath(), QStringLiteral("sampleRate"), 222);
    KMonitorSettings &store = KMonitorSettings::instance();
    store.replaceAppGroup(QStringLiteral("zyncalc"));
    QCOMPARE(store.lookup(QStringLiteral("sampleRate"), 0).toInt(), 111);
    store.replaceAppGroup(kApp);
    QCOMPARE(store.lookup(QStringLiteral("sampleRate"), 0).toInt(), 222);
    QCOMPARE(store.appGroup()->group(), kApp);
}

// Both write roads are covered: the store's own setters and setValue on the group object.
void SettingsTest::writesLandInApplicationSubkey()
{
    KMonitorSettings &store = KMonitorSettings::instance();
    store.replaceAppGroup(kApp);
    store.setDumpDayTimes(3);
    store.setDumpDate(21);
    store.appGroup()->setValue(QStringLiteral("responseLagDayTimes"), 1);
    // Visible to another reader at once, and through lookup.
    QCOMPARE(TestEnv::registryValue(appKeyPath(), QStringLiteral("responseDumpDayTimes")).toInt(), 3);
    QCOMPARE(TestEnv::registryValue(appKeyPath(), QStringLiteral("responseDumpDate")).toInt(), 21);
    QCOMPARE(TestEnv::registryValue(appKeyPath(), QStringLiteral("responseLagDayTimes")).toInt(), 1);
    QCOMPARE(store.lookup(QStringLiteral("responseDumpDayTimes"), 0).toInt(), 3);
    // The plug-in key is the fallback for whichever group is set, so a counter written there would
    // be picked up by other applications that have no value of their own.
    for (const char *key : {"responseDumpDayTimes", "responseDumpDate", "responseLagDayTimes"})
        QVERIFY(!TestEnv::registryValue(pluginKeyPath(), QString::fromLatin1(key)).isValid());
}

void SettingsTest::infoPercentDefault()
{
    KMonitorSettings &store = KMonitorSettings::instance();
    store.replaceAppGroup(kApp);
    // With nothing stored the gate text is "1,1", which gateDecision expects to pass for both the
    // lowest and the highest random number. The second read must follow the registry to "1,50".
    QCOMPARE(store.infoPercent(), QStringLiteral("1,1"));
    TestEnv::setRegistryValue(appKeyPath(), QStringLiteral("infopercent"), QStringLiteral("1,50"));
    QCOMPARE(store.infoPercent(), QStringLiteral("1,50"));
}

// The first call of value() fixes the answer for that object, not for the key: maxTimes stays at 4
// after the registry changes to 9, while a second object for the same key reads 9.
void SettingsTest::oncePerProcessReadKeepsFirstValue()
{
    KMonitorSettings::instance().replaceAppGroup(kApp);
    TestEnv::setRegistryValue(appKeyPath(), QStringLiteral("responseMaxTimes"), 4);
    KOncePerProcessSetting maxTimes(QStringLiteral("responseMaxTimes"), 6);
    QCOMPARE(maxTimes.value().toInt(), 4);
    TestEnv::setRegistryValue(appKeyPath(), QStringLiteral("responseMaxTimes"), 9);
    QCOMPARE(maxTimes.value().toInt(), 4);
    // A reader that has not read yet sees the new value.
    KOncePerProcessSetting later(QStringLiteral("responseMaxTimes"), 6);
    QCOMPARE(later.value().toInt(), 9);
    KOncePerProcessSetting absent(QStringLiteral("responseMaxDayTimes"), 6);
    QCOMPARE(absent.value().toInt(), 6);
}

// The rows fit one rule: a gate "n,d" passes when random % d is less than n. For "3,10", 12 leaves
// 2 and passes, while 13 leaves 3 and does not.
void SettingsTest::gateDecision_data()
{
    QTest::addColumn<QString>("gate");
    QTest::addColumn<quint32>("random");
    QTest::addColumn<bool>("passes");

    QTest::newRow("1,1 low") << QStringLiteral("1,1") << 0u << true;
    QTest::newRow("1,1 high") << QStringLiteral("1,1") << 0xFFFFFFFFu << true;
    QTest::newRow("0,1 never") << QStringLiteral("0,1") << 0u << false;
    QTest::newRow("1,10 remainder 0") << QStringLiteral("1,10") << 10u << true;
    QTest::newRow("1,10 remainder 1") << QStringLiteral("1,10") << 11u << false;
    QTest::newRow("1,10 remainder 9") << QStringLiteral("1,10") << 9u << false;
    QTest::newRow("3,10 remainder 2") << QStringLiteral("3,10") << 12u << true;
    QTest::newRow("3,10 remainder 3") << QStringLiteral("3,10") << 13u << false;
    QTest::newRow("1,1000 remainder 0") << QStringLiteral("1,1000") << 3000u << true;
    QTest::newRow("1,1000 remainder 999") << QStringLiteral("1,1000") << 999u << false;
    // The remainder of a division by 10 is at most 9, so a numerator of 11 passes for any random
    // number.
    QTest::newRow("numerator above denominator") << QStringLiteral("11,10") << 9u << true;
    // The comparison has to be signed: as an unsigned number -1 would be 4294967295, and the gate
    // would pass instead of staying closed.
    QTest::newRow("negative numerator") << QStringLiteral("-1,10") << 0u << false;
    QTest::newRow("no comma") << QStringLiteral("1") << 0u << false;
    QTest::newRow("plain number") << QStringLiteral("1000") << 0u << false;
    QTest::newRow("three parts") << QStringLiteral("1,2,3") << 0u << false;
    QTest::newRow("empty") << QString() << 0u << false;
    QTest::newRow("only commas") << QStringLiteral(",,") << 0u << false;
    QTest::newRow("one empty part") << QStringLiteral("1,") << 0u << false;
    // Empty parts are dropped before the parts are counted, so "1,,10" acts as "1,10", while "1,"
    // in the row above is left with one part and stays closed.
    QTest::newRow("double comma counts once") << QStringLiteral("1,,10") << 10u << true;
    QTest::newRow("double comma counts once, closed") << QStringLiteral("1,,10") << 11u << false;
    QTest::newRow("leading comma dropped") << QStringLiteral(",1,10") << 20u << true;
    // A zero denominator must be caught before the remainder is taken, as an integer remainder by
    // zero is undefined in C++.
    QTest::newRow("zero denominator") << QStringLiteral("1,0") << 0u << false;
    QTest::newRow("zero denominator, large random") << QStringLiteral("5,0") << 0xFFFFFFFFu << false;
    QTest::newRow("non-numeric denominator") << QStringLiteral("1,abc") << 0u << false;
    QTest::newRow("non-numeric numerator") << QStringLiteral("abc,1") << 0u << false;
}

void SettingsTest::gateDecision()
{
    QFETCH(QString, gate);
    QFETCH(quint32, random);
    QFETCH(bool, passes);
    QCOMPARE(percentGateDecision(gate, random), passes);
}

void SettingsTest::gateFromSecureGenerator_data()
{
    QTest::addColumn<QString>("gate");
    QTest::addColumn<double>("probability");
    QTest::newRow("always") << QStringLiteral("1,1") << 1.0;
    QTest::newRow("never") << QStringLiteral("0,1") << 0.0;
    QTest::newRow("one in ten") << QStringLiteral("1,10") << 0.1;
    QTest::newRow("zero denominator") << QStringLiteral("1,0") << 0.0;
}

// Unlike gateDecision, this test cannot choose the random number, so it judges the number of
// passes over many trials.
void SettingsTest::gateFromSecureGenerator()
{
    QFETCH(QString, gate);
    QFETCH(double, probability);
    const int trials = 20000;
    int passed = 0;
    for (int i = 0; i < trials; ++i)
        passed += passesPercentGate(gate) ? 1 : 0;
    // Binomial count within five standard deviations of its mean: a correct
    // gate fails this about once in two million runs.
    const double mean = trials * probability;
    // For "1,10" the mean is 2000 and the band about 212, so 1788 to 2212 passes are accepted. At
    // probability 0 or 1 the band is zero, and the count must be exactly 0 or 20000.
    const double band = 5.0 * std::sqrt(trials * probability * (1.0 - probability));
    QVERIFY2(passed >= mean - band && passed <= mean + band,
             qPrintable(QStringLiteral("%1 of %2 passed").arg(passed).arg(trials)));
}

void SettingsTest::installDirectoriesFromInstallRoot()
{
    TestEnv env;
    QVERIFY(QDir().mkpath(env.path(QStringLiteral("office/6.0/office6"))));
    TestEnv::setRegistryValue(commonKeyPath(), QStringLiteral("installroot"),
                              env.path(QStringLiteral("office/6.0/office6")));
    const InstallDirectories dirs = installDirectories();
    // The value names the office6 folder, but the expected install directory is its parent,
    // office/6.0, written with native separators.
    QCOMPARE(dirs.installDir, QDir::toNativeSeparators(QDir(env.path(QStringLiteral("office/6.0"))).absolutePath()));
    QCOMPARE(dirs.homeDir, env.path(QStringLiteral("home")));
    QVERIFY(dirs.valid);
}

// The registry was cleared by init, so there is no "installroot" value, and the parent of the
// current working directory is expected in its place.
void SettingsTest::installDirectoriesWithoutInstallRoot()
{
    TestEnv env;
    QDir parent = QDir::current();
    QVERIFY(parent.cdUp());
    const InstallDirectories dirs = installDirectories();
    QCOMPARE(dirs.installDir, QDir::toNativeSeparators(parent.absolutePath()));
    QVERIFY(dirs.valid);
}

// With TARNWELL_HOME empty the install directory is still found, yet the result must not be valid:
// one directory alone is not enough.
void SettingsTest::installDirectoriesWithoutHome()
{
    TestEnv env;
    env.set("TARNWELL_HOME", QString());
    const InstallDirectories dirs = installDirectories();
    QVERIFY(dirs.homeDir.isEmpty());
    QVERIFY(!dirs.installDir.isEmpty());
    QVERIFY(!dirs.valid);
}


namespace {
KRegistryKeyPath scratchKey() { return registryKeyPath(QStringLiteral("HKEY_CURRENT_USER\\") + appKeyPath()); }
} // namespace
Q_DECLARE_METATYPE(KRegistryValue)

void SettingsTest::registryKeyPaths_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("user"); // HKEY_CURRENT_USER (else HKEY_LOCAL_MACHINE)
    QTest::addColumn<QString>("subKey"); // empty with user false and no root: not a registry path
    QTest::newRow("as QSettings names it") << "\\HKEY_CURRENT_USER\\Software\\a" << true << "Software\\a";
    QTest::newRow("without the leading backslash") << "HKEY_CURRENT_USER\\Software\\a\\" << true << "Software\\a";
    QTest::newRow("slashes") << "HKEY_LOCAL_MACHINE/Software/a" << false << "Software\\a";
    QTest::newRow("root in another case") << "hkey_current_user\\x" << true << "x";
    QTest::newRow("a root's prefix is no root") << "HKEY_CURRENT_USERX\\x" << false << QString();
    QTest::newRow("a file") << "C:\\settings.ini" << false << QString();
}

void SettingsTest::registryKeyPaths()
{
    QFETCH(QString, text);
    QFETCH(bool, user);
    QFETCH(QString, subKey);
    const KRegistryKeyPath key = registryKeyPath(text);
    if (!user && subKey.isEmpty()) {
        QVERIFY(!key.valid());
        return;
    }
    QVERIFY(key.root == (user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE));
    QCOMPARE(key.subKey, subKey);
}

void SettingsTest::rawValuesRoundTrip_data()
{
    QTest::addColumn<KRegistryValue>("value");
    QTest::newRow("REG_SZ with a leading @") << rawValue(REG_SZ, wideText(QStringLiteral("@client")));
    QTest::newRow("REG_EXPAND_SZ") << rawValue(REG_EXPAND_SZ, wideText(QStringLiteral("%TEMP%\\x")));
    QTest::newRow("REG_BINARY") << rawValue(REG_BINARY, QByteArray("\x01\x02\x03", 3));
    QTest::newRow("REG_BINARY empty") << rawValue(REG_BINARY, QByteArray());
    QTest::newRow("REG_MULTI_SZ") << rawValue(REG_MULTI_SZ, wideText(QStringLiteral("a")) + wideText(QStringLiteral("b")) + QByteArray(2, '\0'));
    QTest::newRow("REG_QWORD") << rawValue(REG_QWORD, QByteArray("\x01\x00\x00\x00\x00\x00\x00\x80", 8));
    QTest::newRow("large") << rawValue(REG_BINARY, QByteArray(70000, '\x5a'));
}

// What is written raw reads back with its type and bytes, through the key
// QSettings names for its current group, and the Qt reader sees the same
// value for text.
void SettingsTest::rawValuesRoundTrip()
{
    QFETCH(KRegistryValue, value);
    QSettings settings(QStringLiteral("HKEY_CURRENT_USER\\") + pluginKeyPath(), QSettings::NativeFormat);
    settings.beginGroup(kApp);
    const KRegistryKeyPath key = registryKeyOf(settings);
    QCOMPARE(key.subKey, appKeyPath());
    QVERIFY(writeRegistryValue(key, QStringLiteral("v"), value));
    const KRegistryValue back = readRegistryValue(key, QStringLiteral("v"));
    QVERIFY(back == value);
    QCOMPARE(back.type, value.type);
    QCOMPARE(back.data, value.data);
    QVERIFY(writeRegistryValue(key, QStringLiteral("v"), KRegistryValue()));
    QVERIFY(!readRegistryValue(key, QStringLiteral("v")).present);
    QVERIFY(writeRegistryValue(key, QStringLiteral("v"), KRegistryValue())); // already absent
}

void SettingsTest::takeBack_data()
{
    QTest::addColumn<bool>("beforePresent");
    QTest::addColumn<bool>("othersWrite");
    QTest::addColumn<int>("outcome");
    QTest::newRow("removed value put back") << true << false << int(KRegistryTakeBack::Restored);
    QTest::newRow("written value removed again") << false << false << int(KRegistryTakeBack::Restored);
    QTest::newRow("another writer's value stays") << true << true << int(KRegistryTakeBack::ChangedByOthers);
    QTest::newRow("another writer's value stays, none before") << false << true
                                                                << int(KRegistryTakeBack::ChangedByOthers);
}

// The take-back puts the value before back only while the registry still
// holds what this process left, and only once.
void SettingsTest::takeBack()
{
    QFETCH(bool, beforePresent);
    QFETCH(bool, othersWrite);
    QFETCH(int, outcome);
    const KRegistryKeyPath key = scratchKey();
    const QString name = QStringLiteral("entry");
    const KRegistryValue before = beforePresent ? rawValue(REG_EXPAND_SZ, wideText(QStringLiteral("%A%"))) : KRegistryValue();
    const KRegistryValue left = beforePresent ? KRegistryValue() : rawValue(REG_DWORD, QByteArray("\x07\0\0\0", 4));
    const KRegistryValue theirs = rawValue(REG_DWORD, QByteArray("\x08\0\0\0", 4));
    QVERIFY(writeRegistryValue(key, name, left));
    KRegistryTakeBack takeBack(key, name, before, left);
    QVERIFY(takeBack.armed());
    if (othersWrite)
        QVERIFY(writeRegistryValue(key, name, theirs));
    QCOMPARE(int(takeBack.restore()), outcome);
    QVERIFY(!takeBack.armed());
    QVERIFY(readRegistryValue(key, name) == (othersWrite ? theirs : before));
    // A second take-back does nothing, even after the value changed again.
    QVERIFY(writeRegistryValue(key, name, left));
    QCOMPARE(int(takeBack.restore()), int(KRegistryTakeBack::NothingToDo));
    QVERIFY(readRegistryValue(key, name) == left);
}

// This main creates a QCoreApplication, so the tests run without a window system.
QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
