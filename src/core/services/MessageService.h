#pragma once
// The message feed service: the inbox of messages from the developer, whose
// unread count the tray shows, and its window. The store only makes sure it
// exists after start-up. The messages subsystem implements it and registers
// it; until then the inbox is empty and has no window.

#include "base/Log.h"
#include "base/Registry.h"

#include <QObject>

namespace parlen {

class NullMessageService;

class MessageService : public QObject {
    Q_OBJECT
    Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadCountChanged)

public:
    using DefaultImplementation = NullMessageService;
    ~MessageService() override = default;
    static MessageService& shared() { return Registry<MessageService>::get(); }
    static bool exists() { return Registry<MessageService>::exists(); }

    // Number of unread inbox messages (0 or more); `unreadCountChanged` follows it.
    virtual int unreadCount() const { return 0; }
    // Opens the messages window, or brings it to the front.
    virtual void showWindow() { log(QStringLiteral("[MessageService] No messages window to show")); }

signals:
    void unreadCountChanged(int count);
};

class NullMessageService : public MessageService {
    Q_OBJECT
};

} // namespace parlen
