#include "journal.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QCoreApplication>

#include <windows.h>

namespace standin {

QString journalDir()
{
    return qEnvironmentVariable("LAGSCOUT_JOURNAL");
}

QString setting(const char *name, const QString &fallback)
{
    const QByteArray key = QByteArray("LAGSCOUT_") + name;
    if (!qEnvironmentVariableIsSet(key.constData()))
        return fallback;
    const QString value = qEnvironmentVariable(key.constData());
    // Windows drops a variable set to the empty text, so "<empty>" stands for it.
    return value == QStringLiteral("<empty>") ? QString() : value;
}

QString moduleFolder(const void *address)
{
    HMODULE module = nullptr;
    // FROM_ADDRESS makes the second argument an address inside the module instead of a name, hence
    // the cast. UNCHANGED_REFCOUNT takes no reference, so there is no FreeLibrary to pair with it.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return QDir::toNativeSeparators(QFileInfo(QString::fromWCharArray(path)).absolutePath());
}

void record(const QString &source, const QString &call, const QJsonObject &args)
{
    static QMutex mutex;
    static QAtomicInt sequence;
    const QString dir = journalDir();
    if (dir.isEmpty())
        return;
    const quint32 pid = GetCurrentProcessId();
    QJsonObject rec;
    rec.insert(QStringLiteral("src"), source);
    rec.insert(QStringLiteral("call"), call);
    rec.insert(QStringLiteral("pid"), double(pid));
    rec.insert(QStringLiteral("seq"), sequence.fetchAndAddOrdered(1));
    rec.insert(QStringLiteral("t"), double(QDateTime::currentMSecsSinceEpoch()));
    rec.insert(QStringLiteral("args"), args);
    const QByteArray line = QJsonDocument(rec).toJson(QJsonDocument::Compact) + '\n';

    QMutexLocker lock(&mutex);
    const QString name = QDir(dir).filePath(QStringLiteral("%1-%2.jsonl").arg(source).arg(pid));
    // In the host stand-in the file stays open: under Wine every open and
    // close is a server round trip, and the records the monitor thread
    // makes there (its memory line, its events) would otherwise land in the
    // very passes the benchmarks measure. Each record is still flushed to
    // the system at once. Elsewhere (a test program that loads a stand-in
    // and moves its journal folder from test to test) it is closed again.
    static const bool keepOpen = setting("JOURNAL_KEEP_OPEN") == QLatin1String("1");
    if (keepOpen) {
        static QHash<QString, QFile *> open;
        QFile *&file = open[name];
        if (!file) {
            QDir().mkpath(dir);
            file = new QFile(name); // lives as long as the process
            if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
                delete file;
                file = nullptr;
                return;
            }
        }
        file->write(line);
        file->flush();
        return;
    }
    QDir().mkpath(dir);
    QFile file(name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line);
}

} // namespace standin
