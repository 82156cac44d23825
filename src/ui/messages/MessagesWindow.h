#pragma once
// The inbox of the maker's messages: a header with the unread count, "mark
// all as read" and "check for new messages", and below it one card per
// message, newest first. A card expands to the full text (marking the message
// read) and up to two action buttons; it has a read toggle and a delete
// button. Everything shown comes from the message feed service; message texts
// are shown as plain text.

#include "base/Clock.h"

#include <QHash>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace parlen {

class MessageFeedService;
struct NotificationMessage;

// The address of a message action when it may be opened: https, or mailto
// with an address. Anything else (file:, http:, custom handlers) is never offered.
std::optional<QUrl> messageActionUrl(const std::optional<QString>& address, const std::optional<QString>& caption);

class MessagesWindow : public QWidget {
    Q_OBJECT

public:
    explicit MessagesWindow(MessageFeedService& service, QWidget* parent = nullptr);

    // Opens the inbox (a fresh window when none is showing), in front of the others.
    static void showWindow();
    static MessagesWindow* current();

    // For tests: the card of `id` expanded or collapsed as a click on its header does.
    void toggleExpanded(const QString& id);
    bool isExpanded(const QString& id) const { return m_expanded.value(id); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void updateHeader();
    QWidget* makeCard(const NotificationMessage& message);
    QWidget* makeErrorBox(const QString& error);
    QWidget* makeEmptyState();

    MessageFeedService& m_service;
    QLabel* m_headingIcon = nullptr;
    QLabel* m_heading = nullptr;
    QLabel* m_badge = nullptr;
    QToolButton* m_markAll = nullptr;
    QToolButton* m_refresh = nullptr;
    QWidget* m_spinner = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    QHash<QString, bool> m_expanded;
    bool m_rebuildQueued = false;
    bool m_ready = false; // built: palette changes redraw from now on
};

} // namespace parlen
