#include "platform/KeyringQueue.h"

#include <memory>
#include <utility>

namespace parlen {

void KeyringQueue::add(Call call)
{
    m_waiting.push_back(std::move(call));
    startNext();
}

void KeyringQueue::startNext()
{
    // An answer given at once, from inside `start`, comes back here: the loop below goes on with the next call.
    if (m_starting)
        return;
    m_starting = true;
    while (!m_running && !m_waiting.empty()) {
        auto call = std::make_shared<Call>(std::move(m_waiting.front()));
        m_waiting.pop_front();
        if (call->wanted && !call->wanted())
            continue;
        if (m_declined && call->operation == Operation::read) {
            if (m_keyring.locked(call->service, call->account)) {
                if (call->answer)
                    call->answer(
                        { SecretStatus::unavailable, {}, QStringLiteral("the keyring is locked: unlocking it was declined") });
                continue;
            }
            m_declined = false;
        }
        m_running = call;
        m_keyring.start(*call, [this, call](const SecretResult& result) {
            // An answer to a call that was ended without it comes too late.
            if (m_running == call)
                finished(*call, result);
        });
    }
    m_starting = false;
}

void KeyringQueue::finished(const Call& call, const SecretResult& result)
{
    if (result.status == SecretStatus::unavailable && m_keyring.locked(call.service, call.account))
        m_declined = true;
    else if (result.status == SecretStatus::ok)
        m_declined = false;
    m_running.reset();
    if (call.answer)
        call.answer(result);
    startNext();
}

void KeyringQueue::callerLeft()
{
    if (!m_running || !m_running->wanted || m_running->wanted())
        return;
    m_running.reset();
    m_keyring.drop();
    startNext();
}

void KeyringQueue::keyringGone()
{
    if (!m_running)
        return;
    // Nobody declined anything: the keyring that comes back is asked as any other.
    const std::shared_ptr<Call> call = std::move(m_running);
    m_running.reset();
    m_keyring.drop();
    if (call->answer)
        call->answer({ SecretStatus::unavailable, {}, QStringLiteral("the keyring went away before it answered") });
    startNext();
}

} // namespace parlen
