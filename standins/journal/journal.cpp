#include "journal.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    // Yields the value before the increment, so numbering starts at 0. It is drawn before the
    // lock, so two threads can write their lines out of seq order; sort by seq when order matters.
    rec.insert(QStringLiteral("seq"), sequence.fetchAndAddOrdered(1));
    rec.insert(QStringLiteral("t"), double(QDateTime::currentMSecsSinceEpoch()));
    rec.insert(QStringLiteral("args"), args);
    const QByteArray line = QJsonDocument(rec).toJson(QJsonDocument::Compact) + '\n';

    QMutexLocker lock(&mutex);
    QDir().mkpath(dir);
    QFile file(QDir(dir).filePath(QStringLiteral("%1-%2.jsonl").arg(source).arg(pid)));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line);
}

} // namespace standin
