// What the dump-path test programs share: wait-chain records and fake
// traversals, the application's settings key, files read and written whole,
// and TEMP pointed at a sandbox folder.
#pragma once

#include <QtTest>

#include "diagnostics/waitchain.h"
#include "settings/monitorsettings.h"
#include "support/testenv.h"
#include "tempredirect.h"

#include <windows.h>
#include <wct.h>

using Fields = QMap<QString, QString>;

inline WAITCHAIN_NODE_INFO threadNode(quint32 pid, quint32 tid)
{
    WAITCHAIN_NODE_INFO node;
    ZeroMemory(&node, sizeof node);
    node.ObjectType = WctThreadType;
    node.ObjectStatus = WctStatusBlocked;
    node.ThreadObject.ProcessId = pid;
    node.ThreadObject.ThreadId = tid;
    return node;
}

inline WAITCHAIN_NODE_INFO objectNode(WCT_OBJECT_TYPE type)
{
    WAITCHAIN_NODE_INFO node;
    ZeroMemory(&node, sizeof node);
    node.ObjectType = type;
    node.ObjectStatus = WctStatusOwned;
    // A lock object's name overlays the thread fields: it must never be read
    // as a process or thread.
    wcscpy(node.LockObject.ObjectName, L"\\Sessions\\1\\BaseNamedObjects\\lock");
    return node;
}

using NodeList = QVector<WAITCHAIN_NODE_INFO>;

// A traversal that answers with the given records, the given count (which
// may exceed what it copied) and cycle flag.
inline WaitChainTraversal fakeTraversal(const NodeList &records, quint32 reportedCount, bool cycle, bool ok = true,
                                 quint32 *askedThread = nullptr)
{
    return [=](quint32 threadId, _WAITCHAIN_NODE_INFO *buffer, quint32 *nodeCount, int *isCycle) {
        if (askedThread)
            *askedThread = threadId;
        if (!ok)
            return false;
        const int copied = qMin<int>(records.size(), int(*nodeCount));
        for (int i = 0; i < copied; ++i)
            buffer[i] = records[i];
        *nodeCount = reportedCount;
        *isCycle = cycle ? 1 : 0;
        return true;
    };
}

inline QString fakeProcessName(quint32 pid)
{
    if (pid == 100)
        return QStringLiteral("zyn.exe");
    if (pid == 200)
        return QStringLiteral("zyncalc.exe");
    return QString();
}

inline Fields node(const char *procName, const char *pid, const char *tid)
{
    return {{QStringLiteral("procName"), QString::fromUtf8(procName)},
            {QStringLiteral("pid"), QString::fromLatin1(pid)},
            {QStringLiteral("tid"), QString::fromLatin1(tid)}};
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

constexpr const char *appKeyHeader = "[HKEY_CURRENT_USER\\SOFTWARE\\Tarnwell\\Viveze\\6.0\\plugins\\lagscout\\zyn]\n";

inline QString appKey(const QString &sub = QString())
{
    return pluginKeyPath() + QStringLiteral("\\zyn") + (sub.isEmpty() ? QString() : QStringLiteral("\\") + sub);
}

constexpr const char *sampleTrace = "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}";

// The registry of the test's own prefix, emptied.
inline void setUpRegistry() { TestEnv::clearRegistry(); }

Q_DECLARE_METATYPE(NodeList)
Q_DECLARE_METATYPE(WaitChainNodes)
Q_DECLARE_METATYPE(Fields)
