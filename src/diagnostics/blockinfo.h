#pragma once

#include <QString>
#include <QtGlobal>

// Appends keyPath ("HKEY_CURRENT_USER\SOFTWARE\Tarnwell\..."), its values and
// its subkeys, depth first, to text in the look of a registry export. depth
// is 0 for the first call; the key and at most nine levels below it go in.
void exportRegistryKey(const QString &keyPath, QString &text, quint32 depth);
