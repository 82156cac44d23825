#pragma once
// A press, release or toggle of a trigger that comes from outside this
// program's own keyboard watch: a desktop's custom shortcut running
// `parlen --start` / `--stop` / `--toggle`, or a global shortcut the desktop
// reports over its portal. The trigger-key monitor turns these into the same
// gestures as a held key.

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <optional>

namespace parlen {

enum class TriggerRole {
    dictation,
    command,
};

enum class TriggerAction {
    press,
    release,
    // Press-only desktops: starts hands-free, or stops what runs.
    toggle,
};

struct TriggerRequest {
    TriggerRole role = TriggerRole::dictation;
    TriggerAction action = TriggerAction::press;
    // When the sender made the request, in milliseconds of the system's
    // monotonic clock (the same for every process of the machine); none for
    // sources that give no usable time. Requests that arrive out of order are
    // recognised by it.
    std::optional<qint64> sentAt;

    bool operator==(const TriggerRequest&) const = default;

    // The command-line option and the channel word: "start", "stop",
    // "toggle", "command-start", "command-stop", "command-toggle".
    QString name() const;
    static std::optional<TriggerRequest> fromName(const QString& name);
};

// The system's monotonic clock in milliseconds (CLOCK_MONOTONIC).
qint64 systemMonotonicMilliseconds();

} // namespace parlen

Q_DECLARE_METATYPE(parlen::TriggerRequest)
