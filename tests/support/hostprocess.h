// Runs the host application stand-in (standins/hostapp) with a script and
// waits for it, for end-to-end tests in a real Windows process under Wine.
#pragma once

#include <QString>
#include <QStringList>

#include "childprogram.h"

class TestEnv;

class HostProcess
{
public:
    // program: "zyn.exe", "zynoffice.exe", "pictor.exe" or "zyncalc.exe" from the bin folder.
    explicit HostProcess(const TestEnv &env, const QString &program = QStringLiteral("zyn.exe"));
    ~HostProcess();

    // Script steps (see standins/README.md), one per entry.
    void setScript(const QStringList &steps);
    // Further arguments, seen by the host's GetCommandLineW.
    void setArguments(const QStringList &arguments) { m_arguments = arguments; }

    bool start();
    // Waits at most timeoutMs; kills the host when it did not finish.
    bool waitForFinished(int timeoutMs);
    // start() and waitForFinished(); true when the host ended by itself.
    bool run(int timeoutMs);

    qint64 pid() const { return m_process.pid(); }
    quint32 exitCode() const { return m_process.exitCode(); }
    QString programPath() const { return m_program; }

private:
    QString m_program;
    QString m_scriptPath;
    QStringList m_arguments;
    QString m_workingDirectory;
    ChildProgram m_process;
};
