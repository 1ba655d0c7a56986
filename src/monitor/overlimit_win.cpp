// The over-limit owner on the real process, on the monitor thread: the
// over-limit event, the post actions and the restart steps (the run's
// restart settings and log handed to restart/restart_win.h). The decisions
// are in monitor/overlimit.cpp; this file supplies the system calls behind
// them.
#include "monitor/overlimit.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSettings>
#include <QUuid>
#include <QVector>

#include <functional>

#include <windows.h>

#include "diagnostics/dailyquota.h"
#include "diagnostics/dumpcapture.h"
#include "monitor/monitorrun.h"
#include "monitor/processmetrics_win.h"
#include "platform/lumo.h"
#include "platform/qmxlite.h"
#include "monitor/processperformancemonitor.h"
#include "restart/restart_win.h"
#include "settings/monitorsettings.h"
#include "settings/rawregistry.h"

namespace {

// "zyniu" under the suite's common key, read once per process.
bool zyniuSet()
{
    static const bool value =
        QSettings(QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\common"), QSettings::NativeFormat)
            .value(QStringLiteral("zyniu"), false)
            .toBool();
    return value;
}

const char kPluginServerList[] =
    "HKEY_CURRENT_USER\\Software\\Tarnwell\\Viveze\\6.0\\zynpluginsvr\\Application Settings\\cloudsvrlist";

// What the removal of this process's entries from the two lists of
// cloud-service clients changed, so that a stop before the commit point can
// put each back exactly (type and bytes), unless another writer changed it
// in the pause.
struct CloudServiceEntries {
    QVector<KRegistryTakeBack> removed;
};

void removeEntry(QSettings &list, const QString &entry, CloudServiceEntries &kept)
{
    const KRegistryKeyPath key = registryKeyOf(list);
    if (!key.valid()) {
        // Settings that are not in the registry cannot be read raw; removed
        // the Qt way, they are not put back.
        list.remove(entry);
        return;
    }
    const KRegistryValue before = readRegistryValue(key, entry);
    if (list.childGroups().contains(entry)) {
        // An entry kept as a subkey goes the Qt way (with a value of the same
        // name); only the value can be put back byte for byte.
        list.remove(entry);
    } else if (before.present) {
        writeRegistryValue(key, entry, KRegistryValue());
    }
    if (before.present)
        kept.removed.append(KRegistryTakeBack(key, entry, before, readRegistryValue(key, entry)));
}

void removeCloudServiceEntries(CloudServiceEntries &kept)
{
    const QString entry = QString::number(GetCurrentProcessId());
    {
        lumo::KZynCloudSvrSettings runtimeList(QSettings::UserScope);
        runtimeList.beginGroup(QStringLiteral("Application Settings"));
        runtimeList.beginGroup(QStringLiteral("cloudsvrlist"));
        removeEntry(runtimeList, entry, kept);
    }
    QSettings native(QLatin1String(kPluginServerList), QSettings::NativeFormat);
    removeEntry(native, entry, kept);
}

void restoreCloudServiceEntries(CloudServiceEntries &kept, const std::function<void(const QString &)> &log)
{
    for (KRegistryTakeBack &entry : kept.removed) {
        const QString where = entry.key().subKey + QLatin1Char('\\') + entry.name();
        switch (entry.restore()) {
        case KRegistryTakeBack::ChangedByOthers:
            log(QStringLiteral("cloud-service entry %1 changed by another writer; left as it is").arg(where));
            break;
        case KRegistryTakeBack::Failed:
            log(QStringLiteral("cloud-service entry %1 could not be put back").arg(where));
            break;
        case KRegistryTakeBack::NothingToDo:
        case KRegistryTakeBack::Restored:
            break;
        }
    }
    kept.removed.clear();
}

// The host's interface is COM-style: each slot takes the object first and
// one 32-bit argument, callee-clean.
using GetHostInterfaceFn = int(__cdecl *)(void **);
using HostInterfaceSlotFn = long(__stdcall *)(void *self, int argument);
constexpr int kHostEndSlot = 13;

void callHostInterface()
{
    const auto getHostInterface = reinterpret_cast<GetHostInterfaceFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(nullptr), "GetHostInterface")));
    if (!getHostInterface)
        return;
    void *host = nullptr;
    if (!getHostInterface(&host) || !host)
        return;
    void **vtable = *static_cast<void ***>(host);
    reinterpret_cast<HostInterfaceSlotFn>(vtable[kHostEndSlot])(host, 0);
}

} // namespace

class KOverLimit::ProcessPostActions final : public PostActionEffects
{
public:
    ProcessPostActions(KOverLimit &owner, ProcessPerformanceMonitor &monitor) : m_owner(owner), m_monitor(monitor) {}

