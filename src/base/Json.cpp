#include "base/Json.h"

#include "base/Log.h"

#include <QRegularExpression>

#include <cmath>

namespace parlen::json {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit a "\uXXXX" escape at `at` stands for, or nothing when no such escape starts there.
std::optional<char16_t> escapedUnit(const QByteArray& json, qsizetype at)
{
    if (at + 6 > json.size() || json.at(at) != '\\' || json.at(at + 1) != 'u')
        return std::nullopt;
    char16_t unit = 0;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        const int digit = hexDigit(json.at(i));
        if (digit < 0)
            return std::nullopt;
        unit = char16_t(unit * 16 + digit);
    }
    return unit;
}

// Writes an ASCII character as a JSON string holds it, escaped as `QJsonDocument` escapes it; at most six bytes.
char* writeAscii(char* out, char c)
{
    const char* const hex = "0123456789abcdef";
    switch (c) {
    case '"':
    case '\\':
        *out++ = '\\';
        *out++ = c;
        return out;
    case '\b':
        *out++ = '\\';
        *out++ = 'b';
        return out;
    case '\f':
        *out++ = '\\';
        *out++ = 'f';
        return out;
    case '\n':
        *out++ = '\\';
        *out++ = 'n';
        return out;
    case '\r':
        *out++ = '\\';
        *out++ = 'r';
        return out;
    case '\t':
        *out++ = '\\';
        *out++ = 't';
        return out;
    default:
        if (uchar(c) >= 0x20) {
            *out++ = c;
            return out;
        }
        *out++ = '\\';
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = hex[uchar(c) >> 4];
        *out++ = hex[uchar(c) & 0xf];
        return out;
    }
}

} // namespace

void appendString(QByteArray& json, QStringView text)
{
    // Room for the longest a character can take (an escape, or the UTF-8 of one UTF-16 unit), and the quotes.
    const qsizetype at = json.size();
    json.resize(at + text.size() * 6 + 2);
    char* out = json.data() + at;
    *out++ = '"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            out = writeAscii(out, char(unit));
            continue;
        }
        // Beyond ASCII (rare in what is written this way): the rest goes as UTF-8, whose bytes of such a character
        // are all above 0x7f and never escaped.
        const QByteArray utf8 = text.sliced(i).toUtf8();
        for (const char byte : utf8) {
            if (uchar(byte) < 0x80)
                out = writeAscii(out, byte);
            else
                *out++ = byte;
        }
        break;
    }
    *out++ = '"';
    json.truncate(out - json.constData());
}

QJsonDocument parseDocument(const QByteArray& json, QJsonParseError* error)
{
    // Nearly every text has no escaped surrogate at all: it is parsed as it is.
    if (!json.contains("\\ud") && !json.contains("\\uD"))
        return QJsonDocument::fromJson(json, error);
    // Every backslash in valid JSON starts an escape inside a string, so
    // stepping from escape to escape never mistakes an escaped backslash
    // for the start of one; outside a string a backslash is an error anyway.
    // The replacement is as long as the escape: error offsets stay right.
    QByteArray repaired = json;
    for (qsizetype i = 0; i < repaired.size(); ++i) {
        if (repaired.at(i) != '\\')
            continue;
        const std::optional<char16_t> unit = escapedUnit(repaired, i);
        if (!unit) {
            ++i; // the escaped character
            continue;
        }
        if (QChar::isHighSurrogate(*unit)) {
            const std::optional<char16_t> next = escapedUnit(repaired, i + 6);
            if (next && QChar::isLowSurrogate(*next)) {
                i += 11;
                continue;
            }
        }
        if (QChar::isSurrogate(*unit))
            repaired.replace(i, 6, "\\ufffd");
        i += 5;
    }
    return QJsonDocument::fromJson(repaired, error);
}

QDateTime referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

double toSecondsSince2001(const QDateTime& date)
{
    return double(referenceDate().msecsTo(date)) / 1000.0;
}

QDateTime fromSecondsSince2001(double seconds)
{
    return referenceDate().addMSecs(static_cast<qint64>(std::llround(seconds * 1000.0)));
}

QString toIso8601(const QDateTime& date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> fromIso8601(const QString& text)
{
    // yyyy-MM-ddTHH:mm:ss followed by Z or ±hh:mm: the internet date-time
    // with whole seconds. Fractions, a missing zone (ambiguous) and every
    // looser form are refused.
    static const QRegularExpression form(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))\\z"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate day(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    if (match.capturedView(7).isEmpty()) {
        const int hours = number(9);
        const int minutes = number(10);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (match.capturedView(8) == u"-" ? -1 : 1);
    }
    return QDateTime(day, time, Qt::UTC).addSecs(-offsetSeconds);
}

QString uuidString(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parseUuid(const QString& text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text.at(i);
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != QLatin1Char('-') : !isxdigit(c.toLatin1()))
            return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const QJsonObject& object, DateFormat dates) : m_object(object), m_dates(dates) { }

bool ObjectReader::has(const QString& key) const
{
    return m_object.contains(key) && !m_object.value(key).isNull();
}

