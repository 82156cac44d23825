#pragma once
// The keys that can start a dictation or command mode when held or
// double-tapped: modifier keys only, so they never type anything. On this
// system they are the right Super, right Alt, right Ctrl and right Shift
// keys, Caps Lock (down while the lock is on) and Fn (which most keyboards
// never report).

#include "core/localization/LocalizedString.h"

#include <QList>
#include <QString>

#include <optional>

namespace parlen {

enum class TriggerKey {
    rightShift,
    control,
    capsLock,
    fn,
    rightCommand,
    rightOption,
};

// All keys, in this order.
const QList<TriggerKey>& allTriggerKeys();

QString triggerKeyRawValue(TriggerKey key);
// Exactly the six raw values, case-sensitively; anything else is nothing.
std::optional<TriggerKey> triggerKeyFromRawValue(const QString& raw);

LocalizedString triggerKeyNameKey(TriggerKey key);
// The key's name in the current interface language.
QString triggerKeyLocalizedName(TriggerKey key);

// The key's X keysym name ("Super_R"), as a desktop's key bindings name it.
QString triggerKeyKeysymName(TriggerKey key);

// Whether `key` is down in a modifier state (ModifierFlag bits with the
// physical-key bits): the right-hand keys count only on their own side.
bool isTriggerKeyPressed(quint64 flags, TriggerKey key);

} // namespace parlen
