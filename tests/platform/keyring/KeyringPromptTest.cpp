// The keyring's unlock prompt, against a real gnome-keyring Secret Service
// (tests/support/with-keyring.sh) whose prompts go to a prompter of the test's
// own: it takes a prompt and shows it to nobody, so the prompt stays open
// until the test cancels it, as a user who leaves it open and then cancels.

#include "platform/QtKeychainSecretStore.h"

#include "support/RealKeyring.h"
#include "support/SilentPrompter.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QDBusMessage>

#include <atomic>
#include <thread>
#include <vector>

using namespace parlen;
using parlen::test::SilentPrompter;

namespace {

const QString promptService = QStringLiteral("app.parlen.test.prompt");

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

// A keyring that dies while its unlock prompt is open never answers the call
// that prompted: that call ends when the keyring's name leaves the bus, and
// the keyring started again (unlocked, as the desktop starts it) gives the
// next read its key, as a dictation reads it on the interface thread.
TEST_F(KeyringPrompt, AKeyringKilledUnderItsPromptAndStartedAgainIsReadAgain)
{
    test::unlockLoginCollection();
    ASSERT_EQ(store.write(promptService, accounts.first(), "first").status, SecretStatus::ok);
    {
        SilentPrompter prompter;
        ASSERT_TRUE(prompter.registered);
        const QDBusMessage lock = test::lockLoginCollection();
        ASSERT_EQ(lock.type(), QDBusMessage::ReplyMessage) << lock.errorMessage().toStdString();

        SecretResult prompted;
        std::atomic<bool> answered = false;
        std::thread reader([&] {
            prompted = store.read(promptService, accounts.first());
            answered = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return prompter.begun >= 1; }));
        ASSERT_TRUE(test::killKeyring());
        EXPECT_TRUE(test::waitUntil([&] { return answered.load(); })) << "the read under the dead keyring's prompt ends";
        reader.join();
        EXPECT_EQ(prompted.status, SecretStatus::unavailable);
    }

    ASSERT_TRUE(test::startKeyring());
    const SecretResult read = store.read(promptService, accounts.first());
    EXPECT_EQ(read.status, SecretStatus::ok) << read.errorText.toStdString();
    EXPECT_EQ(read.data, QByteArray("first"));
}

// A caller that found the keyring locked, or without an answer, waits to be told that it may answer again: when the
// user unlocks the collection, when the keyring answers a call after calls it left unanswered, when a keyring is
// started again. Nothing is asked of the keyring for it, and no prompt is shown for it.
TEST_F(KeyringPrompt, ACallerWaitingForTheKeyringIsToldWhenItMayAnswerAgain)
{
    test::unlockLoginCollection();
    ASSERT_EQ(store.write(promptService, accounts.first(), "first").status, SecretStatus::ok);
    QObject context;
    int told = 0;
    const auto wait = [&] { store.whenUsableAgain(&context, [&] { ++told; }); };
    SilentPrompter prompter;
    ASSERT_TRUE(prompter.registered);
    prompter.whenShown = [&] { prompter.cancel(); };

    // Locked, its prompt cancelled; the user unlocks it later.
    ASSERT_EQ(test::lockLoginCollection().type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(store.read(promptService, accounts.first()).status, SecretStatus::unavailable);
    wait();
    EXPECT_EQ(store.read(promptService, accounts.first()).status, SecretStatus::unavailable) << "still locked";
    EXPECT_EQ(told, 0);
    const int prompts = prompter.begun;
    ASSERT_EQ(test::unlockLoginCollection().type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(test::waitUntil([&] { return told == 1; }));
    EXPECT_EQ(prompter.begun, prompts);

    // Stopped: a call gives up waiting; the keyring answers the next one once it goes on.
    {
        test::StoppedKeyring stopped;
        ASSERT_TRUE(stopped.stopped());
        store.setTimeout(std::chrono::milliseconds(200));
        EXPECT_EQ(store.read(promptService, accounts.first()).status, SecretStatus::unavailable);
        store.setTimeout(std::chrono::milliseconds(test::eventWaitLimitMs));
        wait();
        EXPECT_TRUE(stopped.interfaceGoesOn());
        EXPECT_EQ(told, 1);
    }
    EXPECT_EQ(store.read(promptService, accounts.first()).status, SecretStatus::ok);
    ASSERT_TRUE(test::waitUntil([&] { return told == 2; }));

    // Gone, and started again.
    wait();
    ASSERT_TRUE(test::killKeyring());
    ASSERT_TRUE(test::startKeyring());
    ASSERT_TRUE(test::waitUntil([&] { return told == 3; }));

    // A caller that went is not called.
    {
        QObject gone;
        store.whenUsableAgain(&gone, [&] { told += 10; });
    }
    wait();
    ASSERT_EQ(test::lockLoginCollection().type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(test::unlockLoginCollection().type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(test::waitUntil([&] { return told >= 4; }));
    EXPECT_EQ(told, 4);
}
