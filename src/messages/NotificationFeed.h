#pragma once
// The maker's message feed: the document fetched from the web host, the
// messages in it, and the message cache kept in the settings.
//
// A feed document is accepted or refused as a whole: one bad message refuses
// it all. Dates in the feed are RFC 3339 internet date-times to the second
// with a zone ("2026-03-01T09:30:00Z", "…+01:00"); in the cache they are
// seconds since 2001-01-01 00:00:00 UTC as a JSON number.

#include "base/Outcome.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace parlen {

struct NotificationMessage {
    enum class Type { milestone, feedback, update, announcement, info };

    QString id;
    QString title;
    QString message;
    QDateTime date;
    Type type = Type::info;
    std::optional<QString> actionURL;
    std::optional<QString> actionLabel;
    std::optional<QString> actionURL2;
    std::optional<QString> actionLabel2;

    // Ids beginning with "welcome" (case-sensitive): dated to the first
    // install and never too old.
    bool isWelcome() const { return id.startsWith(QLatin1String("welcome")); }
    // Announced once as a desktop notification while unread.
    bool isAnnounced() const { return type == Type::feedback || type == Type::update; }

    bool operator==(const NotificationMessage& other) const = default;

    static QString typeRawValue(Type type);
    static std::optional<Type> typeFromRawValue(const QString& raw);
};

struct NotificationResponse {
    QList<NotificationMessage> messages;
    QDateTime lastUpdated;
};

namespace notification_feed {

// A feed document, or why it was refused.
Outcome<NotificationResponse> readFeed(const QByteArray& body);
// A feed-encoding date; nothing when `text` is not one.
std::optional<QDateTime> parseFeedDate(const QString& text);

// The message cache: a compact JSON array of message objects.
QByteArray writeCache(const QList<NotificationMessage>& messages);
Outcome<QList<NotificationMessage>> readCache(const QByteArray& bytes);

} // namespace notification_feed

} // namespace parlen
