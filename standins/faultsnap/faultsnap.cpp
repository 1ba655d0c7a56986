// Stand-in for the suite's crash-dump program: journals the arguments it was
// started with ("started"), stays for LAGSCOUT_FAULTSNAP_SLEEP_MS (to outlive
// the caller's wait when asked), then journals "finished" and exits 0. It
// writes no dump.
#include "journal/journal.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QStringList>
#include <QThread>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    bool numeric = false;
    const int sleepMs = standin::setting("FAULTSNAP_SLEEP_MS").toInt(&numeric);

    standin::record(QStringLiteral("faultsnap"), QStringLiteral("started"),
                    {{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                     {QStringLiteral("sleepMs"), numeric ? sleepMs : 0}});
    if (numeric && sleepMs > 0)
        QThread::msleep(static_cast<unsigned long>(sleepMs));
    standin::record(QStringLiteral("faultsnap"), QStringLiteral("finished"));
    return 0;
}
