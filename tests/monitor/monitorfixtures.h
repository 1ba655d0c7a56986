// Inputs the monitor's pure setup takes, made from plain values in tests.
#pragma once

#include "monitor/timing.h"

#include <QMap>
#include <QVariantHash>

namespace monitorfixtures {

inline SettingsLookup lookupIn(const QVariantHash &settings)
{
    return [settings](const QString &key, const QVariant &defaultValue) {
        return settings.contains(key) ? settings.value(key) : defaultValue;
    };
}

// "/name=value /flag" -> lower-case option table, as the parser keeps it.
inline RunOptions optionsFrom(const QString &text)
{
    QMap<QString, QString> table;
    for (const QString &token : text.split(QLatin1Char(' '))) {
        if (token.isEmpty())
            continue;
        const QString body = token.mid(1);
        const int eq = body.indexOf(QLatin1Char('='));
        table.insert((eq < 0 ? body : body.left(eq)).toLower(), eq < 0 ? QString() : body.mid(eq + 1));
    }
    return RunOptions(table);
}

} // namespace monitorfixtures
