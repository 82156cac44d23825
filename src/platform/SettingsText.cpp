#include "platform/SettingsText.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>

#include <algorithm>
#include <new>

namespace parlen::settingsText {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char hexDigit(uint value)
{
    return "0123456789ABCDEF"[value & 0xF];
}

// ---- reading ----

struct Line {
    qsizetype start = 0;
    qsizetype length = 0;
    // The first "=" outside quotes, from the text's start; -1 when there is none.
    qsizetype equals = -1;
};

// The line that begins at or after `pos`, which moves past it. A line ends at
// a line break or a ";" outside quotes (a backslash joins a line break to
// it); a ";" that begins a line makes it a comment, passed over with the
// blanks after it. False when no line is left.
bool nextLine(QByteArrayView text, qsizetype& pos, Line& line)
{
    const qsizetype size = text.size();
    bool quoted = false;
    line.equals = -1;
    qsizetype start = pos;
    while (start < size && isBlank(text[start]))
        ++start;
    qsizetype i = start;
    bool ended = false;
    while (i < size && !ended) {
        const char c = text[i++];
        switch (c) {
        case '=':
            if (!quoted && line.equals < 0)
                line.equals = i - 1;
            break;
        case '\n':
        case '\r':
            if (i == start + 1) {
                ++start;
            } else if (!quoted) {
                --i;
                ended = true;
            }
            break;
        case '\\':
            if (i < size) {
                const char escaped = text[i++];
                if (i < size) {
                    const char after = text[i];
                    if ((escaped == '\n' && after == '\r') || (escaped == '\r' && after == '\n'))
                        ++i;
                }
            }
            break;
        case '"':
            quoted = !quoted;
            break;
        case ';':
            if (i == start + 1) {
                while (i < size && text[i] != '\n' && text[i] != '\r')
                    ++i;
                while (i < size && isBlank(text[i]))
                    ++i;
                start = i;
            } else if (!quoted) {
                --i;
                ended = true;
            }
            break;
        default:
            break;
        }
    }
    pos = i;
    line.start = start;
    line.length = i - start;
    return line.length > 0;
}

// A key as written in the text: "\" stands for "/", "%XX" and "%UXXXX" for
// the character of that code.
QString unescapedKey(QByteArrayView escaped)
{
    const QString text = QString::fromUtf8(escaped);
    QString key;
    key.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == u'\\') {
            key += u'/';
            ++i;
            continue;
        }
        if (c != u'%' || i == text.size() - 1) {
            key += c;
            ++i;
            continue;
        }
        const bool wide = text.at(i + 1) == u'U';
        const qsizetype first = i + (wide ? 2 : 1);
        const qsizetype digits = wide ? 4 : 2;
        uint code = 0;
        bool valid = first + digits <= text.size();
        for (qsizetype d = 0; valid && d < digits; ++d) {
            const int value = hexValue(text.at(first + d).unicode());
            valid = value >= 0;
            code = code * 16 + uint(std::max(value, 0));
        }
        if (!valid) {
            key += u'%';
            ++i;
            continue;
        }
        key += QChar(char16_t(code));
        i = first + digits;
    }
    return key;
}

char simpleEscape(char c)
{
    switch (c) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
        return c;
    default:
        return 0;
    }
}

void chopSpaces(QString& text, qsizetype keep)
{
    qsizetype end = text.size();
    while (end > keep && (text.at(end - 1) == u' ' || text.at(end - 1) == u'\t'))
        --end;
    text.truncate(end);
}