void ObjectReader::fail(const QString& message)
{
    if (m_error.isEmpty())
        m_error = message;
}

void ObjectReader::typeError(const QString& key, const char* expected)
{
    fail(QStringLiteral("\"%1\": expected %2").arg(key, QString::fromLatin1(expected)));
}

std::optional<QJsonValue> ObjectReader::present(const QString& key) const
{
    const auto it = m_object.constFind(key);
    if (it == m_object.constEnd() || it->isNull())
        return std::nullopt;
    return *it;
}

std::optional<QString> ObjectReader::optString(const QString& key)
{
    auto v = present(key);
    if (!v)
        return std::nullopt;
    if (!v->isString()) {
        typeError(key, "a string");
        return std::nullopt;
    }
    return v->toString();
}

std::optional<bool> ObjectReader::optBoolean(const QString& key)
{
    auto v = present(key);
    if (!v)
        return std::nullopt;
    if (!v->isBool()) {
        typeError(key, "a Boolean");
        return std::nullopt;
    }
    return v->toBool();
}

std::optional<double> ObjectReader::optNumber(const QString& key)
{
    auto v = present(key);
    if (!v)
        return std::nullopt;
    if (!v->isDouble()) {
        typeError(key, "a number");
        return std::nullopt;
    }
    return v->toDouble();
}

std::optional<qint64> ObjectReader::optInteger(const QString& key)
{
    auto v = present(key);
    if (!v)
        return std::nullopt;
    const double d = v->isDouble() ? v->toDouble() : NAN;
    // 2^63 is not representable; stay strictly inside the 64-bit range.
    if (!v->isDouble() || !std::isfinite(d) || std::trunc(d) != d || d >= 9223372036854775808.0
        || d < -9223372036854775808.0) {
        typeError(key, "an integer");
        return std::nullopt;
    }
    return static_cast<qint64>(d);
}

std::optional<QUuid> ObjectReader::optUuid(const QString& key)
{
    auto text = optString(key);
    if (!text)
        return std::nullopt;
    auto id = parseUuid(*text);
    if (!id)
        typeError(key, "a UUID");
    return id;
}

std::optional<QDateTime> ObjectReader::optDate(const QString& key)
{
    if (m_dates == DateFormat::SecondsSince2001) {
        auto seconds = optNumber(key);
        if (!seconds)
            return std::nullopt;
        if (!std::isfinite(*seconds) || std::fabs(*seconds) > 1e12) {
            typeError(key, "a date");
            return std::nullopt;
        }
        return fromSecondsSince2001(*seconds);
    }
    auto text = optString(key);
    if (!text)
        return std::nullopt;
    auto date = fromIso8601(*text);
    if (!date)
        typeError(key, "an ISO-8601 date");
    return date;
}

namespace {
template <typename T>
T required(ObjectReader& reader, const QString& key, std::optional<T> value, T fallback)
{
    if (value)
        return *value;
    if (reader.ok() && !reader.has(key))
        reader.fail(QStringLiteral("\"%1\": missing").arg(key));
    return fallback;
}
} // namespace

QString ObjectReader::string(const QString& key)
{
    return required<QString>(*this, key, optString(key), {});
}
bool ObjectReader::boolean(const QString& key)
{
    return required<bool>(*this, key, optBoolean(key), false);
}
qint64 ObjectReader::integer(const QString& key)
{
    return required<qint64>(*this, key, optInteger(key), 0);
}
double ObjectReader::number(const QString& key)
{
    return required<double>(*this, key, optNumber(key), 0.0);
}
QUuid ObjectReader::uuid(const QString& key)
{
    return required<QUuid>(*this, key, optUuid(key), {});
}
QDateTime ObjectReader::date(const QString& key)
{
    return required<QDateTime>(*this, key, optDate(key), {});
}

// ---- ObjectWriter ----

ObjectWriter& ObjectWriter::set(const QString& key, const QString& value)
{
    m_object.insert(key, value);
    return *this;
}
ObjectWriter& ObjectWriter::set(const QString& key, bool value)
{
    m_object.insert(key, value);
    return *this;
}
ObjectWriter& ObjectWriter::set(const QString& key, qint64 value)
{
    m_object.insert(key, value);
    return *this;
}
ObjectWriter& ObjectWriter::set(const QString& key, double value)
{
    m_object.insert(key, value);
    return *this;
}
ObjectWriter& ObjectWriter::set(const QString& key, const QUuid& value)
{
    m_object.insert(key, uuidString(value));
    return *this;
}
ObjectWriter& ObjectWriter::set(const QString& key, const QDateTime& value)
{
    if (m_dates == DateFormat::SecondsSince2001)
        m_object.insert(key, toSecondsSince2001(value));
    else
        m_object.insert(key, toIso8601(value));
    return *this;
}
ObjectWriter& ObjectWriter::set(const QString& key, const QJsonValue& value)
{
    m_object.insert(key, value);
    return *this;
}

void logSkippedElement(const QString& tag, const QString& what, int index, const QString& error)
{
    log(QStringLiteral("%1 ⚠️ Skipped invalid %2 at index %3: %4").arg(tag, what).arg(index).arg(error));
}

} // namespace parlen::json
