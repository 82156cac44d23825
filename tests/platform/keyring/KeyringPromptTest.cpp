// The keyring's unlock prompt, against a real gnome-keyring Secret Service
// (tests/support/with-keyring.sh) whose prompts go to a prompter of the test's
// own: it takes a prompt and shows it to nobody, so the prompt stays open
// until the test cancels it, as a user who leaves it open and then cancels.

#include "platform/QtKeychainSecretStore.h"

#include "support/RealKeyring.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include <atomic>
#include <thread>
#include <vector>

using namespace parlen;

namespace {

const QString promptService = QStringLiteral("app.parlen.test.prompt");
const QString prompterName = QStringLiteral("org.gnome.keyring.SystemPrompter");

// Stands in for the desktop's system prompter, which gnome-keyring asks to show its prompts.
class SilentPrompter : public QDBusVirtualObject {
public:
    SilentPrompter() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("parlen-test-prompter")))
    {
        m_bus.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"), this);
        registered = m_bus.registerService(prompterName);
    }
    ~SilentPrompter() override
    {
        m_bus.unregisterService(prompterName);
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

    bool registered = false;
    std::atomic<int> begun = 0; // prompts the keyring asked to show

private:
    QDBusConnection m_bus;
    QString m_keyring;
    QString m_callback;
};

class KeyringPrompt : public test::RealKeyringFixture {
protected:
    void TearDown() override
    {
        // Left unlocked, with nothing of this test's in it.
        test::unlockLoginCollection();
        for (const QString& account : accounts)
            store.remove(promptService, account);
    }

    QtKeychainSecretStore store;
    const QStringList accounts { QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third") };
};

} // namespace

TEST_F(KeyringPrompt, ReadsWaitingBehindACancelledPromptAreNotAskedAgain)
{
    test::unlockLoginCollection();
    for (const QString& account : accounts)
        ASSERT_EQ(store.write(promptService, account, account.toUtf8()).status, SecretStatus::ok);
    {
        SilentPrompter prompter;
        ASSERT_TRUE(prompter.registered);
        const QDBusMessage lock = test::lockLoginCollection();
        ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();

        // Three parts of the program want a key at once; the keyring asks the user.
        std::vector<SecretResult> results(accounts.size());
        std::atomic<int> answered = 0;
        std::vector<std::thread> readers;
        for (int i = 0; i < accounts.size(); ++i)
            readers.emplace_back([&, i] {
                results[i] = store.read(promptService, accounts.at(i));
                ++answered;
            });
        EXPECT_TRUE(test::waitUntil([&] { return prompter.begun >= 1; }));
        EXPECT_EQ(answered.load(), 0) << "the prompt is open";

        prompter.cancel();
        test::waitUntil([&] { return answered.load() == int(accounts.size()) || prompter.begun > 1; });
        EXPECT_EQ(prompter.begun, 1) << "one prompt, and none again after the user cancelled it";
        // Whatever went wrong, no reader is left waiting for a prompt nobody answers.
        while (answered.load() < int(accounts.size())) {
            prompter.cancel();
            test::waitUntil([&] { return answered.load() == int(accounts.size()); }, 1000);
        }
        for (std::thread& reader : readers)
            reader.join();
        for (const SecretResult& result : results)
            EXPECT_EQ(result.status, SecretStatus::unavailable) << "locked, not missing";
        EXPECT_EQ(test::itemCount(promptService, accounts.first()), std::make_pair(0, 1)) << "the item is still there, locked";
    }

    // Unlocked by the user elsewhere: the keyring is read again.
    const QDBusMessage unlock = test::unlockLoginCollection();
    ASSERT_EQ(unlock.type(), QDBusMessage::ReplyMessage) << unlock.errorMessage().toStdString();
    const SecretResult read = store.read(promptService, accounts.first());
    EXPECT_EQ(read.status, SecretStatus::ok);
    EXPECT_EQ(read.data, QByteArray("first"));
}
