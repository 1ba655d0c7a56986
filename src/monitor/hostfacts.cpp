// The thread object's view of its host: the application type, decided once
// per run, and the facts every hang report carries. Both run on the monitor
// thread (the type also on the starting thread, before the thread runs).
#include "monitor/processperformancemonitor.h"

#include "environment/applicationtype.h"
#include "environment/environmentfacts.h"
#include "monitor/processmetrics.h"

#include <QCoreApplication>

#include <windows.h>

QString ProcessPerformanceMonitor::applicationType()
{
    if (m_run.appType.isEmpty())
        m_run.appType = determineApplicationType(QCoreApplication::applicationName(),
                                           QString::fromWCharArray(GetCommandLineW()));
    return m_run.appType;
}

void ProcessPerformanceMonitor::addEnvironmentFacts(QMap<QString, QString> &fields)
{
    checkOnMonitorThread();
    const QString type = applicationType();
    fields.insert(QStringLiteral("app"), type);
    if (type == QLatin1String("pictor"))
        fields.insert(QStringLiteral("appver"), suiteVersion());
    fields.insert(QStringLiteral("cpucount"), QString::number(quint32(processorCount())));
    fields.insert(QStringLiteral("membytes"), QString::number(m_run.processMetrics ? m_run.processMetrics->privateMegabytes() : 0u));
    fields.insert(QStringLiteral("ver"), monitorVersion());
    fields.insert(QStringLiteral("procstage"), QString::number(processStage()));
    fields.insert(QStringLiteral("restartapp"), QString::number(restartAppFlag()));
    fields.insert(QStringLiteral("launchdrive"), launchDriveType());
    fields.insert(QStringLiteral("systemdrive"), systemDriveType());
    const QString documentId = openDocumentId(type);
    if (!documentId.isEmpty())
        fields.insert(QStringLiteral("opendocid"), documentId);
}
