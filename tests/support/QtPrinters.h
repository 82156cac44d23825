#pragma once
// Readable failure messages for Qt's string types in GoogleTest assertions:
// texts in quotes, as UTF-8, with control characters (and, in byte arrays,
// bytes that are no printable ASCII) escaped. Without these, GoogleTest takes
// a QString for a container and prints each character as the bytes of an
// object. Every test file gets this header (the test build includes it
// first), so that all of them print these types alike.

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <ostream>
#include <string>

namespace parlen::test::printing {

// `bytes` in double quotes; a byte outside printable ASCII is escaped unless
// `utf8` says it is part of a UTF-8 character.
inline void quoted(const QByteArray& bytes, bool utf8, std::ostream* os)
{
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    *os << out;
}

} // namespace parlen::test::printing

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os)
{
    parlen::test::printing::quoted(text.toUtf8(), true, os);
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i)
            *os << ", ";
        PrintTo(list.at(i), os);
    }
    *os << '}';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    parlen::test::printing::quoted(bytes, false, os);
}
inline void PrintTo(QChar character, std::ostream* os)
{
    PrintTo(QString(character), os);
    *os << " (U+" << QString::number(character.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')).toStdString() << ')';
}
QT_END_NAMESPACE
