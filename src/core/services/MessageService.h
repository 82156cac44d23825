#pragma once
// The message feed service. The store only makes sure it exists after
// start-up; the shell reads the unread count for its badge. The messages
// subsystem provides the implementation.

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

    // Messages in the inbox whose id is not in the read list.
    virtual int unreadCount() const { return 0; }

signals:
    void unreadCountChanged(int count);
};

class NullMessageService : public MessageService { };

} // namespace parlen