// The text after a key's "=": one value in `text`, or, when it holds a ","
// outside quotes, a list (true). Blanks around a value that is not quoted go,
// escaped ones stay.
bool unescapedValue(QByteArrayView raw, QString& text, QStringList& list)
{
    const qsizetype size = raw.size();
    bool isList = false;
    bool inQuotes = false;
    bool valueQuoted = false;
    bool chopAtEnd = true;
    qsizetype i = 0;
    const auto skipSpaces = [&] {
        while (i < size && (raw[i] == ' ' || raw[i] == '\t'))
            ++i;
    };
    skipSpaces();
    // Spaces before this length were escaped or quoted: they are kept.
    qsizetype keep = 0;
    while (i < size) {
        const char c = raw[i];
        if (c == '\\') {
            if (++i >= size) {
                chopAtEnd = false;
                break;
            }
            const char escaped = raw[i++];
            if (const char plain = simpleEscape(escaped)) {
                text += QLatin1Char(plain);
            } else if ((escaped == 'x' && i < size && hexValue(uchar(raw[i])) >= 0) || (escaped >= '0' && escaped <= '7')) {
                const bool hex = escaped == 'x';
                char16_t code = hex ? 0 : char16_t(escaped - '0');
                while (i < size && (hex ? hexValue(uchar(raw[i])) >= 0 : raw[i] >= '0' && raw[i] <= '7'))
                    code = hex ? char16_t((code << 4) + hexValue(uchar(raw[i++]))) : char16_t((code << 3) + (raw[i++] - '0'));
                text += QChar(code);
                if (i >= size) {
                    chopAtEnd = false;
                    break;
                }
            } else if (escaped == 'x' && i >= size) {
                chopAtEnd = false;
                break;
            } else if (escaped == '\n' || escaped == '\r') {
                // A line joined to the next: \n, \r, \r\n and \n\r all end a line.
                if (i < size && (raw[i] == '\n' || raw[i] == '\r') && raw[i] != escaped)
                    ++i;
            }
            // Any other escaped character is dropped.
            keep = text.size();
            continue;
        }
        if (c == '"') {
            ++i;
            valueQuoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                skipSpaces();
                keep = text.size();
            }
            continue;
        }
        if (c == ',' && !inQuotes) {
            if (!valueQuoted)
                chopSpaces(text, keep);
            if (!isList) {
                isList = true;
                list.clear();
            }
            list.append(text);
            text.clear();
            valueQuoted = false;
            ++i;
            skipSpaces();
            keep = 0;
            continue;
        }
        qsizetype end = i + 1;
        while (end < size && raw[end] != '\\' && raw[end] != '"' && raw[end] != ',')
            ++end;
        text += QString::fromUtf8(raw.sliced(i, end - i));
        i = end;
    }
    if (chopAtEnd && !valueQuoted)
        chopSpaces(text, keep);
    if (isList)
        list.append(text);
    return isList;
}

