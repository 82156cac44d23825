#pragma once
// The in-app inbox of the maker's message feed. Fetches the feed when created
// and then every hour, drops messages older than 30 days, orders the rest
// newest first and publishes them; keeps the list as the message cache, the
// ids the user has read, has deleted and has been notified of; and raises one
// desktop notification for each unread "feedback" or "update" message.
//
// The feed's address is a build setting (PARLEN_MESSAGES_FEED_URL); a build
// without one never fetches, and the inbox stays empty.
//
// Main thread only.

#include "base/Clock.h"
#include "core/services/MessageService.h"
#include "messages/NotificationFeed.h"

#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace parlen {

class MessageFeedService : public MessageService {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)

public:
    static constexpr const char* lastCheckKey = "lastNotificationCheck";
    static constexpr const char* readMessagesKey = "readNotificationMessages";
    static constexpr const char* deletedMessagesKey = "deletedNotificationMessages";
    static constexpr const char* cachedMessagesKey = "cachedNotificationMessages";
    static constexpr const char* shownNotificationsKey = "shownSystemNotifications";
    static constexpr const char* firstInstallDateKey = "firstInstallDate";
    static constexpr qint64 maxMessageAgeSeconds = 30 * 24 * 3600;
    static constexpr Milliseconds checkInterval { 3600 * 1000 };

    // The feed address of this build, or nothing when the build has none.
    static std::optional<QUrl> configuredFeedUrl();

    // The service of the running program, or nothing when another (a null
    // service, a test's fake) is installed.
    static MessageFeedService* instance();

    explicit MessageFeedService(std::optional<QUrl> feedUrl = configuredFeedUrl());
    ~MessageFeedService() override;

    const QList<NotificationMessage>& messages() const { return m_messages; }
    int unreadCount() const override { return m_unreadCount; }
    bool isLoading() const { return m_isLoading; }
    // Why the last fetch failed, as the messages window tells it, in the
    // interface language of the moment; none after a fetch that worked.
    std::optional<QString> lastError() const;
    bool hasFeed() const { return m_feedUrl.has_value(); }

    // Fetches the feed; returns at once when a fetch is already running.
    QCoro::Task<> fetchMessages();
    void markAsRead(const QString& id);
    void markAllAsRead();
    void markAsUnread(const QString& id);
    // Removes the message from the inbox; it stays away when the feed still holds it.
    void deleteMessage(const QString& id);
    bool isRead(const QString& id) const;
    // When this user first ran the program (recorded on the first read).
    QDateTime firstInstallDate();

signals:
    void messagesChanged();
    void isLoadingChanged(bool loading);
    void lastErrorChanged();

private:
    void loadCachedMessages();
    void startTimer();
    void updateUnreadCount();
    void showSystemNotifications();
    void postSystemNotification(const NotificationMessage& message);
    void setMessages(QList<NotificationMessage> messages);
    void setLoading(bool loading);
    // Why a fetch failed: the kind, and the status or QNetworkReply error it
    // came with.
    struct FetchFailure {
        enum class Kind { status, timedOut, cancelled, network, answer };
        Kind kind = Kind::answer;
        int code = 0;
        bool operator==(const FetchFailure&) const = default;
    };
    void setLastFailure(std::optional<FetchFailure> failure);
    void storeCache();

    std::optional<QUrl> m_feedUrl;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QList<NotificationMessage> m_messages;
    int m_unreadCount = 0;
    bool m_isLoading = false;
    std::optional<FetchFailure> m_lastFailure;
    ScopedTimer m_firstFetch;
    ScopedTimer m_checkTimer;
};

} // namespace parlen
