// The few suite-runtime and C-runtime symbols the pure library files refer
// to, so they link natively for the sanitizer and fuzzing builds. The values
// are fixed so that a harness can check what the documents hold.
#include "fakes/nativefakes.h"
#include "fakes/fuzzfacts.h"

#include "platform/lumo.h"

extern "C" int rand_s(unsigned int *value)
{
    static unsigned int state = 0x2545F491u;
    state = state * 1664525u + 1013904223u;
    *value = state;
    return 0;
}

namespace lumo {
namespace info {
QString buildId() { return QString::fromLatin1(kFuzzBuildId); }
} // namespace info
namespace dirs {
QString tarnwellHome() { return QStringLiteral("/nonexistent/tarnwell-home"); }
} // namespace dirs
} // namespace lumo
