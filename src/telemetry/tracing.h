#pragma once

// Asks the suite's tracing library to flush the traces of a hang, tagged
// with its trace identifier (UTF-8). The request is passed on only while the
// tracing library is active in the process, which nothing in lagscout turns
// on: the call returns at once, loading and reading nothing.
void flushTracesForFreeze(const char *traceId);
