// The over-limit event and the post actions on the real process, on the
// monitor thread. The decisions are in monitor/overlimitactions.cpp; this
// file supplies the system calls behind them.
#include "monitor/overlimitactions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSettings>
#include <QUuid>
#include <QVariant>

#include <functional>

#include <windows.h>

#include "diagnostics/dailyquota.h"
#include "diagnostics/dumpcapture.h"
#include "monitor/processmetrics.h"
#include "platform/lumo.h"
#include "platform/qmxlite.h"
#include "monitor/processperformancemonitor.h"
#include "restart/restarthelper.h"
#include "settings/monitorsettings.h"

namespace {

// "zyniu" under the suite's common key, read once per process.
bool zyniuSet()
{
    // The function-local static is set on the first call, so a later change of the value has no
    // effect until the process restarts. A missing value reads as false.
    static const bool value =
        QSettings(QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\common"), QSettings::NativeFormat)
            .value(QStringLiteral("zyniu"), false)
            .toBool();
    return value;
}

const char kPluginServerList[] =
    "HKEY_CURRENT_USER\\Software\\Tarnwell\\Viveze\\6.0\\zynpluginsvr\\Application Settings\\cloudsvrlist";

// This process's entries in the two lists of cloud-service clients, as they
// were before the removal (invalid: there was none), so that a stop before
// the end can put them back.
struct CloudServiceEntries {
    // Set once both lists have been handled and cleared again by the restore, so a restore with
    // nothing removed, or a second one, writes nothing.
    bool removed = false;
    QVariant runtimeList;
    QVariant pluginServerList;
};

// Opens the runtime's own settings, enters the client list and hands it to the callback. The
// settings object lives only for this call, and its destructor writes out pending changes, so the
// callback must not keep the reference.
void inRuntimeList(const std::function<void(QSettings &)> &use)
{
    lumo::KZynCloudSvrSettings settings(QSettings::UserScope);
    settings.beginGroup(QStringLiteral("Application Settings"));
    settings.beginGroup(QStringLiteral("cloudsvrlist"));
    use(settings);
}

// Entries are named by the decimal process id, so process 4312 owns the value "4312" in both
// lists. Each value is read before it is removed, because afterwards there would be nothing left
// to put back.
void removeCloudServiceEntries(CloudServiceEntries &kept)
{
    const QString entry = QString::number(GetCurrentProcessId());
    inRuntimeList([&](QSettings &list) {
        kept.runtimeList = list.value(entry);
        list.remove(entry);
    });
    QSettings native(QLatin1String(kPluginServerList), QSettings::NativeFormat);
    kept.pluginServerList = native.value(entry);
    native.remove(entry);
    kept.removed = true;
}

void restoreCloudServiceEntries(CloudServiceEntries &kept)
{
    if (!kept.removed)
        return;
    const QString entry = QString::number(GetCurrentProcessId());
    // An invalid variant means the list had no entry, and writing it back would create one that
    // was never there. The two lists are judged separately, since the process may be in just one
    // of them.
    if (kept.runtimeList.isValid())
        inRuntimeList([&](QSettings &list) { list.setValue(entry, kept.runtimeList); });
    if (kept.pluginServerList.isValid())
        QSettings(QLatin1String(kPluginServerList), QSettings::NativeFormat).setValue(entry, kept.pluginServerList);
    kept.removed = false;
}

// The host's interface is COM-style: each slot takes the object first and
// one 32-bit argument, callee-clean.
using GetHostInterfaceFn = int(__cdecl *)(void **);
using HostInterfaceSlotFn = long(__stdcall *)(void *self, int argument);
// Counted from zero: slot 13 is the fourteenth function pointer, which lies 52 bytes into the
// table with 4-byte pointers.
constexpr int kHostEndSlot = 13;

void callHostInterface()
{
    // A null module name means the executable of this process, so the export is looked up there
    // and not in the DLLs it has loaded.
    const auto getHostInterface = reinterpret_cast<GetHostInterfaceFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(nullptr), "GetHostInterface")));
    if (!getHostInterface)
        return;
    void *host = nullptr;
    // Both a nonzero result and a non-null pointer are required before the object is touched.
    if (!getHostInterface(&host) || !host)
        return;
    // The first pointer in a COM-style object is the address of its function table.
    void **vtable = *static_cast<void ***>(host);
    reinterpret_cast<HostInterfaceSlotFn>(vtable[kHostEndSlot])(host, 0);
}

