#pragma once
// A key press of the program's own windows as the shortcuts store it: the
// virtual key code of the key's place and the four shortcut modifiers held.

#include <QtGlobal>

#include <optional>

class QKeyEvent;

namespace parlen {

struct RecordedKey {
    quint16 keyCode = 0;
    quint64 modifiers = 0;
};

// None for a key the key table does not know. The key is found by its keysym,
// then by its place on a PC keyboard, then (for events without a native key,
// as some input methods send them) by the key Qt names.
std::optional<RecordedKey> recordedKeyFromEvent(const QKeyEvent* event);

} // namespace parlen
