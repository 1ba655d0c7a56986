// Not built yet: the controller.
#include "plugin/performancemonitor.h"

KPerformanceMonitor::KPerformanceMonitor(QObject *parent) : QObject(parent) {}
KPerformanceMonitor::~KPerformanceMonitor() = default;
KPerformanceMonitor *KPerformanceMonitor::instance() { return nullptr; }
int KPerformanceMonitor::start(const QString &) { return 1; }
void KPerformanceMonitor::stop() {}
int KPerformanceMonitor::handleHostMessage(const QString &, HostMessageCallback *) { return 100; }
void KPerformanceMonitor::term() {}
