// Stand-in for the suite's "korbiel.dll" as far as lagscout asks it: whether
// this process was restarted. LAGSCOUT_RESTART_APP "1" answers true, anything
// else false; each question is journalled.
#include "journal/journal.h"

#include <QJsonObject>

extern "C" __declspec(dllexport) bool _korbi_IsRestartApp()
{
    const bool restarted = standin::setting("RESTART_APP") == QStringLiteral("1");
    standin::record(QStringLiteral("korbiel"), QStringLiteral("IsRestartApp"), {{QStringLiteral("result"), restarted}});
    return restarted;
}
