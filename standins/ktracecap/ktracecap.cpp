// Stand-in for the suite's trace recorder "ktracecap.dll": answers whether a
// trace is being recorded and stops it, as the environment tells it to, and
// journals every call with its argument text.
//
// Switches: LAGSCOUT_KTRACECAP_RECORDING ("0": not recording; default "1"),
// LAGSCOUT_KTRACECAP_STOP (the stop entry's result, default "0").
#include "journal/journal.h"

#include <QJsonObject>
#include <QString>

extern "C" __declspec(dllexport) int __cdecl IsRecording()
{
    const bool recording = standin::setting("KTRACECAP_RECORDING", QStringLiteral("1")) != QLatin1String("0");
    standin::record(QStringLiteral("ktracecap"), QStringLiteral("IsRecording"),
                    QJsonObject{{QStringLiteral("result"), recording}});
    return recording ? 1 : 0;
}

extern "C" __declspec(dllexport) int __cdecl StopRecord(const wchar_t *arguments)
{
    const int result = standin::setting("KTRACECAP_STOP", QStringLiteral("0")).toInt();
    const QString text = arguments ? QString::fromWCharArray(arguments) : QString();
    standin::record(QStringLiteral("ktracecap"), QStringLiteral("StopRecord"),
                    QJsonObject{{QStringLiteral("args"), text}, {QStringLiteral("result"), result},
                                {QStringLiteral("null"), arguments == nullptr}});
    return result;
}
