#include "messages/MessageFeedService.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/NetworkErrorText.h"
#include "platform/DesktopNotifications.h"
#include "platform/HttpTransfer.h"
#include "platform/SettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>

#include <algorithm>

#ifndef PARLEN_MESSAGES_FEED_URL
#define PARLEN_MESSAGES_FEED_URL ""
#endif

namespace parlen {

namespace {

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// The id lists are kept as JSON arrays of strings; anything else reads as empty.
QStringList storedIds(const char* name)
{
    const std::optional<QString> text = SettingsStore::shared().string(key(name));
    if (!text)
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
    if (!document.isArray())
        return {};
    QStringList ids;
    for (const QJsonValue value : document.array()) {
        if (!value.isString())
            return {};
        ids << value.toString();
    }
    return ids;
}

void storeIds(const char* name, const QStringList& ids)
{
    SettingsStore::shared().setValue(key(name),
                                    QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact)));
}

// Removes the first occurrence of `id`; true when there was one.
bool removeStoredId(const char* name, const QString& id)
{
    QStringList ids = storedIds(name);
    const qsizetype at = ids.indexOf(id);
    if (at < 0)
        return false;
    ids.removeAt(at);
    storeIds(name, ids);
    return true;
}

} // namespace

std::optional<QUrl> MessageFeedService::configuredFeedUrl()
{
    const QUrl url(QStringLiteral(PARLEN_MESSAGES_FEED_URL));
    if (url.isEmpty() || !url.isValid() || !service_hosts::isPermittedServiceUrl(url))
        return std::nullopt;
    return url;
}

MessageFeedService* MessageFeedService::instance()
{
    return dynamic_cast<MessageFeedService*>(&MessageService::shared());
}

MessageFeedService::MessageFeedService(std::optional<QUrl> feedUrl)
    : m_feedUrl(std::move(feedUrl))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    firstInstallDate();
    if (!m_feedUrl) {
        log(QStringLiteral("[MessageService] No message feed in this build; the inbox stays empty"));
        return;
    }
    loadCachedMessages();
    startTimer();
}

MessageFeedService::~MessageFeedService() = default;

QDateTime MessageFeedService::firstInstallDate()
{
    const std::optional<QString> stored = SettingsStore::shared().string(key(firstInstallDateKey));
    const QDateTime date = stored ? QDateTime::fromString(*stored, Qt::ISODateWithMs) : QDateTime();
    if (date.isValid())
        return date;
    const QDateTime now = Clock::shared().now().toUTC();
    SettingsStore::shared().setValue(key(firstInstallDateKey), now.toString(Qt::ISODateWithMs));
    return now;
}

void MessageFeedService::loadCachedMessages()
{
    const std::optional<QVariant> stored = SettingsStore::shared().value(key(cachedMessagesKey));
    if (!stored || (stored->typeId() != QMetaType::QByteArray && stored->typeId() != QMetaType::QString))
        return;
    Outcome<QList<NotificationMessage>> cached = notification_feed::readCache(stored->toByteArray());
    if (!cached)
        return;
    setMessages(std::move(cached).value());
    updateUnreadCount();
}

void MessageFeedService::startTimer()
{
    // The first fetch as soon as the main thread is free, then every hour.
    m_firstFetch = Clock::shared().singleShot(Milliseconds(0), this, [this] { fetchMessages(); });
    QPointer<MessageFeedService> self(this);
    m_checkTimer = Clock::shared().repeating(checkInterval, this, [self] {
        if (self)
            self->fetchMessages();
    });
}

QCoro::Task<> MessageFeedService::fetchMessages()
{
    if (m_isLoading || !m_feedUrl)
        co_return;
    QPointer<MessageFeedService> self(this);
    setLoading(true);
    setLastFailure(std::nullopt);

    QNetworkRequest request(*m_feedUrl);
    HttpOptions options;
    options.maxBodyBytes = 1024 * 1024;
    const HttpResult reply = co_await sendHttp(*m_network, request, "GET", {}, options);
    if (!self)
        co_return;

    // What went wrong in the words of the log (partly the libraries'), and
    // what the window tells, in the interface language.
    using Told = FetchFailure::Kind;
    std::optional<QString> failure;
    FetchFailure told;
    Outcome<NotificationResponse> feed = Outcome<NotificationResponse>::failure({});
    switch (reply.outcome) {
    case HttpResult::Outcome::response:
        if (reply.statusCode != 200) {
            failure = QStringLiteral("Server error");
            told = { Told::status, reply.statusCode };
        }
        break;
    case HttpResult::Outcome::timedOut:
        failure = QStringLiteral("The request timed out.");
        told = { Told::timedOut };
        break;
    case HttpResult::Outcome::cancelled:
        failure = QStringLiteral("cancelled");
        told = { Told::cancelled };
        break;
    case HttpResult::Outcome::notHttp:
        failure = QStringLiteral("Server error");
        break;
    case HttpResult::Outcome::failed:
        failure = reply.errorString;
        told = { Told::network, int(reply.networkError) };
        break;
    case HttpResult::Outcome::tooLarge:
        failure = reply.errorString;
        break;
    }
    if (!failure) {
        feed = notification_feed::readFeed(reply.body);
        if (!feed)
            failure = feed.error();
    }
    if (failure) {
        log(QStringLiteral("[MessageService] Failed to fetch messages: ") + *failure);
        setLastFailure(told);
        setLoading(false);
        co_return;
    }

    const QDateTime now = Clock::shared().now();
    const QDateTime installed = firstInstallDate();
    const QStringList deleted = storedIds(deletedMessagesKey);
    QList<NotificationMessage> kept;
    for (NotificationMessage message : feed.value().messages) {
        if (deleted.contains(message.id))
            continue;
        if (message.isWelcome())
            message.date = installed;
        else if (message.date.secsTo(now) > maxMessageAgeSeconds)
            continue;
        kept.append(std::move(message));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const NotificationMessage& a, const NotificationMessage& b) { return a.date > b.date; });
    setMessages(std::move(kept));
    storeCache();
    updateUnreadCount();
    showSystemNotifications();
    SettingsStore::shared().setValue(key(lastCheckKey), now.toUTC().toString(Qt::ISODateWithMs));
    log(QStringLiteral("[MessageService] Loaded %1 messages, %2 unread").arg(m_messages.size()).arg(m_unreadCount));
    setLoading(false);
}

