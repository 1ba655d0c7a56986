// A DLL built on purpose with Qt API that Qt 5.12 lacks, so the floor check
// of lagscout.dll is seen to fail where it must: the 5.14 split overload (a
// one-argument split binds to it too when built against 5.15) and the
// multi-argument arg(), inline in 5.15 and calling into 5.14 API.
#include <QString>
#include <QStringList>

extern "C" __declspec(dllexport) int floorProbe(const wchar_t *text)
{
    const QString s = QString::fromWCharArray(text);
    const QStringList parts = s.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return parts.size() + QStringLiteral("%1%2").arg(s, s).size();
}
