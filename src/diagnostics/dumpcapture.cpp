#include "diagnostics/dumpcapture.h"
#include "diagnostics/childprocess.h"
#include "platform/lumo.h"

#include <QDir>

#include <windows.h>

QString dumpTag(const QString &condition) { return QStringLiteral("PERF_%1").arg(condition, 0, QLatin1Char(' ')); }

QString dumperPath()
{
    return lumo::dirs::resources(QString(), nullptr) + QDir::separator() + QStringLiteral("faultsnap.exe");
}

QStringList dumperArguments(quint32 processId, const QString &tag, const QString &traceId)
{
    return {QStringLiteral("-pid=%1").arg(processId),
            QStringLiteral("-tid=0"),
            QStringLiteral("-exp=0"),
            QStringLiteral("-callfrom=5"),
            QStringLiteral("-upload=1"),
            QStringLiteral("-dumptype=%1").arg(tag),
            QStringLiteral("-traceid=%1").arg(traceId)};
}

bool isPlainTraceDirectoryName(const QString &traceId)
{
    return !traceId.isEmpty() && !traceId.contains(QLatin1Char('/')) && !traceId.contains(QLatin1Char('\\'))
           && !traceId.contains(QLatin1Char(':')) && !traceId.contains(QLatin1String(".."));
}

bool removeBlockInfoDirectory(const QString &traceId)
{
    // The identifier is our own UUID text; still, nothing but a plain name
    // may reach a recursive removal.
    if (!isPlainTraceDirectoryName(traceId))
        return false;
    const QDir temp = QDir::temp();
    if (!temp.exists(traceId))
        return false;
    return QDir(temp.absoluteFilePath(traceId)).removeRecursively();
}

void runDumper(const QString &tag, const QString &traceId, const std::function<bool()> &stopRequested,
               const std::function<void(const QString &)> &log)
{
    const QString program = dumperPath();
    const QStringList arguments = dumperArguments(GetCurrentProcessId(), tag, traceId);
    if (!lumo::vigil::KProcess::checkApplicationSafe(program)) {
        // No dumper will pick the block-info directory up.
        removeBlockInfoDirectory(traceId);
        return;
    }
    // After a stop no dump program is started: the block-info directory
    // goes as it does when the program is refused.
    if (stopRequested && stopRequested()) {
        removeBlockInfoDirectory(traceId);
        return;
    }
    KChildProcess dumper;
    if (!dumper.start(program, arguments)) {
        // Nothing will pick the block-info directory up either.
        removeBlockInfoDirectory(traceId);
        return;
    }
    // A stop ends the wait early, so term() finds the thread finishing by
    // itself instead of forcing it down in the middle of the wait.
    const KChildProcess::WaitResult waited = dumper.waitForEnd(dumperTimeoutMs, stopRequested);
    // A dumper still running now (timed out, stopped, or not waited on) is
    // killed and reaped before the owner lets go of it.
    const bool reaped = dumper.killAndReap();
    if (waited == KChildProcess::Failed && log)
        log(QStringLiteral("dump program %1: waiting failed (error %2), killed%3")
                .arg(dumper.processId())
                .arg(dumper.waitError())
                .arg(reaped ? QString() : QStringLiteral(", not confirmed ended")));
}
