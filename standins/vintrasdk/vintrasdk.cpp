// Stand-in for the suite's APM library "vintrasdk.dll". The two reporting
// entries lagscout uses decode their arguments as the hang paths pass them
// and journal the texts, maps and lists; the other six journal their raw
// arguments. EntryPoint journals the command line the launcher hands over
// (for example "cache_upload").
#include "journal/journal.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <windows.h>

namespace {

// Also the start of the journal's file name: process 1234 writes to vintrasdk-1234.jsonl.
const QString kSource = QStringLiteral("vintrasdk");

// Values stay unsigned, so an argument of -1 shows up as 4294967295. A double holds every 32-bit
// value exactly.
QJsonArray rawArguments(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    return QJsonArray{double(a1), double(a2), double(a3), double(a4), double(a5)};
}

// Arguments are written as plain numbers and never dereferenced, so an entry using this accepts
// whatever the caller passes, stale pointers included.
void recordRaw(const char *call, quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    standin::record(kSource, QString::fromLatin1(call),
                    {{QStringLiteral("raw"), rawArguments(a1, a2, a3, a4, a5)}});
}

// Turns a 32-bit argument back into the pointer it carried, which works only where addresses fit
// in 32 bits. Zero becomes null, and the helpers below test for that. Nothing checks the type: T
// must be what the caller really passed, built against a compatible Qt. The object stays the
// caller's.
template <typename T>
const T *pointer(quint32 value)
{
    return reinterpret_cast<const T *>(quintptr(value));
}

// Keeps a missing string apart from an empty one: a null pointer gives JSON null, an empty QString
// gives "".
QJsonValue text(quint32 value)
{
    const QString *s = pointer<QString>(value);
    return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null);
}

// A null pointer gives JSON null, while an empty list gives [].
QJsonValue list(quint32 value)
{
    const QStringList *l = pointer<QStringList>(value);
    return l ? QJsonValue(QJsonArray::fromStringList(*l)) : QJsonValue(QJsonValue::Null);
}

// Null and empty differ here too: no map gives null, a map without entries gives {}.
QJsonValue textMap(quint32 value)
{
    const QMap<QString, QString> *m = pointer<QMap<QString, QString>>(value);
    if (!m)
        return QJsonValue(QJsonValue::Null);
    QJsonObject object;
    for (auto it = m->constBegin(); it != m->constEnd(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Contents are decoded as UTF-8 to fit into JSON. Bytes that are not valid UTF-8 are replaced, so
// a binary document cannot be recovered from the journal.
QJsonValue documentMap(quint32 value)
{
    const QMap<QString, QByteArray> *m = pointer<QMap<QString, QByteArray>>(value);
    if (!m)
        return QJsonValue(QJsonValue::Null);
    QJsonObject object;
    for (auto it = m->constBegin(); it != m->constEnd(); ++it)
        object.insert(it.key(), QString::fromUtf8(it.value()));
    return object;
}

} // namespace

extern "C" {

// Like its siblings, it takes five 32-bit slots. Under __cdecl the caller removes the arguments,
// so a call with fewer still leaves the stack balanced, though the surplus slots then record
// whatever lay there.
int __cdecl apm_version(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    recordRaw("apm_version", a1, a2, a3, a4, a5);
    return 0;
}

int __cdecl apm_initClientInfo(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    recordRaw("apm_initClientInfo", a1, a2, a3, a4, a5);
    return 0;
}

int __cdecl apm_infoCollectExit(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    recordRaw("apm_infoCollectExit", a1, a2, a3, a4, a5);
    return 0;
}

int __cdecl apm_dumpInfoCollect(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    recordRaw("apm_dumpInfoCollect", a1, a2, a3, a4, a5);
    return 0;
}

// (QString *name, int, QMap<QString, QString> *fields, QStringList *, QStringList *)
int __cdecl apm_dumpInfoReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    // The second argument is cast back to signed, so 0xFFFFFFFF is journalled as -1. The other
    // four are read as pointers and must be zero or point to live objects of the types listed
    // above.
    standin::record(kSource, QStringLiteral("apm_dumpInfoReport"),
                    {{QStringLiteral("name"), text(a1)},
                     {QStringLiteral("number"), double(qint32(a2))},
                     {QStringLiteral("fields"), textMap(a3)},
                     {QStringLiteral("first"), list(a4)},
                     {QStringLiteral("second"), list(a5)}});
    return 0;
}

int __cdecl apm_logInfoReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    recordRaw("apm_logInfoReport", a1, a2, a3, a4, a5);
    return 0;
}

int __cdecl apm_logSampleFileReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    recordRaw("apm_logSampleFileReport", a1, a2, a3, a4, a5);
    return 0;
}

// (int 7, int kind, QString *traceId, QMap<QString, QByteArray> *documents, QString *archiveName)
int __cdecl apm_bufFileReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5)
{
    // Everything is copied into the record before the call returns, so the caller may free the map
    // and strings right afterwards.
    standin::record(kSource, QStringLiteral("apm_bufFileReport"),
                    {{QStringLiteral("type"), double(qint32(a1))},
                     {QStringLiteral("kind"), double(qint32(a2))},
                     {QStringLiteral("traceId"), text(a3)},
                     {QStringLiteral("documents"), documentMap(a4)},
                     {QStringLiteral("archiveName"), text(a5)}});
    return 0;
}

// The calling convention and four parameters must match EntryPointFn in the launcher, which finds
// this function by name. Its return value becomes the launcher's exit code, here 0.
int WINAPI EntryPoint(void *, void *, const wchar_t *commandLine, void *)
{
    standin::record(kSource, QStringLiteral("EntryPoint"),
                    {{QStringLiteral("commandLine"),
                      commandLine ? QString::fromWCharArray(commandLine) : QString()}});
    return 0;
}

} // extern "C"
