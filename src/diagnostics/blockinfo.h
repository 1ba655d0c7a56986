// The block-info directory of a hang: %TEMP%\{trace id} with "blockinfo.json"
// (report fields and wait chain) and "lagscout_reginfo.txt" (a snapshot of
// the application's plug-in settings in the look of a registry export).
// Written on the monitor thread before the crash-dump program starts.
// Failure results: a trace identifier that is empty, or whose directory
// cannot be created or exists already, writes nothing; a file that cannot be
// opened is skipped quietly (ProcessPerformanceMonitor::writeBlockInfo,
// monitor/hangreport.cpp).
#pragma once

#include <QString>
#include <QtGlobal>

// Appends keyPath ("HKEY_CURRENT_USER\SOFTWARE\Tarnwell\..."), its values and
// its subkeys, depth first, to text in the look of a registry export. depth
// is 0 for the first call; the key and at most nine levels below it go in.
// A key path without that prefix, or with nothing after it, appends nothing;
// a key that does not exist still appends its header line.
void exportRegistryKey(const QString &keyPath, QString &text, quint32 depth);

// The snapshot's first line, and the key of an application's settings.
QString registrySnapshotHeader();
QString applicationSettingsKeyPath(const QString &appType);

// The files of a hang's block-info directory.
QString blockInfoDirectory(const QString &traceId);
QString blockInfoFilePath(const QString &traceId);
QString registrySnapshotFilePath(const QString &traceId);
