// Texts drawn from fuzz input: either raw UTF-16 code units (lone
// surrogates and NULs included) or mixes of the characters the parsers give
// a meaning to, so that both the odd and the nearly-valid inputs are tried.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <QString>

#include <string>

inline QString fuzzTextFrom(FuzzedDataProvider &in, const char *alphabet, size_t maxUnits = 256)
{
    const size_t units = in.ConsumeIntegralInRange<size_t>(0, maxUnits);
    QString text;
    if (in.ConsumeBool()) {
        for (size_t i = 0; i < units && in.remaining_bytes() > 0; ++i)
            text.append(QChar(in.ConsumeIntegral<quint16>()));
        return text;
    }
    const std::string letters(alphabet);
    for (size_t i = 0; i < units && in.remaining_bytes() > 0; ++i)
        text.append(QLatin1Char(letters[in.ConsumeIntegralInRange<size_t>(0, letters.size() - 1)]));
    return text;
}

// Valid UTF-8 of random code points (no surrogates), as module names and
// paths arrive after their conversion from the system's wide texts.
inline std::string fuzzUtf8(FuzzedDataProvider &in, size_t maxPoints = 64)
{
    const size_t points = in.ConsumeIntegralInRange<size_t>(0, maxPoints);
    QString text;
    for (size_t i = 0; i < points && in.remaining_bytes() > 0; ++i) {
        uint cp = in.ConsumeIntegralInRange<uint>(0, 0x10FFFF);
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        const char32_t c = char32_t(cp);
        text.append(QString::fromUcs4(&c, 1));
    }
    return text.toStdString();
}

// What a QString turns into after its trip through UTF-8 (lone surrogates
// become replacement characters). Leading U+FEFF characters are kept:
// QString::fromUtf8 would take the first for a byte-order mark and drop it.
inline QString utf8Normalised(const QString &text)
{
    int lead = 0;
    while (lead < text.size() && text.at(lead).unicode() == 0xFEFF)
        ++lead;
    return text.left(lead) + QString::fromUtf8(text.mid(lead).toUtf8());
}

// Any bytes at all, as a database path read raw from a module's debug
// record arrives (in the system's code page, or broken).
inline std::string fuzzBytes(FuzzedDataProvider &in, size_t maxBytes = 64)
{
    return in.ConsumeRandomLengthString(maxBytes);
}
