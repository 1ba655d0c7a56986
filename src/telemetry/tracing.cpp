#include "telemetry/tracing.h"

#include <atomic>

namespace {
// Whether the tracing library is active; no operation of lagscout sets it.
std::atomic<bool> tracingActive{false};
} // namespace

void flushTracesForFreeze(const char *traceId)
{
    if (!tracingActive.load())
        return;
    // The forwarding to "zyn_flush_for_freeze" would go here; with the flag
    // never set there is nothing to forward to.
    (void)traceId;
}