// Connects the step order in runPostActionSteps() to the real process. One object serves one run
// of the post actions and remembers the restart request and the removed list entries, which
// withdrawEnd() needs to undo them.
class ProcessPostActions final : public PostActionEffects
{
public:
    explicit ProcessPostActions(ProcessPerformanceMonitor &monitor) : m_monitor(monitor) {}

    void log(const QString &message) override { m_monitor.logWarning(message); }
    bool stopRequested() override { return !m_monitor.running.load(); }
    bool alwaysDump() override { return zyniuSet(); }
    bool dumpGatePasses() override
    {
        return passesPercentGate(
            KMonitorSettings::instance().lookup(QStringLiteral("dumppercent"), QStringLiteral("1,1")).toString());
    }
    void requestDump(const QString &tag) override
    {
        // Each dump gets a fresh identifier, so two properties dumped in the same run do not share
        // one. The stop test is passed as a callable and reads the running flag anew at each call.
        runDumper(tag, QUuid::createUuid().toString(), [this] { return stopRequested(); },
                  [this](const QString &message) { log(message); });
    }
    bool debuggerPresent() override { return IsDebuggerPresent() != FALSE; }
    void tellDebugger(const wchar_t *message) override { OutputDebugStringW(message); }
    bool mayRestart() override { return m_monitor.mayRestart(); }
    bool launchRestartHelper() override
    {
        return m_monitor.requestRestart(m_restart, [this] { return stopRequested(); });
    }
    void removeFromCloudServiceLists() override { removeCloudServiceEntries(m_cloudEntries); }
    bool pause(int ms) override
    {
        // The wait itself gives no result, so the running flag is read afterwards to tell a full
        // wait from one cut short by a stop.
        m_monitor.pauseBetweenPasses(ms);
        return !stopRequested();
    }
    void withdrawEnd() override
    {
        // Must get the same request object that launchRestartHelper() passed to requestRestart().
        m_monitor.withdrawRestart(m_restart);
        restoreCloudServiceEntries(m_cloudEntries);
    }
    void sendEndInfo() override
    {
        // Direct: the host's method runs here, on the monitor thread, at once.
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, "sendEndInfo", Qt::DirectConnection,
                                      Q_ARG(QString, QStringLiteral("lagscout")));
    }
    void callHostInterface() override { ::callHostInterface(); }
    // Ends the process without running destructors or exit handlers, so whatever must survive has
    // to be written before this step. The exit code reads as -1 when taken as a signed number.
    void terminate() override { TerminateProcess(GetCurrentProcess(), 0xFFFFFFFF); }

private:
    ProcessPerformanceMonitor &m_monitor;
    KRestartRequest m_restart;
    CloudServiceEntries m_cloudEntries;
};

} // namespace

// The caller sends this report before it runs the post actions, since those may end the process.
// The log line is written even if the event is then held back by the gate.
void ProcessPerformanceMonitor::sendOverLimitInfo(const QString &postAction)
{
    checkOnMonitorThread();
    QHash<QString, QString> fields = overLimitFields(properties, postAction, totalVirtualMegabytes());
    logWarning(QStringLiteral("process monitor::sendinfo"));
    postOverLimitEvent(fields);
}

void ProcessPerformanceMonitor::postOverLimitEvent(QHash<QString, QString> &fields)
{
    checkOnMonitorThread();
    // A null service means this event is not to be sent. Returning here leaves the counter alone,
    // so "times" numbers only the events that reach the post call.
    KDcInfoC *service = gatedService(KMonitorSettings::instance().infoPercent());
    if (!service)
        return;
    // Incremented before use: the first event carries 1, the second 2.
    addOverLimitPostFields(fields, applicationType(), ++overLimitEventCount, processorCount());
    service->postGeneralEvent(QStringLiteral("stability_procmon"), fields, 0, 0, KDcProbabilityAll, true);
}

// The effects object is new for each call, so nothing from an earlier over-limit can be withdrawn
// by mistake. The returned flag is not needed, because after a real termination no code here goes
// on.
void ProcessPerformanceMonitor::runPostActions()
{
    checkOnMonitorThread();
    ProcessPostActions effects(*this);
    runPostActionSteps(properties, effects);
}
