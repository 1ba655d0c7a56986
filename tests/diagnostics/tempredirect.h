// TEMP and TMP (what GetTempPathW and so QDir::temp() read) pointed at a
// sandbox folder for the life of the object, for the dump-path tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class TempRedirect
{
public:
    explicit TempRedirect(const QString &dir)
        : m_temp(qgetenv("TEMP")), m_tmp(qgetenv("TMP"))
    {
        qputenv("TEMP", dir.toLocal8Bit());
        qputenv("TMP", dir.toLocal8Bit());
    }
    ~TempRedirect()
    {
        qputenv("TEMP", m_temp);
        qputenv("TMP", m_tmp);
    }

private:
    QByteArray m_temp, m_tmp;
};
