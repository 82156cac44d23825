#include "input/RecordedKey.h"

#include "platform/KeyCodes.h"

#include <QKeyEvent>

namespace parlen {

namespace {

// The X keysym of a key Qt names, for events that carry no native key (tests,
// some input methods).
quint32 keysymOf(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return quint32(key - Qt::Key_A + 'a');
    if (key >= 0x20 && key < 0x7f)
        return quint32(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F15)
        return 0xffbe + quint32(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Escape:
        return 0xff1b;
    case Qt::Key_Return:
        return 0xff0d;
    case Qt::Key_Tab:
        return 0xff09;
    case Qt::Key_Backspace:
        return 0xff08;
    case Qt::Key_Left:
        return 0xff51;
    case Qt::Key_Up:
        return 0xff52;
    case Qt::Key_Right:
        return 0xff53;
    case Qt::Key_Down:
        return 0xff54;
    default:
        return 0;
    }
}

} // namespace

std::optional<RecordedKey> recordedKeyFromEvent(const QKeyEvent* event)
{
    const KeyInfo* info = event->nativeVirtualKey() ? keyInfoForKeysym(event->nativeVirtualKey()) : nullptr;
    if (!info && event->nativeScanCode())
        info = keyInfoForPcKeycode(quint8(event->nativeScanCode()));
    if (!info) {
        if (const quint32 keysym = keysymOf(event->key()))
            info = keyInfoForKeysym(keysym);
    }
    if (!info)
        return std::nullopt;
    quint64 flags = 0;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (modifiers & Qt::ShiftModifier)
        flags |= ModifierFlag::shift;
    if (modifiers & Qt::ControlModifier)
        flags |= ModifierFlag::control;
    if (modifiers & Qt::AltModifier)
        flags |= ModifierFlag::option;
    if (modifiers & Qt::MetaModifier)
        flags |= ModifierFlag::command;
    return RecordedKey { info->virtualKey, flags };
}

} // namespace parlen
