// parseLimitText and parseRestartText over arbitrary setting and option
// texts, and over well-formed texts whose values are known.
#include "fakes/fuzzcheck.h"
#include "fakes/fuzztext.h"

#include "monitor/properties.h"
#include "restart/restart.h"

// Each input picks one of three cases and draws its values from a single provider: a free text
// that goes to both parsers, a numeric triple for the limit parser, or a composed restart text
// whose parsed fields must match what went in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
        const QString text = fuzzTextFrom(in, "0123456789:+- abc\t");
        parseLimitText(text);
        const RestartConfig config = parseRestartText(text);
        // A text that yields no restart setting must leave the other fields zero or empty.
        if (!config.present)
            FUZZ_CHECK(config.quota == 0 && config.window == 0 && config.command.isEmpty());
        break;
    }
    case 1: {
        const qint32 limit = in.ConsumeIntegral<qint32>();
        const qint32 step = in.ConsumeIntegral<qint32>();
        // The third number is drawn but not compared: "-5:10:7" must give limit -5 and step 10.
        const LimitSpec parsed = parseLimitText(QStringLiteral("%1:%2:%3").arg(limit).arg(step).arg(in.ConsumeIntegral<int>()));
        FUZZ_CHECK(parsed.limit == limit && parsed.step == step);
        break;
    }
    default: {
        const quint32 quota = in.ConsumeIntegralInRange<quint32>(0, 0x7FFFFFFF);
        const quint32 window = in.ConsumeIntegralInRange<quint32>(0, 0x7FFFFFFF);
        QString command = utf8Normalised(fuzzTextFrom(in, "\"\\ $PATH_APP$ORIGINAL_CMD.exe"));
        if (command.isEmpty())
            command = QStringLiteral("x");
        // Base64 has no colon, so a command containing one cannot add a field. Quota 3, window 60
        // and command "x" give "3:60:eA==".
        const QString text = QStringLiteral("%1:%2:%3")
                                 .arg(quota)
                                 .arg(window)
                                 .arg(QString::fromLatin1(command.toUtf8().toBase64()));
        const RestartConfig config = parseRestartText(text);
        FUZZ_CHECK(config.present && config.quota == quota && config.window == window);
        // A command that is nothing but the leading byte-order mark is none.
        const QString expected = relaunchCommandBody(command).isEmpty() ? QString() : command;
        FUZZ_CHECK(config.command == expected);
        break;
    }
    }
    return 0;
}
