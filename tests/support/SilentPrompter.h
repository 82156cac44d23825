#pragma once
// Stands in for the desktop's system prompter, which gnome-keyring (started
// by tests/support/with-keyring.sh) asks to show its unlock prompts: it takes
// a prompt and shows it to nobody, so the prompt stays open until the test
// cancels it, as a user who leaves it open and then cancels.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include <atomic>
#include <functional>

namespace parlen::test {

class SilentPrompter : public QDBusVirtualObject {
public:
    SilentPrompter() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("parlen-test-prompter")))
    {
        m_bus.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"), this);
        registered = m_bus.registerService(name());
    }
    ~SilentPrompter() override
    {
        m_bus.unregisterService(name());
        m_bus.unregisterObject(QStringLiteral("/org/gnome/keyring/Prompter"));
        QDBusConnection::disconnectFromBus(QStringLiteral("parlen-test-prompter"));
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        connection.send(message.createReply());
        if (message.member() == QLatin1String("BeginPrompting") && !message.arguments().isEmpty()) {
            ++begun;
            m_keyring = message.service();
            m_callback = qvariant_cast<QDBusObjectPath>(message.arguments().first()).path();
            if (whenShown)
                QMetaObject::invokeMethod(QCoreApplication::instance(), whenShown, Qt::QueuedConnection);
        }
        return true;
    }
    // The user cancels the prompt shown last.
    void cancel()
    {
        if (m_callback.isEmpty())
            return;
        m_bus.call(QDBusMessage::createMethodCall(m_keyring, m_callback, QStringLiteral("org.gnome.keyring.internal.Prompter.Callback"),
                                                  QStringLiteral("PromptDone")));
        m_callback.clear();
    }

    static QString name() { return QStringLiteral("org.gnome.keyring.SystemPrompter"); }

    bool registered = false;
    // Called on this thread, soon after the keyring asked to show a prompt.
    std::function<void()> whenShown;
    std::atomic<int> begun = 0; // prompts the keyring asked to show

private:
    QDBusConnection m_bus;
    QString m_keyring;
    QString m_callback;
};

} // namespace parlen::test
