// Diagnostic lines go to the suite's log through "_qmx_log_msg" of the
// data-collection library, loaded once per process from the framework
// directory. When the library or the entry is missing, logging is off for
// the rest of the process; nothing is reported back. The framework
// directory must be a full path, else the library is taken as missing.
//
// Thread-safe: the start line comes from the host thread, warnings from the
// monitor thread; the one-time loads are guarded and the entry itself is
// called without a lock of ours.
#pragma once

#include <QString>

// Writes one line when the entry is available; no result, no failure.
void writeLog(const QString &level, const QString &category, const QString &message);
