// The order of keyring calls: one at a time, and no prompt asked again right
// after the user declined one, until the keyring is seen open.
#include "platform/KeyringQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace parlen;

namespace {

using Operation = KeyringQueue::Operation;

// A keyring whose calls stay unanswered (an unlock prompt open) until the test answers them.
struct HeldKeyring : KeyringQueue::Keyring {
    struct Started {
        QString account;
        Operation operation;
        std::function<void(SecretResult)> done;
    };
    std::vector<Started> started;
    bool isLocked = true;

    void start(const KeyringQueue::Call& call, std::function<void(SecretResult)> done) override
    {
        started.push_back({ call.account, call.operation, std::move(done) });
    }
    bool locked(const QString&, const QString&) override { return isLocked; }

    // Answers the call started last.
    void answer(SecretStatus status)
    {
        ASSERT_FALSE(started.empty());
        auto done = started.back().done;
        done({ status, status == SecretStatus::ok ? QByteArray("key") : QByteArray(), {} });
    }
};

class KeyringQueueTest : public ::testing::Test {
protected:
    HeldKeyring keyring;
    KeyringQueue queue { keyring };
    QStringList answered; // "account: status"

    void add(Operation operation, const QString& account, std::function<bool()> wanted = {})
    {
        queue.add({ operation,
                    QStringLiteral("app.parlen"),
                    account,
                    {},
                    std::move(wanted),
                    [this, account](const SecretResult& result) {
                        answered.append(account + QStringLiteral(": ") + QString::number(int(result.status)));
                    } });
    }
    static QString answer(const char* account, SecretStatus status)
    {
        return QString::fromLatin1(account) + QStringLiteral(": ") + QString::number(int(status));
    }
};

} // namespace

TEST_F(KeyringQueueTest, OneCallAtATimeInTheOrderAsked)
{
    add(Operation::read, QStringLiteral("a"));
    add(Operation::read, QStringLiteral("b"));
    add(Operation::write, QStringLiteral("c"));
    ASSERT_EQ(keyring.started.size(), 1u) << "one prompt at a time";
    keyring.isLocked = false;
    keyring.answer(SecretStatus::ok);
    ASSERT_EQ(keyring.started.size(), 2u);
    EXPECT_EQ(keyring.started.back().account, QStringLiteral("b"));
    keyring.answer(SecretStatus::notFound);
    ASSERT_EQ(keyring.started.size(), 3u);
    keyring.answer(SecretStatus::ok);
    EXPECT_EQ(answered,
              QStringList({ answer("a", SecretStatus::ok), answer("b", SecretStatus::notFound), answer("c", SecretStatus::ok) }));
}

TEST_F(KeyringQueueTest, ADeclinedPromptIsNotAskedAgainUntilTheKeyringIsSeenOpen)
{
    add(Operation::read, QStringLiteral("openai"));
    add(Operation::read, QStringLiteral("soniox"));
    add(Operation::read, QStringLiteral("history"));
    ASSERT_EQ(keyring.started.size(), 1u);

    // The user cancels the prompt: the keyring is still locked.
    keyring.answer(SecretStatus::unavailable);
    EXPECT_EQ(keyring.started.size(), 1u) << "the reads that waited behind it are not sent";
    EXPECT_EQ(answered,
              QStringList({ answer("openai", SecretStatus::unavailable), answer("soniox", SecretStatus::unavailable),
                            answer("history", SecretStatus::unavailable) }));
    EXPECT_TRUE(queue.declined());
    add(Operation::read, QStringLiteral("later"));
    EXPECT_EQ(keyring.started.size(), 1u) << "nor is a read asked later";

    // A key the user saves still asks; the keyring stays locked when that prompt is cancelled too.
    add(Operation::write, QStringLiteral("typed"));
    ASSERT_EQ(keyring.started.size(), 2u);
    keyring.answer(SecretStatus::unavailable);
    add(Operation::read, QStringLiteral("again"));
    EXPECT_EQ(keyring.started.size(), 2u);

    // Unlocked elsewhere (the desktop's keyring manager): reads go to the keyring again.
    keyring.isLocked = false;
    add(Operation::read, QStringLiteral("unlocked"));
    ASSERT_EQ(keyring.started.size(), 3u);
    keyring.answer(SecretStatus::ok);
    EXPECT_FALSE(queue.declined());
    EXPECT_EQ(answered.back(), answer("unlocked", SecretStatus::ok));
}

