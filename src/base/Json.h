#pragma once
// JSON in the forms the stored data uses: dates as seconds since
// 2001-01-01 00:00:00 UTC (or ISO-8601 text in export files), UUIDs as
// upper-case canonical text, absent optionals left out. Decoding is strict:
// a string is not a Boolean and 3.5 is not an integer.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace parlen::json {

enum class DateFormat { SecondsSince2001, Iso8601 };

// `QJsonDocument::fromJson`, except that an escaped surrogate without its
// other half ("\ud800" alone, or a low half first) is read as U+FFFD. Qt
// keeps such a half in the text, where it turns into "?" wherever the text
// goes (a paste, a file); the replacement marks the one broken character and
// keeps the rest of the value, and the value, as they are.
QJsonDocument parseDocument(const QByteArray& json, QJsonParseError* error = nullptr);

// Appends `text` to `json` as a JSON string, escaped as `QJsonDocument` writes
// it: for a long document written piece by piece without building it as values.
void appendString(QByteArray& json, QStringView text);

// 2001-01-01T00:00:00Z
QDateTime referenceDate();
double toSecondsSince2001(const QDateTime& date);
QDateTime fromSecondsSince2001(double seconds);
// "2025-03-01T12:00:00Z" (UTC, whole seconds).
QString toIso8601(const QDateTime& date);
// Only the internet date-time with whole seconds and a zone (Z or ±hh:mm):
// fractional seconds, a missing zone or any other form give nothing.
std::optional<QDateTime> fromIso8601(const QString& text);

// Upper-case canonical text without braces: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
QString uuidString(const QUuid& id);
// Accepts the canonical 36-character form in either case; nothing else.
std::optional<QUuid> parseUuid(const QString& text);

// Reads fields of one object. Every failure is remembered; `ok()` tells
// whether all reads so far succeeded and `error()` names the first failure.
class ObjectReader {
public:
    explicit ObjectReader(const QJsonObject& object, DateFormat dates = DateFormat::SecondsSince2001);

    bool has(const QString& key) const;

    // Required fields: absent, null or of the wrong type is an error.
    QString string(const QString& key);
    bool boolean(const QString& key);
    qint64 integer(const QString& key);
    double number(const QString& key);
    QUuid uuid(const QString& key);
    QDateTime date(const QString& key);

    // Optional fields: absent or null gives nothing; present with the wrong type is an error.
    std::optional<QString> optString(const QString& key);
    std::optional<bool> optBoolean(const QString& key);
    std::optional<qint64> optInteger(const QString& key);
    std::optional<double> optNumber(const QString& key);
    std::optional<QUuid> optUuid(const QString& key);
    std::optional<QDateTime> optDate(const QString& key);

    bool ok() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    void fail(const QString& message);

private:
    std::optional<QJsonValue> present(const QString& key) const;
    void typeError(const QString& key, const char* expected);

    QJsonObject m_object;
    DateFormat m_dates;
    QString m_error;
};

// Writes fields of one object; optionals without a value are left out.
class ObjectWriter {
public:
    explicit ObjectWriter(DateFormat dates = DateFormat::SecondsSince2001) : m_dates(dates) { }

    ObjectWriter& set(const QString& key, const QString& value);
    ObjectWriter& set(const QString& key, const char* value) { return set(key, QString::fromUtf8(value)); }
    ObjectWriter& set(const QString& key, bool value);
    ObjectWriter& set(const QString& key, qint64 value);
    ObjectWriter& set(const QString& key, int value) { return set(key, qint64(value)); }
    ObjectWriter& set(const QString& key, double value);
    ObjectWriter& set(const QString& key, const QUuid& value);
    ObjectWriter& set(const QString& key, const QDateTime& value);
    ObjectWriter& set(const QString& key, const QJsonValue& value);
    template <typename T>
    ObjectWriter& set(const QString& key, const std::optional<T>& value)
    {
        if (value)
            set(key, *value);
        return *this;
    }

    QJsonObject object() const { return m_object; }

private:
    QJsonObject m_object;
    DateFormat m_dates;
};

// Decodes a list element by element. An element that fails is skipped and
// logged as "<tag> Skipped invalid <what> at index N: <error>"; the rest are kept.
template <typename T>
using ElementDecoder = std::function<std::optional<T>(const QJsonValue& element, QString* error)>;

void logSkippedElement(const QString& tag, const QString& what, int index, const QString& error);

template <typename T>
QList<T> decodeList(const QJsonArray& array, const ElementDecoder<T>& decode, const QString& tag, const QString& what,
                    int* skipped = nullptr)
{
    QList<T> result;
    result.reserve(array.size());
    int bad = 0;
    for (int i = 0; i < array.size(); ++i) {
        QString error;
        if (auto value = decode(array.at(i), &error))
            result.append(std::move(*value));
        else {
            ++bad;
            logSkippedElement(tag, what, i, error);
        }
    }
    if (skipped)
        *skipped = bad;
    return result;
}

} // namespace parlen::json
