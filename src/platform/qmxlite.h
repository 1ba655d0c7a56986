// The suite's data-collection and log library "qmxlite.dll" as lagscout uses
// it: the telemetry sink and the plug-in path lookup are imported; the log
// entry "_qmx_log_msg" is resolved at run time (see base/diagnosticlog.h).
// A stand-in under standins/qmxlite implements it here.
#pragma once

#include <QHash>
#include <QMap>
#include <QString>

#ifdef QMXLITE_BUILD
#  define QMXLITE_API __declspec(dllexport)
#else
#  define QMXLITE_API __declspec(dllimport)
#endif

// Sampling class of an event, passed through unchanged.
enum KDcProbability : int { KDcProbabilityAll = 1, KDcProbabilityPerMille = 1000 };

class QMXLITE_API KDcInfoC
{
public:
    // The process's telemetry sink; null means no event is posted.
    static KDcInfoC *instance();

    void postGeneralEvent(const QString &name, const QHash<QString, QString> &fields,
                          unsigned first, unsigned second, KDcProbability probability, bool flag);
    void postGeneralEvent(const QString &name, const QMap<QString, QString> &fields,
                          unsigned first, unsigned second, KDcProbability probability);

private:
    KDcInfoC() = default;
};

namespace kpluginconfig {
QMXLITE_API QString getPluginPath(const QString &name, const QString &second);
}

// Signature of the log entry: level, category, message (UTF-16), C convention.
extern "C" typedef void (__cdecl *QmxLogMsgFn)(const wchar_t *level, const wchar_t *category,
                                               const wchar_t *message);