QStringList arguments(const QString& text, qsizetype open)
{
    QStringList found;
    QString item;
    for (qsizetype i = open + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u')') {
            found.append(item);
        } else if (c == u' ') {
            found.append(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return found;
}

// A value's text to the value: "@"-marked forms hold other types, "@@" a text
// that begins with "@".
QVariant valueOf(const QString& text)
{
    if (!text.startsWith(u'@'))
        return text;
    if (text.endsWith(u')')) {
        if (text.startsWith(QLatin1String("@ByteArray(")))
            return QStringView(text).sliced(11).chopped(1).toLatin1();
        if (text.startsWith(QLatin1String("@String(")))
            return QStringView(text).sliced(8).chopped(1).toString();
        const bool dateTime = text.startsWith(QLatin1String("@DateTime("));
        if (dateTime || text.startsWith(QLatin1String("@Variant("))) {
            QByteArray bytes = QStringView(text).sliced(dateTime ? 10 : 9).toLatin1();
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
            QVariant value;
            // A damaged value may claim more memory than there is: it reads as none.
            try {
                stream >> value;
            } catch (const std::bad_alloc&) {
                return QVariant();
            }
            return value;
        }
        if (text.startsWith(QLatin1String("@Rect("))) {
            const QStringList numbers = arguments(text, 5);
            if (numbers.size() == 4)
                return QRect(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt(), numbers[3].toInt());
        } else if (text.startsWith(QLatin1String("@Size("))) {
            const QStringList numbers = arguments(text, 5);
            if (numbers.size() == 2)
                return QSize(numbers[0].toInt(), numbers[1].toInt());
        } else if (text.startsWith(QLatin1String("@Point("))) {
            const QStringList numbers = arguments(text, 6);
            if (numbers.size() == 2)
                return QPoint(numbers[0].toInt(), numbers[1].toInt());
        } else if (text == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@")))
        return text.sliced(1);
    return text;
}

// A list: texts, unless one of them is "@"-marked, which makes every item a value of its own.
QVariant listOf(const QStringList& items)
{
    QStringList texts = items;
    for (QString& item : texts) {
        if (!item.startsWith(u'@'))
            continue;
        if (item.size() < 2 || item.at(1) != u'@') {
            QVariantList values;
            values.reserve(items.size());
            for (const QString& each : items)
                values.append(valueOf(each));
            return values;
        }
        item.remove(0, 1);
    }
    return texts;
}

// A key that no QSettings call can name: it is never written, and a read leaves it out.
bool isUnreachable(const QString& key)
{
    return key.isEmpty() || key.startsWith(u'/') || key.endsWith(u'/') || key.contains(QLatin1String("//"));
}

// ---- writing ----

void escapeKey(const QString& key, QByteArray& out)
{
    for (const QChar c : key) {
        const char16_t code = c.unicode();
        if (code == '/') {
            out += '\\';
        } else if ((code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9') || code == '_'
                   || code == '-' || code == '.') {
            out += char(code);
        } else if (code <= 0xFF) {
            out += '%';
            out += hexDigit(code >> 4);
            out += hexDigit(code);
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hexDigit(code >> shift);
        }
    }
}

QString textOf(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
        return QStringLiteral("@Invalid()");
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return QStringLiteral("@ByteArray(") + QLatin1String(bytes.constData(), bytes.size()) + QLatin1Char(')');
    }
    case QMetaType::QKeySequence:
    case QMetaType::QString:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
    case QMetaType::Float:
    case QMetaType::Double: {
        const QString text = value.toString();
        if (text.contains(QChar::Null))
            return QStringLiteral("@String(") + text + u')';
        return text.startsWith(u'@') ? QLatin1Char('@') + text : text;
    }
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return QString::asprintf("@Rect(%d %d %d %d)", r.x(), r.y(), r.width(), r.height());
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QString::asprintf("@Size(%d %d)", s.width(), s.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QString::asprintf("@Point(%d %d)", p.x(), p.y());
    }
    default:
        break;
    }
    const bool dateTime = value.userType() == QMetaType::QDateTime;
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
        stream << value;
    }
    return QString(QLatin1String(dateTime ? "@DateTime(" : "@Variant(")) + QLatin1String(bytes.constData(), bytes.size())
        + QLatin1Char(')');
}

void escapeText(const QString& text, QByteArray& out)
{
    // The bytes of the "@"-marked binary forms go as they are, other text as UTF-8.
    const bool asUtf8 = !(text.startsWith(QLatin1String("@ByteArray(")) || text.startsWith(QLatin1String("@Variant("))
                          || text.startsWith(QLatin1String("@DateTime(")));
    const qsizetype start = out.size();
    bool needsQuotes = false;
    // After a numeric escape, a hex digit is escaped too: it would read as part of it.
    bool escapeHexDigit = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == ';' || c == ',' || c == '=')
            needsQuotes = true;
        if (escapeHexDigit && hexValue(c) >= 0) {
            out += "\\x" + QByteArray::number(uint(c), 16);
            continue;
        }
        escapeHexDigit = false;
        switch (c) {
        case 0:
            out += "\\0";
            escapeHexDigit = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += char(c);
            break;
        default:
            if (c <= 0x1F || (c >= 0x7F && !asUtf8)) {
                out += "\\x" + QByteArray::number(uint(c), 16);
                escapeHexDigit = true;
            } else if (asUtf8 && c >= 0x80) {
                // A pair of surrogates is one character.
                const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
                out += QStringView(text).sliced(i, pair ? 2 : 1).toUtf8();
                i += pair ? 1 : 0;
            } else {
                out += char(c);
            }
        }
    }
    if (needsQuotes || (out.size() > start && (out.at(start) == ' ' || out.back() == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

void escapeValue(const QVariant& value, QByteArray& out)
{
    // A list of one item would read back as that item: it goes in its binary form.
    const int type = value.metaType().id();
    if (type != QMetaType::QStringList && (type != QMetaType::QVariantList || value.toList().size() == 1)) {
        escapeText(textOf(value), out);
        return;
    }
    const QVariantList items = value.toList();
    if (items.isEmpty()) {
        out += "@Invalid()";
        return;
    }
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += ", ";
        escapeText(textOf(items.at(i)), out);
    }
}

} // namespace

std::map<QString, QVariant> parse(QByteArrayView text)
{
    if (text.startsWith("\xef\xbb\xbf"))
        text = text.sliced(3);
    // The lines of each section, by its name ("" for [General], else the
    // keys' first part and "/"): a section given twice is read as one, and
    // the sections in the order of their names.
    std::map<QString, QByteArray> sections;
    QString current;
    qsizetype currentStart = 0;
    const auto endSection = [&](qsizetype end) {
        QByteArray& lines = sections[current];
        if (!lines.isEmpty())
            lines += '\n';
        lines += text.sliced(currentStart, end - currentStart);
    };
    qsizetype pos = 0;
    Line line;
    while (nextLine(text, pos, line)) {
        const QByteArrayView content = text.sliced(line.start, line.length);
        if (!content.startsWith('['))
            continue;
        endSection(line.start);
        qsizetype close = content.indexOf(']');
        if (close < 0)
            close = content.size();
        const QByteArrayView name = content.first(close).sliced(1).trimmed();
        if (name.compare("general", Qt::CaseInsensitive) == 0)
            current.clear();
        else if (name.compare("%general", Qt::CaseInsensitive) == 0)
            current = QString::fromLatin1(name.sliced(1)) + u'/';
        else
            current = unescapedKey(name) + u'/';
        currentStart = pos;
    }
    endSection(text.size());

    std::map<QString, QVariant> values;
    for (const auto& [section, lines] : sections) {
        qsizetype at = 0;
        while (nextLine(lines, at, line)) {
            if (line.equals < 0)
                continue;
            const QString key = section
                + unescapedKey(QByteArrayView(lines).sliced(line.start, line.equals - line.start).trimmed());
            QString text;
            QStringList list;
            const QByteArrayView raw = QByteArrayView(lines).sliced(line.equals + 1, line.start + line.length - line.equals - 1);
            QVariant value = unescapedValue(raw, text, list) ? listOf(list) : valueOf(text);
            if (!isUnreachable(key))
                values[key] = std::move(value);
        }
    }
    return values;
}

QByteArray format(const std::map<QString, QVariant>& values)
{
    // A key's first part names its section: [General] for the keys without
    // one first, then the sections and, in each, the keys in their order.
    std::map<QString, QByteArray> sections;
    for (const auto& [key, value] : values) {
        if (isUnreachable(key))
            continue;
        const qsizetype slash = key.indexOf(u'/');
        QByteArray& lines = sections[slash < 0 ? QString() : key.left(slash)];
        escapeKey(slash < 0 ? key : key.sliced(slash + 1), lines);
        lines += '=';
        escapeValue(value, lines);
        lines += '\n';
    }
    QByteArray text;
    for (const auto& [section, lines] : sections) {
        if (!text.isEmpty())
            text += '\n';
        QByteArray name;
        escapeKey(section, name);
        if (name.isEmpty())
            text += "[General]";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            text += "[%General]";
        else
            text += '[' + name + ']';
        text += '\n';
        text += lines;
    }
    return text;
}

} // namespace parlen::settingsText