    void log(const QString &message) override { m_monitor.logWarning(message); }
    bool stopRequested() override { return !m_monitor.running(); }
    bool alwaysDump() override { return zyniuSet(); }
    bool dumpGatePasses() override
    {
        return passesPercentGate(
            KMonitorSettings::instance().lookup(QStringLiteral("dumppercent"), QStringLiteral("1,1")).toString());
    }
    void requestDump(const QString &tag) override
    {
        runDumper(tag, QUuid::createUuid().toString(), [this] { return stopRequested(); },
                  [this](const QString &message) { log(message); });
    }
    bool debuggerPresent() override { return IsDebuggerPresent() != FALSE; }
    void tellDebugger(const wchar_t *message) override { OutputDebugStringW(message); }
    bool mayRestart() override { return m_owner.mayRestart(); }
    bool launchRestartHelper() override
    {
        return m_owner.requestRestart(m_restart, [this] { return stopRequested(); });
    }
    void removeFromCloudServiceLists() override { removeCloudServiceEntries(m_cloudEntries); }
    bool pause(int ms) override
    {
        m_monitor.pauseBetweenPasses(ms);
        return !stopRequested();
    }
    bool commitEnd() override
    {
        if (!m_monitor.commitEnd())
            return false;
        m_owner.commitRestart(m_restart);
        m_cloudEntries.removed.clear();
        return true;
    }
    void withdrawEnd() override
    {
        m_owner.withdrawRestart(m_restart);
        restoreCloudServiceEntries(m_cloudEntries, [this](const QString &message) { log(message); });
    }
    void sendEndInfo() override
    {
        // Direct: the host's method runs here, on the monitor thread, at once.
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, "sendEndInfo", Qt::DirectConnection,
                                      Q_ARG(QString, QStringLiteral("lagscout")));
    }
    void callHostInterface() override { ::callHostInterface(); }
    void terminate() override { TerminateProcess(GetCurrentProcess(), 0xFFFFFFFF); }

private:
    KOverLimit &m_owner;
    ProcessPerformanceMonitor &m_monitor;
    KRestartRequest m_restart;
    CloudServiceEntries m_cloudEntries;
};

KOverLimit::KOverLimit(ProcessPerformanceMonitor &monitor, const KMonitorRun &run) : m_monitor(monitor), m_run(run) {}

void KOverLimit::confirmOverLimit(const QList<MonitoredProperty> &properties)
{
    m_monitor.checkOnMonitorThread();
    const QString postAction = choosePostAction(properties, [this] { return mayRestart(); });
    sendOverLimitInfo(properties, postAction);
    runPostActions(properties);
}

void KOverLimit::sendOverLimitInfo(const QList<MonitoredProperty> &properties, const QString &postAction)
{
    m_monitor.checkOnMonitorThread();
    QHash<QString, QString> fields = overLimitFields(properties, postAction, totalVirtualMegabytes());
    m_monitor.logWarning(QStringLiteral("process monitor::sendinfo"));
    postOverLimitEvent(fields);
}

void KOverLimit::postOverLimitEvent(QHash<QString, QString> &fields)
{
    KDcInfoC *service = gatedService(KMonitorSettings::instance().infoPercent());
    if (!service)
        return;
    addOverLimitPostFields(fields, m_monitor.applicationType(), ++m_overLimitEventCount, processorCount());
    service->postGeneralEvent(QStringLiteral("stability_procmon"), fields, 0, 0, KDcProbabilityAll, true);
}

void KOverLimit::runPostActions(const QList<MonitoredProperty> &properties)
{
    m_monitor.checkOnMonitorThread();
    ProcessPostActions effects(*this, m_monitor);
    runPostActionSteps(properties, effects);
}

// --- the restart steps ---

KRestartLogFn KOverLimit::restartLog()
{
    return [this](const QString &message) { m_monitor.logWarning(message); };
}

bool KOverLimit::mayRestart()
{
    m_monitor.checkOnMonitorThread();
    return restartAllowed(m_run.restartConfig(), restartLog());
}

// The launch on its own, with nothing to take back: committed at once, so
// the helper acts as soon as this process has ended.
bool KOverLimit::launchRestartHelper()
{
    m_monitor.checkOnMonitorThread();
    KRestartRequest request;
    const bool started = requestRestart(request, {});
    commitRestart(request);
    return started;
}

bool KOverLimit::requestRestart(KRestartRequest &request, const std::function<bool()> &stopRequested)
{
    return ::requestRestart(m_run.restartConfig(), request, stopRequested, restartLog());
}

void KOverLimit::commitRestart(KRestartRequest &request)
{
    ::commitRestart(request, restartLog());
}

void KOverLimit::withdrawRestart(KRestartRequest &request)
{
    ::withdrawRestart(request, restartLog());
}