TEST_F(KeyringQueueTest, AnUnavailableKeyringThatIsNotLockedIsAskedAgain)
{
    // No keyring running, or one that failed: nobody declined anything.
    keyring.isLocked = false;
    add(Operation::read, QStringLiteral("a"));
    keyring.answer(SecretStatus::unavailable);
    add(Operation::read, QStringLiteral("b"));
    EXPECT_EQ(keyring.started.size(), 2u);
    EXPECT_FALSE(queue.declined());
}

TEST_F(KeyringQueueTest, ACallNobodyWaitsForAnyMoreIsNotSent)
{
    add(Operation::read, QStringLiteral("first"));
    bool stillWanted = true;
    add(Operation::read, QStringLiteral("gave up"), [&] { return stillWanted; });
    add(Operation::read, QStringLiteral("third"));
    stillWanted = false; // its caller's time ran out while the first prompt was open
    keyring.isLocked = false;
    keyring.answer(SecretStatus::ok);
    ASSERT_EQ(keyring.started.size(), 2u);
    EXPECT_EQ(keyring.started.back().account, QStringLiteral("third"));
    EXPECT_FALSE(answered.contains(answer("gave up", SecretStatus::unavailable)));
}

TEST_F(KeyringQueueTest, AnAnswerGivenAtOnceLetsTheNextCallStart)
{
    struct AtOnce : KeyringQueue::Keyring {
        int started = 0;
        void start(const KeyringQueue::Call&, std::function<void(SecretResult)> done) override
        {
            ++started;
            done({ SecretStatus::notFound, {}, {} });
        }
        bool locked(const QString&, const QString&) override { return false; }
    } atOnce;
    KeyringQueue direct(atOnce);
    int answers = 0;
    for (int i = 0; i < 3; ++i)
        direct.add({ Operation::read, QStringLiteral("s"), QString::number(i), {}, {}, [&](const SecretResult&) { ++answers; } });
    EXPECT_EQ(atOnce.started, 3);
    EXPECT_EQ(answers, 3);
}

// A prompt left open after its caller gave up, and one whose keyring died, never answer: neither holds up the calls
// behind it, and an answer that comes after all is dropped.
TEST_F(KeyringQueueTest, ARunningCallWhoseCallerGaveUpNoLongerHoldsUpTheRest)
{
    bool stillWanted = true;
    add(Operation::read, QStringLiteral("prompting"), [&] { return stillWanted; });
    add(Operation::read, QStringLiteral("next"));
    queue.callerLeft(); // another caller's: this one still waits
    ASSERT_EQ(keyring.started.size(), 1u);

    stillWanted = false;
    queue.callerLeft();
    ASSERT_EQ(keyring.started.size(), 2u);
    EXPECT_EQ(keyring.started.back().account, QStringLiteral("next"));

    keyring.started.front().done({ SecretStatus::ok, QByteArray("late"), {} });
    EXPECT_EQ(keyring.started.size(), 2u);
    keyring.isLocked = false;
    keyring.answer(SecretStatus::ok);
    EXPECT_EQ(answered, QStringList({ answer("next", SecretStatus::ok) }));
}

TEST_F(KeyringQueueTest, ARunningCallWhoseKeyringWentAwayEndsAndTheNextGoesToTheKeyringThatCameBack)
{
    add(Operation::read, QStringLiteral("prompting"));
    add(Operation::read, QStringLiteral("next"));
    ASSERT_EQ(keyring.started.size(), 1u);

    queue.keyringGone();
    EXPECT_EQ(answered, QStringList({ answer("prompting", SecretStatus::unavailable) }));
    EXPECT_FALSE(queue.declined()) << "nobody declined anything";
    ASSERT_EQ(keyring.started.size(), 2u);
    EXPECT_EQ(keyring.started.back().account, QStringLiteral("next"));

    keyring.started.front().done({ SecretStatus::unavailable, {}, {} });
    EXPECT_EQ(answered.size(), 1) << "an answer after the end is dropped";
    keyring.isLocked = false;
    keyring.answer(SecretStatus::ok);
    EXPECT_EQ(answered.back(), answer("next", SecretStatus::ok));
    queue.keyringGone();
    EXPECT_EQ(answered.size(), 2) << "nothing running, nothing to end";
}
