// Not built yet: wait-chain analysis.
#include "diagnostics/waitchain.h"

KWaitChain::KWaitChain() = default;
bool KWaitChain::collect(quint32) { return false; }
void writeWaitChainJson(const QMap<QString, QString> &, const WaitChainNodes &, bool, const QString &) {}
