// The restart helper's inputs: the restart record read from the registry,
// the Base64 relaunch command, the waitpid option and the relaunch command
// line the helper starts.
#include "fakes/fuzzcheck.h"
#include "fakes/fuzztext.h"

#include "restart/restart.h"

// The first draw selects one group of helpers: the launch record and its quota, the encoding and
// expansion of a relaunch command, the process id option, or the splitting and quoting of a
// command line. Checks compare round trips and relations between input and result; where a result
// is dropped, the call only has to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
        const QList<quint64> times = parseRestartRecord(fuzzTextFrom(in, "0123456789;;-+ x"));
        // Formatting and reading again keeps the record.
        FUZZ_CHECK(parseRestartRecord(formatRestartRecord(times)) == times);
        const quint32 quota = in.ConsumeIntegral<quint32>();
        const quint32 window = in.ConsumeIntegral<quint32>();
        // The clock's milliseconds, before 1970 included; times near the
        // ends of the 64-bit range are no clock's reading.
        const qint64 now = in.ConsumeIntegralInRange<qint64>(-(qint64(1) << 52), qint64(1) << 52);
        const RestartQuotaState state = restartQuotaState(times, quota, window, now);
        // The subtraction is signed and 64 bits wide because the count may exceed the quota: quota
        // 2 with three times in the window leaves -1.
        FUZZ_CHECK(state.left == qint64(quota) - state.inWindow.size());
        FUZZ_CHECK(state.inWindow.size() <= times.size());
        FUZZ_CHECK(std::is_sorted(state.inWindow.cbegin(), state.inWindow.cend()));
        // The parsed times can be in any order, so a sorted copy is what recordAfterLaunch gets.
        QList<quint64> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        const QList<quint64> after = recordAfterLaunch(sorted, now);
        // The new launch must come last even if the record holds later times, and a clock before
        // 1970 is stored as 0, so now = -5 ends the list with 0.
        FUZZ_CHECK(!after.isEmpty() && after.last() == quint64(qMax<qint64>(now, 0)));
        FUZZ_CHECK(after.size() <= sorted.size() + 1);
        break;
    }
    case 1: {
        const QString command = utf8Normalised(fuzzTextFrom(in, "\"\\ .exe$PATH_APP$ORIGINAL_CMD"));
        FUZZ_CHECK(decodeRelaunchCommand(encodeRelaunchCommand(command)) == command);
        decodeRelaunchCommand(fuzzTextFrom(in, "ABCDEFabcdef0123456789+/=-_ \n"));
        const QString expanded = expandRestartCommand(command, fuzzTextFrom(in, "C:\\ab .exe$"),
                                                      fuzzTextFrom(in, "\"/ab$ORIGINAL_CMD$"));
        // Only a dollar sign can start a placeholder, so without one the other two texts must not
        // affect the result.
        if (!command.contains(QLatin1Char('$')))
            FUZZ_CHECK(expanded == command);
        break;
    }
    case 2: {
        parseWaitPid(fuzzTextFrom(in, "0123456789+- x"));
        const quint32 pid = in.ConsumeIntegral<quint32>();
        FUZZ_CHECK(parseWaitPid(QString::number(pid)) == pid);
        const QStringList args = restartHelperArguments(QStringLiteral("lagscout.dll"), pid,
                                                        utf8Normalised(fuzzTextFrom(in, "\" ab")));
        // The size is tested first so that at(3) stays in range; mid(9) drops the nine characters
        // before the process id.
        FUZZ_CHECK(args.size() == 5 && parseWaitPid(args.at(3).mid(9)) == pid);
        break;
    }
    default: {
        const QString command = fuzzTextFrom(in, "\"\\ .exeEXE/abc");
        const RelaunchCommand parsed = parseRelaunchCommand(command);
        if (parsed.valid) {
            // Judged without one leading byte-order mark.
            const QString body = relaunchCommandBody(command);
            FUZZ_CHECK(body.size() >= command.size() - 1);
            FUZZ_CHECK(parsed.program.endsWith(QLatin1String(".exe")));
            FUZZ_CHECK(body.startsWith(QLatin1Char('"') + parsed.program + QLatin1String("\" ")));
            // The 3 counts the two quotes and the space around the program: for "a.exe" b the
            // program has 5 characters, so the arguments start at index 8 with b.
            FUZZ_CHECK(parsed.argumentText == body.mid(parsed.program.size() + 3));
        }
        const QString quoted = quoteIfNeeded(command);
        // Quotes already inside the command stay as they are; at most one outer pair is added.
        FUZZ_CHECK(quoted == command || quoted == QLatin1Char('"') + command + QLatin1Char('"'));
        break;
    }
    }
    return 0;
}
