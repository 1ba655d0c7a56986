#pragma once

#include <QString>
#include <QtGlobal>
#include <QList>

QString ownModulePath();
QString quoteIfNeeded(const QString &text);