void MessageFeedService::markAsRead(const QString& id)
{
    QStringList read = storedIds(readMessagesKey);
    if (read.contains(id))
        return;
    read << id;
    storeIds(readMessagesKey, read);
    updateUnreadCount();
}

void MessageFeedService::markAllAsRead()
{
    QStringList read;
    for (const NotificationMessage& message : m_messages)
        read << message.id;
    storeIds(readMessagesKey, read);
    updateUnreadCount();
}

void MessageFeedService::markAsUnread(const QString& id)
{
    if (removeStoredId(readMessagesKey, id))
        updateUnreadCount();
}

void MessageFeedService::deleteMessage(const QString& id)
{
    QList<NotificationMessage> remaining = m_messages;
    remaining.removeIf([&](const NotificationMessage& message) { return message.id == id; });
    setMessages(std::move(remaining));
    storeCache();
    removeStoredId(readMessagesKey, id);
    removeStoredId(shownNotificationsKey, id);
    // Remembered, so that the next fetch does not bring it back.
    QStringList deleted = storedIds(deletedMessagesKey);
    if (!deleted.contains(id)) {
        deleted << id;
        storeIds(deletedMessagesKey, deleted);
    }
    updateUnreadCount();
}

bool MessageFeedService::isRead(const QString& id) const
{
    return storedIds(readMessagesKey).contains(id);
}

void MessageFeedService::updateUnreadCount()
{
    const QStringList read = storedIds(readMessagesKey);
    const int count = int(std::count_if(m_messages.cbegin(), m_messages.cend(),
                                        [&](const NotificationMessage& message) { return !read.contains(message.id); }));
    // Told even when the number stays: the read list may have changed which cards are read.
    m_unreadCount = count;
    emit unreadCountChanged(count);
}

void MessageFeedService::showSystemNotifications()
{
    const QStringList shown = storedIds(shownNotificationsKey);
    const QStringList read = storedIds(readMessagesKey);
    QList<NotificationMessage> picked;
    for (const NotificationMessage& message : m_messages) {
        if (message.isAnnounced() && !read.contains(message.id) && !shown.contains(message.id))
            picked << message;
    }
    if (picked.isEmpty())
        return;
    log(QStringLiteral("[MessageService] Showing %1 system notifications").arg(picked.size()));
    for (const NotificationMessage& message : picked) {
        postSystemNotification(message);
        QStringList ids = storedIds(shownNotificationsKey);
        if (!ids.contains(message.id)) {
            ids << message.id;
            storeIds(shownNotificationsKey, ids);
        }
    }
}

void MessageFeedService::postSystemNotification(const NotificationMessage& message)
{
    const DesktopNotification notification {
        QStringLiteral("message_") + message.id,
        QStringLiteral("📬 ") + message.title,
        message.message,
        true,
    };
    const QString title = message.title;
    auto done = [title](std::optional<QString> error) {
        if (error)
            log(QStringLiteral("[MessageService] Failed to show system notification: ") + *error);
        else
            log(QStringLiteral("[MessageService] System notification shown for: ") + title);
    };
    DesktopNotifications::shared().post(notification, this, done);
}

void MessageFeedService::setMessages(QList<NotificationMessage> messages)
{
    m_messages = std::move(messages);
    emit messagesChanged();
}

void MessageFeedService::setLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged(loading);
}

std::optional<QString> MessageFeedService::lastError() const
{
    if (!m_lastFailure)
        return std::nullopt;
    switch (m_lastFailure->kind) {
    case FetchFailure::Kind::status:
        return L(LocalizedString::downloadErrorServer).arg(m_lastFailure->code);
    case FetchFailure::Kind::timedOut:
        return L(LocalizedString::errorNetworkTimedOut);
    case FetchFailure::Kind::cancelled:
        return L(LocalizedString::errorNetworkOther);
    case FetchFailure::Kind::network:
        return networkErrorText(m_lastFailure->code);
    case FetchFailure::Kind::answer:
        break;
    }
    return L(LocalizedString::errorInvalidServerResponse);
}

void MessageFeedService::setLastFailure(std::optional<FetchFailure> failure)
{
    if (m_lastFailure == failure)
        return;
    m_lastFailure = failure;
    emit lastErrorChanged();
}

void MessageFeedService::storeCache()
{
    SettingsStore::shared().setValue(key(cachedMessagesKey), notification_feed::writeCache(m_messages));
}

} // namespace parlen
