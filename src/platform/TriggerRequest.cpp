#include "platform/TriggerRequest.h"

#include <array>
#include <ctime>

namespace parlen {

namespace {

struct NamedTrigger {
    const char* name;
    TriggerRole role;
    TriggerAction action;
};

constexpr std::array<NamedTrigger, 6> namedTriggers { {
    { "start", TriggerRole::dictation, TriggerAction::press },
    { "stop", TriggerRole::dictation, TriggerAction::release },
    { "toggle", TriggerRole::dictation, TriggerAction::toggle },
    { "command-start", TriggerRole::command, TriggerAction::press },
    { "command-stop", TriggerRole::command, TriggerAction::release },
    { "command-toggle", TriggerRole::command, TriggerAction::toggle },
} };

} // namespace

QString TriggerRequest::name() const
{
    for (const NamedTrigger& named : namedTriggers) {
        if (named.role == role && named.action == action)
            return QString::fromLatin1(named.name);
    }
    return {};
}

std::optional<TriggerRequest> TriggerRequest::fromName(const QString& name)
{
    for (const NamedTrigger& named : namedTriggers) {
        if (name == QLatin1String(named.name))
            return TriggerRequest { named.role, named.action, std::nullopt };
    }
    return std::nullopt;
}

qint64 systemMonotonicMilliseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace parlen
