#include "diagnostics/waitchain.h"

#include "base/compactjson.h"

#include <QFile>

#include <json/json.h>

#include <windows.h>
#include <psapi.h>
#include <shlwapi.h>
#include <wct.h>

#include "platform/scopedhandle.h"

// mingw-w64's <wct.h> leaves these two out.
#ifndef WCT_MAX_NODE_COUNT
#  define WCT_MAX_NODE_COUNT 16
#endif
#ifndef WCTP_GETINFO_ALL_FLAGS
#  define WCTP_GETINFO_ALL_FLAGS 7 // follow out of process, through COM and critical sections
#endif

static_assert(WCT_MAX_NODE_COUNT == waitChainMaxNodes, "the traversal buffer must match the node bound");

namespace {

// Where this 32-bit library's system DLLs live: the WOW64 directory on a
// 64-bit system, the system directory on a 32-bit one (where the WOW64 call
// fails with ERROR_CALL_NOT_IMPLEMENTED). Empty when neither answers.
QString systemDirectoryForThisImage()
{
    wchar_t buffer[MAX_PATH] = {};
    UINT length = GetSystemWow64DirectoryW(buffer, MAX_PATH);
    if (length == 0 && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED)
        length = GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return QString();
    return QString::fromWCharArray(buffer, int(length));
}

bool traverseWithService(HWCT session, quint32 threadId, WAITCHAIN_NODE_INFO *buffer, quint32 *nodeCount,
                         int *isCycle)
{
    // Without a session there is nothing to traverse with.
    if (!session)
        return false;
    DWORD count = *nodeCount;
    BOOL cycle = FALSE;
    if (!GetThreadWaitChain(session, 0, WCTP_GETINFO_ALL_FLAGS, threadId, &count, buffer, &cycle))
        return false;
    *nodeCount = count;
    *isCycle = cycle;
    return true;
}

// The COM callbacks let the traversal follow calls into COM servers. The
// registration is process-wide and never undone, so the library that holds
// the callbacks stays loaded for the rest of the process: freeing it could
// unload it, and the next traversal would call into unmapped memory. It is
// loaded by full path so no other "ole32.dll" on the search path can stand
// in for the system's. Done once; a failure leaves traversals without COM.
void registerComCallbacksOnce()
{
    static const bool registered = [] {
        const QString directory = systemDirectoryForThisImage();
        if (directory.isEmpty())
            return false;
        const QString path = directory + QStringLiteral("\\ole32.dll");
        HMODULE ole32 = LoadLibraryW(reinterpret_cast<const wchar_t *>(path.utf16()));
        if (!ole32)
            return false;
        FARPROC callState = GetProcAddress(ole32, "CoGetCallState");
        FARPROC activationState = GetProcAddress(ole32, "CoGetActivationState");
        if (!callState || !activationState)
            return false;
        RegisterWaitChainCOMCallback(
            reinterpret_cast<PCOGETCALLSTATE>(reinterpret_cast<void *>(callState)),
            reinterpret_cast<PCOGETACTIVATIONSTATE>(reinterpret_cast<void *>(activationState)));
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

QString processImageName(quint32 processId)
{
    const KKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process)
        return QString();
    wchar_t path[MAX_PATH] = {};
    if (GetProcessImageFileNameW(process.get(), path, MAX_PATH) == 0)
        return QString();
    PathStripPathW(path);
    return QString::fromWCharArray(path);
}

void appendThreadNodes(WaitChainNodes &out, const _WAITCHAIN_NODE_INFO *records, quint32 count,
                       const ProcessNameLookup &processName)
{
    const quint32 examined = qMin(count, waitChainMaxNodes);
    for (quint32 i = 0; i < examined; ++i) {
        const WAITCHAIN_NODE_INFO &node = records[i];
        if (node.ObjectType != WctThreadType)
            continue;
        const quint32 processId = node.ThreadObject.ProcessId;
        const quint32 threadId = node.ThreadObject.ThreadId;
        QMap<QString, QString> entry;
        entry.insert(QStringLiteral("procName"), processName ? processName(processId) : QString());
        entry.insert(QStringLiteral("pid"), QString::number(processId));
        entry.insert(QStringLiteral("tid"), QString::number(threadId));
        out.append(entry);
    }
}

KWaitChain::KWaitChain()
{
    // A synchronous session: collect() returns when the service has answered.
    HWCT session = OpenThreadWaitChainSession(0, nullptr);
    if (!session)
        return;
    m_session.reset(session, [](void *handle) { CloseThreadWaitChainSession(static_cast<HWCT>(handle)); });

    registerComCallbacksOnce();
}

bool KWaitChain::collect(quint32 threadId)
{
    HWCT session = static_cast<HWCT>(m_session.get());
    return collectWith(
        threadId,
        [session](quint32 tid, _WAITCHAIN_NODE_INFO *buffer, quint32 *nodeCount, int *isCycle) {
            return traverseWithService(session, tid, buffer, nodeCount, isCycle);
        },
        processImageName);
}

bool KWaitChain::collectWith(quint32 threadId, const WaitChainTraversal &traverse, const ProcessNameLookup &processName)
{
    WAITCHAIN_NODE_INFO buffer[WCT_MAX_NODE_COUNT];
    ZeroMemory(buffer, sizeof buffer);
    quint32 nodeCount = WCT_MAX_NODE_COUNT;
    int cycle = 0;
    if (!traverse || !traverse(threadId, buffer, &nodeCount, &cycle))
        return false;
    m_deadLock = cycle;
    appendThreadNodes(m_nodes, buffer, nodeCount, processName);
    return true;
}

QByteArray waitChainJson(const QMap<QString, QString> &fields, const WaitChainNodes &nodes, bool isDeadLock)
{
    Json::Value root(Json::objectValue);
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (!it.key().isEmpty())
            root[it.key().toStdString()] = Json::Value(it.value().toStdString());
    }
    Json::Value chain(Json::arrayValue);
    for (const QMap<QString, QString> &node : nodes) {
        Json::Value entry(Json::objectValue);
        for (auto it = node.constBegin(); it != node.constEnd(); ++it) {
            if (!it.key().isEmpty())
                entry[it.key().toStdString()] = Json::Value(it.value().toStdString());
        }
        chain.append(entry);
    }
    Json::Value cycle(Json::objectValue);
    cycle["isDeadLock"] = Json::Value(isDeadLock ? "true" : "false");
    chain.append(cycle);
    root["waitchain"] = chain;

    // The one-line form the dump pipeline reads.
    return compactJson(root);
}

void writeWaitChainJson(const QMap<QString, QString> &fields, const WaitChainNodes &nodes, bool isDeadLock,
                        const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(waitChainJson(fields, nodes, isDeadLock));
    file.close();
}
