// Not built yet: sampling session and comparison.
#include "stack/callstacksampler.h"

bool KCallStackFilter::apply(KCallStackSample &) { return false; }
bool KCallStackComparer::sameStack(const KCallStackSample &, const KCallStackSample &, uint32_t) const { return false; }
bool KCallStackSampler::captureThreadStack(uint32_t, KCallStackSample &) { return false; }
bool KCallStackSampler::compareAndRecord(KCallStackSample &, KCallStackSample &, uint32_t) { return false; }
