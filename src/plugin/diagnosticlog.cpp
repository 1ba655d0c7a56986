// Not built yet: diagnostic log.
#include "plugin/diagnosticlog.h"

void writeLog(const QString &, const QString &, const QString &) {}
