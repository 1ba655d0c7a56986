// The over-limit event and the post actions on the real process, on the
// monitor thread. The decisions are in monitor/overlimitactions.cpp; this
// file supplies the system calls behind them.
#include "monitor/overlimitactions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSettings>
#include <QUuid>

#include <windows.h>

#include "diagnostics/dailyquota.h"
#include "diagnostics/dumpcapture.h"
#include "monitor/processmetrics.h"
#include "platform/lumo.h"
#include "platform/qmxlite.h"
#include "monitor/processperformancemonitor.h"
#include "settings/monitorsettings.h"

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

void removeCloudServiceEntries()
{
    const QString entry = QString::number(GetCurrentProcessId());
    {
        lumo::KZynCloudSvrSettings settings(QSettings::UserScope);
        settings.beginGroup(QStringLiteral("Application Settings"));
        settings.beginGroup(QStringLiteral("cloudsvrlist"));
        settings.remove(entry);
    }
    QSettings native(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Tarnwell\\Viveze\\6.0\\zynpluginsvr\\Application Settings\\cloudsvrlist"),
        QSettings::NativeFormat);
    native.remove(entry);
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

class ProcessPostActions final : public PostActionEffects
{
public:
    explicit ProcessPostActions(ProcessPerformanceMonitor &monitor) : m_monitor(monitor) {}

    void log(const QString &message) override { m_monitor.logWarning(message); }
    bool alwaysDump() override { return zyniuSet(); }
    bool dumpGatePasses() override
    {
        return passesPercentGate(
            KMonitorSettings::instance().lookup(QStringLiteral("dumppercent"), QStringLiteral("1,1")).toString());
    }
    void requestDump(const QString &tag) override
    {
        runDumper(tag, QUuid::createUuid().toString(), [this] { return !m_monitor.running.load(); });
    }
    bool debuggerPresent() override { return IsDebuggerPresent() != FALSE; }
    void tellDebugger(const wchar_t *message) override { OutputDebugStringW(message); }
    bool mayRestart() override { return m_monitor.mayRestart(); }
    bool launchRestartHelper() override { return m_monitor.launchRestartHelper(); }
    void removeFromCloudServiceLists() override { removeCloudServiceEntries(); }
    void pause(int ms) override { Sleep(DWORD(ms)); }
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
    ProcessPerformanceMonitor &m_monitor;
};

} // namespace

void ProcessPerformanceMonitor::sendOverLimitInfo(const QString &postAction)
{
    QHash<QString, QString> fields = overLimitFields(properties, postAction, totalVirtualMegabytes());
    logWarning(QStringLiteral("process monitor::sendinfo"));
    postOverLimitEvent(fields);
}

void ProcessPerformanceMonitor::postOverLimitEvent(QHash<QString, QString> &fields)
{
    KDcInfoC *service = gatedService(KMonitorSettings::instance().infoPercent());
    if (!service)
        return;
    addOverLimitPostFields(fields, applicationType(), ++overLimitEventCount, processorCount());
    service->postGeneralEvent(QStringLiteral("stability_procmon"), fields, 0, 0, KDcProbabilityAll, true);
}

void ProcessPerformanceMonitor::runPostActions()
{
    ProcessPostActions effects(*this);
    runPostActionSteps(properties, effects);
}
