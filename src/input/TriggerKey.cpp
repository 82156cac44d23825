#include "input/TriggerKey.h"

#include "core/localization/LocalizationManager.h"
#include "platform/DesktopLoneKeys.h"
#include "platform/DesktopSession.h"
#include "platform/KeyCodes.h"

#include <algorithm>

namespace parlen {

namespace {
struct Entry {
    TriggerKey key;
    const char* raw;
    LocalizedString name;
};

constexpr Entry entries[] = {
    { TriggerKey::rightShift, "rightShift", LocalizedString::keyRightShift },
    { TriggerKey::control, "control", LocalizedString::keyControl },
    { TriggerKey::capsLock, "capsLock", LocalizedString::keyCapsLock },
    { TriggerKey::fn, "fn", LocalizedString::keyFn },
    { TriggerKey::rightCommand, "rightCommand", LocalizedString::keyRightCommand },
    { TriggerKey::rightOption, "rightOption", LocalizedString::keyRightOption },
};

const Entry& entryOf(TriggerKey key)
{
    for (const Entry& entry : entries) {
        if (entry.key == key)
            return entry;
    }
    return entries[0];
}
} // namespace

const QList<TriggerKey>& allTriggerKeys()
{
    static const QList<TriggerKey> keys = [] {
        QList<TriggerKey> list;
        for (const Entry& entry : entries)
            list.append(entry.key);
        return list;
    }();
    return keys;
}

QString triggerKeyRawValue(TriggerKey key)
{
    return QString::fromLatin1(entryOf(key).raw);
}

std::optional<TriggerKey> triggerKeyFromRawValue(const QString& raw)
{
    for (const Entry& entry : entries) {
        if (raw == QLatin1String(entry.raw))
            return entry.key;
    }
    return std::nullopt;
}

LocalizedString triggerKeyNameKey(TriggerKey key)
{
    return entryOf(key).name;
}

QString triggerKeyLocalizedName(TriggerKey key)
{
    return L(triggerKeyNameKey(key));
}

bool isTriggerKeyPressed(quint64 flags, TriggerKey key)
{
    using namespace ModifierFlag;
    const auto both = [flags](quint64 modifier, quint64 physicalKey) {
        return (flags & modifier) && (flags & physicalKey);
    };
    switch (key) {
    case TriggerKey::rightShift:
        return both(shift, rightShiftKey);
    case TriggerKey::control:
        return both(control, rightControlKey);
    case TriggerKey::capsLock:
        return flags & capsLock;
    case TriggerKey::fn:
        return flags & function;
    case TriggerKey::rightCommand:
        return both(command, rightCommandKey);
    case TriggerKey::rightOption:
        return both(option, rightOptionKey);
    }
    return false;
}

QString triggerKeyKeysymName(TriggerKey key)
{
    switch (key) {
    case TriggerKey::rightShift:
        return QStringLiteral("Shift_R");
    case TriggerKey::control:
        return QStringLiteral("Control_R");
    case TriggerKey::capsLock:
        return QStringLiteral("Caps_Lock");
    case TriggerKey::fn:
        return QStringLiteral("XF86Fn");
    case TriggerKey::rightCommand:
        return QStringLiteral("Super_R");
    case TriggerKey::rightOption:
        return QStringLiteral("Alt_R");
    }
    return {};
}

QList<TriggerKey> triggerKeysBoundByDesktop()
{
    // In a Wayland session the desktop's own shortcut settings start the
    // dictation, and they take the key from the desktop's other uses.
    if (DesktopSession::current().isWayland())
        return {};
    const QList<LoneKeyBinding> bindings = DesktopLoneKeys::shared().bindings();
    QList<TriggerKey> bound;
    for (TriggerKey key : allTriggerKeys()) {
        const QString keysym = triggerKeyKeysymName(key);
        if (std::any_of(bindings.cbegin(), bindings.cend(),
                        [&](const LoneKeyBinding& binding) { return binding.keysym == keysym; }))
            bound.append(key);
    }
    return bound;
}

TriggerKey defaultDictationKey(const QList<TriggerKey>& boundByDesktop, TriggerKey commandKey)
{
    for (TriggerKey key : { TriggerKey::rightCommand, TriggerKey::rightShift, TriggerKey::rightOption, TriggerKey::capsLock }) {
        if (key != commandKey && !boundByDesktop.contains(key))
            return key;
    }
    return TriggerKey::rightCommand;
}

} // namespace parlen
