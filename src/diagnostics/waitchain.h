// What the blocked user-interface thread waits for, through the system's
// Wait Chain Traversal service, with deadlock detection.
//
// A KWaitChain lives for one analysis on the monitor thread: constructed
// (session opened, COM callbacks registered once per process), collected
// once, read, destroyed (session closed; the COM library stays loaded while
// its callbacks are registered, that is for the rest of the process). Failure results: a
// session that cannot be opened (Wine, or a system without the service)
// leaves the object usable; collect() then returns false with an empty node
// list and no deadlock. The JSON writer writes nothing when the file cannot
// be opened.
#pragma once

#include <QMap>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

using WaitChainNodes = QVector<QMap<QString, QString>>; // {"procName","pid","tid"} per thread node

// The system's record of one wait-chain node (<wct.h>); only the conversion
// below looks inside it.
struct _WAITCHAIN_NODE_INFO;

// The most nodes one traversal returns (the system's WCT_MAX_NODE_COUNT).
constexpr quint32 waitChainMaxNodes = 16;

// The image file name (without directory) of a process; empty when the
// process cannot be opened or its image name cannot be read.
using ProcessNameLookup = std::function<QString(quint32 processId)>;
QString processImageName(quint32 processId);

// One traversal of threadId into buffer (room for waitChainMaxNodes records).
// On entry *nodeCount is the room; on success it holds the returned count and
// *isCycle the cycle flag. False when the service failed.
using WaitChainTraversal =
    std::function<bool(quint32 threadId, _WAITCHAIN_NODE_INFO *buffer, quint32 *nodeCount, int *isCycle)>;

// Appends one entry per thread node among the first min(count, 16) records,
// in chain order; nodes of every other object type are skipped.
void appendThreadNodes(WaitChainNodes &out, const _WAITCHAIN_NODE_INFO *records, quint32 count,
                       const ProcessNameLookup &processName);

class KWaitChain
{
public:
    KWaitChain();
    // Traverses the chain of threadId (a thread of this process) and appends
    // its thread nodes. False when the traversal failed; the node list and
    // the deadlock flag then keep their values.
    bool collect(quint32 threadId);
    // The same over a given traversal and process-name lookup (the service
    // and the process queries are the defaults of collect()).
    bool collectWith(quint32 threadId, const WaitChainTraversal &traverse, const ProcessNameLookup &processName);
    bool isDeadLock() const { return m_deadLock != 0; }
    WaitChainNodes nodes() const { return m_nodes; }
    bool hasSession() const { return m_session != nullptr; }

private:
    std::shared_ptr<void> m_session;    // released by CloseThreadWaitChainSession
    int m_deadLock = 0;
    WaitChainNodes m_nodes;
};

// Writes the report fields and the chain as one compact JSON line (no final
// line feed) to path: every field with a non-empty key as a string member,
// and "waitchain" holding the thread nodes followed by {"isDeadLock": "true"
// or "false"}.
void writeWaitChainJson(const QMap<QString, QString> &fields, const WaitChainNodes &nodes, bool isDeadLock,
                        const QString &path);
// The document itself, as written by writeWaitChainJson.
QByteArray waitChainJson(const QMap<QString, QString> &fields, const WaitChainNodes &nodes, bool isDeadLock);
