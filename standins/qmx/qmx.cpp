// Stand-in for the suite's "qmx.dll" as far as lagscout asks it: the stage of
// the process. LAGSCOUT_PROCESS_STAGE chooses the answer (default 0); each
// question is journalled.
#include "journal/journal.h"

#include <QJsonObject>

extern "C" __declspec(dllexport) int _qmx_GetProcessStage()
{
    const int stage = standin::setting("PROCESS_STAGE", QStringLiteral("0")).toInt();
    standin::record(QStringLiteral("qmx"), QStringLiteral("GetProcessStage"), {{QStringLiteral("result"), stage}});
    return stage;
}
