#include "monitor/properties.h"

#include "base/textparts.h"
#include "restart/restart.h"

#include <QByteArray>
#include <QVector>

namespace {

struct MetricRow {
    MetricId id;
    const char *name;
    const char *limitKey;
};

const MetricRow kMetrics[] = {
    {MetricCpuTime, "CPU_TIME", ""},
    {MetricCpuCoreUsage, "CPU_CORE_USAGE", "cpuCoreLimit"},
    {MetricCpuUsage, "CPU_USAGE", "limitProcessor"},
    {MetricCpuUsageMaxPerThread, "CPU_USAGE_MAXPERTHREAD", "singleProcessorLimit"},
    {MetricMemPrivateBytes, "MEM_PRIVATEBYTES", "virtualMemoryLimit"},
    {MetricHandleCount, "HANDLE_COUNT", "handleLimit"},
    {MetricGdiCount, "GDI_COUNT", "gdiLimit"},
    {MetricUserObjectCount, "USER_OBJECT_COUNT", "userObjectLimit"},
};

const MetricRow *rowOf(MetricId id)
{
    for (const MetricRow &row : kMetrics) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

QString settingText(const SettingsLookup &lookup, const QString &key)
{
    return lookup(key, QString()).toString();
}

// A setting's name list, or the option's when the setting is empty.
QStringList nameList(const SettingsLookup &lookup, const RunOptions &options, const char *key,
                     const char *option)
{
    QString text = settingText(lookup, QString::fromLatin1(key));
    if (text.isEmpty())
        text = options.value(QString::fromLatin1(option));
    return nonEmptyParts(text, QLatin1Char(':'));
}

bool selected(const QString &name, const QStringList &sampleNames, const RunOptions &options)
{
    // The registry list, when there is one, is the whole choice and is
    // matched exactly; options only choose when it is empty.
    return sampleNames.isEmpty() ? options.contains(name) : sampleNames.contains(name);
}

} // namespace

QString metricName(MetricId id)
{
    const MetricRow *row = rowOf(id);
    return row ? QString::fromLatin1(row->name) : QString();
}

QString metricLimitKey(MetricId id)
{
    const MetricRow *row = rowOf(id);
    return row ? QString::fromLatin1(row->limitKey) : QString();
}

MetricId metricIdByName(const QString &name)
{
    for (const MetricRow &row : kMetrics) {
        if (name.compare(QLatin1String(row.name), Qt::CaseInsensitive) == 0)
            return row.id;
    }
    return MetricNone;
}

LimitSpec parseLimitText(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(':'), QString::KeepEmptyParts);
    LimitSpec parsed;
    parsed.limit = decimalInt(parts.value(0));
    if (parts.size() >= 2)
        parsed.step = decimalInt(parts.at(1));
    return parsed;
}

RestartConfig parseRestartText(const QString &text)
{
    const QStringList parts = nonEmptyParts(text, QLatin1Char(':'));
    RestartConfig config;
    if (parts.size() != 3)
        return config;
    config.present = true;
    config.quota = decimalUInt(parts.at(0));
    config.window = decimalUInt(parts.at(1));
    // The same reading as the helper's: a leading U+FEFF is the command's
    // own, and a command of that mark alone is none.
    config.command = decodeRelaunchCommand(parts.at(2));
    if (relaunchCommandBody(config.command).isEmpty())
        config.command.clear();
    return config;
}

PropertySetup configureProperties(const SettingsLookup &lookup, const RunOptions &options)
{
    PropertySetup setup;
    const QStringList sampleNames =
        nonEmptyParts(settingText(lookup, QStringLiteral("sampleProperties")), QLatin1Char('|'));

    QString restartText = settingText(lookup, QStringLiteral("userestart"));
    if (restartText.isEmpty())
        restartText = options.value(QStringLiteral("userestart"));
    setup.restart = parseRestartText(restartText);

    const QStringList terminableNames = nameList(lookup, options, "terminable", "Terminable");
    const QStringList dumpableNames = nameList(lookup, options, "dumpable", "Dump");
    setup.logEnabled = options.contains(QStringLiteral("qmxlog"));

    for (const MetricRow &row : kMetrics) {
        const QString name = QString::fromLatin1(row.name);
        if (!selected(name, sampleNames, options))
            continue;
        QString limitText;
        if (*row.limitKey)
            limitText = settingText(lookup, QString::fromLatin1(row.limitKey));
        if (limitText.isEmpty())
            limitText = options.value(name);
        const LimitSpec parsed = parseLimitText(limitText);

        MonitoredProperty p;
        p.name = name;
        p.id = metricIdByName(name);
        p.limit = parsed.limit;
        p.step = parsed.step;
        p.terminable = terminableNames.contains(name);
        p.dumpable = dumpableNames.contains(name);
        setup.properties.append(p);
    }
    return setup;
}

bool sampleProperties(QList<MonitoredProperty> &properties, bool accumulate,
                      const std::function<quint64(const MonitoredProperty &)> &read)
{
    bool over = false;
    for (MonitoredProperty &p : properties) {
        const quint64 value = read(p);
        p.lastValue = value;
        // A negative limit, read unsigned, is never exceeded.
        if (p.limit != 0 && value > quint64(p.limit))
            over = true;
        if (accumulate) {
            p.sum += value;
            ++p.count;
        }
    }
    return over;
}

bool evaluatePropertyAverages(QList<MonitoredProperty> &properties)
{
    bool any = false;
    for (MonitoredProperty &p : properties) {
        p.overLimit = false;
        if (p.count != 0) {
            const quint64 average = p.sum / p.count;
            if (average > quint64(p.limit)) {
                p.overLimit = true;
                any = true;
                // The limit rises so the same level does not confirm again.
                p.limit = qint64(average) + p.step;
            }
        }
        p.sum = 0;
        p.count = 0;
    }
    return any;
}

QString sampleLine(const QList<MonitoredProperty> &properties)
{
    QString line;
    for (const MonitoredProperty &p : properties)
        line += QStringLiteral("/%1=%2 ").arg(p.name).arg(p.lastValue);
    line.chop(1);
    return line;
}

QStringList busyThreadLines(const QMap<quint32, quint64> &usageByThread)
{
    QStringList lines;
    for (auto it = usageByThread.constBegin(); it != usageByThread.constEnd(); ++it) {
        if (it.value() > 95)
            lines << QStringLiteral("/CPU_USAGE_THREAD:%1=%2").arg(it.key()).arg(it.value());
    }
    return lines;
}

quint64 highestUsage(const QMap<quint32, quint64> &usageByThread)
{
    quint64 highest = 0;
    for (quint64 usage : usageByThread)
        highest = qMax(highest, usage);
    return highest;
}
