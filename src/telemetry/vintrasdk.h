// The suite's APM library "vintrasdk.dll": its cache tidied at every start,
// and two reporting entries the hang paths hand reports to. Optional: when it
// cannot be found, the reports are dropped.
#pragma once

#include <QLibrary>
#include <QtGlobal>

class VintraSdkLibrary : public QLibrary
{
public:
    // The one object of the process; null after shutdown began.
    static VintraSdkLibrary *instance();
    VintraSdkLibrary();
    ~VintraSdkLibrary() override;

    using Entry = int(__cdecl *)(quint32, quint32, quint32, quint32, quint32);
    Entry entries[8] = {}; // apm_version ... apm_bufFileReport, in table order
    bool usedLoadedModule = false;
};

void prepareVintraCache();
void vintraDumpInfoReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5);
void vintraBufFileReport(quint32 a1, quint32 a2, quint32 a3, quint32 a4, quint32 a5);
