#pragma once
// The order in which calls reach the keyring (see QtKeychainSecretStore, whose keyring thread it lives on).
//
// A call to a locked keyring makes the keyring ask the user to unlock it. Calls therefore go one at a time: the
// next starts only once the one before has been answered, so the user sees one unlock prompt at a time, however
// many parts of the program wait for a key.
//
// A call that comes back with the keyring still locked means the user declined the prompt (cancelled it, or it
// could not be shown). The reads waiting behind it, and those that follow, are then answered "unavailable" without
// asking again, until the keyring is found unlocked (looked at without a prompt before each such read) or a write
// or removal goes through. Writes and removals still ask: they come from what the user does (a key typed in the
// settings, a sync set up), and one that goes through shows the keyring open.
//
// A call whose caller has stopped waiting for it is dropped before it starts. A running call ends without its
// answer when its caller stops waiting (`callerLeft`) or the keyring's service goes away (`keyringGone`): the
// answer to a prompt whose keyring died never comes, and the calls behind it would wait for it for ever. An answer
// that comes after all is dropped. Used on one thread only.

#include "platform/SecretStore.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

namespace parlen {

class KeyringQueue {
public:
    enum class Operation { read, write, remove };

    struct Call {
        Operation operation = Operation::read;
        QString service;
        QString account;
        QByteArray data;
        // Whether the caller still waits for the answer; none: always.
        std::function<bool()> wanted;
        std::function<void(const SecretResult&)> answer;
    };

    // What the queue asks: the keyring itself.
    class Keyring {
    public:
        virtual ~Keyring() = default;
        // Sends `call` to the keyring; `done` is called on this thread with its answer, later or at once.
        virtual void start(const Call& call, std::function<void(SecretResult)> done) = 0;
        // Whether the keyring that would hold this item is locked, found out without a prompt.
        virtual bool locked(const QString& service, const QString& account) = 0;
        // The call started last is ended without its answer: the keyring lets go of it, so that what it
        // would hold up behind it (one call at a time) goes on. Its `done` may still be called.
        virtual void drop() { }
    };

    explicit KeyringQueue(Keyring& keyring) : m_keyring(keyring) { }

    void add(Call call);
    // A caller stopped waiting: the running call, if nobody waits for it any more, ends and the next one starts.
    void callerLeft();
    // The keyring's service went away: the running call ends as unavailable and the next one goes to the keyring
    // that answers now (one started again, say).
    void keyringGone();
    // The user declined to unlock the keyring, and it has not been seen open since.
    bool declined() const { return m_declined; }

private:
    void startNext();
    void finished(const Call& call, const SecretResult& result);

    Keyring& m_keyring;
    std::deque<Call> m_waiting;
    // The call sent to the keyring and not yet answered.
    std::shared_ptr<Call> m_running;
    bool m_starting = false;
    bool m_declined = false;
};

} // namespace parlen
