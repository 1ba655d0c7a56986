// The "n,d" gates of the settings, over arbitrary texts and random draws.
#include "fakes/fuzzcheck.h"
#include "fakes/fuzztext.h"

#include "settings/monitorsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const quint32 random = in.ConsumeIntegral<quint32>();
    if (in.ConsumeBool()) {
        const QString text = fuzzTextFrom(in, "0123456789,,+- x");
        const bool open = percentGateDecision(text, random);
        // A gate without exactly two parts stays closed.
        if (text.split(QLatin1Char(','), Qt::SkipEmptyParts).size() != 2)
            FUZZ_CHECK(!open);
        passesPercentGate(text);
    } else {
        const qint32 numerator = in.ConsumeIntegral<qint32>();
        const quint32 divisor = in.ConsumeIntegralInRange<quint32>(0, 0x7FFFFFFF);
        const bool open = percentGateDecision(QStringLiteral("%1,%2").arg(numerator).arg(divisor), random);
        if (divisor == 0)
            FUZZ_CHECK(!open);
        else
            FUZZ_CHECK(open == (qint64(random % divisor) < numerator));
        // The two extremes: "0,d" never opens, "d,d" always does.
        if (divisor != 0) {
            FUZZ_CHECK(!percentGateDecision(QStringLiteral("0,%1").arg(divisor), random));
            FUZZ_CHECK(percentGateDecision(QStringLiteral("%1,%1").arg(divisor), random));
        }
    }
    return 0;
}
