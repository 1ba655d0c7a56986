// What the blocked user-interface thread waits for, through the system's
// Wait Chain Traversal service, with deadlock detection.
#pragma once

#include <QMap>
#include <memory>
#include <QString>
#include <QVector>

using WaitChainNodes = QVector<QMap<QString, QString>>; // {"procName","pid","tid"} per thread node

class KWaitChain
{
public:
    KWaitChain();
    bool collect(quint32 threadId);
    bool isDeadLock() const { return m_deadLock != 0; }
    WaitChainNodes nodes() const { return m_nodes; }

private:
    std::shared_ptr<void> m_session;
    std::shared_ptr<void> m_comLibrary;
    int m_deadLock = 0;
    WaitChainNodes m_nodes;
};

void writeWaitChainJson(const QMap<QString, QString> &fields, const WaitChainNodes &nodes, bool isDeadLock,
                        const QString &path);

