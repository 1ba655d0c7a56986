// Stand-in for the suite's data-collection and log library "qmxlite.dll":
// events and log lines are journalled; LAGSCOUT_DC_NULL=1 makes the
// telemetry sink absent.
#include "platform/qmxlite.h"
#include "journal/journal.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include <windows.h>

namespace {

// A template because QHash and QMap share no base class but offer the same iterators with key()
// and value(). Should a key occur more than once, the value visited last stays in the object.
template <typename Map>
QJsonObject fieldsObject(const Map &fields)
{
    QJsonObject object;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// An array keeps the order of iteration, which a JSON object does not promise. For a QMap that is
// ascending key order: inserting "b" and then "a" gives ["a","b"].
template <typename Map>
QJsonArray fieldOrder(const Map &fields)
{
    QJsonArray keys;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        keys.append(it.key());
    return keys;
}

// Resolves the folder from this function's own address, so it follows the library holding this
// code and not the host program.
QString ownFolder()
{
    return standin::moduleFolder(reinterpret_cast<const void *>(&ownFolder));
}

} // namespace

// The switch is read on each call, so the sink can vanish and return within one process. Callers
// must test the result for null every time and must not delete it, since it is a function-local
// static.
KDcInfoC *KDcInfoC::instance()
{
    static KDcInfoC sink;
    if (standin::setting("DC_NULL") == QStringLiteral("1"))
        return nullptr;
    return &sink;
}

// The "form" value tells which overload was called, "hash" here and "map" in the other. No "order"
// is written, because the iteration order of a QHash is arbitrary.
void KDcInfoC::postGeneralEvent(const QString &name, const QHash<QString, QString> &fields,
                                unsigned first, unsigned second, KDcProbability probability, bool flag)
{
    standin::record(QStringLiteral("qmxlite"), QStringLiteral("postGeneralEvent"),
                    {{QStringLiteral("name"), name},
                     {QStringLiteral("form"), QStringLiteral("hash")},
                     {QStringLiteral("fields"), fieldsObject(fields)},
                     {QStringLiteral("first"), double(first)},
                     {QStringLiteral("second"), double(second)},
                     {QStringLiteral("probability"), int(probability)},
                     {QStringLiteral("flag"), flag}});
}

// This overload takes no flag, so its record has no "flag" key; readers should check "form" before
// looking for it.
void KDcInfoC::postGeneralEvent(const QString &name, const QMap<QString, QString> &fields,
                                unsigned first, unsigned second, KDcProbability probability)
{
    standin::record(QStringLiteral("qmxlite"), QStringLiteral("postGeneralEvent"),
                    {{QStringLiteral("name"), name},
                     {QStringLiteral("form"), QStringLiteral("map")},
                     {QStringLiteral("fields"), fieldsObject(fields)},
                     {QStringLiteral("order"), fieldOrder(fields)},
                     {QStringLiteral("first"), double(first)},
                     {QStringLiteral("second"), double(second)},
                     {QStringLiteral("probability"), int(probability)}});
}

namespace kpluginconfig {
QString getPluginPath(const QString &name, const QString &)
{
    // Maps a name to its switch in upper case: "photo" reads LAGSCOUT_PLUGIN_PHOTO, and this
    // library's folder is the fallback.
    const QByteArray variable = "PLUGIN_" + name.toUpper().toLatin1();
    return standin::setting(variable.constData(), ownFolder());
}
} // namespace kpluginconfig

namespace {

// A host thread that stops the monitor a while after a given log line, as a
// host's own StopMonitoring arriving at that moment would.
DWORD WINAPI stopLater(void *delay)
{
    Sleep(DWORD(reinterpret_cast<quintptr>(delay)));
    using StopFn = void(__stdcall *)();
    // A test program that links the library statically offers its own stop.
    HMODULE library = GetModuleHandleW(L"lagscout.dll");
    const auto stop = library
        ? reinterpret_cast<StopFn>(reinterpret_cast<void *>(GetProcAddress(library, "StopMonitoring")))
        : reinterpret_cast<StopFn>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(nullptr), "lagscoutTestStop")));
    if (stop)
        stop();
    standin::record(QStringLiteral("qmxlite"), QStringLiteral("stoppedAfterLog"), {{QStringLiteral("called"), stop != nullptr}});
    return 0;
}

} // namespace

extern "C" __declspec(dllexport) void __cdecl _qmx_log_msg(const wchar_t *level, const wchar_t *category,
                                                           const wchar_t *message)
{
    auto text = [](const wchar_t *s) { return s ? QString::fromWCharArray(s) : QString(); };
    standin::record(QStringLiteral("qmxlite"), QStringLiteral("log"),
                    {{QStringLiteral("level"), text(level)},
                     {QStringLiteral("category"), text(category)},
                     {QStringLiteral("message"), text(message)}});
    const QString stopAfter = standin::setting("STOP_AFTER_LOG");
    if (!stopAfter.isEmpty() && text(message) == stopAfter) {
        const quintptr delay = standin::setting("STOP_AFTER_LOG_MS", QStringLiteral("1000")).toUInt();
        if (HANDLE thread = CreateThread(nullptr, 0, &stopLater, reinterpret_cast<void *>(delay), 0, nullptr))
            CloseHandle(thread);
    }
}
