// Diagnostic lines go to the suite's log through "_qmx_log_msg" of the
// data-collection library, loaded once per process from the framework
// directory. When the library or the entry is missing, logging is off for
// the rest of the process; nothing is reported back.
#pragma once

#include <QString>

void writeLog(const QString &level, const QString &category, const QString &message);
