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

// The keys the desktop acts on when one is pressed alone (it opens its menu,
// overview or launcher), as its settings say now: holding one to dictate
// would do that too.
QList<TriggerKey> triggerKeysBoundByDesktop();

// The dictation key of a user who has not chosen one: right Super, or where
// the desktop acts on it alone, the first of right Shift, right Alt (AltGr,
// which types characters, in many layouts) and Caps Lock that the desktop
// leaves free and that is not `commandKey`.
TriggerKey defaultDictationKey(const QList<TriggerKey>& boundByDesktop, TriggerKey commandKey);

// Whether `key` is down in a modifier state (ModifierFlag bits with the
// physical-key bits): the right-hand keys count only on their own side.
bool isTriggerKeyPressed(quint64 flags, TriggerKey key);

} // namespace parlen
