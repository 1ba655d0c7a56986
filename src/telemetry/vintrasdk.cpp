// Not built yet: APM bridge.
#include "telemetry/vintrasdk.h"

VintraSdkLibrary::VintraSdkLibrary() = default;
VintraSdkLibrary::~VintraSdkLibrary() = default;
VintraSdkLibrary *VintraSdkLibrary::instance() { return nullptr; }
void prepareVintraCache() {}
void vintraDumpInfoReport(quint32, quint32, quint32, quint32, quint32) {}
void vintraBufFileReport(quint32, quint32, quint32, quint32, quint32) {}
