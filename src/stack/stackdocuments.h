// The two JSON documents of a hang's stack diagnostics, "crashinfo.json" and
// "stackwalkinfo.json", written compactly (no whitespace, members in byte
// order of their names, no final line feed). Both builders always produce a
// document; missing facts simply leave their members out.
#pragma once

#include "stack/callstacksample.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// Build, process and environment facts of a hang plus the document counters
// the application keeps for this process (for "zyn", "zynshow" and
// "zyncalc" only), then extraFields (non-empty keys; later ones win).
void buildCrashInfo(const QString &crashProj, const QString &traceId, const QString &appVer,
                    const QString &openDocId, const QString &launchDrive, const QString &systemDrive,
                    int restartApp, QByteArray &out, const QMap<QString, QString> &extraFields);

// Frames, module images, chain and capture error of one sample; "allFrame"
// and "allImage" are null when the sample has none.
void buildStackWalkInfo(const KCallStackSample &sample, QByteArray &out);

// The crash-information members taken from a document-counter text
// ("|"-separated): seven counters from at least 7 parts, "play_doc_count"
// from the tenth part; nothing from fewer than 7.
QMap<QString, QString> documentCounterMembers(const QString &text);

// The native settings path and value name where the application keeps its
// document counters for process pid.
QString documentCounterPath(const QString &appType);
QString documentCounterValueName(quint32 pid);
