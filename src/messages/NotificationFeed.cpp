#include "messages/NotificationFeed.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTimeZone>

#include <array>
#include <cmath>

namespace parlen {

namespace {

constexpr std::array<const char*, 5> typeNames { "milestone", "feedback", "update", "announcement", "info" };

// 2001-01-01 00:00:00 UTC, the origin of the cache's dates.
const QDateTime& cacheEpoch()
{
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return epoch;
}

enum class DateEncoding { feed, cache };

// Reads one message object; the first problem ends the reading.
Outcome<NotificationMessage> readMessage(const QJsonValue& value, DateEncoding dates)
{
    if (!value.isObject())
        return Outcome<NotificationMessage>::failure(QStringLiteral("a message is not a JSON object"));
    const QJsonObject object = value.toObject();
    QString problem;
    auto required = [&](const char* key) -> QString {
        const QJsonValue field = object.value(QLatin1String(key));
        if (!field.isString() && problem.isEmpty())
            problem = QStringLiteral("the message field \"%1\" is missing or not text").arg(QLatin1String(key));
        return field.toString();
    };
    auto optional = [&](const char* key) -> std::optional<QString> {
        const QJsonValue field = object.value(QLatin1String(key));
        if (field.isUndefined() || field.isNull())
            return std::nullopt;
        if (!field.isString() && problem.isEmpty())
            problem = QStringLiteral("the message field \"%1\" is not text").arg(QLatin1String(key));
        return field.toString();
    };

    NotificationMessage message;
    message.id = required("id");
    message.title = required("title");
    message.message = required("message");
    const QJsonValue date = object.value(QLatin1String("date"));
    if (dates == DateEncoding::feed) {
        const std::optional<QDateTime> parsed = date.isString() ? notification_feed::parseFeedDate(date.toString()) : std::nullopt;
        if (!parsed && problem.isEmpty())
            problem = QStringLiteral("the message date is missing or not an RFC 3339 date-time");
        message.date = parsed.value_or(QDateTime());
    } else {
        if ((!date.isDouble() || !std::isfinite(date.toDouble())) && problem.isEmpty())
            problem = QStringLiteral("the message date is missing or not a number");
        message.date = cacheEpoch().addMSecs(qint64(std::llround(date.toDouble() * 1000.0)));
    }
    const std::optional<NotificationMessage::Type> type = NotificationMessage::typeFromRawValue(required("type"));
    if (!type && problem.isEmpty())
        problem = QStringLiteral("the message type \"%1\" is not known").arg(object.value(QLatin1String("type")).toString());
    message.type = type.value_or(NotificationMessage::Type::info);
    message.actionURL = optional("actionURL");
    message.actionLabel = optional("actionLabel");
    message.actionURL2 = optional("actionURL2");
    message.actionLabel2 = optional("actionLabel2");
    if (!problem.isEmpty())
        return Outcome<NotificationMessage>::failure(problem);
    return Outcome<NotificationMessage>(std::move(message));
}

Outcome<QList<NotificationMessage>> readMessages(const QJsonValue& value, DateEncoding dates)
{
    if (!value.isArray())
        return Outcome<QList<NotificationMessage>>::failure(QStringLiteral("\"messages\" is missing or not an array"));
    QList<NotificationMessage> messages;
    for (const QJsonValue item : value.toArray()) {
        Outcome<NotificationMessage> message = readMessage(item, dates);
        if (!message)
            return Outcome<QList<NotificationMessage>>::failure(message.error());
        messages.append(std::move(message).value());
    }
    return Outcome<QList<NotificationMessage>>(std::move(messages));
}

std::optional<QJsonDocument> parseJson(const QByteArray& bytes, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("The data isn't valid JSON: ") + parseError.errorString();
        return std::nullopt;
    }
    return document;
}

} // namespace

QString NotificationMessage::typeRawValue(Type type)
{
    return QString::fromLatin1(typeNames[std::size_t(type)]);
}

std::optional<NotificationMessage::Type> NotificationMessage::typeFromRawValue(const QString& raw)
{
    for (std::size_t i = 0; i < typeNames.size(); ++i) {
        if (raw == QLatin1String(typeNames[i]))
            return Type(i);
    }
    return std::nullopt;
}

namespace notification_feed {

std::optional<QDateTime> parseFeedDate(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:([Zz])|([+-])(\d{2}):(\d{2}))$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    auto number = [&](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset = 0;
    if (match.captured(7).isEmpty()) {
        if (number(9) > 23 || number(10) > 59)
            return std::nullopt;
        offset = (number(9) * 3600 + number(10) * 60) * (match.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone::utc()).addSecs(-offset);
}

Outcome<NotificationResponse> readFeed(const QByteArray& body)
{
    QString error;
    const std::optional<QJsonDocument> document = parseJson(body, &error);
    if (!document)
        return Outcome<NotificationResponse>::failure(error);
    if (!document->isObject())
        return Outcome<NotificationResponse>::failure(QStringLiteral("The feed isn't a JSON object"));
    const QJsonObject top = document->object();
    Outcome<QList<NotificationMessage>> messages = readMessages(top.value(QLatin1String("messages")), DateEncoding::feed);
    if (!messages)
        return Outcome<NotificationResponse>::failure(QStringLiteral("The feed was refused: ") + messages.error());
    const QJsonValue lastUpdated = top.value(QLatin1String("lastUpdated"));
    const std::optional<QDateTime> updated = lastUpdated.isString() ? parseFeedDate(lastUpdated.toString()) : std::nullopt;
    if (!updated)
        return Outcome<NotificationResponse>::failure(
            QStringLiteral("The feed was refused: \"lastUpdated\" is missing or not an RFC 3339 date-time"));
    return Outcome<NotificationResponse>(NotificationResponse { std::move(messages).value(), *updated });
}

QByteArray writeCache(const QList<NotificationMessage>& messages)
{
    QJsonArray array;
    for (const NotificationMessage& message : messages) {
        QJsonObject object {
            { QStringLiteral("id"), message.id },
            { QStringLiteral("title"), message.title },
            { QStringLiteral("message"), message.message },
            { QStringLiteral("date"), double(cacheEpoch().msecsTo(message.date)) / 1000.0 },
            { QStringLiteral("type"), NotificationMessage::typeRawValue(message.type) },
        };
        auto put = [&](const char* key, const std::optional<QString>& value) {
            if (value)
                object.insert(QLatin1String(key), *value);
        };
        put("actionURL", message.actionURL);
        put("actionLabel", message.actionLabel);
        put("actionURL2", message.actionURL2);
        put("actionLabel2", message.actionLabel2);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

Outcome<QList<NotificationMessage>> readCache(const QByteArray& bytes)
{
    QString error;
    const std::optional<QJsonDocument> document = parseJson(bytes, &error);
    if (!document)
        return Outcome<QList<NotificationMessage>>::failure(error);
    if (!document->isArray())
        return Outcome<QList<NotificationMessage>>::failure(QStringLiteral("The message cache isn't a JSON array"));
    return readMessages(document->array(), DateEncoding::cache);
}

} // namespace notification_feed

} // namespace parlen
