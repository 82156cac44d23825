#pragma once
// A locked keyring whose unlock prompt stays open until the test answers it,
// as the desktop's keyring keeps its caller waiting while it asks the user.
// Every read waits for the answer: off the interface thread alone; on the
// interface thread in a local event loop, as QtKeychainSecretStore waits
// there, and at most `interfaceWaitLimitMs` (standing in for that store's
// time limit), so that a read made there is caught rather than hanging the
// test. Writes and removals do not wait.
//
// The test answers with `cancel()` (the keyring stays locked) or `unlock()`;
// a keyring that goes unanswered cancels, and waits for the reads it held on
// the program's workers and Qt's pool to end.

#include "base/OwnThread.h"
#include "platform/SecretStore.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace parlen::test {

class PromptingKeyring : public MemorySecretStore {
public:
    static constexpr int interfaceWaitLimitMs = 3000;

    ~PromptingKeyring() override
    {
        cancel();
        workerPool().waitForDone();
        QThreadPool::globalInstance()->waitForDone();
    }

    SecretResult read(const QString& service, const QString& account) override
    {
        if (!isHeld(account))
            return MemorySecretStore::read(service, account);
        {
            std::unique_lock lock(m_promptMutex);
            ++m_waiting;
            if (onInterfaceThread()) {
                ++m_readsOnInterfaceThread;
                const QDeadlineTimer limit(interfaceWaitLimitMs);
                while (!m_answered && !limit.hasExpired()) {
                    lock.unlock();
                    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
                    lock.lock();
                }
            } else {
                m_changed.wait(lock, [this] { return m_answered; });
            }
            --m_waiting;
            if (!m_answered)
                return { SecretStatus::unavailable, {}, QStringLiteral("the keyring did not answer in time") };
            if (m_declined)
                return { SecretStatus::unavailable, {}, QStringLiteral("locked") };
        }
        return MemorySecretStore::read(service, account);
    }

    // As the desktop keyring's store: awaited on the interface thread, the read waits on a worker.
    QCoro::Task<SecretResult> readAwaited(QString service, QString account) override
    {
        if (!isHeld(account))
            co_return MemorySecretStore::read(service, account);
        co_return co_await QtConcurrent::run(&workerPool(), [this, service, account] { return read(service, account); });
    }

    // Reads waiting for the prompt now.
    int waiting() const
    {
        std::lock_guard lock(m_promptMutex);
        return m_waiting;
    }
    int readsOnInterfaceThread() const
    {
        std::lock_guard lock(m_promptMutex);
        return m_readsOnInterfaceThread;
    }
    // Whether an event posted to the interface thread now runs while a read still waits for the prompt:
    // the interface goes on meanwhile.
    bool interfaceGoesOnWhileAsking() const
    {
        bool ran = false;
        bool asking = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                ran = true;
                asking = waiting() > 0;
            },
            Qt::QueuedConnection);
        return waitUntil([&] { return ran; }) && asking;
    }
    // Only reads of `account` wait for the prompt (and find it locked once the prompt is cancelled); the other
    // keys are read and written at once (awaited too), as in another collection that is open.
    void holdOnly(const QString& account)
    {
        std::lock_guard lock(m_promptMutex);
        m_only = account;
    }
    // The user cancels the prompt: every read, waiting or to come, finds the keyring locked.
    void cancel() { answer(true); }
    // The user unlocks the keyring: reads give what it holds, and those who wait for it to answer again are told.
    void unlock()
    {
        answer(false);
        usableAgain();
    }
    // `unlock` or `cancel`.
    void answerPrompt(bool unlocked) { answer(!unlocked); }

private:
    void answer(bool stayLocked)
    {
        std::lock_guard lock(m_promptMutex);
        // Held back to one key, the rest of the keyring stays open.
        if (!m_only)
            locked = stayLocked;
        m_declined = stayLocked;
        m_answered = true;
        m_changed.notify_all();
    }

    bool isHeld(const QString& account) const
    {
        std::lock_guard lock(m_promptMutex);
        return !m_only || *m_only == account;
    }

    mutable std::mutex m_promptMutex;
    std::optional<QString> m_only;
    std::condition_variable m_changed;
    bool m_answered = false;
    bool m_declined = false;
    int m_waiting = 0;
    int m_readsOnInterfaceThread = 0;
};

} // namespace parlen::test
