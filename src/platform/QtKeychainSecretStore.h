#pragma once
// The desktop keyring through QtKeychain: the Secret Service (GNOME Keyring,
// KeePassXC, …) or KWallet. Nothing is ever written in plain text: the
// library's plain-text fallback stays off.
//
// QtKeychain is asynchronous and keeps one job queue for the whole process
// that belongs to the thread that first used it. All jobs therefore run on
// one keyring thread for the whole process, one after the other, in the order
// of a `KeyringQueue` (one unlock prompt at a time, none again right after the
// user declined one; a call whose caller gave up, or whose keyring left the
// bus, holds up no other); a caller waits for the answer, on the main thread in a
// local event loop (user input is held back), on any other thread without one.
// A coroutine of the main thread awaits it with `readAwaited`, `writeAwaited`
// or `removeAwaited` instead, which wait on a worker while the main thread goes on.
// A caller blocks its thread meanwhile, for as long as an unlock prompt stays
// open: call from the program's own threads (`workerPool()`), never from Qt's
// global pool. Nothing else in the program may use QtKeychain directly.
//
// A locked collection does not show up as an error in QtKeychain: reading an
// item of a locked collection reports "entry not found" and deleting one
// reports success. Such answers are checked against the Secret Service and
// reported as `unavailable`, never as `notFound`.
//
// Whether the keyring may answer again after it refused or left calls unanswered (`whenUsableAgain`) is told by the
// Secret Service itself (a collection's "Locked" property turning false, its name taken on the bus) and by the
// answers to the calls the program makes anyway: the keyring is not asked for it.

#include "platform/SecretStore.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace parlen {

class QtKeychainSecretStore : public SecretStore {
public:
    QtKeychainSecretStore();
    ~QtKeychainSecretStore() override;

    SecretResult read(const QString& service, const QString& account) override;
    SecretResult write(const QString& service, const QString& account, const QByteArray& data) override;
    SecretResult remove(const QString& service, const QString& account) override;
    // Waits for the keyring's answer on one of the program's workers.
    QCoro::Task<SecretResult> readAwaited(QString service, QString account) override;
    QCoro::Task<SecretResult> writeAwaited(QString service, QString account, QByteArray data) override;
    QCoro::Task<SecretResult> removeAwaited(QString service, QString account) override;
    // One keyring for the process: whichever store a caller waits on, the keyring's signs reach it.
    void whenUsableAgain(QObject* context, std::function<void()> then) override;

    // Longest wait for one answer; the keyring may be asking the user to
    // unlock it. An operation that takes longer is reported as `unavailable`.
    void setTimeout(std::chrono::milliseconds timeout);

    // The program quits: from now on no call of any store waits longer than
    // `quitWait` for its answer (a prompt the user left open does not hold
    // up the quit), and once one has gone unanswered the rest are not sent.
    // When the application object goes, every call still waiting ends
    // unanswered and later ones are refused.
    static void programQuits();
    static constexpr std::chrono::milliseconds quitWait { 5000 };

private:
    enum class Operation { read, write, remove };
    SecretResult run(Operation operation, const QString& service, const QString& account, const QByteArray& data);

    class Worker;
    static Worker& worker();
    std::mutex m_mutex;
    std::chrono::milliseconds m_timeout { 120'000 };
};

} // namespace parlen
